/*
 * Keeps at most one current session per client and runs the work of each dial on that session's
 * executor. A dial asks Impl for the session, which starts one if there is none or the last has
 * died, then waits there until it is ready and opens a stream or UDP state. The resulting
 * connection object holds the session by shared pointer, so it outlives its replacement in Impl.
 * TLS credentials are prepared once in create() and reused by every session of the client.
 */
#include "engine/transport/hysteria2/client.h"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gnutls/gnutls.h>

#include "common/log.h"
#include "engine/common/asio.h"
#include "engine/constant/certificates.h"
#include "engine/transport/hysteria2/session.h"
#include "engine/transport/quic/threads.h"

namespace velmora::engine::hysteria2 {

using namespace detail;

// ------------------------------------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  std::shared_ptr<const ClientOptions> options;
  std::shared_ptr<Credentials> cred;
  std::mutex mu;
  std::shared_ptr<Session> session;  // mu
  // Atomic so that connectionCount() can read it without taking mu.
  std::atomic<std::uint64_t> connections{0};

  explicit Impl(ClientOptions opts) : options(std::make_shared<const ClientOptions>(std::move(opts))) {}

  // The live session, or a new one started on a connection thread. `fresh` tells that
  // this call started it.
  std::shared_ptr<Session> current(bool& fresh) {
    // Check and replacement happen under one lock, so dials that arrive together share the new
    // session instead of each starting their own. The session is returned before its handshake is
    // done; callers have to wait for it to be ready.
    std::lock_guard lock(mu);
    fresh = false;
    if (!session || session->dead()) {
      session = std::make_shared<Session>(quic::connectionThreads().next(), options, cred);
      connections.fetch_add(1, std::memory_order_relaxed);
      asio::co_spawn(session->executor(), session->start(), asio::detached);
      fresh = true;
    }
    return session;
  }
};

namespace {

Result<std::shared_ptr<Credentials>> sharedSystemTrust() {
  static std::mutex mu;
  // Weak, so the loaded roots are freed when the last client using them goes away.
  static std::weak_ptr<Credentials> cached;
  static std::uint64_t generation = 0;
  std::lock_guard lock(mu);
  // Reuse needs both a live credential and an unchanged generation. After the extra certificates
  // change, new clients get a rebuilt credential while existing ones keep the one they hold.
  if (auto current = cached.lock(); current && generation == extraCertificatesGeneration()) return current;
  auto allocated = Credentials::allocate();
  if (!allocated) return std::unexpected(allocated.error());
  auto cred = std::move(*allocated);
  // A missing system store is only logged, because the engine's own certificates, added next, may
  // be enough. Failing to add those is an error.
  if (int rv = gnutls_certificate_set_x509_system_trust(cred->cred); rv < 0)
    log::warning("hysteria2: no system trust store", {{"error", gnutls_strerror(rv)}});
  if (auto r = addEngineTrust(cred->cred); !r) return std::unexpected(r.error());
  cached = cred;
  generation = extraCertificatesGeneration();
  return cred;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  if (options.server.empty()) return fail("missing server");
  // Port 0 is accepted when hop ranges are given, since the port is then picked from them.
  if (options.port == 0 && options.hopPorts.empty()) return fail("invalid port");
  if (options.udpMtu == 0) options.udpMtu = 1197;
  if (options.alpn.empty()) options.alpn = {"h3"};
  auto impl = std::make_shared<Impl>(std::move(options));
  const auto& opts = *impl->options;
  // Anything node-specific needs its own credential: the verify function and client certificate
  // set further down are stored in the credential itself, and in the shared one they would apply
  // to other nodes too.
  if (!opts.skipCertVerify && opts.fingerprint.empty() && opts.certificate.empty() && opts.privateKey.empty()) {
    // The common case: system roots plus the engine's extra certificates, the same for
    // every node, so one credential serves them all (loading the roots costs megabytes).
    auto shared = sharedSystemTrust();
    if (!shared) return std::unexpected(shared.error());
    impl->cred = std::move(*shared);
    return std::shared_ptr<Client>(new Client(std::move(impl)));
  }
  auto allocated = Credentials::allocate();
  if (!allocated) return std::unexpected(allocated.error());
  impl->cred = std::move(*allocated);
  const auto& o = *impl->options;
  // Roots are loaded only if the chain will be checked, which neither skipCertVerify nor a pin
  // calls for.
  if (!o.skipCertVerify && o.fingerprint.empty()) {
    if (int rv = gnutls_certificate_set_x509_system_trust(impl->cred->cred); rv < 0)
      log::warning("hysteria2: no system trust store", {{"error", gnutls_strerror(rv)}});
    if (auto r = addEngineTrust(impl->cred->cred); !r) return std::unexpected(r.error());
  }
  if (!o.fingerprint.empty()) {
    const std::string want = normaliseFingerprint(o.fingerprint);
    // SHA-256 is 32 bytes, so 64 hex digits. Upper-case letters pass only if the normalising step
    // has lowered them.
    if (want.size() != 64 || want.find_first_not_of("0123456789abcdef") != std::string::npos)
      return fail("invalid fingerprint: want the SHA-256 of the certificate in hex");
    // The pin replaces chain checks.
    gnutls_certificate_set_verify_function(impl->cred->cred, [](gnutls_session_t session) -> int {
      // GnuTLS takes a plain function pointer, so the lambda can't capture and finds its Session
      // through the pointer stored in the TLS session. That pointer must be an
      // ngtcp2_crypto_conn_ref whose user_data is the Session. certs[0] is the server's own
      // certificate; a nonzero return ends the handshake.
      auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
      unsigned count = 0;
      const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
      if (!ref || !certs || count == 0) return GNUTLS_E_CERTIFICATE_ERROR;
      return static_cast<Session*>(ref->user_data)->pinMatches(certs[0]) ? 0 : GNUTLS_E_CERTIFICATE_ERROR;
    });
  }
  if (auto r = loadClientCertificate(impl->cred->cred, o.certificate, o.privateKey); !r)
    return std::unexpected(r.error());
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { close(); }

const ClientOptions& Client::options() const { return *impl_->options; }
std::uint64_t Client::connectionCount() const { return impl_->connections.load(std::memory_order_relaxed); }

// Taking the session out under the lock means a dial from then on starts a new one, even while the
// old is still closing. The closing itself runs on the session's thread, and the lambda's copy of
// the pointer keeps it alive until then. A second call finds nothing to do.
void Client::close() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lock(impl_->mu);
    s = std::move(impl_->session);
  }
  if (s) s->runAtHome([s] { s->close(Error("client closed")); });
}

// Coroutines on a connection's executor take their state as parameters: a capturing
// lambda's closure would be gone before its coroutine finishes. Callers wait for them
// through runOn, which keeps a caller's time limit from reaching into the connection's
// thread through memory the caller has already released.
namespace {

asio::awaitable<Result<AuthInfo>> connectAtHome(std::shared_ptr<Session> s) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return s->auth();
}

asio::awaitable<Result<std::shared_ptr<Stream>>> openAtHome(std::shared_ptr<Session> s, std::string address) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return co_await s->openStream(address);
}

asio::awaitable<Result<std::shared_ptr<UdpState>>> listenAtHome(std::shared_ptr<Session> s) {
  auto ready = co_await s->waitReady();
  if (!ready) co_return std::unexpected(ready.error());
  co_return s->openUdp();
}

}  // namespace

asio::awaitable<Result<AuthInfo>> Client::connect() {
  bool fresh = false;
  auto s = impl_->current(fresh);
  co_return co_await runOn(s->executor(), connectAtHome(s));
}

// At most two rounds. If the first fails on a reused session that has died, current() replaces it
// and the second round's result is final. There is no retry when this call started the session, or
// when the session is still alive and so the error concerns the stream alone.
asio::awaitable<Result<ConnPtr>> Client::dialTcp(std::string address) {
  for (int attempt = 0;; ++attempt) {
    bool fresh = false;
    auto s = impl_->current(fresh);
    auto stream = co_await runOn(s->executor(), openAtHome(s, address));
    if (stream) co_return makeStreamConn(s, *stream);
    // A connection that died under this dial (the server went away while it looked
    // alive) gets one more try on a new connection.
    if (fresh || attempt > 0 || !s->dead()) co_return std::unexpected(stream.error());
  }
}

// Unlike dialTcp this makes a single attempt: if a reused session dies meanwhile, the caller gets
// the error and the next call starts a new session.
asio::awaitable<Result<PacketConnPtr>> Client::listenUdp() {
  bool fresh = false;
  auto s = impl_->current(fresh);
  auto u = co_await runOn(s->executor(), listenAtHome(s));
  if (!u) co_return std::unexpected(u.error());
  co_return makeUdpConn(s, *u);
}

}  // namespace velmora::engine::hysteria2
