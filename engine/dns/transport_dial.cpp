// How the transports reach their servers: straight sockets, or the tunnel's choice of
// proxy; and the TLS layer shared by DNS over TLS and HTTPS.
#include <atomic>

#include <boost/asio/ssl.hpp>
#include <openssl/x509v3.h>

#include "engine/component/dialer/dialer.h"
#include "engine/component/dialer/tcp_conn.h"
#include "engine/constant/certificates.h"
#include "engine/dns/transport_internal.h"
#include "engine/tunnel/statistic/tracker.h"
#include "engine/tunnel/tunnel.h"

namespace velmora::engine::dns {

namespace {
// Not owned. Null until SetTunnel is called, and pickProxy then fails instead of waiting.
std::atomic<tunnel::Tunnel*> gTunnel{nullptr};
}

void SetTunnel(tunnel::Tunnel* tunnel) { gTunnel.store(tunnel); }

// Clears the pointer only if it still holds this tunnel, so an old tunnel that is torn down after
// a new one was set leaves the new one in place. The exchange may write to `tunnel`, but that is a
// local copy.
void ClearTunnel(tunnel::Tunnel* tunnel) { gTunnel.compare_exchange_strong(tunnel, nullptr); }

namespace detail {

using asio::ip::tcp;

namespace {

// Parsing through an error code keeps ordinary host names, the usual input, from raising
// exceptions.
bool isLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

struct Picked {
  ProxyPtr proxy;
  RulePtr rule;
  // The tunnel that made the choice, kept so that the connection is counted in its statistics even
  // if another tunnel is set while the dial is under way.
  tunnel::Tunnel* tunnel = nullptr;
};

// The tunnel's outbound for a connection of the engine's own to the server.
asio::awaitable<Result<Picked>> pickProxy(const std::string& proxy, Metadata& metadata) {
  tunnel::Tunnel* t = gTunnel.load();
  if (!t) co_return failf("no tunnel to reach proxy {}", proxy);
  if (t->Status() == TunnelStatus::Suspend) co_return fail("tunnel suspended");
  // "RULES" is a keyword, not a proxy name: SpecialProxy stays unset and the choice is left to
  // resolveMetadata. Any other value is passed on as the wanted outbound.
  if (proxy != "RULES") metadata.SpecialProxy = proxy;
  auto resolution = co_await t->resolveMetadata(metadata);
  if (!resolution) co_return std::unexpected(resolution.error());
  // A resolution can succeed and still carry no proxy, so this is checked apart from the error
  // above.
  if (!resolution->proxy) co_return failf("no proxy for {}", metadata.RemoteAddress());
  co_return Picked{resolution->proxy, resolution->rule, t};
}

// A query connection through a proxy, in the connection list like any other (so closing
// all connections on a node switch ends it too) but outside the traffic totals.
class TrackedConn final : public Conn {
 public:
  explicit TrackedConn(std::shared_ptr<statistic::TcpTracker> tracker) : tracker_(std::move(tracker)) {
    // The chain is copied so that callers who hold only this wrapper see the same proxies as the
    // tracker.
    for (const auto& c : tracker_->Chains()) AppendToChains(c);
  }
  // Dropping the connection without close() must still close the tracker, or it would stay open as
  // long as someone else shares it.
  ~TrackedConn() override { tracker_->Close(); }
  executor_type get_executor() override { return tracker_->get_executor(); }
  void close() override { tracker_->Close(); }
  void shutdownWrite() override { tracker_->shutdownWrite(); }

 protected:
  void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
    tracker_->async_read_some(buffer, std::move(handler));
  }
  void writeSome(asio::const_buffer buffer, IoHandler handler) override {
    tracker_->async_write_some(buffer, std::move(handler));
  }

 private:
  std::shared_ptr<statistic::TcpTracker> tracker_;
};

// The datagram counterpart of TrackedConn: reads, writes and name resolution pass straight to the
// tracker, and destruction closes it.
class TrackedPacketConn final : public PacketConn {
 public:
  explicit TrackedPacketConn(std::shared_ptr<statistic::UdpTracker> tracker) : tracker_(std::move(tracker)) {
    for (const auto& c : tracker_->Chains()) AppendToChains(c);
  }
  ~TrackedPacketConn() override { tracker_->Close(); }
  asio::any_io_executor get_executor() override { return tracker_->get_executor(); }
  void close() override { tracker_->Close(); }
  asio::awaitable<ReadPacketResult> readPacket(std::span<std::uint8_t> buffer) override {
    return tracker_->readPacket(buffer);
  }
  asio::awaitable<error_code> writePacket(std::span<const std::uint8_t> payload, const PacketAddr& to) override {
    return tracker_->writePacket(payload, to);
  }
  asio::awaitable<error_code> ResolveUDP(Metadata& metadata) override { return tracker_->ResolveUDP(metadata); }

 private:
  std::shared_ptr<statistic::UdpTracker> tracker_;
};

Metadata innerMetadata(NetWork network, const asio::ip::address& ip, std::uint16_t port, const std::string& host) {
  Metadata m;
  m.NetWork = network;
  m.Type = Type::Inner;
  m.DstIP = ip;
  m.DstPort = port;
  // Host is set only for a real name; a literal address is already in DstIP.
  if (!isLiteral(host)) m.Host = host;
  return m;
}

// TLS over any Conn, so the same code serves a straight socket and a proxied connection. It owns
// the inner connection, and reads and writes are valid only after tlsHandshake has completed the
// handshake on stream().
class TlsConn final : public Conn {
 public:
  TlsConn(ConnPtr inner, std::shared_ptr<asio::ssl::context> ctx)
      : inner_(std::move(inner)), ctx_(std::move(ctx)), stream_(*inner_, *ctx_) {}
  executor_type get_executor() override { return inner_->get_executor(); }
  // Closes the transport at once, without a TLS closing exchange.
  void close() override { inner_->close(); }
  asio::ssl::stream<Conn&>& stream() { return stream_; }

 protected:
  void readSome(asio::mutable_buffer b, IoHandler h) override { stream_.async_read_some(b, std::move(h)); }
  void writeSome(asio::const_buffer b, IoHandler h) override { stream_.async_write_some(b, std::move(h)); }

 private:
  // The order of these members matters: `stream_` refers to `*inner_`, so it must be built after
  // it and destroyed before it.
  ConnPtr inner_;
  std::shared_ptr<asio::ssl::context> ctx_;
  asio::ssl::stream<Conn&> stream_;
};

}  // namespace

asio::awaitable<Result<ConnPtr>> ServerPath::dialStream(asio::ip::address ip, std::uint16_t port,
                                                        std::string host) const {
  if (direct()) {
    tcp::socket socket(co_await asio::this_coro::executor);
    const tcp::endpoint endpoint(ip, port);
    error_code oec;
    // Opened by hand rather than by the connect, because binding to the interface needs a native
    // handle and has to happen before the connection is made.
    socket.open(endpoint.protocol(), oec);
    if (oec) co_return failf("dial tcp {}: {}", joinHostPort(ip.to_string(), port), oec.message());
    if (auto bound = dialer::BindToDefaultInterface(socket.native_handle(), ip.is_v6()); !bound)
      co_return failf("dial tcp {}: {}", joinHostPort(ip.to_string(), port), bound.error().message());
    // as_tuple returns the error as a value, so a refused connection becomes a Result and not an
    // exception.
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (cec) co_return failf("dial tcp {}: {}", joinHostPort(ip.to_string(), port), cec.message());
    // DNS messages are small and wait for their answer: no coalescing delay (which would
    // hold a query written right after the TLS handshake until the server's delayed ACK).
    error_code nec;
    // A failure here is ignored on purpose: the connection still works, only slower.
    socket.set_option(tcp::no_delay(true), nec);
    co_return std::make_unique<dialer::TcpConn>(std::move(socket));
  }
  Metadata metadata = innerMetadata(NetWork::TCP, ip, port, host);
  auto picked = co_await pickProxy(proxy_, metadata);
  if (!picked) co_return failf("dial tcp {} via {}: {}", joinHostPort(host, port), proxy_, picked.error().message());
  // Two versions are kept: `dial` goes to the proxy by address, while `metadata` keeps the host
  // name for the tracker and so for the connection list.
  Metadata dial = metadata;
  dial.Host.clear();  // the address was found by the default resolver already
  auto conn = co_await picked->proxy->DialContext(dial);
  if (!conn) {
    co_return failf("dial tcp {} via {}: {}", joinHostPort(host, port), picked->proxy->Name(), conn.error().message());
  }
  auto tracker = statistic::TcpTracker::New(std::move(*conn), picked->tunnel->StatisticManager(), metadata,
                                            picked->rule.get(), 0, 0, false);
  co_return std::make_unique<TrackedConn>(std::move(tracker));
}

asio::awaitable<Result<PacketConnPtr>> ServerPath::listenPacket(asio::ip::address ip, std::uint16_t port,
                                                                std::string host) const {
  // Unlike dialStream there is no direct branch: this path goes through pickProxy whatever
  // direct() says, so it needs a tunnel.
  Metadata metadata = innerMetadata(NetWork::UDP, ip, port, host);
  auto picked = co_await pickProxy(proxy_, metadata);
  if (!picked) co_return failf("dial udp {} via {}: {}", joinHostPort(host, port), proxy_, picked.error().message());
  const ProxyPtr& proxy = picked->proxy;
  // Asked before opening anything, so the error names the real cause instead of whatever the proxy
  // would report.
  if (!proxy->SupportUDP())
    co_return failf("dial udp {} via {}: proxy has no UDP", joinHostPort(host, port), proxy->Name());
  Metadata dial = metadata;
  dial.Host.clear();
  auto conn = co_await proxy->ListenPacketContext(dial);
  if (!conn) {
    co_return failf("dial udp {} via {}: {}", joinHostPort(host, port), proxy->Name(), conn.error().message());
  }
  auto tracker = statistic::UdpTracker::New(std::move(*conn), picked->tunnel->StatisticManager(), metadata,
                                            picked->rule.get(), 0, 0, false);
  co_return std::make_unique<TrackedPacketConn>(std::move(tracker));
}

// Holds one context, built at first use and shared by the handshakes whose setup points to this
// cache. The first setup fixes verification and ALPN for all of them, so setups that differ in
// either need separate caches.
struct TlsContextCache {
  std::mutex mu;
  std::shared_ptr<asio::ssl::context> ctx;
};

std::shared_ptr<TlsContextCache> TlsSetup::newTlsContextCache() { return std::make_shared<TlsContextCache>(); }

namespace {

Result<std::shared_ptr<asio::ssl::context>> tlsContext(const TlsSetup& setup) {
  // Held during the whole build, so connections that start together wait for one context instead
  // of each loading the trust store.
  std::lock_guard lock(setup.cache->mu);
  if (setup.cache->ctx) return setup.cache->ctx;
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                   asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1);
  if (setup.skipVerify) {
    ctx->set_verify_mode(asio::ssl::verify_none);
  } else {
    // On failure nothing is stored in the cache, and the next handshake tries again.
    if (auto trust = applyEngineTrust(ctx->native_handle()); !trust) return std::unexpected(trust.error());
    ctx->set_verify_mode(asio::ssl::verify_peer);
  }
  if (!setup.alpn.empty()) {
    std::string wire;
    for (const auto& p : setup.alpn) {
      // ALPN's wire form is a length byte followed by the name: "h2" and "http/1.1" become 2 h2 8
      // http/1.1, 3 + 9 = 12 bytes. A name must therefore have 1 to 255 characters.
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx->native_handle(), reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
  }
  // Stored only once fully configured, since later callers take it as it is.
  setup.cache->ctx = ctx;
  return ctx;
}

}  // namespace

// Takes over `inner`: on failure it is destroyed together with the TLS layer. `setup` is held by
// reference across the handshake, so the caller must keep it alive until this completes.
// `negotiated` may be null.
asio::awaitable<Result<ConnPtr>> tlsHandshake(ConnPtr inner, const TlsSetup& setup, std::string* negotiated) {
  auto ctx = tlsContext(setup);
  if (!ctx) co_return std::unexpected(ctx.error());
  auto conn = std::make_unique<TlsConn>(std::move(inner), std::move(*ctx));
  SSL* ssl = conn->stream().native_handle();
  const bool literal = isLiteral(setup.host);
  // Server name indication is defined for host names, not for IP addresses, so a literal sends
  // none.
  if (!literal) SSL_set_tlsext_host_name(ssl, setup.host.c_str());
  if (!setup.skipVerify) {
    // Set on this connection and not on the context, which is shared. verify_peer alone checks
    // only the certificate chain; these calls tie the certificate to the host, by its IP entries
    // for a literal and by its names otherwise.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    if (literal) {
      X509_VERIFY_PARAM_set1_ip_asc(param, setup.host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, setup.host.c_str(), 0);
    }
  }
  auto [hec] =
      co_await conn->stream().async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) co_return failf("tls handshake with {}: {}", setup.host, hec.message());
  if (negotiated) {
    const unsigned char* proto = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    // If the server picked no protocol, `proto` is null and the text becomes empty, which lets the
    // caller tell this from a choice such as "h2".
    negotiated->assign(reinterpret_cast<const char*>(proto), proto ? len : 0);
  }
  co_return ConnPtr(std::move(conn));
}

}  // namespace detail
}  // namespace velmora::engine::dns
