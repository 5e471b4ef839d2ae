// Shared pieces of the transports, private to this directory.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "engine/constant/conn.h"
#include "engine/dns/transport.h"

namespace velmora::engine::dns::detail {

// Literal addresses without a lookup; names through `resolver`.
asio::awaitable<Result<asio::ip::address>> resolveServerHost(const std::string& host,
                                                             const resolver::ResolverPtr& resolver);

// The upstream copy of a query: a fresh id so answers cannot be confused between clients.
Message upstreamCopy(const Message& query);

// Where a server's connections go: straight out, or into the tunnel, which hands them to
// the proxy of that name or to the proxy the rules choose ("RULES"). Such connections are
// the engine's own (type Inner).
class ServerPath {
 public:
  ServerPath() = default;
  explicit ServerPath(std::string proxy) : proxy_(std::move(proxy)) {}

  bool direct() const { return proxy_.empty(); }
  const std::string& proxy() const { return proxy_; }

  // `host` is the server's name as configured (for the rules); the dial goes to `ip`.
  asio::awaitable<Result<ConnPtr>> dialStream(asio::ip::address ip, std::uint16_t port, std::string host) const;
  asio::awaitable<Result<PacketConnPtr>> listenPacket(asio::ip::address ip, std::uint16_t port, std::string host) const;

 private:
  std::string proxy_;
};

// Client-side TLS over `inner`: the engine's trust (or none with skipVerify), SNI and the
// name check for `host`, and the ALPN protocols offered. `negotiated` receives the
// protocol the server chose (empty when none). The TLS context (trust store loaded) is
// built on the first handshake and shared by the later ones of every copy of the setup.
struct TlsContextCache;
struct TlsSetup {
  std::string host;
  bool skipVerify = false;
  std::vector<std::string> alpn;
  std::shared_ptr<TlsContextCache> cache = newTlsContextCache();

  static std::shared_ptr<TlsContextCache> newTlsContextCache();
};
asio::awaitable<Result<ConnPtr>> tlsHandshake(ConnPtr inner, const TlsSetup& setup, std::string* negotiated = nullptr);

// DNS messages over one long-lived stream (TCP or TLS): queries are written back to back
// and answers matched by id in whatever order they come. The stream is dialled on first
// use, shared while it lives, closed after `idle` without queries in flight, and dialled
// again once it died. A query that met a dead reused stream is sent once more on a new one.
class PipelinedStream {
 public:
  using Dial = std::function<asio::awaitable<Result<ConnPtr>>()>;
  PipelinedStream(Dial dial, std::chrono::steady_clock::duration idle);
  ~PipelinedStream();

  // The answer carries the query's id.
  asio::awaitable<Result<Message>> Exchange(const Message& query);
  void Reset();
  // Streams dialled so far (for tests and logs).
  std::size_t Dials() const;

  struct Session;

 private:
  std::shared_ptr<Session> session(asio::any_io_executor executor);

  Dial dial_;
  std::chrono::steady_clock::duration idle_;
  mutable std::mutex mu_;
  std::shared_ptr<Session> current_;
  std::size_t dials_ = 0;
};

// One HTTP/2 connection carrying DNS-over-HTTPS requests as concurrent streams.
class H2Session;
// Takes over a TLS stream that negotiated "h2"; `authority` is the :authority header.
std::shared_ptr<H2Session> startH2Session(ConnPtr conn, std::string authority,
                                          std::chrono::steady_clock::duration idle);
// False once the connection has ended (closed, failed, idle or GOAWAY).
bool h2Usable(const H2Session& session);
void h2Close(H2Session& session);
// POST of `body` to `path`; the response body, or an error ("DoH server answered HTTP %d",
// a reset stream, a lost connection). `lost` is set when the connection ended before
// the request could be answered, so a retry on a new connection may help.
asio::awaitable<Result<std::vector<std::uint8_t>>> h2Post(std::shared_ptr<H2Session> session, std::string path,
                                                          std::vector<std::uint8_t> body, bool* lost);

// DNS over QUIC to "host[:port]" (853 by default).
Result<ClientPtr> makeQuicClient(const std::string& address, resolver::ResolverPtr hostResolver, bool skipVerify,
                                 ServerPath path, const TransportOptions& options);

// DNS over HTTPS; with `preferH3` HTTP/3 is tried first and the TCP client answers
// while HTTP/3 cannot connect.
Result<ClientPtr> makeHttpsClient(const std::string& url, resolver::ResolverPtr hostResolver, bool skipVerify,
                                  ServerPath path, const TransportOptions& options, bool preferH3 = false);
// DNS over HTTPS on HTTP/3 to `url`; with `fallback`, that client answers while HTTP/3
// cannot connect.
Result<ClientPtr> makeH3Client(const std::string& url, const HostPort& hp, const std::string& authority,
                               const std::string& target, resolver::ResolverPtr hostResolver, bool skipVerify,
                               ServerPath path, const TransportOptions& options, ClientPtr fallback);

}  // namespace velmora::engine::dns::detail
