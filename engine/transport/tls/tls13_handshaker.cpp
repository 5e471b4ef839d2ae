/*
 * Runs the client side of a TLS 1.3 handshake without any I/O: records go in, bytes to send come
 * out. start() must come first, since it makes the keys and session id that later steps read.
 * onRecord() decrypts, reassembles messages and hands them to onMessage(), which checks their
 * order by state. These steps share one transcript hash, and secrets, signature and Finished
 * checks depend on its value at that moment, so the point where a message is added matters.
 * ServerHello brings in the handshake keys and finish() replaces them with the application keys,
 * which the caller then takes out.
 */
#include "engine/transport/tls/tls13_handshaker.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include <brotli/decode.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include "engine/transport/tls/chain_checks.h"
#include "engine/transport/tls/client_hello.h"
#include "engine/transport/tls/hello_keys.h"
#include "engine/transport/tls/mlkem/mlkem768.h"
#include "engine/transport/tls/tls13_wire.h"

namespace velmora::engine::tls {
namespace {

// 131072 bytes. The length announced in a CompressedCertificate is held against this before the
// output buffer is allocated; its 24-bit field could otherwise ask for almost 16 MiB.
constexpr std::size_t kMaxCertificateList = 1 << 17;

// The random of a HelloRetryRequest (RFC 8446 section 4.1.3).
constexpr std::uint8_t kHrrRandom[32] = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                         0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                         0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};

// Codes without a name here are still reported by number, so 48 reads "alert 48".
std::string alertText(std::uint8_t desc) {
  switch (desc) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 47: return "illegal_parameter";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 70: return "protocol_version";
    case 80: return "internal_error";
    case 109: return "missing_extension";
    case 112: return "unrecognized_name";
    case 120: return "no_application_protocol";
    default: return "alert " + std::to_string(desc);
  }
}

}  // namespace

class Handshaker::Impl {
 public:
  explicit Impl(const Tls13Options& o) : o_(o) {}

  // With a session id hook the hello is built with zeros in that field and the hook's 32 bytes are
  // copied over them afterwards, so the hook can compute over the complete message.
  Result<Bytes> start() {
    HelloParams& p = params_;
    p.serverName = o_.tls.serverName;
    p.alpn = o_.tls.alpn;
    randomBytes(p.random);
    randomBytes(p.shapeSeed);
    random_ = p.random;
    keys_ = takeHelloKeys();
    if (o_.offerX25519MLKEM768) {
      // The hybrid share is the ML-KEM key followed by a 32-byte X25519 key. That X25519 pair is
      // separate from the one in the plain share below.
      KeyShareEntry hybrid{kGroupX25519MLKEM768, Bytes(keys_->kem.ek.begin(), keys_->kem.ek.end())};
      hybrid.key.insert(hybrid.key.end(), keys_->hybridX25519.pub.begin(), keys_->hybridX25519.pub.end());
      p.keyShares.push_back(std::move(hybrid));
    }
    p.keyShares.push_back({kGroupX25519, Bytes(keys_->x25519.pub.begin(), keys_->x25519.pub.end())});
    if (o_.hooks.sessionId) {
      p.sessionId = {};
    } else {
      randomBytes(p.sessionId);
    }
    BuiltHello hello = buildChromeHello(p);
    if (o_.hooks.sessionId) {
      // The hook receives the private key of the plain X25519 share, not the hybrid one.
      auto sid = o_.hooks.sessionId(hello.message, p.random, keys_->x25519.priv);
      if (!sid) return std::unexpected(sid.error());
      if (sid->size() != 32) return fail("tls: session id hook returned a wrong size");
      std::memcpy(hello.message.data() + BuiltHello::kSessionIdOffset, sid->data(), 32);
    }
    // Read back from the finished message so that it holds the bytes really sent, with or without
    // a hook. onServerHello() compares the server's echo with it, and the copy in params_ lets a
    // second hello repeat it.
    std::memcpy(sessionId_.data(), hello.message.data() + BuiltHello::kSessionIdOffset, 32);
    std::memcpy(p.sessionId.data(), sessionId_.data(), 32);
    // This has to follow the session id patch, or our hash would differ from the server's. The
    // 5-byte record header is not part of the transcript.
    transcript_.add(hello.message);
    // The length is big-endian: a message of 1800 bytes gives 7 and 8.
    Bytes out = {kHandshake, 3, 1, static_cast<std::uint8_t>(hello.message.size() >> 8),
                 static_cast<std::uint8_t>(hello.message.size())};
    out.insert(out.end(), hello.message.begin(), hello.message.end());
    return out;
  }

  // Takes a whole record including its 5-byte header. One record may finish several messages or
  // none; an incomplete one waits in hsBuf_ for the next call, and replies collect in out.
  Result<Bytes> onRecord(std::uint8_t type, Bytes record) {
    Bytes out;
    if (type == kChangeCipherSpec) {
      // Six bytes are the header plus the single byte 1. The record is accepted only after a
      // ServerHello or HelloRetryRequest, then dropped: it changes no keys and does not enter the
      // transcript.
      if (!(serverHelloSeen_ || retried_) || record.size() != 6 || record[5] != 1)
        return fail("tls: unexpected change_cipher_spec");
      return out;
    }
    Bytes payload;
    // A valid read cipher means ServerHello has been processed, so plaintext is refused from here
    // on. open() works in place and returns the real record type, which was hidden under the
    // encryption.
    if (readCipher_.valid()) {
      if (type != kApplicationData) return failf("tls: unprotected record of type {} after ServerHello", type);
      auto inner = readCipher_.open(record);
      if (!inner) return std::unexpected(inner.error());
      type = *inner;
      payload = std::move(record);
    } else {
      payload.assign(record.begin() + 5, record.end());
    }
    if (type == kAlert) {
      // The first byte is the alert level and the second the description. The level is not looked
      // at: any alert ends the handshake.
      if (payload.size() < 2) return fail("tls: malformed alert");
      return failf("tls: server sent {}", alertText(payload[1]));
    }
    if (type != kHandshake) return failf("tls: unexpected record type {} during the handshake", type);
    hsBuf_.insert(hsBuf_.end(), payload.begin(), payload.end());
    while (hsBuf_.size() >= 4) {
      // A type byte is followed by a 24-bit length: 02 00 01 2C is type 2 with a body of 300
      // bytes, so the message is complete at 304.
      std::size_t len = static_cast<std::size_t>(hsBuf_[1]) << 16 | hsBuf_[2] << 8 | hsBuf_[3];
      // Tested before waiting for the body, so an oversized length fails at once instead of
      // filling hsBuf_.
      if (len > kMaxHandshakeMessage) return fail("tls: handshake message too large");
      if (hsBuf_.size() < 4 + len) break;
      // The copy keeps the 4-byte header, which the transcript covers as well. Removing it from
      // hsBuf_ before handling lets the check below see only what follows this message.
      Bytes msg(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
      hsBuf_.erase(hsBuf_.begin(), hsBuf_.begin() + static_cast<std::ptrdiff_t>(4 + len));
      bool wasPlain = !readCipher_.valid();
      auto r = onMessage(msg, out);
      if (!r) return std::unexpected(r.error());
      // Keys change after ServerHello: what follows in this record would be misread.
      if (wasPlain && readCipher_.valid() && !hsBuf_.empty())
        return fail("tls: data after ServerHello in the same record");
    }
    return out;
  }

  bool done() const { return done_; }
  // This moves the cipher out, so take it once and only after done(); before that it holds
  // handshake keys or nothing.
  RecordCipher takeReadCipher() { return std::move(readCipher_); }
  RecordCipher takeWriteCipher() { return std::move(writeCipher_); }
  const std::string& alpn() const { return alpn_; }
  std::uint16_t suite() const { return suite_; }
  const Bytes& serverAppSecret() const { return sAp_; }
  const Bytes& clientAppSecret() const { return cAp_; }

 private:
  // Handles one complete message. Each state names the types it accepts, so a skipped or reordered
  // message ends the handshake. body is a view into msg and must not outlive it.
  Result<> onMessage(const Bytes& msg, Bytes& out) {
    std::uint8_t t = msg[0];
    ByteView body(msg.data() + 4, msg.size() - 4);
    switch (state_) {
      case State::ServerHello:
        if (t != 2) return failf("tls: expected ServerHello, got message {}", t);
        return onServerHello(msg, body, out);
      case State::EncryptedExtensions:
        if (t != 8) return failf("tls: expected EncryptedExtensions, got message {}", t);
        transcript_.add(msg);
        state_ = State::CertificateOrRequest;
        return parseEncryptedExtensions(body);
      case State::CertificateOrRequest:
        // The request is optional and the state stays put, because the Certificate is still to
        // come. The context is kept since finish() has to echo it.
        if (t == 13) {
          transcript_.add(msg);
          Reader r(body);
          ByteView ctx;
          if (!r.vec8(ctx)) return fail("tls: malformed CertificateRequest");
          certRequestContext_.assign(ctx.begin(), ctx.end());
          certRequested_ = true;
          return {};
        }
        if (t == 11 || t == 25) {
          // Hashed as received: for type 25 the transcript covers the compressed message, not the
          // decompressed certificate.
          transcript_.add(msg);
          state_ = State::CertificateVerify;
          if (t == 25) {
            auto plain = decompressCertificate(body);
            if (!plain) return std::unexpected(plain.error());
            return onCertificate(*plain);
          }
          return onCertificate(Bytes(body.begin(), body.end()));
        }
        return failf("tls: expected Certificate, got message {}", t);
      case State::CertificateVerify: {
        if (t != 15) return failf("tls: expected CertificateVerify, got message {}", t);
        Reader r(body);
        std::uint16_t scheme;
        ByteView sig;
        if (!r.u16(scheme) || !r.vec16(sig) || !r.empty()) return fail("tls: malformed CertificateVerify");
        // With a pinned key the chain was never parsed and is empty, so certs[0] may only be used
        // in the other branch, where onCertificate() has ensured at least one entry.
        if (pinnedKey_) {
          if (scheme != 0x0807) return fail("tls: signature scheme does not match the key");
          auto v = verifyEd25519Signature(*pinnedKey_, sig, transcript_.current());
          if (!v) return v;
        } else {
          auto v = verifySignature(chain_.certs[0], scheme, sig, transcript_.current());
          if (!v) return v;
        }
        // Added only after the check, because the signature covers the transcript up to the
        // Certificate. The server's Finished then covers this message too.
        transcript_.add(msg);
        state_ = State::Finished;
        return {};
      }
      case State::Finished: {
        if (t != 20) return failf("tls: expected Finished, got message {}", t);
        // The MAC key comes from the server's handshake secret and the MAC covers everything
        // before this message. Sizes are compared first because CRYPTO_memcmp reads the same
        // number of bytes from both sides.
        Bytes key = expandLabel(md_, sHs_, "finished", {}, hashLen());
        Bytes expect = hmac(md_, key, transcript_.current());
        if (body.size() != expect.size() || CRYPTO_memcmp(body.data(), expect.data(), expect.size()) != 0) {
          return fail("tls: server Finished does not verify");
        }
        // finish() derives the application secrets from the hash through this message, so it must
        // be added first.
        transcript_.add(msg);
        return finish(out);
      }
      case State::Done: return fail("tls: handshake message after the handshake");
    }
    return {};
  }

  // Usable only once md_ is set by onServerHello() or onHelloRetry(): 32 for SHA-256, 48 for
  // SHA-384.
  std::size_t hashLen() const { return static_cast<std::size_t>(EVP_MD_get_size(md_)); }

  // A HelloRetryRequest: the server wants a share of a group we listed but did not send.
  Result<> onHelloRetry(const Bytes& msg, std::uint16_t suite, ByteView exts, Bytes& out) {
    if (retried_) return fail("tls: a second HelloRetryRequest");
    if (suite != kAes128GcmSha256 && suite != kAes256GcmSha384 && suite != kChacha20Poly1305Sha256) {
      return failf("tls: server chose cipher suite {:04x}, which is not TLS 1.3", suite);
    }
    // Zero stands for a missing extension; the checks after the loop refuse it.
    std::uint16_t selected = 0, group = 0;
    Bytes cookie;
    Reader er(exts);
    while (!er.empty()) {
      std::uint16_t type;
      ByteView data;
      if (!er.u16(type) || !er.vec16(data)) return fail("tls: malformed HelloRetryRequest");
      Reader dr(data);
      if (type == 0x002b && !dr.u16(selected)) return fail("tls: malformed supported_versions");
      // Here key_share holds just a group number, while in a ServerHello a key follows it.
      if (type == 0x0033 && !dr.u16(group)) return fail("tls: malformed key_share");
      if (type == 0x002c) {
        ByteView c;
        if (!dr.vec16(c) || c.empty()) return fail("tls: malformed cookie");
        cookie.assign(c.begin(), c.end());
      }
    }
    if (selected != 0x0304) return fail("tls: server does not speak TLS 1.3");
    // Only the two curves ecdh() can handle are accepted. A request for X25519 is refused, as the
    // first hello already carried that share.
    if (group != kGroupP256 && group != kGroupP384)
      return failf("tls: server asked for key share group {:04x}, which was not offered", group);
    const char* curve = group == kGroupP256 ? "P-256" : "P-384";
    ec_.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve));
    if (!ec_) return fail("tls: key generation failed");
    unsigned char* point = nullptr;
    // OpenSSL allocates the point, so it is copied and then released. An uncompressed point takes
    // 65 bytes on P-256 and 97 on P-384.
    std::size_t pointLen = EVP_PKEY_get1_encoded_public_key(ec_.get(), &point);
    if (pointLen == 0) return fail("tls: key generation failed");
    Bytes share(point, point + pointLen);
    OPENSSL_free(point);
    retryGroup_ = group;
    retried_ = true;
    // The hash must be known before the restart, which replaces the first hello with its hash. The
    // retry request and the second hello are then added in that order, as the server does.
    md_ = suiteHash(suite);
    transcript_.setHash(md_);
    transcript_.restartWithMessageHash();
    transcript_.add(msg);
    // Everything else in params_ stays as start() left it, so random and session id repeat and the
    // hook is not run again. The new share is the only one sent.
    params_.keyShares = {{group, share}};
    params_.cookie = cookie;
    params_.retry = true;
    BuiltHello hello = buildChromeHello(params_);
    transcript_.add(hello.message);
    // The browser's compatibility change_cipher_spec goes before its second hello.
    Bytes rec = {kChangeCipherSpec,
                 3,
                 3,
                 0,
                 1,
                 1,
                 kHandshake,
                 3,
                 3,
                 static_cast<std::uint8_t>(hello.message.size() >> 8),
                 static_cast<std::uint8_t>(hello.message.size())};
    out.insert(out.end(), rec.begin(), rec.end());
    out.insert(out.end(), hello.message.begin(), hello.message.end());
    // Keeps finish() from sending a second change_cipher_spec.
    ccsSent_ = true;
    return {};
  }

  // Combines our retry key with the server's point. It needs ec_ and retryGroup_ from
  // onHelloRetry().
  Result<Bytes> ecdh(ByteView peerPoint) {
    const char* curve = retryGroup_ == kGroupP256 ? "P-256" : "P-384";
    EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* peer = nullptr;
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string("group", const_cast<char*>(curve), 0),
        OSSL_PARAM_construct_octet_string("pub", const_cast<std::uint8_t*>(peerPoint.data()), peerPoint.size()),
        OSSL_PARAM_construct_end()};
    // The EVP free functions accept null, so a failure at any step falls through to the single
    // check at the end, and nothing leaks.
    bool ok = pc && EVP_PKEY_fromdata_init(pc) == 1 && EVP_PKEY_fromdata(pc, &peer, EVP_PKEY_PUBLIC_KEY, params) == 1;
    EVP_PKEY_CTX_free(pc);
    // Large enough for either curve; derive then reports the true length, 32 bytes for P-256 or 48
    // for P-384, and the buffer is cut to it.
    Bytes out(66);
    std::size_t len = out.size();
    EVP_PKEY_CTX* dc = ok ? EVP_PKEY_CTX_new(ec_.get(), nullptr) : nullptr;
    ok = dc && EVP_PKEY_derive_init(dc) == 1 && EVP_PKEY_derive_set_peer(dc, peer) == 1 &&
         EVP_PKEY_derive(dc, out.data(), &len) == 1;
    EVP_PKEY_CTX_free(dc);
    EVP_PKEY_free(peer);
    if (!ok) return fail("tls: bad ECDHE share from the server");
    out.resize(len);
    return out;
  }

  Result<> onServerHello(const Bytes& msg, ByteView body, Bytes& out) {
    Reader r(body);
    std::uint16_t version, suite;
    ByteView random, sid, exts;
    std::uint8_t compression;
    if (!r.u16(version) || !r.bytes(32, random) || !r.vec8(sid) || !r.u16(suite) || !r.u8(compression) ||
        !r.vec16(exts)) {
      return fail("tls: malformed ServerHello");
    }
    // A HelloRetryRequest has the type and layout of a ServerHello and differs by this fixed
    // random, so it is picked out before any other check. The state does not change, since the
    // real ServerHello is still to come.
    if (std::memcmp(random.data(), kHrrRandom, 32) == 0) return onHelloRetry(msg, suite, exts, out);
    if (sid.size() != 32 || std::memcmp(sid.data(), sessionId_.data(), 32) != 0)
      return fail("tls: ServerHello does not echo the session id");
    if (suite != kAes128GcmSha256 && suite != kAes256GcmSha384 && suite != kChacha20Poly1305Sha256) {
      return failf("tls: server chose cipher suite {:04x}, which is not TLS 1.3", suite);
    }
    if (compression != 0) return fail("tls: server chose compression");
    std::uint16_t selected = 0;
    std::uint16_t group = 0;
    ByteView share;
    Reader er(exts);
    while (!er.empty()) {
      std::uint16_t type;
      ByteView data;
      if (!er.u16(type) || !er.vec16(data)) return fail("tls: malformed ServerHello extensions");
      Reader dr(data);
      if (type == 0x002b) {
        if (!dr.u16(selected)) return fail("tls: malformed supported_versions");
      } else if (type == 0x0033) {
        if (!dr.u16(group) || !dr.vec16(share)) return fail("tls: malformed key_share");
      }
    }
    // The version field at the start of the message is not used; TLS 1.3 puts the real one in
    // supported_versions. A server that omits it leaves 0 here and is refused.
    if (selected != 0x0304) return fail("tls: server does not speak TLS 1.3");
    Bytes shared;
    // After a retry only the requested group counts, and the key pairs from the first hello are no
    // longer used.
    if (retried_) {
      if (group != retryGroup_) return fail("tls: ServerHello key share differs from the HelloRetryRequest");
      auto s = ecdh(share);
      if (!s) return std::unexpected(s.error());
      shared = std::move(*s);
    } else if (group == kGroupX25519) {
      auto s = x25519(keys_->x25519.priv, share);
      if (!s) return std::unexpected(s.error());
      shared.assign(s->begin(), s->end());
    } else if (group == kGroupX25519MLKEM768 && o_.offerX25519MLKEM768) {
      // 1088 bytes of ciphertext plus a 32-byte X25519 key make 1120. The size is checked first
      // because decaps() receives a bare pointer without a length.
      if (share.size() != mlkem::kCiphertextSize + 32) return fail("tls: malformed X25519MLKEM768 share");
      std::array<std::uint8_t, 32> ss{};
      mlkem::decaps(keys_->kem.dk.data(), share.data(), ss.data());
      auto s = x25519(keys_->hybridX25519.priv, share.subspan(mlkem::kCiphertextSize));
      if (!s) return std::unexpected(s.error());
      // The ML-KEM secret goes first, then the X25519 one, 64 bytes in all. Another order would
      // give keys the server does not have.
      shared.assign(ss.begin(), ss.end());
      shared.insert(shared.end(), s->begin(), s->end());
    } else {
      return failf("tls: server chose key share group {:04x}, which was not offered", group);
    }
    if (retried_ && suiteHash(suite) != md_)
      return fail("tls: ServerHello cipher suite differs from the HelloRetryRequest");
    suite_ = suite;
    if (!retried_) {
      md_ = suiteHash(suite);
      transcript_.setHash(md_);
    }
    transcript_.add(msg);
    // There is no pre-shared key, so a block of zeros as long as the hash takes its place in the
    // first step of the key schedule.
    Bytes zeros(hashLen(), 0);
    Bytes early = hkdfExtract(md_, {}, zeros);
    Bytes emptyHash(hashLen());
    unsigned len = 0;
    // The hash of empty input, also kept for the "derived" step in finish().
    EVP_Digest(nullptr, 0, emptyHash.data(), &len, md_, nullptr);
    emptyHash_ = emptyHash;
    Bytes derived = deriveSecret(md_, early, "derived", emptyHash);
    hs_ = hkdfExtract(md_, derived, shared);
    // Both traffic secrets cover the transcript through ServerHello, which is why the message was
    // added above.
    Bytes th = transcript_.current();
    cHs_ = deriveSecret(md_, hs_, "c hs traffic", th);
    sHs_ = deriveSecret(md_, hs_, "s hs traffic", th);
    auto rc = RecordCipher::fromSecret(suite, sHs_);
    auto wc = RecordCipher::fromSecret(suite, cHs_);
    if (!rc || !wc) return fail("tls: key setup failed");
    // From the next record on, onRecord() requires encryption. The write cipher is first used in
    // finish().
    readCipher_ = std::move(*rc);
    writeCipher_ = std::move(*wc);
    serverHelloSeen_ = true;
    state_ = State::EncryptedExtensions;
    return {};
  }

  // Only ALPN is picked up and other extensions are skipped. Without it alpn_ stays empty.
  Result<> parseEncryptedExtensions(ByteView body) {
    Reader r(body);
    ByteView exts;
    if (!r.vec16(exts) || !r.empty()) return fail("tls: malformed EncryptedExtensions");
    Reader er(exts);
    while (!er.empty()) {
      std::uint16_t type;
      ByteView data;
      if (!er.u16(type) || !er.vec16(data)) return fail("tls: malformed EncryptedExtensions");
      if (type == 0x0010) {
        Reader ar(data);
        ByteView list, proto;
        if (!ar.vec16(list)) return fail("tls: malformed ALPN");
        Reader lr(list);
        if (!lr.vec8(proto) || proto.empty()) return fail("tls: malformed ALPN");
        alpn_.assign(proto.begin(), proto.end());
      }
    }
    return {};
  }

  Result<Bytes> decompressCertificate(ByteView body) {
    Reader r(body);
    std::uint16_t alg;
    std::uint32_t plainLen;
    ByteView data;
    if (!r.u16(alg) || !r.u24(plainLen) || !r.vec24(data)) return fail("tls: malformed CompressedCertificate");
    if (alg != 2) return failf("tls: certificate compressed with algorithm {}, which was not offered", alg);
    if (plainLen > kMaxCertificateList) return fail("tls: compressed certificate too large");
    Bytes out(plainLen);
    // Goes in as the capacity of the buffer and comes back as the bytes written. Output that is
    // longer or shorter than announced is an error.
    std::size_t outLen = plainLen;
    if (BrotliDecoderDecompress(data.size(), data.data(), &outLen, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
        outLen != plainLen) {
      return fail("tls: certificate decompression failed");
    }
    return out;
  }

  // Settles how the leaf is accepted, in this order: the hook's key, a fingerprint,
  // skipCertVerify, the chain checks. Whichever applies, the server must still prove possession of
  // the key in CertificateVerify.
  Result<> onCertificate(const Bytes& body) {
    Reader r(body);
    ByteView ctx, list;
    if (!r.vec8(ctx) || !r.vec24(list) || !r.empty()) return fail("tls: malformed Certificate");
    Reader lr(list);
    if (o_.hooks.trustLeaf && !lr.empty()) {
      // A second reader, so that lr still stands at the leaf if the hook returns nothing and the
      // ordinary loop runs.
      Reader first(list);
      ByteView der, exts;
      if (!first.vec24(der) || !first.vec16(exts)) return fail("tls: malformed Certificate entry");
      auto key = o_.hooks.trustLeaf(der);
      if (!key) return std::unexpected(key.error());
      // key is a Result around an optional: the test above was for an error, this one is for
      // whether a key came back.
      if (*key) {
        pinnedKey_ = **key;
        return {};
      }
    }
    while (!lr.empty()) {
      ByteView der, exts;
      if (!lr.vec24(der) || !lr.vec16(exts)) return fail("tls: malformed Certificate entry");
      const unsigned char* p = der.data();
      X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      // d2i_X509 moves p past what it parsed, so stopping short of the end means trailing bytes
      // after the certificate.
      if (!c || p != der.data() + der.size()) {
        X509_free(c);
        return fail("tls: unparsable certificate");
      }
      // Certificates keep the order in which they were sent, so the leaf is at index 0, where
      // CertificateVerify looks for it.
      chain_.certs.push_back(c);
      if (leafDer_.empty()) leafDer_.assign(der.begin(), der.end());
    }
    if (chain_.certs.empty()) return fail("tls: server sent no certificate");
    auto pin = parseFingerprint(o_.tls.fingerprint);
    // A fingerprint that cannot be parsed ends the handshake instead of falling back to the chain
    // checks.
    if (!pin) return std::unexpected(pin.error());
    if (!pin->empty()) {
      std::uint8_t md[32];
      unsigned len = 0;
      EVP_Digest(leafDer_.data(), leafDer_.size(), md, &len, EVP_sha256(), nullptr);
      // A match replaces the chain and name checks; a mismatch fails even when skipCertVerify is
      // set.
      if (CRYPTO_memcmp(md, pin->data(), 32) != 0) return fail("tls: certificate fingerprint mismatch");
      return {};
    }
    if (o_.tls.skipCertVerify) return {};
    // verifyName changes only the name that is checked; the hello still carries serverName.
    return verifyChain(chain_, o_.tls.verifyName.empty() ? o_.tls.serverName : o_.tls.verifyName);
  }

  Result<> finish(Bytes& out) {
    // Taken now because the client's own messages below extend the transcript, while the
    // application secrets must not cover them.
    Bytes th = transcript_.current();  // through server Finished
    Bytes derived = deriveSecret(md_, hs_, "derived", emptyHash_);
    Bytes master = hkdfExtract(md_, derived, Bytes(hashLen(), 0));
    cAp_ = deriveSecret(md_, master, "c ap traffic", th);
    sAp_ = deriveSecret(md_, master, "s ap traffic", th);

    // The browser sends a compatibility change_cipher_spec before its first protected record.
    if (!ccsSent_) {
      Bytes ccs = {kChangeCipherSpec, 3, 3, 0, 1, 1};
      out.insert(out.end(), ccs.begin(), ccs.end());
    }
    if (certRequested_) {
      // No client certificate through this path: an empty list.
      Bytes cert = {11, 0, 0, 0};
      cert.push_back(static_cast<std::uint8_t>(certRequestContext_.size()));
      cert.insert(cert.end(), certRequestContext_.begin(), certRequestContext_.end());
      cert.insert(cert.end(), {0, 0, 0});
      // The length leaves out the 4-byte header: with an empty context the body is one length byte
      // and three zero bytes, so 4.
      std::size_t len = cert.size() - 4;
      cert[1] = static_cast<std::uint8_t>(len >> 16);
      cert[2] = static_cast<std::uint8_t>(len >> 8);
      cert[3] = static_cast<std::uint8_t>(len);
      // The client's Finished below has to cover this message as well.
      transcript_.add(cert);
      writeCipher_.seal(kHandshake, cert, out);
    }
    // The client's Finished uses the client's handshake secret, where the server's was checked
    // with sHs_.
    Bytes key = expandLabel(md_, cHs_, "finished", {}, hashLen());
    Bytes verify = hmac(md_, key, transcript_.current());
    // One length byte is enough, as the MAC has 32 or 48 bytes.
    Bytes fin = {20, 0, 0, static_cast<std::uint8_t>(verify.size())};
    fin.insert(fin.end(), verify.begin(), verify.end());
    writeCipher_.seal(kHandshake, fin, out);

    // The switch comes after sealing, since the server expects our Finished under the handshake
    // keys.
    auto rc = RecordCipher::fromSecret(suite_, sAp_);
    auto wc = RecordCipher::fromSecret(suite_, cAp_);
    if (!rc || !wc) return fail("tls: key setup failed");
    readCipher_ = std::move(*rc);
    writeCipher_ = std::move(*wc);
    state_ = State::Done;
    done_ = true;
    return {};
  }

  enum class State { ServerHello, EncryptedExtensions, CertificateOrRequest, CertificateVerify, Finished, Done };

  struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };

  // Only a reference: the options must outlive the handshaker, as onCertificate() still reads them
  // late in the handshake.
  const Tls13Options& o_;
  HelloParams params_;
  bool retried_ = false, ccsSent_ = false;
  std::uint16_t retryGroup_ = 0;
  std::unique_ptr<EVP_PKEY, PkeyFree> ec_;
  State state_ = State::ServerHello;
  std::array<std::uint8_t, 32> random_{}, sessionId_{};
  std::unique_ptr<HelloKeys> keys_;
  Transcript transcript_;
  const EVP_MD* md_ = nullptr;
  std::uint16_t suite_ = 0;
  Bytes hs_, cHs_, sHs_, cAp_, sAp_, emptyHash_;
  RecordCipher readCipher_, writeCipher_;
  Bytes hsBuf_;
  bool serverHelloSeen_ = false, certRequested_ = false, done_ = false;
  Bytes certRequestContext_;
  X509Chain chain_;
  std::optional<std::array<std::uint8_t, 32>> pinnedKey_;  // the leaf's key, vouched for by the hook
  Bytes leafDer_;
  std::string alpn_;
};

Handshaker::Handshaker(const Tls13Options& options) : impl_(std::make_unique<Impl>(options)) {}
Handshaker::~Handshaker() = default;
Result<Bytes> Handshaker::start() { return impl_->start(); }
Result<Bytes> Handshaker::onRecord(std::uint8_t type, Bytes record) { return impl_->onRecord(type, std::move(record)); }
bool Handshaker::done() const { return impl_->done(); }
RecordCipher Handshaker::takeReadCipher() { return impl_->takeReadCipher(); }
RecordCipher Handshaker::takeWriteCipher() { return impl_->takeWriteCipher(); }
// The reference points into Impl and is valid only as long as the handshaker; the same goes for
// the two secrets below.
const std::string& Handshaker::alpn() const { return impl_->alpn(); }
std::uint16_t Handshaker::suite() const { return impl_->suite(); }
const Bytes& Handshaker::serverAppSecret() const { return impl_->serverAppSecret(); }
const Bytes& Handshaker::clientAppSecret() const { return impl_->clientAppSecret(); }

}  // namespace velmora::engine::tls
