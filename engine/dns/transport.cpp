#include "engine/dns/transport.h"

#include "engine/component/dialer/dialer.h"

#include <array>
#include <random>

#include "engine/config/dns.h"
#include "engine/dns/system_dns.h"
#include "engine/dns/transport_dhcp.h"
#include "engine/dns/transport_internal.h"

namespace velmora::engine::dns {

using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;
using detail::PipelinedStream;

// Accepts a host with or without a port, and IPv6 literals with or without brackets. An absent or
// empty port gives defaultPort, so "dns.example:" with default 53 yields port 53.
Result<HostPort> splitHostPort(std::string_view text, std::uint16_t defaultPort) {
  HostPort out;
  std::string_view portText;
  if (!text.empty() && text.front() == '[') {
    // Brackets separate the colons of an IPv6 address from the port: "[::1]:5353" gives host "::1"
    // and port 5353, and "[::1]" keeps the default. Text after the bracket that does not start
    // with a colon is refused.
    const auto close = text.find(']');
    if (close == std::string_view::npos) return failf("address {}: missing ']'", text);
    out.host = std::string(text.substr(1, close - 1));
    auto rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return failf("address {}: bad port", text);
      portText = rest.substr(1);
    }
  } else {
    const auto colon = text.rfind(':');
    if (colon != std::string_view::npos && text.find(':') == colon) {
      out.host = std::string(text.substr(0, colon));
      portText = text.substr(colon + 1);
    } else {
      out.host = std::string(text);
    }
  }
  out.port = defaultPort;
  if (!portText.empty()) {
    unsigned value = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return failf("address {}: bad port", text);
      value = value * 10 + static_cast<unsigned>(c - '0');
      // Checking after each digit keeps value at 65535 or less before the next multiplication, so
      // a long run of digits cannot wrap round to a valid port. "65536" reaches 6553, then 65536,
      // and fails.
      if (value > 65535) return failf("address {}: bad port", text);
    }
    out.port = static_cast<std::uint16_t>(value);
  }
  // Catches empty text as well as ":53" and "[]:53", where a port was given without a host.
  if (out.host.empty()) return failf("address {}: missing host", text);
  return out;
}

namespace detail {

asio::awaitable<Result<asio::ip::address>> resolveServerHost(const std::string& host,
                                                             const resolver::ResolverPtr& resolver) {
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return literal;
  auto r = resolver ? resolver : resolver::systemResolver();
  auto addresses = co_await r->LookupIP(host);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return failf(ErrorKind::NoAddress, "{}: {}", resolver::kCouldNotFindIP, host);
  co_return addresses->front();
}

// Clones the query under a fresh random ID, leaving the caller's message untouched. The caller has
// to put its own ID back on the answer. The generator is per thread, so no lock is needed.
Message upstreamCopy(const Message& query) {
  thread_local std::mt19937 gen(std::random_device{}());
  Message copy = query.Clone();
  copy.SetId(static_cast<std::uint16_t>(gen()));
  return copy;
}

}  // namespace detail

namespace {

// How the stream transports dial: the server's address (looked up once per dial), then
// the path, then TLS when asked for.
PipelinedStream::Dial streamDial(HostPort hp, resolver::ResolverPtr r, detail::ServerPath path,
                                 std::optional<detail::TlsSetup> tls) {
  // The closure owns its settings because a stream may dial more than once, and a changed server
  // address is picked up on the next dial. The coroutine reads the captures through the closure,
  // so the closure must stay alive until the dial has finished.
  return [hp = std::move(hp), r = std::move(r), path = std::move(path),
          tls = std::move(tls)]() -> asio::awaitable<Result<ConnPtr>> {
    auto ip = co_await detail::resolveServerHost(hp.host, r);
    if (!ip) co_return std::unexpected(ip.error());
    auto conn = co_await path.dialStream(*ip, hp.port, hp.host);
    // One return serves two cases: a failed dial passes its error on, and a connection without TLS
    // settings is already complete.
    if (!conn || !tls) co_return conn;
    co_return co_await detail::tlsHandshake(std::move(*conn), *tls);
  };
}

// Serves both TCP and TLS, since the difference lies entirely in the dial function. The address is
// only a label, and all queries of one client share stream_.
class StreamClient : public Client {
 public:
  StreamClient(std::string address, PipelinedStream::Dial dial, const TransportOptions& options)
      : address_(std::move(address)), stream_(std::move(dial), options.idleTimeout) {}
  std::string Address() const override { return address_; }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override { return stream_.Exchange(query); }
  void ResetConnection() override { stream_.Reset(); }

 private:
  std::string address_;
  PipelinedStream stream_;
};

std::string proxySuffix(const detail::ServerPath& path) { return path.direct() ? "" : "#" + path.proxy(); }

class UdpClient : public Client {
 public:
  UdpClient(HostPort hp, resolver::ResolverPtr r, detail::ServerPath path, const TransportOptions& options)
      : hp_(std::move(hp)),
        resolver_(r),
        path_(path),
        // Truncated answers are asked again over TCP, on a kept stream of its own.
        tcp_(streamDial(hp_, r, path, std::nullopt), options.idleTimeout) {}
  std::string Address() const override {
    return fmt::format("udp://{}{}", joinHostPort(hp_.host, hp_.port), proxySuffix(path_));
  }
  void ResetConnection() override { tcp_.Reset(); }

  // Resolves the server, sends a copy under a random ID and accepts only a response bearing that
  // ID. A failed UDP exchange is returned as an error; only a truncated answer leads to TCP.
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto ip = co_await detail::resolveServerHost(hp_.host, resolver_);
    if (!ip) co_return std::unexpected(ip.error());
    Message upstream = detail::upstreamCopy(query);
    // Ask for large answers so truncation (and the TCP retry) is the exception.
    if (!upstream.HasEdns()) upstream.SetEdns(kDefaultEdnsSize, false);
    auto wire = upstream.Pack();
    if (!wire) co_return std::unexpected(wire.error());
    Result<Message> answer = fail("no answer");
    if (path_.direct()) {
      answer = co_await direct(*ip, *wire, upstream.Id());
    } else {
      answer = co_await proxied(*ip, *wire, upstream.Id());
    }
    if (!answer) co_return std::unexpected(answer.error());
    // The stream gets the original query, not the UDP copy, so neither the random ID nor the added
    // EDNS record carries over, and its answer is returned as it comes.
    if (answer->Truncated()) co_return co_await tcp_.Exchange(query);
    // The answer still bears the random ID; the caller expects the one it sent.
    answer->SetId(query.Id());
    co_return std::move(*answer);
  }

 private:
  asio::awaitable<Result<Message>> direct(asio::ip::address ip, const std::vector<std::uint8_t>& wire,
                                          std::uint16_t id) {
    const udp::endpoint endpoint(ip, hp_.port);
    udp::socket socket(co_await asio::this_coro::executor);
    error_code ec;
    socket.open(endpoint.protocol(), ec);
    // Beside a TUN adapter the query must leave by the default interface, not the adapter.
    if (!ec) {
      if (auto bound = dialer::BindToDefaultInterface(socket.native_handle(), endpoint.address().is_v6()); !bound)
        co_return failf("dial udp {}: {}", endpoint.address().to_string(), bound.error().message());
    }
    if (!ec) socket.connect(endpoint, ec);
    if (ec) co_return failf("dial udp {}: {}", endpoint.address().to_string(), ec.message());
    auto [sec, sn] = co_await socket.async_send(asio::buffer(wire), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return failf("write udp: {}", sec.message());
    std::vector<std::uint8_t> buffer(kMaxMessageSize);
    for (;;) {
      auto [rec, n] = co_await socket.async_receive(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
      if (rec) co_return failf("read udp: {}", rec.message());
      auto answer = Message::Parse(std::span(buffer.data(), n));
      if (!answer || answer->Id() != id || !answer->Response()) continue;  // stray datagram
      co_return std::move(*answer);
    }
  }

  asio::awaitable<Result<Message>> proxied(asio::ip::address ip, const std::vector<std::uint8_t>& wire,
                                           std::uint16_t id) {
    auto conn = co_await path_.listenPacket(ip, hp_.port, hp_.host);
    if (!conn) co_return std::unexpected(conn.error());
    // Closes the packet connection on every way out, including an exception. It is declared after
    // conn, so it runs before conn is released.
    struct Closer {
      PacketConn& c;
      ~Closer() { c.close(); }
    } closer{**conn};
    PacketAddr to;
    to.ip = ip;
    to.port = hp_.port;
    if (auto wec = co_await (*conn)->writePacket(wire, to)) co_return failf("write udp: {}", wec.message());
    std::vector<std::uint8_t> buffer(kMaxMessageSize);
    for (;;) {
      auto got = co_await (*conn)->readPacket(buffer);
      if (got.ec) co_return failf("read udp: {}", got.ec.message());
      auto answer = Message::Parse(std::span(buffer.data(), got.size));
      if (!answer || answer->Id() != id || !answer->Response()) continue;
      co_return std::move(*answer);
    }
  }

  HostPort hp_;
  resolver::ResolverPtr resolver_;
  detail::ServerPath path_;
  PipelinedStream tcp_;
};

// The operating system's resolver, for A and AAAA questions. It reports no TTL; the
// answer carries a short one so the cache does not pin a changed address for long.
// When the system is set to ask one of the engine's own adapters (the TUN adapter
// announces its DNS address), the system's other name servers are asked directly
// instead, one after another: the system's resolver would send the query back here.
class SystemClient : public Client {
 public:
  static constexpr std::uint32_t kTTL = 20;
  SystemClient(resolver::ResolverPtr r, TransportOptions options)
      : resolver_(std::move(r)), options_(std::move(options)) {}
  std::string Address() const override { return "system"; }
  void ResetConnection() override {
    std::lock_guard lock(mu_);
    for (auto& c : clients_) c->ResetConnection();
    clients_.clear();
    fetched_ = {};
  }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    auto direct = directClients();
    if (!direct) co_return failf("system: {}", direct.error().message());
    if (!direct->empty()) {
      Error last("no server");
      for (const auto& c : *direct) {
        auto answer = co_await withTimeout(c->Exchange(query), kPerServer, c->Address());
        if (answer) co_return answer;
        last = answer.error();
      }
      co_return failf("system: {}", last.message());
    }
    auto q = query.FirstQuestion();
    if (!q) co_return fail("at least one question is required");
    if (q->type != kTypeA && q->type != kTypeAAAA) {
      co_return failf("system resolver answers only A and AAAA questions, not {}", TypeName(q->type));
    }
    const auto family = q->type == kTypeA ? resolver::Family::V4 : resolver::Family::V6;
    auto addresses = co_await resolver::systemResolver()->Lookup(std::string(TrimDot(q->name)), family);
    Message reply = EmptyReply(query);
    reply.SetAuthoritative(false);
    if (!addresses) {
      if (addresses.error().kind() == ErrorKind::NoAddress) {
        reply.SetRcode(kRcodeNameError);
        co_return reply;
      }
      co_return std::unexpected(addresses.error());
    }
    for (const auto& a : *addresses) reply.AddAnswer(Record{q->name, q->type, kTTL, a, {}});
    co_return reply;
  }

 private:
  static constexpr std::chrono::seconds kPerServer{2};

  // Clients for the system's servers that are not blacklisted, when the blacklist takes
  // out one of them; none when the system's resolver may be used as it is.
  Result<std::vector<ClientPtr>> directClients() {
    std::lock_guard lock(mu_);
    const auto version = SystemDnsBlacklistVersion();
    if (fetched_ != std::chrono::steady_clock::time_point{} && version == version_ &&
        std::chrono::steady_clock::now() - fetched_ < kDhcpRefresh)
      return clients_;
    Result<std::vector<HostPort>> servers = fail("no servers");
    if (options_.systemServers) {
      servers = options_.systemServers();
    } else if (auto found = SystemDnsServers()) {
      std::vector<HostPort> list;
      for (auto& a : *found) list.push_back(HostPort{std::move(a), 53});
      servers = std::move(list);
    }
    std::vector<ClientPtr> clients;
    bool skipped = false;
    // Without a readable list the system's resolver is all there is.
    for (const auto& hp : servers ? *servers : std::vector<HostPort>{}) {
      if (IsBlacklistedSystemDns(hp.host)) {
        skipped = true;
        continue;
      }
      config::NameServer udp;
      udp.Addr = joinHostPort(hp.host, hp.port);
      if (auto c = MakeClient(udp, resolver_, options_)) clients.push_back(std::move(*c));
    }
    if (!skipped) clients.clear();
    if (skipped && clients.empty()) return fail("the system's only name servers are the TUN adapter's own");
    clients_ = std::move(clients);
    version_ = version;
    fetched_ = std::chrono::steady_clock::now();
    return clients_;
  }

  resolver::ResolverPtr resolver_;
  TransportOptions options_;
  std::mutex mu_;
  std::vector<ClientPtr> clients_;
  std::uint64_t version_ = 0;
  std::chrono::steady_clock::time_point fetched_{};
};

// Answers each query with the same response code and no records, without any network traffic.
// FixedRcode tells callers that code without an exchange.
class RcodeClient : public Client {
 public:
  RcodeClient(std::string name, std::uint8_t rcode) : name_(std::move(name)), rcode_(rcode) {}
  std::string Address() const override { return "rcode://" + name_; }
  std::optional<std::uint8_t> FixedRcode() const override { return rcode_; }
  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    Message reply = EmptyReply(query);
    reply.SetAuthoritative(false);
    reply.SetRcode(rcode_);
    co_return reply;
  }

 private:
  std::string name_;
  std::uint8_t rcode_;
};

// The servers an interface got from DHCP, as plain UDP servers, looked up again after
// kDhcpRefresh or when none of them answered. They are asked one after another.
class DhcpClient : public Client {
 public:
  DhcpClient(config::NameServer server, resolver::ResolverPtr r, TransportOptions options)
      : server_(std::move(server)), resolver_(std::move(r)), options_(std::move(options)) {}
  std::string Address() const override {
    return "dhcp://" + server_.Addr + (server_.ProxyName.empty() ? "" : "#" + server_.ProxyName);
  }
  // Dropping the list as well as the connections makes the next query look the servers up again.
  void ResetConnection() override {
    std::lock_guard lock(mu_);
    for (auto& c : clients_) c->ResetConnection();
    clients_.clear();
  }

  asio::awaitable<Result<Message>> Exchange(const Message& query) override {
    // Works on a copy of the list, so the mutex is not held across a suspension and the clients
    // stay alive if another query or a reset clears clients_ meanwhile.
    auto clients = current();
    if (!clients) co_return failf("{}: {}", Address(), clients.error().message());
    Error last("no server");
    for (const auto& c : *clients) {
      auto answer = co_await withTimeout(c->Exchange(query), kPerServer, c->Address());
      // Any parsed reply ends the search, even one with an error code such as NXDOMAIN. Only a
      // failed or timed-out exchange moves on to the next server, so three silent servers cost
      // about six seconds.
      if (answer) co_return answer;
      last = answer.error();
    }
    {
      std::lock_guard lock(mu_);
      clients_.clear();  // the lease may have changed
    }
    co_return failf("{}: {}", Address(), last.message());
  }

 private:
  static constexpr std::chrono::seconds kPerServer{2};

  Result<std::vector<ClientPtr>> current() {
    std::lock_guard lock(mu_);
    if (!clients_.empty() && std::chrono::steady_clock::now() - fetched_ < kDhcpRefresh) return clients_;
    Result<std::vector<HostPort>> servers = fail("no servers");
    if (options_.dhcpServers) {
      servers = options_.dhcpServers(server_.Addr);
    } else {
      auto found = InterfaceDhcpDnsServers(server_.Addr);
      if (!found) return std::unexpected(found.error());
      std::vector<HostPort> list;
      for (auto& a : *found) list.push_back(HostPort{std::move(a), 53});
      servers = std::move(list);
    }
    if (!servers) return std::unexpected(servers.error());
    std::vector<ClientPtr> clients;
    for (const auto& hp : *servers) {
      if (IsBlacklistedSystemDns(hp.host)) continue;  // one of our own adapters
      config::NameServer udp = server_;
      udp.Net.clear();
      udp.Addr = joinHostPort(hp.host, hp.port);
      auto c = MakeClient(udp, resolver_, options_);
      if (c) clients.push_back(std::move(*c));
    }
    if (clients.empty()) return failf("no DHCP lease with DNS servers found for interface {}", server_.Addr);
    clients_ = clients;
    fetched_ = std::chrono::steady_clock::now();
    return clients;
  }

  config::NameServer server_;
  resolver::ResolverPtr resolver_;
  TransportOptions options_;
  std::mutex mu_;
  std::vector<ClientPtr> clients_;
  std::chrono::steady_clock::time_point fetched_;
};

// Only the exact values "true" and "1" count; a missing key or "True" means false.
bool truthy(const config::NameServer& server, const std::string& key) {
  auto it = server.Params.find(key);
  return it != server.Params.end() && (it->second == "true" || it->second == "1");
}

}  // namespace

Result<ClientPtr> MakeClient(const config::NameServer& server, resolver::ResolverPtr hostResolver,
                             const TransportOptions& options) {
  // DIRECT needs no detour through the tunnel: the server's address is known already.
  detail::ServerPath path(server.ProxyName == "DIRECT" ? std::string() : server.ProxyName);
  const bool skipVerify = truthy(server, "skip-cert-verify");
  if (server.Net.empty() || server.Net == "udp" || server.Net == "tcp" || server.Net == "tls") {
    const std::uint16_t port = server.Net == "tls" ? 853 : 53;
    auto hp = splitHostPort(server.Addr, port);
    if (!hp) return std::unexpected(hp.error());
    const std::string hostPort = joinHostPort(hp->host, hp->port);
    if (server.Net == "tcp") {
      return std::make_shared<StreamClient>(fmt::format("tcp://{}{}", hostPort, proxySuffix(path)),
                                            streamDial(*hp, hostResolver, path, std::nullopt), options);
    }
    if (server.Net == "tls") {
      detail::TlsSetup tls;
      tls.host = hp->host;
      tls.skipVerify = skipVerify;
      return std::make_shared<StreamClient>(fmt::format("tls://{}{}", hostPort, proxySuffix(path)),
                                            streamDial(*hp, hostResolver, path, tls), options);
    }
    return std::make_shared<UdpClient>(std::move(*hp), std::move(hostResolver), std::move(path), options);
  }
  if (server.Net == "https") {
    return detail::makeHttpsClient(server.Addr, std::move(hostResolver), skipVerify, std::move(path), options,
                                   server.PreferH3);
  }
  if (server.Net == "quic") {
    return detail::makeQuicClient(server.Addr, std::move(hostResolver), skipVerify, std::move(path), options);
  }
  if (server.Net == "dhcp") {
    if (server.Addr.empty()) return fail("dhcp server without an interface name");
    return std::make_shared<DhcpClient>(server, std::move(hostResolver), options);
  }
  if (server.Net == "system") return std::make_shared<SystemClient>(std::move(hostResolver), options);
  if (server.Net == "rcode") {
    auto rcode = RcodeFromName(server.Addr);
    if (!rcode) return failf("unsupported RCode type: {}", server.Addr);
    return std::make_shared<RcodeClient>(server.Addr, *rcode);
  }
  return failf("DNS server scheme {} is not supported by this build", server.Net);
}

}  // namespace velmora::engine::dns
