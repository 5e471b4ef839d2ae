#include "engine/transport/tls/openssl_conn.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::engine::tls {

namespace ssl = asio::ssl;

namespace {

// Tickets kept per server name. A TLS 1.3 ticket is used once (a reused one links two
// connections for an observer); each resumed connection brings a fresh one.
constexpr std::size_t kTicketsPerName = 4;

// Names the entry of the ticket cache a connection belongs to, for the new-ticket callback.
int ticketKeyIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}
int contextIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// A ticket as OpenSSL serialises it, with the time it stops being good. Kept serialised:
// the session object of a finished connection is not offered again by this OpenSSL,
// while one read back from its encoding is.
struct Ticket {
  std::vector<unsigned char> der;
  long expires = 0;
};

}  // namespace

class OpensslContext {
 public:
  explicit OpensslContext(ssl::context c) : ctx(std::move(c)) {}
  // The newest good ticket for `key` to resume with (removed from the cache), or null;
  // the caller owns it.
  SSL_SESSION* takeTicket(const std::string& key) {
    Ticket t;
    {
      std::lock_guard lock(mu_);
      auto it = tickets_.find(key);
      if (it == tickets_.end()) return nullptr;
      auto& list = it->second;
      const long now = static_cast<long>(std::time(nullptr));
      while (!list.empty() && t.der.empty()) {
        if (list.back().expires > now) t = std::move(list.back());
        list.pop_back();
      }
    }
    if (t.der.empty()) return nullptr;
    const unsigned char* p = t.der.data();
    return d2i_SSL_SESSION(nullptr, &p, static_cast<long>(t.der.size()));
  }
  // The oldest ticket makes room.
  void keepTicket(const std::string& key, SSL_SESSION* s) {
    Ticket t;
    int n = i2d_SSL_SESSION(s, nullptr);
    if (n <= 0) return;
    t.der.resize(static_cast<std::size_t>(n));
    unsigned char* p = t.der.data();
    i2d_SSL_SESSION(s, &p);
    t.expires = SSL_SESSION_get_time(s) + SSL_SESSION_get_timeout(s);
    std::lock_guard lock(mu_);
    auto& list = tickets_[key];
    list.push_back(std::move(t));
    if (list.size() > kTicketsPerName) list.pop_front();
  }

  ssl::context ctx;
  std::vector<std::uint8_t> pin;
  bool verifyChain = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::deque<Ticket>> tickets_;
};

namespace {

// OpenSSL hands every ticket the server sends here; the session stays OpenSSL's (0).
int onNewTicket(SSL* ssl, SSL_SESSION* session) {
  auto* context = static_cast<OpensslContext*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextIndex()));
  auto* key = static_cast<const std::string*>(SSL_get_ex_data(ssl, ticketKeyIndex()));
  if (!context || !key || SSL_SESSION_get_protocol_version(session) != TLS1_3_VERSION ||
      !SSL_SESSION_is_resumable(session)) {
    return 0;
  }
  context->keepTicket(*key, session);
  return 0;
}

bool isPem(const std::string& s) { return s.find("-----BEGIN") != std::string::npos; }

// Sits under the TLS stream during the handshake and holds its last flight (the client
// Finished, written once OpenSSL reports the handshake complete) until the first write
// after it, so the two share a segment; a read that comes first sends it alone.
class FlightHold final : public Conn {
 public:
  explicit FlightHold(ConnPtr inner) : inner_(std::move(inner)) {}
  void watch(SSL* ssl) { ssl_ = ssl; }
  // The handshake operation completed: writes from now on are the application's.
  void handshakeDone() {
    std::lock_guard l(mu_);
    handshaking_ = false;
    if (held_.empty()) passing_ = true;
  }

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }

 protected:
  void writeSome(asio::const_buffer b, IoHandler h) override {
    if (passing_) return inner_->async_write_some(b, std::move(h));
    std::unique_lock l(mu_);
    if (handshaking_ && held_.empty() && b.size() > 0 && SSL_is_init_finished(ssl_)) {
      const auto* p = static_cast<const std::uint8_t*>(b.data());
      held_.assign(p, p + b.size());
      l.unlock();
      return asio::post(get_executor(), [h = std::move(h), n = b.size()]() mutable { std::move(h)(error_code{}, n); });
    }
    if (flushing_) {
      // A read is sending the flight; this write follows it.
      pendingWrite_ = b;
      pendingHandler_ = std::move(h);
      return;
    }
    if (held_.empty()) {
      l.unlock();
      return inner_->async_write_some(b, std::move(h));
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(std::move(held_));
    held_.clear();
    if (!handshaking_) passing_ = true;
    l.unlock();
    const auto* p = static_cast<const std::uint8_t*>(b.data());
    out->insert(out->end(), p, p + b.size());
    asio::async_write(
        *inner_, asio::buffer(*out),
        [out, n = b.size(), h = std::move(h)](error_code ec, std::size_t) mutable { std::move(h)(ec, ec ? 0 : n); });
  }
  void readSome(asio::mutable_buffer b, IoHandler h) override {
    if (passing_) return inner_->async_read_some(b, std::move(h));
    std::unique_lock l(mu_);
    if (held_.empty()) {
      l.unlock();
      return inner_->async_read_some(b, std::move(h));
    }
    auto out = std::make_shared<std::vector<std::uint8_t>>(std::move(held_));
    held_.clear();
    flushing_ = true;
    l.unlock();
    asio::async_write(*inner_, asio::buffer(*out),
                      [this, out, b, h = std::move(h)](error_code ec, std::size_t) mutable {
                        std::unique_lock l(mu_);
                        flushing_ = false;
                        if (!handshaking_) passing_ = true;
                        IoHandler w = std::move(pendingHandler_);
                        pendingHandler_ = {};
                        l.unlock();
                        if (w) {
                          if (ec)
                            asio::post(get_executor(), [w = std::move(w), ec]() mutable { std::move(w)(ec, 0); });
                          else
                            inner_->async_write_some(pendingWrite_, std::move(w));
                        }
                        if (ec) return std::move(h)(ec, 0);
                        inner_->async_read_some(b, std::move(h));
                      });
  }

 private:
  ConnPtr inner_;
  SSL* ssl_ = nullptr;
  std::atomic<bool> passing_ = false;  // nothing held, nothing more to hold
  std::mutex mu_;
  bool handshaking_ = true;
  std::vector<std::uint8_t> held_;
  bool flushing_ = false;
  asio::const_buffer pendingWrite_;
  IoHandler pendingHandler_;
};

class OpensslConn final : public Conn {
 public:
  OpensslConn(ConnPtr inner, std::shared_ptr<OpensslContext> ctx, std::string ticketKey)
      : hold_(new FlightHold(std::move(inner))),
        inner_(hold_),
        ctx_(std::move(ctx)),
        ticketKey_(std::move(ticketKey)),
        stream_(*inner_, ctx_->ctx) {
    SSL_set_ex_data(stream_.native_handle(), ticketKeyIndex(), &ticketKey_);
    hold_->watch(stream_.native_handle());
  }
  void handshakeDone() { hold_->handshakeDone(); }

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  ssl::stream<Conn&>& stream() { return stream_; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }

 private:
  FlightHold* hold_;  // owned through inner_
  ConnPtr inner_;
  std::shared_ptr<OpensslContext> ctx_;
  std::string ticketKey_;  // outlives the stream, whose callbacks read it
  ssl::stream<Conn&> stream_;
};

// An SSL error packs its OpenSSL code into the value, which ERR_error_string_n can decode; errors
// of other categories, such as a socket failure, go through their own message().
std::string sslErrorText(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    char buf[256];
    ERR_error_string_n(static_cast<unsigned long>(ec.value()), buf, sizeof buf);
    return buf;
  }
  return ec.message();
}

}  // namespace

Result<std::shared_ptr<OpensslContext>> makeOpensslContext(const ClientOptions& o) {
  auto pin = parseFingerprint(o.fingerprint);
  if (!pin) return std::unexpected(pin.error());
  ssl::context ctx(ssl::context::tls_client);
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  if (!o.certificate.empty() || !o.privateKey.empty()) {
    if (o.certificate.empty() || o.privateKey.empty()) return fail("tls: certificate and private-key go together");
    if (isPem(o.certificate))
      ctx.use_certificate_chain(asio::buffer(o.certificate), ec);
    else
      ctx.use_certificate_chain_file(o.certificate, ec);
    if (ec) return failf("tls: load certificate: {}", sslErrorText(ec));
    if (isPem(o.privateKey))
      ctx.use_private_key(asio::buffer(o.privateKey), ssl::context::pem, ec);
    else
      ctx.use_private_key_file(o.privateKey, ssl::context::pem, ec);
    if (ec) return failf("tls: load private key: {}", sslErrorText(ec));
  }
  // A pin replaces the chain check: the pinned certificate is trusted on its own.
  bool verifyChain = !o.skipCertVerify && pin->empty();
  if (verifyChain) {
    ctx.set_default_verify_paths(ec);
    if (ec) return failf("tls: load system roots: {}", sslErrorText(ec));
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    ctx.set_verify_mode(ssl::verify_none);
    // Without a chain check OpenSSL would still build and check the chain, only to
    // record a result nobody reads.
    SSL_CTX_set_cert_verify_callback(
        ctx.native_handle(), [](X509_STORE_CTX*, void*) { return 1; }, nullptr);
  }
  // The groups a browser offers, X25519 first (and so its key share), whatever the
  // system's OpenSSL configuration prefers: a share on a curve without a fast
  // implementation costs milliseconds per connection.
  if (SSL_CTX_set1_groups_list(ctx.native_handle(), "X25519:P-256:P-384") != 1)
    return fail("tls: set key exchange groups");
  // Resumption with the server's TLS 1.3 tickets spares both ends the certificate and its
  // signature on every connection after the first.
  SSL_CTX_set_session_cache_mode(ctx.native_handle(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.native_handle(), onNewTicket);
  auto out = std::make_shared<OpensslContext>(std::move(ctx));
  SSL_CTX_set_ex_data(out->ctx.native_handle(), contextIndex(), out.get());
  out->pin = std::move(*pin);
  out->verifyChain = verifyChain;
  return out;
}

asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, const ClientOptions& o) {
  auto ctx = makeOpensslContext(o);
  if (!ctx) co_return std::unexpected(ctx.error());
  co_return co_await opensslHandshake(std::move(inner), std::move(*ctx), o);
}

asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, std::shared_ptr<OpensslContext> shared,
                                                  const ClientOptions& o) {
  const bool verifyChain = shared->verifyChain;
  const std::vector<std::uint8_t>* pin = &shared->pin;
  // A ticket fits only the server and the checks it was earned under.
  std::string ticketKey = o.serverName + '\n' + o.verifyName;
  auto conn = std::make_unique<OpensslConn>(std::move(inner), shared, ticketKey);
  SSL* h = conn->stream().native_handle();
  if (SSL_SESSION* ticket = shared->takeTicket(ticketKey)) {
    SSL_set_session(h, ticket);
    SSL_SESSION_free(ticket);
  }
  error_code addrEc;
  (void)asio::ip::make_address(o.serverName, addrEc);
  bool isIp = !addrEc;
  if (!o.serverName.empty() && !isIp) SSL_set_tlsext_host_name(h, o.serverName.c_str());
  if (verifyChain) {
    const std::string& name = o.verifyName.empty() ? o.serverName : o.verifyName;
    X509_VERIFY_PARAM* param = SSL_get0_param(h);
    if (isIp && o.verifyName.empty()) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) {
      if (p.empty() || p.size() > 255) co_return failf("tls: invalid alpn {}", p);
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }

  auto [hec] = co_await conn->stream().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  conn->handshakeDone();
  if (hec) {
    long vr = SSL_get_verify_result(h);
    if (verifyChain && vr != X509_V_OK)
      co_return failf("tls: certificate verify failed: {}", X509_verify_cert_error_string(vr));
    co_return failf("tls: handshake: {}", sslErrorText(hec));
  }
  if (!pin->empty()) {
    X509* cert = SSL_get1_peer_certificate(h);
    if (!cert) co_return fail("tls: server sent no certificate");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    X509_free(cert);
    if (len != pin->size() || CRYPTO_memcmp(md, pin->data(), len) != 0) {
      conn->close();
      co_return fail("tls: certificate fingerprint mismatch");
    }
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace velmora::engine::tls
