#include "nimbracore/protocols.h"

#include <mutex>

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
  if (addresses->empty()) co_return fail("couldn't find ip");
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
  if (ec) m.Host = std::string(host);
  else m.DstIP = ip;
  return m;
}

// The node's server is reached through the proxy or group its `dialer-proxy` names, as
// the configuration has it when the connection is made.
asio::awaitable<Result<ConnPtr>> dialThrough(outbound::ProxyLookup lookup, std::string via, std::string address) {
  auto proxy = lookup ? lookup(via) : nullptr;
  if (!proxy) co_return failf("dialer-proxy [{}] not found", via);
  auto destination = innerDestination(address, NetWork::TCP);
  if (!destination) co_return std::unexpected(destination.error());
  auto conn = co_await proxy->DialContext(*destination);
  if (!conn) co_return failWrap(fmt::format("dial {} through dialer-proxy [{}]", address, via), conn.error());
  co_return std::move(*conn);
}

}  // namespace

void registerEngineProtocols() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto vless = outbound::RegisterProtocol("vless", [](const outbound::ProtocolContext& context) {
      dialer::Options options = outbound::ServerDialOptions(context.basic);
      const resolver::DNSPrefer prefer = options.prefer;
      vless::ServerDialer dial = [options](std::string address) { return dialServer(options, std::move(address)); };
      if (!context.basic.DialerProxy.empty()) {
        dial = [lookup = context.lookup, via = context.basic.DialerProxy](std::string address) {
          return dialThrough(lookup, via, std::move(address));
        };
      }
      vless::HostResolver resolve = [prefer](std::string host) { return resolveFirst(prefer, std::move(host)); };
      auto parsed = vless::parseOptions(context.node);
      if (!parsed) return Result<ProxyAdapterPtr>(std::unexpected(parsed.error()));
      if (!parsed->unsupported.empty()) return outbound::NotSupportedAdapter(context, parsed->unsupported);
      return vless::buildAdapter(std::move(*parsed), std::move(dial), std::move(resolve));
    });
    if (!vless) log::error("register vless: " + vless.error().message());
    auto hy2 = outbound::RegisterProtocol("hysteria2", [](const outbound::ProtocolContext& context) {
      const resolver::DNSPrefer prefer = outbound::ServerDialOptions(context.basic).prefer;
      hysteria2::AdapterDeps deps;
      deps.resolveDestination = [prefer](std::string host) { return resolveFirst(prefer, std::move(host)); };
      auto option = hysteria2::decodeOption(context.node);
      if (!option) return Result<ProxyAdapterPtr>(std::unexpected(option.error()));
      auto built = hysteria2::buildOptions(*option);
      if (!built) return Result<ProxyAdapterPtr>(std::unexpected(built.error()));
      if (built->obfs == "gecko") return outbound::NotSupportedAdapter(context, "obfs gecko");
      return hysteria2::buildAdapter(*option, std::move(deps));
    });
    if (!hy2) log::error("register hysteria2: " + hy2.error().message());
  });
}

}  // namespace velmora::nimbracore
