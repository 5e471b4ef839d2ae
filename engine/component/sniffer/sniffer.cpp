/*
 * Finds the host name a client asks for by reading its first bytes: a TLS ClientHello, an HTTP
 * Host header, or the ClientHello inside a QUIC Initial packet. Dispatcher::Parse builds the rules
 * from YAML and SetCurrent publishes them for Current to hand out. Stream and Datagram choose a
 * rule by protocol and port, run the sniffer, drop names on the skip list and return the host with
 * the rule's override flag. The TLS and QUIC paths end in the same handshake parser.
 */
#include "engine/component/sniffer/sniffer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

namespace velmora::engine::sniffer {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Bounds-checked cursor over borrowed bytes. Failure is sticky: once ok is false, left() is 0 and
// later reads yield zero or empty, so a caller can make several reads and test ok once. The bytes
// must outlive the Reader and the spans it returns.
struct Reader {
  Bytes data;
  std::size_t at = 0;
  bool ok = true;

  std::size_t left() const { return ok ? data.size() - at : 0; }
  // Big-endian read of up to 4 bytes; a wider value would lose its top bytes in the 32-bit result.
  // A short read consumes nothing.
  std::uint32_t u(int width) {
    if (left() < static_cast<std::size_t>(width)) {
      ok = false;
      return 0;
    }
    std::uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | data[at++];
    return v;
  }
  Bytes take(std::size_t n) {
    if (left() < n) {
      ok = false;
      return {};
    }
    Bytes out = data.subspan(at, n);
    at += n;
    return out;
  }
  // A QUIC variable-length integer.
  std::uint64_t varint() {
    if (left() < 1) {
      ok = false;
      return 0;
    }
    // The top two bits of the first byte give the length as a power of two: 1, 2, 4 or 8 bytes.
    // For 0x41 0x02 they are 01, so the length is 2 and the value is 1 << 8 | 2 = 258.
    const int length = 1 << (data[at] >> 6);
    if (left() < static_cast<std::size_t>(length)) {
      ok = false;
      return 0;
    }
    std::uint64_t v = data[at++] & 0x3f;
    for (int i = 1; i < length; ++i) v = v << 8 | data[at++];
    return v;
  }
};

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Rejects text that cannot be a host name, so stray bytes from a misread packet are not passed on
// as a destination.
bool plausibleName(const std::string& name) {
  if (name.empty() || name.size() > 253) return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_'; });
}

// The server name in a ClientHello handshake body (after the 4-byte handshake header).
// A truncated body still gives the name when the extension is whole.
std::optional<std::string> clientHelloName(Bytes body) {
  Reader r{body};
  r.take(2 + 32);  // version, random
  // The inner read yields the length and the outer take skips that many bytes. If either runs
  // short, the later reads do nothing and the single check on ok below catches it.
  r.take(r.u(1));  // session id
  r.take(r.u(2));  // cipher suites
  r.take(r.u(1));  // compression methods
  const std::size_t extensionsLength = r.u(2);
  if (!r.ok) return std::nullopt;
  // Clamping to what is present lets a cut hello be searched: with 500 bytes declared and 300
  // received, the 300 are scanned.
  Reader ext{r.data.subspan(r.at, std::min(extensionsLength, r.left()))};
  while (ext.left() >= 4) {
    const std::uint32_t type = ext.u(2);
    const std::uint32_t length = ext.u(2);
    Bytes data = ext.take(length);
    if (!ext.ok) break;
    // Extension type 0 is server_name; the others have already been stepped over by take.
    if (type != 0) continue;
    Reader sni{data};
    sni.u(2);  // list length
    // An entry needs at least 3 bytes: one for the name type and two for the length. The list
    // length skipped above is not needed, as the extension's own size bounds the loop.
    while (sni.left() >= 3) {
      const std::uint32_t nameType = sni.u(1);
      Bytes name = sni.take(sni.u(2));
      if (!sni.ok) break;
      if (nameType != 0) continue;
      std::string host(name.begin(), name.end());
      if (plausibleName(host)) return lower(host);
    }
  }
  return std::nullopt;
}

// A handshake message stream (possibly cut short) that starts with a ClientHello.
std::optional<std::string> handshakeName(Bytes handshake) {
  if (handshake.size() < 4 || handshake[0] != 1) return std::nullopt;
  // The length is a 24-bit big-endian number, so 00 02 10 means 528 bytes. The smaller of this and
  // the bytes at hand is used, because the message may be incomplete or followed by another.
  const std::size_t length = static_cast<std::size_t>(handshake[1] << 16 | handshake[2] << 8 | handshake[3]);
  return clientHelloName(handshake.subspan(4, std::min(length, handshake.size() - 4)));
}

// First HKDF step: condenses salt and key into a 32-byte secret, the output size of SHA-256.
// Returns false when OpenSSL cannot supply or run the algorithm, and out must not be used then.
bool hkdfExtract(Bytes salt, Bytes key, std::uint8_t out[32]) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The context keeps its own reference to the algorithm, so this one can be released at once,
  // which also covers the early return.
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  // The parameter array stores pointers to mode and digest, so both must stay alive until the
  // derive call returns.
  int mode = EVP_KDF_HKDF_MODE_EXTRACT_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_int("mode", &mode), OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_octet_string("salt", const_cast<std::uint8_t*>(salt.data()), salt.size()),
                         OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(key.data()), key.size()),
                         OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out, 32, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// Second HKDF step in the TLS 1.3 label form. The info block is a two-byte output length, a
// one-byte label length, the prefixed label and a zero for the empty context. "quic key" with
// length 16 gives 00 10, 0e (6 + 8 = 14), the 14 characters and 00.
bool hkdfExpandLabel(const std::uint8_t secret[32], const char* label, std::uint8_t* out, std::size_t length) {
  std::vector<std::uint8_t> info;
  const std::string full = std::string("tls13 ") + label;
  info.push_back(static_cast<std::uint8_t>(length >> 8));
  info.push_back(static_cast<std::uint8_t>(length));
  info.push_back(static_cast<std::uint8_t>(full.size()));
  info.insert(info.end(), full.begin(), full.end());
  info.push_back(0);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (!kdf) return false;
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_int("mode", &mode), OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                         OSSL_PARAM_construct_octet_string("key", const_cast<std::uint8_t*>(secret), 32),
                         OSSL_PARAM_construct_octet_string("info", info.data(), info.size()),
                         OSSL_PARAM_construct_end()};
  const bool ok = EVP_KDF_derive(ctx, out, length, params) == 1;
  EVP_KDF_CTX_free(ctx);
  return ok;
}

// Encrypts exactly one block, as QUIC header protection needs. Padding is switched off so that 16
// bytes in give 16 bytes out.
bool aesEcb(const std::uint8_t key[16], const std::uint8_t in[16], std::uint8_t out[16]) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 && EVP_EncryptUpdate(ctx, out, &n, in, 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Decrypts and authenticates; sealed is the ciphertext followed by a 16-byte tag. Plain is filled
// before the tag is verified, so its content counts only when the result is true.
bool aesGcmOpen(const std::uint8_t key[16], const std::uint8_t nonce[12], Bytes aad, Bytes sealed,
                std::vector<std::uint8_t>& plain) {
  if (sealed.size() < 16) return false;
  const std::size_t length = sealed.size() - 16;
  plain.resize(length);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  // The order matters: key and nonce, then the additional data (null output), then the ciphertext,
  // then the expected tag, and last the final call that compares it.
  bool ok =
      ctx && EVP_DecryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key, nonce) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, plain.data(), &n, sealed.data(), static_cast<int>(length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<std::uint8_t*>(sealed.data() + length)) == 1 &&
      EVP_DecryptFinal_ex(ctx, plain.data() + n, &n) == 1;
  EVP_CIPHER_CTX_free(ctx);
  return ok;
}

// Three pattern forms: "+.example.com" matches example.com and names at any depth below it,
// "*.example.com" matches exactly one label more, and anything else must be equal. The comparison
// is case-sensitive, so both sides must already be lower case.
bool matchesDomain(const std::string& pattern, const std::string& host) {
  if (pattern.rfind("+.", 0) == 0) {
    const std::string base = pattern.substr(2);
    // The added dot makes the match stop at a label boundary, so "badexample.com" does not match
    // "+.example.com".
    return host == base || (host.size() > base.size() && host.ends_with("." + base));
  }
  if (pattern.rfind("*.", 0) == 0) {
    // The base keeps its leading dot. For "a.b.example.com" the part before ".example.com" is
    // "a.b", whose dot shows a second label, so the host is refused.
    const std::string base = pattern.substr(1);
    if (!host.ends_with(base) || host.size() == base.size()) return false;
    return host.substr(0, host.size() - base.size()).find('.') == std::string::npos;
  }
  return pattern == host;
}

// Null means that no dispatcher is set. Readers hold a shared reference to a const object, so a
// swap never changes rules that are in use.
std::atomic<std::shared_ptr<const Dispatcher>> current;

// Accepts entries such as "443" or "8080-8880", both ends included. A missing node gives an empty
// list, which Parse takes as "keep the usual ports"; one bad entry fails the whole list.
Result<std::vector<PortRange>> parsePorts(const YAML::Node& node) {
  std::vector<PortRange> out;
  if (!node) return out;
  if (!node.IsSequence()) return fail("ports must be a list");
  for (const auto& item : node) {
    const std::string text = item.as<std::string>("");
    const auto dash = text.find('-');
    auto number = [](std::string_view s) -> std::optional<std::uint16_t> {
      unsigned v = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      // Requiring the parse to reach the end of the text rejects "443x", and the range check
      // rejects 70000 before the cast could wrap it.
      if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
      return static_cast<std::uint16_t>(v);
    };
    const auto first = number(std::string_view(text).substr(0, dash));
    // Without a dash, first already covers the whole text, as substr takes npos to mean the rest,
    // and it serves as both ends of a one-port range.
    const auto last = dash == std::string::npos ? first : number(std::string_view(text).substr(dash + 1));
    if (!first || !last || *last < *first) return failf("invalid port range: {}", text);
    out.push_back({*first, *last});
  }
  return out;
}

}  // namespace

std::optional<std::string> sniffTLS(Bytes bytes) {
  // Handshake records joined: a ClientHello may span several.
  std::vector<std::uint8_t> handshake;
  Reader r{bytes};
  // A record header is 5 bytes: type, version and length. The version is read but not compared,
  // and type 22 marks a handshake record.
  while (r.left() >= 5) {
    const std::uint32_t type = r.u(1);
    r.u(2);
    const std::size_t length = r.u(2);
    if (type != 22) break;
    Bytes fragment = r.data.subspan(r.at, std::min(length, r.left()));
    handshake.insert(handshake.end(), fragment.begin(), fragment.end());
    // A record cut off by the end of the buffer is the last one; its partial content was added
    // above, since the name may already be in it.
    if (length > fragment.size()) break;
    r.take(length);
  }
  return handshakeName(handshake);
}

// Needs a complete request line ending in HTTP/1.0 or HTTP/1.1 and a method of capital letters,
// then walks the headers to the first Host. Data that fails these tests yields no name.
std::optional<std::string> sniffHTTP(Bytes bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const auto lineEnd = text.find("\r\n");
  if (lineEnd == std::string_view::npos) return std::nullopt;
  const std::string_view requestLine = text.substr(0, lineEnd);
  const auto space = requestLine.find(' ');
  const bool version = requestLine.ends_with(" HTTP/1.1") || requestLine.ends_with(" HTTP/1.0");
  if (space == std::string_view::npos || space == 0 || !version) return std::nullopt;
  for (char c : requestLine.substr(0, space))
    if (!std::isupper(static_cast<unsigned char>(c))) return std::nullopt;
  std::size_t at = lineEnd + 2;
  while (at < text.size()) {
    const auto end = text.find("\r\n", at);
    // Stops at the empty line that ends the headers, or at a header line whose end has not
    // arrived, so a half-received host is never returned.
    if (end == std::string_view::npos || end == at) break;
    const std::string_view line = text.substr(at, end - at);
    at = end + 2;
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || lower(std::string(line.substr(0, colon))) != "host") continue;
    std::string value(line.substr(colon + 1));
    // For a value of blanks alone, both searches return npos: the first erase empties the string,
    // and in the second npos + 1 wraps to 0, which is harmless.
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t") + 1);
    if (!value.empty() && value.front() == '[') return std::nullopt;  // an address literal
    // Bracketed literals have already returned, so the last colon can be taken as the start of the
    // port: "example.com:8080" becomes "example.com".
    if (auto port = value.rfind(':'); port != std::string::npos) value.resize(port);
    value = lower(value);
    if (!plausibleName(value)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Opens a QUIC version 1 Initial packet. Its keys derive from a fixed public salt and the
// destination connection id in the packet itself, so an observer can compute them without a
// secret.
std::optional<std::string> sniffQUIC(Bytes datagram) {
  static constexpr std::uint8_t kSalt[] = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                           0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
  Reader r{datagram};
  const std::uint32_t first = r.u(1);
  if ((first & 0xc0) != 0xc0 || ((first >> 4) & 0x03) != 0) return std::nullopt;  // long header, Initial
  if (r.u(4) != 1) return std::nullopt;                                           // version 1
  Bytes dcid = r.take(r.u(1));
  r.take(r.u(1));                                // source connection id
  r.take(static_cast<std::size_t>(r.varint()));  // token
  const std::size_t length = static_cast<std::size_t>(r.varint());
  // The length covers packet number and payload. At least 20 bytes are needed because the 16-byte
  // sample below starts 4 bytes in; this check keeps that read and the packet number inside the
  // datagram.
  if (!r.ok || dcid.size() > 20 || length > r.left() || length < 20) return std::nullopt;
  const std::size_t pnOffset = r.at;

  std::uint8_t initial[32], client[32], key[16], iv[12], hp[16];
  // Each step feeds the next: the connection id gives the initial secret, that gives the client
  // secret, and the client secret gives the packet key, the IV and the header protection key.
  if (!hkdfExtract(Bytes(kSalt, sizeof kSalt), dcid, initial) || !hkdfExpandLabel(initial, "client in", client, 32) ||
      !hkdfExpandLabel(client, "quic key", key, 16) || !hkdfExpandLabel(client, "quic iv", iv, 12) ||
      !hkdfExpandLabel(client, "quic hp", hp, 16))
    return std::nullopt;
  std::uint8_t mask[16];
  // The sample starts 4 bytes after the packet number's offset whatever its real length, as that
  // length is still masked at this point.
  if (!aesEcb(hp, datagram.data() + pnOffset + 4, mask)) return std::nullopt;
  std::vector<std::uint8_t> header(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(pnOffset));
  // Header protection must come off before decryption, because the unmasked header is the
  // authenticated data. A long header has just the low 4 bits of its first byte masked, and the
  // lowest two then hold the packet number length minus one: 01 means 2 bytes.
  header[0] = static_cast<std::uint8_t>(header[0] ^ (mask[0] & 0x0f));
  const std::size_t pnLength = (header[0] & 0x03) + 1;
  std::uint64_t pn = 0;
  for (std::size_t i = 0; i < pnLength; ++i) {
    const std::uint8_t b = static_cast<std::uint8_t>(datagram[pnOffset + i] ^ mask[1 + i]);
    header.push_back(b);
    pn = pn << 8 | b;
  }
  std::uint8_t nonce[12];
  std::memcpy(nonce, iv, 12);
  // The packet number is XORed into the tail of the IV, lowest byte last: number 2 changes just
  // nonce[11].
  for (int i = 0; i < 8; ++i) nonce[11 - i] = static_cast<std::uint8_t>(nonce[11 - i] ^ (pn >> (8 * i)));
  std::vector<std::uint8_t> plain;
  // Limiting the slice to the declared length leaves out other packets in the same datagram. With
  // length 1200 and a 2-byte packet number, 1198 bytes are opened, tag included.
  if (!aesGcmOpen(key, nonce, header, datagram.subspan(pnOffset + pnLength, length - pnLength), plain))
    return std::nullopt;

  // CRYPTO frames in offset order; the name needs the start of the ClientHello.
  std::map<std::uint64_t, Bytes> crypto;
  Reader f{plain};
  while (f.left() > 0) {
    const std::uint64_t type = f.varint();
    if (type == 0x00 || type == 0x01) continue;  // PADDING, PING
    if (type == 0x02 || type == 0x03) {          // ACK
      f.varint();
      f.varint();
      const std::uint64_t ranges = f.varint();
      f.varint();
      // The range count comes from the packet and may be huge, so the loop also ends as soon as
      // the reader runs out.
      for (std::uint64_t i = 0; i < ranges && f.ok; ++i) {
        f.varint();
        f.varint();
      }
      // Type 0x03 adds three ECN counters, which must be skipped to reach the next frame.
      if (type == 0x03) {
        f.varint();
        f.varint();
        f.varint();
      }
      continue;
    }
    // The length of an unknown frame cannot be told, so scanning ends here; CRYPTO data gathered
    // so far is still used.
    if (type != 0x06) break;
    const std::uint64_t offset = f.varint();
    Bytes data = f.take(static_cast<std::size_t>(f.varint()));
    if (!f.ok) break;
    // Frames may come in any order, and the map sorts them by offset. A repeated offset keeps the
    // first data. The spans point into plain, which must stay unchanged until the stream is
    // joined.
    crypto.emplace(offset, data);
  }
  std::vector<std::uint8_t> stream;
  for (const auto& [offset, data] : crypto) {
    // Stops at the first gap: pieces at 0 (300 bytes) and 300 are joined, but a next piece at 700
    // is left out unless the second one ends exactly there.
    if (offset != stream.size()) break;
    stream.insert(stream.end(), data.begin(), data.end());
  }
  return handshakeName(stream);
}

// Returns a null pointer, not an error, when the section is missing or not enabled. A bad port
// list or address prefix fails the whole parse, so no half-built dispatcher gets out.
Result<std::shared_ptr<const Dispatcher>> Dispatcher::Parse(const YAML::Node& section) {
  if (!section || !section.IsMap() || !section["enable"].as<bool>(false)) return nullptr;
  auto d = std::make_shared<Dispatcher>();
  const bool overrideAll = section["override-destination"].as<bool>(false);
  d->forceDnsMapping_ = section["force-dns-mapping"].as<bool>(true);
  d->parsePureIp_ = section["parse-pure-ip"].as<bool>(true);
  const YAML::Node sniff = section["sniff"];
  struct Default {
    const char* key;
    Protocol protocol;
    std::vector<PortRange> ports;
  };
  const std::vector<Default> defaults = {{"TLS", Protocol::TLS, {{443, 443}, {8443, 8443}}},
                                         {"HTTP", Protocol::HTTP, {{80, 80}, {8080, 8880}}},
                                         {"QUIC", Protocol::QUIC, {{443, 443}, {8443, 8443}}}};
  for (const auto& def : defaults) {
    // Without a `sniff` map every protocol is on with its usual ports.
    std::optional<YAML::Node> node;
    // A sniff map works as an allow-list: protocols it does not name get no rule. Keys are
    // compared without regard to case, and a later duplicate wins.
    if (sniff && sniff.IsMap()) {
      for (const auto& entry : sniff)
        if (lower(entry.first.as<std::string>("")) == lower(def.key)) node.emplace(entry.second);
      if (!node) continue;
    }
    // The rule starts from the defaults, and a map under the protocol's key replaces what it sets.
    // A key without a map, or with an empty ports list, keeps the usual ports.
    ProtocolRule rule{def.protocol, def.ports, overrideAll};
    if (node && node->IsMap()) {
      auto ports = parsePorts((*node)["ports"]);
      if (!ports) return failWrap(std::string(def.key) + " ports", ports.error());
      if (!ports->empty()) rule.ports = std::move(*ports);
      rule.overrideDestination = (*node)["override-destination"].as<bool>(overrideAll);
    }
    d->rules_.push_back(std::move(rule));
  }
  // Patterns are lowered here and host names by the sniffers, which lets matchesDomain compare
  // them directly.
  for (const auto& item : section["skip-domain"]) d->skipDomain_.push_back(lower(item.as<std::string>("")));
  for (const auto& item : section["force-domain"]) d->forceDomain_.push_back(lower(item.as<std::string>("")));
  for (const auto* key : {"skip-src-address", "skip-dst-address"}) {
    for (const auto& item : section[key]) {
      auto prefix = inbound::Prefix::parse(item.as<std::string>(""));
      if (!prefix) return failWrap(key, prefix.error());
      (std::string_view(key) == "skip-src-address" ? d->skipSrc_ : d->skipDst_).push_back(*prefix);
    }
  }
  return std::shared_ptr<const Dispatcher>(std::move(d));
}

// Returns the first rule for this protocol whose ranges hold the port, or null. The pointer refers
// into rules_ and is valid only while the Dispatcher lives.
const ProtocolRule* Dispatcher::ruleFor(Protocol protocol, std::uint16_t port) const {
  for (const auto& rule : rules_) {
    if (rule.protocol != protocol) continue;
    for (const auto& range : rule.ports)
      if (port >= range.first && port <= range.last) return &rule;
  }
  return nullptr;
}

// Lets a caller find out from the port alone whether the first bytes of a stream are worth waiting
// for.
bool Dispatcher::WantsStream(std::uint16_t port) const {
  return ruleFor(Protocol::TLS, port) || ruleFor(Protocol::HTTP, port);
}

bool Dispatcher::WantsQUIC(std::uint16_t port) const { return ruleFor(Protocol::QUIC, port) != nullptr; }

// Forced domains are checked first and win: with "+.example.com" skipped and "a.example.com"
// forced, a.example.com is still reported.
bool Dispatcher::skipsName(const std::string& host) const {
  for (const auto& p : forceDomain_)
    if (matchesDomain(p, host)) return false;
  for (const auto& p : skipDomain_)
    if (matchesDomain(p, host)) return true;
  return false;
}

// TLS is tried before HTTP, and a port may have rules for both. A failed sniff or a skipped name
// moves on to the next protocol instead of ending the search.
std::optional<Dispatcher::Found> Dispatcher::Stream(Bytes first, std::uint16_t port) const {
  for (Protocol protocol : {Protocol::TLS, Protocol::HTTP}) {
    const ProtocolRule* rule = ruleFor(protocol, port);
    if (!rule) continue;
    auto host = protocol == Protocol::TLS ? sniffTLS(first) : sniffHTTP(first);
    if (!host || skipsName(*host)) continue;
    return Found{*host, rule->overrideDestination};
  }
  return std::nullopt;
}

// Judges a single datagram without keeping state, so a ClientHello spread over several datagrams
// is not joined here.
std::optional<Dispatcher::Found> Dispatcher::Datagram(Bytes datagram, std::uint16_t port) const {
  const ProtocolRule* rule = ruleFor(Protocol::QUIC, port);
  if (!rule) return std::nullopt;
  auto host = sniffQUIC(datagram);
  if (!host || skipsName(*host)) return std::nullopt;
  return Found{*host, rule->overrideDestination};
}

// Passing null clears the dispatcher. Callers that already took one from Current keep it alive
// until they release it.
void SetCurrent(std::shared_ptr<const Dispatcher> dispatcher) { current.store(std::move(dispatcher)); }
std::shared_ptr<const Dispatcher> Current() { return current.load(); }

}  // namespace velmora::engine::sniffer
