/*
 * Runs a TLS client over an existing Conn through Boost.Asio's SSL stream. makeOpensslContext
 * turns the options into a context that also holds the parsed pin and the verification mode.
 * opensslHandshake builds a stream on that context, sets the name and ALPN on the connection's own
 * SSL handle, then runs the handshake. Chain and name checks happen inside the handshake, while a
 * pin is compared after it and before the caller gets the connection.
 */
#include "engine/transport/tls/openssl_conn.h"

#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace velmora::engine::tls {

namespace ssl = asio::ssl;

class OpensslContext {
 public:
  explicit OpensslContext(ssl::context c) : ctx(std::move(c)) {}
  ssl::context ctx;
  std::vector<std::uint8_t> pin;
  bool verifyChain = false;
};

namespace {

bool isPem(const std::string& s) { return s.find("-----BEGIN") != std::string::npos; }

class OpensslConn final : public Conn {
 public:
  // The stream refers to *inner_, so inner_ must stay declared before stream_: members are built
  // in declaration order and destroyed in reverse, which keeps the transport alive for as long as
  // the stream.
  OpensslConn(ConnPtr inner, std::shared_ptr<OpensslContext> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), stream_(*inner_, ctx_->ctx) {}

  executor_type get_executor() override { return inner_->get_executor(); }
  void close() override { inner_->close(); }
  void shutdownWrite() override { inner_->shutdownWrite(); }
  ssl::stream<Conn&>& stream() { return stream_; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }

 private:
  ConnPtr inner_;
  std::shared_ptr<OpensslContext> ctx_;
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
    // Inline PEM is told from a path by its BEGIN marker. Passing ec makes asio report a load
    // failure here instead of throwing.
    if (isPem(o.certificate)) ctx.use_certificate_chain(asio::buffer(o.certificate), ec);
    else ctx.use_certificate_chain_file(o.certificate, ec);
    if (ec) return failf("tls: load certificate: {}", sslErrorText(ec));
    if (isPem(o.privateKey)) ctx.use_private_key(asio::buffer(o.privateKey), ssl::context::pem, ec);
    else ctx.use_private_key_file(o.privateKey, ssl::context::pem, ec);
    if (ec) return failf("tls: load private key: {}", sslErrorText(ec));
  }
  // A pin replaces the chain check: the pinned certificate is trusted on its own.
  bool verifyChain = !o.skipCertVerify && pin->empty();
  if (verifyChain) {
    ctx.set_default_verify_paths(ec);
    if (ec) return failf("tls: load system roots: {}", sslErrorText(ec));
    ctx.set_verify_mode(ssl::verify_peer);
  } else {
    // With verify_none the client handshake goes on whatever the chain check finds, so a
    // self-signed certificate can reach the pin comparison in opensslHandshake.
    ctx.set_verify_mode(ssl::verify_none);
  }
  auto out = std::make_shared<OpensslContext>(std::move(ctx));
  out->pin = std::move(*pin);
  out->verifyChain = verifyChain;
  return out;
}

asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, const ClientOptions& o) {
  auto ctx = makeOpensslContext(o);
  if (!ctx) co_return std::unexpected(ctx.error());
  co_return co_await opensslHandshake(std::move(inner), std::move(*ctx), o);
}

// o is a reference used across the coroutine, so the caller must keep it alive until the awaitable
// completes.
asio::awaitable<Result<ConnPtr>> opensslHandshake(ConnPtr inner, std::shared_ptr<OpensslContext> shared, const ClientOptions& o) {
  const bool verifyChain = shared->verifyChain;
  const std::vector<std::uint8_t>* pin = &shared->pin;
  auto conn = std::make_unique<OpensslConn>(std::move(inner), shared);
  SSL* h = conn->stream().native_handle();
  // Parsing serves only to tell a literal IP from a host name, since SNI carries host names and
  // not addresses.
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
      // A wildcard must fill a whole label: "*.example.com" can match, "w*.example.com" cannot.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    }
  }
  if (!o.alpn.empty()) {
    std::string wire;
    for (const auto& p : o.alpn) {
      if (p.empty() || p.size() > 255) co_return failf("tls: invalid alpn {}", p);
      // The wire form puts a length byte before each name, hence the 1 to 255 limit: "h2" and
      // "http/1.1" give 1 + 2 + 1 + 8 = 12 bytes.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }

  auto [hec] = co_await conn->stream().async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // The verify result names the precise chain or name problem, where the handshake error would
    // be generic.
    long vr = SSL_get_verify_result(h);
    if (verifyChain && vr != X509_V_OK) co_return failf("tls: certificate verify failed: {}", X509_verify_cert_error_string(vr));
    co_return failf("tls: handshake: {}", sslErrorText(hec));
  }
  if (!pin->empty()) {
    X509* cert = SSL_get1_peer_certificate(h);
    if (!cert) co_return fail("tls: server sent no certificate");
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    X509_digest(cert, EVP_sha256(), md, &len);
    // SSL_get1_peer_certificate returned a reference we own. The digest is already in md, so
    // freeing here covers both outcomes below.
    X509_free(cert);
    // The length test comes first because it keeps the comparison within the pin.
    if (len != pin->size() || CRYPTO_memcmp(md, pin->data(), len) != 0) {
      conn->close();
      co_return fail("tls: certificate fingerprint mismatch");
    }
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace velmora::engine::tls
