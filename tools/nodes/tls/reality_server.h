// A REALITY node for tests, written from the protocol's description: it opens the
// session-id token of each ClientHello with its private key, and only when that works
// and the short id is one of its own does it finish a TLS 1.3 handshake itself, with a
// temporary Ed25519 certificate whose signature field is HMAC-SHA512(AuthKey, key).
// Every other hello is relayed unchanged to a decoy TLS server.
#pragma once

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sodium.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <set>
#include <stdexcept>

#include "engine/transport/tls/client_hello.h"
#include "engine/transport/tls/crypto.h"
#include "engine/transport/tls/mlkem/mlkem768.h"
#include "tools/nodes/tls/support.h"

namespace velmora::test {

using engine::tls::Bytes;
using engine::tls::ByteView;

// The protected stream on the node's side, for the handler: each operation is one socket
// operation and a completion, without a coroutine of its own. Once Vision moves a
// direction to the bare socket, operations in it go straight to the socket.
class ServerTlsConn final : public engine::Conn {
 public:
  ServerTlsConn(tcp::socket s, engine::tls::RecordCipher rc, engine::tls::RecordCipher wc, Bytes rest)
      : s_(std::move(s)), rc_(std::move(rc)), wc_(std::move(wc)), in_(std::move(rest)) {}
  executor_type get_executor() override { return s_.get_executor(); }
  void close() override { s_.close(); }
  void shutdownWrite() override { s_.shutdownWrite(); }
  // Vision's direct copy on the node's side.
  bool readRaw = false, writeRaw = false;
  std::size_t plainLeft() const { return plain_.size() - ppos_; }

 protected:
  void readSome(asio::mutable_buffer b, engine::IoHandler h) override {
    if (b.size() == 0) return complete(std::move(h), {}, 0);
    if (ppos_ < plain_.size()) return complete(std::move(h), {}, take(b, plain_, ppos_));
    if (readRaw) {
      if (pos_ < in_.size()) return complete(std::move(h), {}, take(b, in_, pos_));
      return s_.async_read_some(b, std::move(h));
    }
    // Whole records out of what was read, reading more while none is complete.
    for (;;) {
      if (in_.size() - pos_ < 5 ||
          in_.size() - pos_ < 5 + (static_cast<std::size_t>(in_[pos_ + 3]) << 8 | in_[pos_ + 4]))
        break;
      std::size_t len = 5 + (static_cast<std::size_t>(in_[pos_ + 3]) << 8 | in_[pos_ + 4]);
      Bytes rec(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.begin() + static_cast<std::ptrdiff_t>(pos_ + len));
      pos_ += len;
      if (rec[0] == 20) continue;
      auto type = rc_.open(rec);
      if (!type) return complete(std::move(h), asio::error::access_denied, 0);
      if (*type == 21) return complete(std::move(h), asio::error::eof, 0);
      if (*type != 23) continue;
      // Hands over after each record so a reader can switch to raw at record boundaries.
      plain_ = std::move(rec);
      ppos_ = 0;
      return complete(std::move(h), {}, take(b, plain_, ppos_));
    }
    if (pos_ > 0) {
      in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
      pos_ = 0;
    }
    const std::size_t had = in_.size();
    in_.resize(had + kReadChunk);
    auto slot = asio::get_associated_cancellation_slot(h);
    s_.async_read_some(
        asio::buffer(in_.data() + had, kReadChunk),
        asio::bind_cancellation_slot(slot, [this, b, had, h = std::move(h)](error_code ec, std::size_t n) mutable {
          in_.resize(had + n);
          if (ec) return std::move(h)(ec, 0);
          readSome(b, std::move(h));
        }));
  }
  void writeSome(asio::const_buffer b, engine::IoHandler h) override {
    if (writeRaw || b.size() == 0) return s_.async_write_some(b, std::move(h));
    std::size_t n = std::min<std::size_t>(b.size(), 16384);
    out_.clear();
    wc_.seal(23, ByteView(static_cast<const std::uint8_t*>(b.data()), n), out_);
    auto slot = asio::get_associated_cancellation_slot(h);
    asio::async_write(s_, asio::buffer(out_),
                      asio::bind_cancellation_slot(slot, [n, h = std::move(h)](error_code ec, std::size_t) mutable {
                        std::move(h)(ec, ec ? 0 : n);
                      }));
  }

 private:
  static std::size_t take(asio::mutable_buffer b, const Bytes& from, std::size_t& at) {
    std::size_t n = std::min(b.size(), from.size() - at);
    std::memcpy(b.data(), from.data() + at, n);
    at += n;
    return n;
  }
  void complete(engine::IoHandler h, error_code ec, std::size_t n) {
    asio::post(get_executor(), [h = std::move(h), ec, n]() mutable { std::move(h)(ec, n); });
  }

  static constexpr std::size_t kReadChunk = 32768;
  TcpConn s_;
  engine::tls::RecordCipher rc_, wc_;
  Bytes in_, plain_, out_;
  std::size_t pos_ = 0, ppos_ = 0;
};

// The node's temporary certificate, made once: a node keeps one Ed25519 key and
// certificate and binds them to each connection by putting HMAC-SHA512(AuthKey, key) in
// the signature field, the last 64 bytes of the DER.
class TemporaryCertificate {
 public:
  TemporaryCertificate() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    crypto_sign_keypair(public_.data(), secret_.data());
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, secret_.data(), 32);
    X509* c = X509_new();
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 24 * 3600);
    X509_set_pubkey(c, key);
    X509_sign(c, key, nullptr);
    int n = i2d_X509(c, nullptr);
    der_.resize(static_cast<std::size_t>(n > 0 ? n : 0));
    unsigned char* p = der_.data();
    i2d_X509(c, &p);
    X509_free(c);
    EVP_PKEY_free(key);
    static constexpr std::uint8_t kSignatureHead[] = {0x03, 0x41, 0x00};
    if (der_.size() < 67 || !std::equal(std::begin(kSignatureHead), std::end(kSignatureHead), der_.end() - 67))
      throw std::runtime_error("temporary certificate: unexpected encoding");
  }
  ~TemporaryCertificate() { sodium_memzero(secret_.data(), secret_.size()); }
  TemporaryCertificate(const TemporaryCertificate&) = delete;
  TemporaryCertificate& operator=(const TemporaryCertificate&) = delete;

  Bytes forAuthKey(ByteView authKey) const {
    Bytes der = der_;
    Bytes mac = engine::tls::hmac(EVP_sha512(), authKey, public_);
    std::copy(mac.begin(), mac.end(), der.end() - 64);
    return der;
  }
  Bytes sign(ByteView content) const {
    Bytes sig(crypto_sign_BYTES);
    crypto_sign_detached(sig.data(), nullptr, content.data(), content.size(), secret_.data());
    return sig;
  }
  const std::array<std::uint8_t, 32>& publicKey() const { return public_; }

 private:
  std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> public_{};
  std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> secret_{};
  Bytes der_;
};

struct RealityServerConfig {
  std::array<std::uint8_t, 32> privateKey{};
  std::set<std::string> shortIds;  // hex, as configured; "" allows the empty short id
  std::uint16_t decoyPort = 0;
  std::array<std::uint8_t, 3> minVersion = {26, 3, 27};
  bool requireMlkem = true;          // refuse hellos without the hybrid share first
  bool compressCertificate = false;  // send the certificate brotli-compressed
};

class RealityTestServer {
 public:
  using Handler = std::function<asio::awaitable<void>(std::unique_ptr<ServerTlsConn>)>;

  RealityTestServer(RealityServerConfig cfg, Handler handler)
      : cfg_(std::move(cfg)), handler_(std::move(handler)), acc_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RealityTestServer() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acc_.local_endpoint().port(); }
  int authenticated() const { return authenticated_; }
  int forwarded() const { return forwarded_; }
  std::string lastRefusal() const {
    std::lock_guard l(mu_);
    return lastRefusal_;
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, s] = co_await acc_.async_accept(kTuple);
      if (ec) co_return;
      error_code ig;
      s.set_option(tcp::no_delay(true), ig);
      asio::co_spawn(io_, serve(std::move(s)), asio::detached);
    }
  }

  static std::size_t u16(const std::uint8_t* p) { return static_cast<std::size_t>(p[0] << 8 | p[1]); }

  struct Hello {
    Bytes record, message;
    Bytes random, sessionId;
    std::vector<std::pair<std::uint16_t, Bytes>> shares;
    std::string sni;
  };

  static bool parseHello(Hello& h) {
    const Bytes& m = h.message;
    if (m.size() < 4 + 2 + 32 + 1 || m[0] != 1) return false;
    std::size_t at = 4 + 2;
    h.random.assign(m.begin() + 6, m.begin() + 38);
    at = 38;
    std::size_t sidLen = m[at++];
    if (at + sidLen > m.size()) return false;
    h.sessionId.assign(m.begin() + static_cast<std::ptrdiff_t>(at),
                       m.begin() + static_cast<std::ptrdiff_t>(at + sidLen));
    at += sidLen;
    if (at + 2 > m.size()) return false;
    at += 2 + u16(&m[at]);
    if (at + 1 > m.size()) return false;
    at += 1 + m[at];
    if (at + 2 > m.size()) return false;
    std::size_t end = at + 2 + u16(&m[at]);
    at += 2;
    if (end > m.size()) return false;
    while (at + 4 <= end) {
      std::size_t type = u16(&m[at]), len = u16(&m[at + 2]);
      at += 4;
      if (at + len > end) return false;
      if (type == 0x0033) {
        std::size_t p = at + 2;
        while (p + 4 <= at + len) {
          auto g = static_cast<std::uint16_t>(u16(&m[p]));
          std::size_t kl = u16(&m[p + 2]);
          if (p + 4 + kl > at + len) return false;
          h.shares.emplace_back(g, Bytes(m.begin() + static_cast<std::ptrdiff_t>(p + 4),
                                         m.begin() + static_cast<std::ptrdiff_t>(p + 4 + kl)));
          p += 4 + kl;
        }
      }
      if (type == 0x0000 && len > 5) h.sni.assign(reinterpret_cast<const char*>(&m[at + 5]), len - 5);
      at += len;
    }
    return true;
  }

  // The token check; empty result means authenticated, else why not.
  std::string authenticate(const Hello& h, Bytes& authKey) {
    if (h.sessionId.size() != 32) return "no 32-byte session id";
    const Bytes* x = nullptr;
    int mlkemAt = -1, x25519At = -1;
    for (std::size_t i = 0; i < h.shares.size(); ++i) {
      if (h.shares[i].first == engine::tls::kGroupX25519MLKEM768 && mlkemAt < 0) mlkemAt = static_cast<int>(i);
      if (h.shares[i].first == engine::tls::kGroupX25519 && x25519At < 0)
        x25519At = static_cast<int>(i), x = &h.shares[i].second;
    }
    if (cfg_.requireMlkem && (mlkemAt < 0 || (x25519At >= 0 && x25519At < mlkemAt)))
      return "no X25519MLKEM768 share before X25519";
    Bytes peer;
    if (x)
      peer = *x;
    else if (mlkemAt >= 0)
      peer.assign(h.shares[mlkemAt].second.end() - 32, h.shares[mlkemAt].second.end());
    else
      return "no X25519 key";
    auto shared = engine::tls::x25519(cfg_.privateKey, peer);
    if (!shared) return "bad X25519 key";
    authKey = engine::tls::hkdfExpand(EVP_sha256(),
                                      engine::tls::hkdfExtract(EVP_sha256(), ByteView(h.random).first(20), *shared),
                                      ByteView(reinterpret_cast<const std::uint8_t*>("REALITY"), 7), 32);
    Bytes aad = h.message;
    std::memset(aad.data() + 39, 0, 32);
    auto plain = engine::tls::aes256GcmOpen(authKey, ByteView(h.random).subspan(20, 12), h.sessionId, aad);
    if (!plain) return "authentication failed";
    std::array<std::uint8_t, 3> v = {(*plain)[0], (*plain)[1], (*plain)[2]};
    if (v < cfg_.minVersion) return "client version too old";
    std::uint32_t t =
        static_cast<std::uint32_t>((*plain)[4] << 24 | (*plain)[5] << 16 | (*plain)[6] << 8 | (*plain)[7]);
    auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    if (std::llabs(static_cast<long long>(now) - static_cast<long long>(t)) > 120) return "time difference too large";
    static const char* d = "0123456789abcdef";
    std::string sid;
    for (int i = 0; i < 8; ++i) sid += {d[(*plain)[8 + i] >> 4], d[(*plain)[8 + i] & 15]};
    bool matched = false;
    for (const auto& want : cfg_.shortIds) {
      std::string padded = want + std::string(16 - want.size(), '0');
      matched = matched || padded == sid;
    }
    if (!matched) return "invalid short id";
    return "";
  }

  asio::awaitable<void> serve(tcp::socket s) {
    Hello h;
    Bytes buf;
    while (buf.size() < 5 || buf.size() < 5 + u16(&buf[3])) {
      std::uint8_t tmp[4096];
      auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
      if (ec) co_return;
      buf.insert(buf.end(), tmp, tmp + n);
    }
    std::size_t recLen = 5 + u16(&buf[3]);
    h.record.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(recLen));
    Bytes rest(buf.begin() + static_cast<std::ptrdiff_t>(recLen), buf.end());
    h.message.assign(h.record.begin() + 5, h.record.end());
    Bytes authKey;
    std::string why = parseHello(h) ? authenticate(h, authKey) : "malformed hello";
    if (!why.empty()) {
      {
        std::lock_guard l(mu_);
        lastRefusal_ = why;
      }
      ++forwarded_;
      co_await forward(std::move(s), buf);
      co_return;
    }
    ++authenticated_;
    auto conn = co_await handshake(std::move(s), h, authKey, std::move(rest));
    if (conn) co_await handler_(std::move(conn));
  }

  // Relays the connection to the decoy, hello included.
  asio::awaitable<void> forward(tcp::socket client, Bytes already) {
    tcp::socket decoy(io_);
    auto [ec] = co_await decoy.async_connect({asio::ip::make_address("127.0.0.1"), cfg_.decoyPort}, kTuple);
    if (ec) co_return;
    co_await asio::async_write(decoy, asio::buffer(already), kTuple);
    using namespace asio::experimental::awaitable_operators;
    auto pipe = [](tcp::socket& a, tcp::socket& b) -> asio::awaitable<void> {
      std::vector<std::uint8_t> tmp(16384);
      for (;;) {
        auto [e, n] = co_await a.async_read_some(asio::buffer(tmp), kTuple);
        if (e) break;
        auto [we, wn] = co_await asio::async_write(b, asio::buffer(tmp.data(), n), kTuple);
        if (we) break;
      }
      error_code ig;
      b.shutdown(tcp::socket::shutdown_send, ig);
    };
    co_await (pipe(client, decoy) && pipe(decoy, client));
  }

  static Bytes handshakeMessage(std::uint8_t type, const Bytes& body) {
    Bytes m = {type, static_cast<std::uint8_t>(body.size() >> 16), static_cast<std::uint8_t>(body.size() >> 8),
               static_cast<std::uint8_t>(body.size())};
    m.insert(m.end(), body.begin(), body.end());
    return m;
  }
  static void put16(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
  }
  static void put24(Bytes& b, std::size_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 16));
    put16(b, v);
  }

  asio::awaitable<std::unique_ptr<ServerTlsConn>> handshake(tcp::socket s, const Hello& h, const Bytes& authKey,
                                                            Bytes rest) {
    using namespace engine::tls;
    const EVP_MD* md = EVP_sha256();
    Bytes shared, serverShare;
    std::uint16_t group = 0;
    for (const auto& [g, key] : h.shares) {
      if (g == kGroupX25519MLKEM768 && key.size() == 1216) {
        Bytes ct(mlkem::kCiphertextSize);
        std::uint8_t ss[32];
        if (!mlkem::encapsulate(key.data(), ct.data(), ss)) co_return nullptr;
        X25519Key mine = x25519Generate();
        auto xs = x25519(mine.priv, ByteView(key).subspan(1184));
        if (!xs) co_return nullptr;
        shared.assign(ss, ss + 32);
        shared.insert(shared.end(), xs->begin(), xs->end());
        serverShare = ct;
        serverShare.insert(serverShare.end(), mine.pub.begin(), mine.pub.end());
        group = g;
        break;
      }
    }
    if (!group) {
      for (const auto& [g, key] : h.shares) {
        if (g != kGroupX25519) continue;
        X25519Key mine = x25519Generate();
        auto xs = x25519(mine.priv, key);
        if (!xs) co_return nullptr;
        shared.assign(xs->begin(), xs->end());
        serverShare.assign(mine.pub.begin(), mine.pub.end());
        group = g;
      }
    }
    if (!group) co_return nullptr;

    Transcript tr;
    tr.setHash(md);
    tr.add(h.message);
    Bytes sh;
    put16(sh, 0x0303);
    Bytes rnd(32);
    randomBytes(rnd);
    sh.insert(sh.end(), rnd.begin(), rnd.end());
    sh.push_back(32);
    sh.insert(sh.end(), h.sessionId.begin(), h.sessionId.end());
    put16(sh, kAes128GcmSha256);
    sh.push_back(0);
    Bytes ext;
    put16(ext, 0x002b);
    put16(ext, 2);
    put16(ext, 0x0304);
    put16(ext, 0x0033);
    put16(ext, 4 + serverShare.size());
    put16(ext, group);
    put16(ext, serverShare.size());
    ext.insert(ext.end(), serverShare.begin(), serverShare.end());
    put16(sh, ext.size());
    sh.insert(sh.end(), ext.begin(), ext.end());
    Bytes shMsg = handshakeMessage(2, sh);
    tr.add(shMsg);

    Bytes zeros(32, 0), empty(32);
    unsigned l = 0;
    EVP_Digest(nullptr, 0, empty.data(), &l, md, nullptr);
    Bytes early = hkdfExtract(md, {}, zeros);
    Bytes hs = hkdfExtract(md, deriveSecret(md, early, "derived", empty), shared);
    Bytes th = tr.current();
    Bytes cHs = deriveSecret(md, hs, "c hs traffic", th), sHs = deriveSecret(md, hs, "s hs traffic", th);
    auto wc = RecordCipher::fromSecret(kAes128GcmSha256, sHs);
    auto rcHs = RecordCipher::fromSecret(kAes128GcmSha256, cHs);

    Bytes out = {22, 3, 3};
    put16(out, shMsg.size());
    out.insert(out.end(), shMsg.begin(), shMsg.end());
    Bytes ccs = {20, 3, 3, 0, 1, 1};
    out.insert(out.end(), ccs.begin(), ccs.end());

    Bytes flight;
    Bytes ee = handshakeMessage(8, Bytes{0, 0});
    tr.add(ee);
    flight.insert(flight.end(), ee.begin(), ee.end());
    Bytes der = certificate_.forAuthKey(authKey);
    Bytes certBody = {0};
    Bytes list;
    put24(list, der.size());
    list.insert(list.end(), der.begin(), der.end());
    put16(list, 0);
    put24(certBody, list.size());
    certBody.insert(certBody.end(), list.begin(), list.end());
    Bytes certMsg = handshakeMessage(11, certBody);
    if (cfg_.compressCertificate) {
      Bytes packed(BrotliEncoderMaxCompressedSize(certBody.size()));
      std::size_t packedLen = packed.size();
      BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, certBody.size(),
                            certBody.data(), &packedLen, packed.data());
      packed.resize(packedLen);
      Bytes cc;
      put16(cc, 2);
      put24(cc, certBody.size());
      put24(cc, packed.size());
      cc.insert(cc.end(), packed.begin(), packed.end());
      certMsg = handshakeMessage(25, cc);
    }
    tr.add(certMsg);
    flight.insert(flight.end(), certMsg.begin(), certMsg.end());
    Bytes content(64, 0x20);
    std::string ctx = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), ctx.begin(), ctx.end());
    content.push_back(0);
    Bytes th2 = tr.current();
    content.insert(content.end(), th2.begin(), th2.end());
    Bytes sig = certificate_.sign(content);
    Bytes cv;
    put16(cv, 0x0807);
    put16(cv, 64);
    cv.insert(cv.end(), sig.begin(), sig.end());
    Bytes cvMsg = handshakeMessage(15, cv);
    tr.add(cvMsg);
    flight.insert(flight.end(), cvMsg.begin(), cvMsg.end());
    Bytes fin = hmac(md, expandLabel(md, sHs, "finished", {}, 32), tr.current());
    Bytes finMsg = handshakeMessage(20, fin);
    tr.add(finMsg);
    flight.insert(flight.end(), finMsg.begin(), finMsg.end());
    wc->seal(22, flight, out);
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(out), kTuple);
    if (wec) co_return nullptr;

    Bytes th3 = tr.current();
    Bytes master = hkdfExtract(md, deriveSecret(md, hs, "derived", empty), zeros);
    Bytes cAp = deriveSecret(md, master, "c ap traffic", th3), sAp = deriveSecret(md, master, "s ap traffic", th3);
    Bytes expectFin = hmac(md, expandLabel(md, cHs, "finished", {}, 32), th3);

    // The client's CCS and Finished.
    Bytes in = std::move(rest);
    for (;;) {
      while (in.size() < 5 || in.size() < 5 + u16(&in[3])) {
        std::uint8_t tmp[4096];
        auto [ec, n] = co_await s.async_read_some(asio::buffer(tmp), kTuple);
        if (ec) co_return nullptr;
        in.insert(in.end(), tmp, tmp + n);
      }
      std::size_t len = 5 + u16(&in[3]);
      Bytes rec(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(len));
      if (rec[0] == 20) continue;
      auto type = rcHs->open(rec);
      if (!type || *type != 22 || rec.size() != 4 + 32 || std::memcmp(rec.data() + 4, expectFin.data(), 32) != 0)
        co_return nullptr;
      break;
    }
    auto rc = RecordCipher::fromSecret(kAes128GcmSha256, cAp);
    auto wcAp = RecordCipher::fromSecret(kAes128GcmSha256, sAp);
    co_return std::make_unique<ServerTlsConn>(std::move(s), std::move(*rc), std::move(*wcAp), std::move(in));
  }

  RealityServerConfig cfg_;
  TemporaryCertificate certificate_;
  Handler handler_;
  asio::io_context io_;
  tcp::acceptor acc_;
  std::thread thread_;
  std::atomic<int> authenticated_ = 0, forwarded_ = 0;
  mutable std::mutex mu_;
  std::string lastRefusal_;
};

// Answers each protected stream by echoing it.
inline asio::awaitable<void> echoHandler(std::unique_ptr<ServerTlsConn> c) {
  std::vector<std::uint8_t> buf(32768);
  for (;;) {
    auto [ec, n] = co_await c->async_read_some(asio::buffer(buf), kTuple);
    if (ec) co_return;
    auto [wec, wn] = co_await asio::async_write(*c, asio::buffer(buf.data(), n), kTuple);
    if (wec) co_return;
  }
}

}  // namespace velmora::test
