#include "engine/transport/tls/client_hello.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>

namespace velmora::engine::tls {
namespace {

void u8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void u16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void append(Bytes& b, ByteView v) { b.insert(b.end(), v.begin(), v.end()); }
void appendStr(Bytes& b, const std::string& s) { b.insert(b.end(), s.begin(), s.end()); }

// Fills a 16-bit length placeholder at `at` with the bytes written since.
void patch16(Bytes& b, std::size_t at) {
  // The two placeholder bytes are not counted: with `at` 0 and 12 bytes in the buffer, 10 is
  // stored as 00 0A. The content has to stay below 65536 bytes.
  std::size_t n = b.size() - at - 2;
  b[at] = static_cast<std::uint8_t>(n >> 8);
  b[at + 1] = static_cast<std::uint8_t>(n);
}

std::uint16_t greaseValue(std::uint8_t r) {
  // Only the low four bits of `r` matter, which gives 16 values: 0x37 becomes 0x7A and then
  // 0x7A7A.
  std::uint8_t hi = static_cast<std::uint8_t>((r & 0x0F) << 4 | 0x0A);
  return static_cast<std::uint16_t>(hi << 8 | hi);
}

struct Ext {
  std::uint16_t type;
  Bytes body;
};

}  // namespace

// More than a browser hello has extensions to shuffle.
constexpr std::size_t kMaxShuffled = 32;

// Both tests are needed: 0x1A2A passes the first, but its bytes differ, while 0x1A1A passes both.
bool isGrease(std::uint16_t v) { return (v & 0x0F0F) == 0x0A0A && (v >> 8) == (v & 0xFF); }

BuiltHello buildChromeHello(const HelloParams& p) {
  std::array<std::uint8_t, 32> seed = p.shapeSeed;
  if (std::all_of(seed.begin(), seed.end(), [](std::uint8_t b) { return b == 0; })) randomBytes(seed);
  // 8 bytes of choices, the ECH config id and enc, its payload, the shuffle's draws.
  Bytes stream(8 + 1 + 32 + 240 + 4 * kMaxShuffled);
  EVP_MD_CTX* x = EVP_MD_CTX_new();
  EVP_DigestInit_ex(x, EVP_shake256(), nullptr);
  EVP_DigestUpdate(x, seed.data(), seed.size());
  EVP_DigestFinalXOF(x, stream.data(), stream.size());
  EVP_MD_CTX_free(x);
  const std::uint8_t* r = stream.data();
  std::uint16_t gCipher = greaseValue(r[0]);
  std::uint16_t gExt1 = greaseValue(r[1]);
  std::uint16_t gExt2 = greaseValue(r[2]);
  if (gExt2 == gExt1) gExt2 = greaseValue(static_cast<std::uint8_t>(r[2] + 1));
  std::uint16_t gGroup = greaseValue(r[3]);  // also the GREASE key share's group
  std::uint16_t gVersion = greaseValue(r[4]);

  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(p.serverName, ec);
  bool sendSni = !p.serverName.empty() && ec;

  std::vector<std::string> alpn = p.alpn;
  if (alpn.empty()) alpn = {"h2", "http/1.1"};
  bool alpnH2 = std::find(alpn.begin(), alpn.end(), "h2") != alpn.end();

  std::vector<Ext> exts;
  if (sendSni) {
    Bytes b;
    u16(b, static_cast<std::uint16_t>(p.serverName.size() + 3));
    u8(b, 0);
    u16(b, static_cast<std::uint16_t>(p.serverName.size()));
    appendStr(b, p.serverName);
    exts.push_back({0x0000, b});
  }
  exts.push_back({0x0017, {}});
  exts.push_back({0xff01, {0x00}});
  {
    Bytes b;
    std::size_t at = b.size();
    u16(b, 0);
    u16(b, gGroup);
    for (const auto& ks : p.keyShares) {
      if (ks.group == kGroupX25519MLKEM768) u16(b, kGroupX25519MLKEM768);
    }
    u16(b, kGroupX25519);
    u16(b, 0x0017);
    u16(b, 0x0018);
    patch16(b, at);
    exts.push_back({0x000a, b});
  }
  exts.push_back({0x000b, {0x01, 0x00}});
  exts.push_back({0x0023, {}});
  {
    Bytes b;
    u16(b, 0);
    for (const auto& a : alpn) {
      u8(b, static_cast<std::uint8_t>(a.size()));
      appendStr(b, a);
    }
    patch16(b, 0);
    exts.push_back({0x0010, b});
  }
  exts.push_back({0x0005, {0x01, 0x00, 0x00, 0x00, 0x00}});
  {
    Bytes b;
    u16(b, 0);
    for (std::uint16_t s : {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601})
      u16(b, static_cast<std::uint16_t>(s));
    patch16(b, 0);
    exts.push_back({0x000d, b});
  }
  exts.push_back({0x0012, {}});
  {
    Bytes b;
    u16(b, 0);
    if (!p.retry) {
      u16(b, gGroup);
      u16(b, 1);
      u8(b, 0);
    }
    for (const auto& ks : p.keyShares) {
      u16(b, ks.group);
      u16(b, static_cast<std::uint16_t>(ks.key.size()));
      append(b, ks.key);
    }
    patch16(b, 0);
    exts.push_back({0x0033, b});
  }
  exts.push_back({0x002d, {0x01, 0x01}});
  {
    Bytes b;
    u8(b, 6);
    u16(b, gVersion);
    u16(b, 0x0304);
    u16(b, 0x0303);
    exts.push_back({0x002b, b});
  }
  exts.push_back({0x001b, {0x02, 0x00, 0x02}});
  if (alpnH2) exts.push_back({0x44cd, {0x00, 0x03, 0x02, 'h', '2'}});
  {
    // GREASE ECH: an outer ECH extension with random contents of a browser-like size.
    Bytes b;
    u8(b, 0);
    u16(b, 0x0001);
    u16(b, 0x0001);
    u8(b, r[8]);
    u16(b, 32);
    append(b, ByteView(r + 9, 32));
    static constexpr std::uint16_t kSizes[] = {144, 176, 208, 240};
    std::uint16_t size = kSizes[r[5] & 3];
    u16(b, size);
    append(b, ByteView(r + 41, size));
    exts.push_back({0xfe0d, b});
  }

  // A fixed order is itself a fingerprint: shuffle every time, as the browser does.
  // Fisher-Yates with draws from the seed's stream (seeding a standard engine costs more
  // than the rest of the hello), so the two hellos of one connection agree.
  const std::uint8_t* draw = r + 281;
  for (std::size_t i = std::min(exts.size(), kMaxShuffled); i > 1; --i, draw += 4) {
    std::uint32_t v;
    std::memcpy(&v, draw, sizeof v);
    std::swap(exts[i - 1], exts[v % i]);
  }
  if (!p.cookie.empty()) {
    Bytes c;
    u16(c, static_cast<std::uint16_t>(p.cookie.size()));
    append(c, p.cookie);
    exts.push_back({0x002c, c});
  }
  exts.insert(exts.begin(), Ext{gExt1, {}});
  exts.push_back(Ext{gExt2, {0x00}});

  Bytes body;
  u16(body, 0x0303);
  append(body, p.random);
  u8(body, 32);
  append(body, p.sessionId);
  u16(body, 32);
  u16(body, gCipher);
  for (std::uint16_t s : {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030, 0xcca9, 0xcca8, 0xc013, 0xc014,
                          0x009c, 0x009d, 0x002f, 0x0035}) {
    u16(body, static_cast<std::uint16_t>(s));
  }
  u8(body, 1);
  u8(body, 0);
  std::size_t extAt = body.size();
  u16(body, 0);
  std::size_t extLen = 0;
  for (const auto& e : exts) extLen += 4 + e.body.size();
  // The browser's stack pads hellos of 256 to 511 bytes up to 512.
  std::size_t helloLen = 4 + body.size() + extLen;
  if (helloLen >= 256 && helloLen < 512) {
    std::size_t pad = 512 - helloLen;
    pad = pad >= 4 + 1 ? pad - 4 : 1;
    exts.insert(exts.end() - 1, Ext{0x0015, Bytes(pad, 0)});
  }
  for (const auto& e : exts) {
    u16(body, e.type);
    u16(body, static_cast<std::uint16_t>(e.body.size()));
    append(body, e.body);
  }
  patch16(body, extAt);

  BuiltHello out;
  out.message.reserve(4 + body.size());
  out.message.push_back(1);
  out.message.push_back(static_cast<std::uint8_t>(body.size() >> 16));
  out.message.push_back(static_cast<std::uint8_t>(body.size() >> 8));
  out.message.push_back(static_cast<std::uint8_t>(body.size()));
  append(out.message, body);
  return out;
}

}  // namespace velmora::engine::tls
