#include "nimbracore/protocols.h"

#include <mutex>
#include <random>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/log.h"
#include "engine/adapter/outbound/parser.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/hysteria2/adapter.h"
#include "engine/transport/vless/vless_adapter.h"

namespace velmora::nimbracore {
namespace {

namespace asio = boost::asio;
using namespace velmora::engine;

// Free coroutines take their state by value, so nothing they use lives in a closure
// that could go away while they are suspended.
asio::awaitable<Result<ConnPtr>> dialServer(dialer::Options options, std::string address) {
  co_return co_await dialer::DialContext("tcp", std::move(address), std::move(options));
}

asio::awaitable<Result<asio::ip::address>> resolveFirst(resolver::DNSPrefer prefer, std::string host) {
  const resolver::Family family = prefer == resolver::DNSPrefer::IPv4Only   ? resolver::Family::V4
                                  : prefer == resolver::DNSPrefer::IPv6Only ? resolver::Family::V6
                                                                            : resolver::Family::Any;
  auto addresses = co_await resolver::DefaultResolver()->Lookup(std::move(host), family);
  if (!addresses) co_return std::unexpected(addresses.error());
  if (addresses->empty()) co_return fail(ErrorKind::NoAddress, "couldn't find ip");
  co_return addresses->front();
}

// "host:port" into the destination of an inner connection.
Result<Metadata> innerDestination(std::string_view address, NetWork network) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == address.size()) return failf("bad server address {}", address);
  std::string_view host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  for (char c : address.substr(colon + 1)) {
    if (c < '0' || c > '9' || (port = port * 10 + static_cast<unsigned>(c - '0')) > 65535)
      return failf("bad server address {}", address);
  }
  Metadata m;
  m.NetWork = network;
  m.Type = Type::Inner;
  m.DstPort = static_cast<std::uint16_t>(port);
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec)
    m.Host = std::string(host);
  else
    m.DstIP = ip;
  return m;
}

std::string entryName(const outbound::ProtocolContext& context) {
  std::string name;
  (void)context.entry.field("name", name);
  return name;
}

constexpr int kMaxDialerHops = 16;

// The loader refuses loops of `dialer-proxy` names, but a group's current member, or a
// provider's node, can close one later: the chain is followed as it stands before the
// dial, so a loop fails this dial instead of dialling itself without end.
Result<> checkDialerChain(const outbound::ProxyLookup& lookup, const std::string& self, std::string via,
                          const Metadata& destination) {
  for (int hop = 0; hop < kMaxDialerHops; ++hop) {
    auto proxy = lookup ? lookup(via) : nullptr;
    if (!proxy) return failf("dialer-proxy [{}] not found", via);
    for (int depth = 0; depth < kMaxDialerHops; ++depth) {
      auto next = proxy->Unwrap(destination, false);
      if (!next) break;
      proxy = std::move(next);
    }
    if (proxy->Name() == self) return failf("proxy [{}] has circular dialer-proxy dependency", self);
    via = proxy->ProxyInfo().DialerProxy;
    if (via.empty()) return {};
  }
  return failf("proxy [{}]: the dialer-proxy chain is longer than {} hops", self, kMaxDialerHops);
}

// The node's server is reached through the proxy or group its `dialer-proxy` names, as
// the configuration has it when the connection is made.
asio::awaitable<Result<ConnPtr>> dialThrough(outbound::ProxyLookup lookup, std::string self, std::string via,
                                             std::string address) {
  auto destination = innerDestination(address, NetWork::TCP);
  if (!destination) co_return std::unexpected(destination.error());
  if (auto chain = checkDialerChain(lookup, self, via, *destination); !chain) co_return std::unexpected(chain.error());
  auto proxy = lookup(via);
  if (!proxy) co_return failf("dialer-proxy [{}] not found", via);
  auto conn = co_await proxy->DialContext(*destination);
  if (!conn) co_return failWrap(fmt::format("dial {} through dialer-proxy [{}]", address, via), conn.error());
  co_return std::move(*conn);
}

// QUIC through a dialer proxy's UDP relay. The Hysteria 2 client sends to the address it
// resolved its server to and takes packets only from there, so the server's name
// resolves to a relay socket of our own on a loopback address of its own, bound to the
// server's port: what arrives there goes through the dialer proxy to the real server,
// and the server's answers come back from it. The relay ends with the proxy's session
// or after a quiet minute (the client keeps a live connection busier than that).
constexpr auto kRelayIdle = std::chrono::seconds(60);

struct UdpRelay {
  UdpRelay(asio::any_io_executor ex, PacketConnPtr pc, PacketAddr server)
      : socket(ex), idle(ex), upstream(std::move(pc)), server(std::move(server)) {}
  asio::ip::udp::socket socket;
  asio::steady_timer idle;
  PacketConnPtr upstream;
  PacketAddr server;
  asio::ip::udp::endpoint client;  // where the Hysteria 2 client sends from
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    boost::system::error_code ignored;
    socket.close(ignored);
    idle.cancel();
    upstream->close();
  }
  void touch() { idle.expires_after(kRelayIdle); }
};

asio::awaitable<void> relayUp(std::shared_ptr<UdpRelay> r) {
  std::vector<std::uint8_t> buffer(65536);
  while (!r->closed) {
    asio::ip::udp::endpoint from;
    auto [ec, n] =
        co_await r->socket.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    r->client = from;
    r->touch();
    if (auto wec = co_await r->upstream->writePacket(std::span(buffer.data(), n), r->server); wec) break;
  }
  r->close();
}

asio::awaitable<void> relayDown(std::shared_ptr<UdpRelay> r) {
  std::vector<std::uint8_t> buffer(65536);
  while (!r->closed) {
    auto got = co_await r->upstream->readPacket(buffer);
    if (got.ec) break;
    r->touch();
    if (r->client.port() == 0) continue;
    auto [ec, n] = co_await r->socket.async_send_to(asio::buffer(buffer.data(), got.size), r->client,
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec && ec != asio::error::would_block) break;
  }
  r->close();
}

asio::awaitable<void> relayIdle(std::shared_ptr<UdpRelay> r) {
  while (!r->closed) {
    auto [ec] = co_await r->idle.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec || r->closed) break;  // expired; a cancel from touch() only moved the deadline
  }
  r->close();
}

asio::awaitable<Result<std::vector<asio::ip::address>>> relayThrough(outbound::ProxyLookup lookup, std::string self,
                                                                     std::string via, std::string host,
                                                                     std::uint16_t port) {
  auto destination = innerDestination(joinHostPort(host, port), NetWork::UDP);
  if (!destination) co_return std::unexpected(destination.error());
  if (auto chain = checkDialerChain(lookup, self, via, *destination); !chain) co_return std::unexpected(chain.error());
  auto proxy = lookup(via);
  if (!proxy) co_return failf("dialer-proxy [{}] not found", via);
  if (!proxy->SupportUDP()) co_return failf("dialer-proxy [{}] does not support UDP, which Hysteria 2 needs", via);
  auto pc = co_await proxy->ListenPacketContext(*destination);
  if (!pc) co_return failWrap(fmt::format("udp through dialer-proxy [{}]", via), pc.error());
  PacketAddr server{destination->DstIP, destination->Host, port};
  auto relay = std::make_shared<UdpRelay>(co_await asio::this_coro::executor, std::move(*pc), std::move(server));
  boost::system::error_code ec = asio::error::address_in_use;
  asio::ip::address_v4 local;
  for (int attempt = 0; attempt < 8 && ec; ++attempt) {
    // 127.x.y.z with x, y, z at random: a free address for the server's port.
    const auto bits = static_cast<std::uint32_t>(std::random_device{}()) & 0x00FFFFFEu;
    local = asio::ip::address_v4((127u << 24) | (bits == 0 ? 2u : bits));
    ec.clear();
    if (relay->socket.is_open()) relay->socket.close(ec);
    relay->socket.open(asio::ip::udp::v4(), ec);
    if (!ec) relay->socket.bind({local, port}, ec);
  }
  if (ec) {
    relay->close();
    co_return failf("udp relay for dialer-proxy [{}]: {}", via, ec.message());
  }
  relay->touch();
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, relayUp(relay), asio::detached);
  asio::co_spawn(ex, relayDown(relay), asio::detached);
  asio::co_spawn(ex, relayIdle(relay), asio::detached);
  co_return std::vector<asio::ip::address>{local};
}

}  // namespace

void registerEngineProtocols() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto vless = outbound::RegisterProtocol(
        "vless",
        [](const outbound::ProtocolContext& context) {
          dialer::Options options = outbound::ServerDialOptions(context.basic);
          const resolver::DNSPrefer prefer = options.prefer;
          vless::ServerDialer dial = [options](std::string address) { return dialServer(options, std::move(address)); };
          if (!context.basic.DialerProxy.empty()) {
            dial = [lookup = context.lookup, self = entryName(context), via = context.basic.DialerProxy](
                       std::string address) { return dialThrough(lookup, self, via, std::move(address)); };
          }
          vless::HostResolver resolve = [prefer](std::string host) { return resolveFirst(prefer, std::move(host)); };
          auto parsed = vless::parseOptions(context.node);
          if (!parsed) return Result<ProxyAdapterPtr>(std::unexpected(parsed.error()));
          if (!parsed->unsupported.empty()) return outbound::NotSupportedAdapter(context, parsed->unsupported);
          return vless::buildAdapter(std::move(*parsed), std::move(dial), std::move(resolve));
        },
        true);
    if (!vless) log::error("register vless: " + vless.error().message());
    auto hy2 = outbound::RegisterProtocol(
        "hysteria2",
        [](const outbound::ProtocolContext& context) {
          const resolver::DNSPrefer prefer = outbound::ServerDialOptions(context.basic).prefer;
          hysteria2::AdapterDeps deps;
          deps.resolveDestination = [prefer](std::string host) { return resolveFirst(prefer, std::move(host)); };
          auto option = hysteria2::decodeOption(context.node);
          if (!option) return Result<ProxyAdapterPtr>(std::unexpected(option.error()));
          auto built = hysteria2::buildOptions(*option);
          if (!built) return Result<ProxyAdapterPtr>(std::unexpected(built.error()));
          if (built->obfs == "gecko") return outbound::NotSupportedAdapter(context, "obfs gecko");
          if (!context.basic.DialerProxy.empty()) {
            if (!built->client.hopPorts.empty())
              return outbound::NotSupportedAdapter(context, "port hopping through a dialer-proxy");
            deps.resolveServer = [lookup = context.lookup, self = entryName(context), via = context.basic.DialerProxy,
                                  port = built->client.port](std::string host) {
              return relayThrough(lookup, self, via, std::move(host), port);
            };
            deps.serverIsRelayed = true;
          }
          return hysteria2::buildAdapter(*option, std::move(deps));
        },
        true);
    if (!hy2) log::error("register hysteria2: " + hy2.error().message());
  });
}

}  // namespace velmora::nimbracore
