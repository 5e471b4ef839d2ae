/*
 * Turns a proxy entry into an outbound adapter and forwards its dials to one shared client. A YAML
 * entry is decoded to an option struct, which is checked and converted to client settings; the
 * caller's hooks for sockets and name resolution are added before the client is created, since it
 * takes its settings at creation. Failures at each step come back as a Result, so an adapter
 * exists only once its client does.
 */
#include "engine/transport/hysteria2/adapter.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/adapter/base/base.h"

namespace velmora::engine::hysteria2 {

namespace {

outbound::BaseOption baseOption(const Hysteria2Option& o, const BuiltOptions& built) {
  return {.Name = o.name,
          .Addr = built.address,
          .Type = AdapterType::Hysteria2,
          .UDP = o.udp,
          .TFO = o.tfo,
          .MPTCP = o.mptcp,
          .Interface = o.interfaceName,
          .RoutingMark = o.routingMark,
          .DialerProxy = o.dialerProxy};
}

class Hysteria2Adapter final : public outbound::Base {
 public:
  Hysteria2Adapter(const Hysteria2Option& option, const BuiltOptions& built, std::shared_ptr<Client> client,
                   AdapterDeps deps)
      : Base(baseOption(option, built)),
        echEnabled_(option.echEnabled),
        client_(std::move(client)),
        deps_(std::move(deps)) {}

  Result<> Close() override {
    // This does not retire the adapter: a later dial makes the client start another connection.
    client_->close();
    return {};
  }

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& m) override {
    if (echEnabled_) co_return fail("ECH is not supported yet");
    // A host name wins over the address, so the name reaches the node unresolved whenever there is
    // one.
    const std::string host = m.Host.empty() ? m.DstIP.to_string() : m.Host;
    auto conn = co_await client_->dialTcp(joinHostPort(host, m.DstPort));
    if (!conn) co_return std::unexpected(conn.error());
    co_return chained(std::move(*conn));
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& m) override {
    if (echEnabled_) co_return fail("ECH is not supported yet");
    // Only a destination with a name and no valid address is looked up. The answer is not kept:
    // the lookup decides whether the call fails before a UDP session is opened.
    if (!m.Host.empty() && !isValidIP(m.DstIP)) {
      auto ip = co_await resolveDestination(m.Host);
      if (!ip) co_return failWrap("can't resolve ip", ip.error());
    }
    auto pc = co_await client_->listenUdp();
    if (!pc) co_return std::unexpected(pc.error());
    if (!*pc) co_return fail("packetConn is nil");
    co_return chained(std::move(*pc));
  }

 private:
  asio::awaitable<Result<asio::ip::address>> resolveDestination(const std::string& host) {
    if (deps_.resolveDestination) co_return co_await deps_.resolveDestination(host);
    // redirect_error puts a failed lookup into ec instead of throwing, so that it can be returned
    // as a Result. Of several addresses the first is taken.
    error_code ec;
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    if (results.empty()) co_return failf("no address for {}", host);
    co_return results.begin()->endpoint().address();
  }

  bool echEnabled_;
  std::shared_ptr<Client> client_;
  AdapterDeps deps_;
};

}  // namespace

Result<ProxyAdapterPtr> buildAdapter(const Hysteria2Option& option, AdapterDeps deps) {
  auto built = buildOptions(option);
  if (!built) return std::unexpected(built.error());
  if (built->obfs == "gecko") return fail("obfs gecko is not supported by this build");
  // The hooks are copied, not moved, because deps goes on to the adapter below, which still needs
  // resolveDestination.
  built->client.openSocket = deps.openSocket;
  built->client.resolve = deps.resolveServer;
  built->client.loopbackIsRelay = deps.serverIsRelayed;
  auto client = Client::create(built->client);
  if (!client) return std::unexpected(client.error());
  return std::make_shared<Hysteria2Adapter>(option, std::move(*built), std::move(*client), std::move(deps));
}

Result<ProxyAdapterPtr> buildAdapter(const YAML::Node& entry, AdapterDeps deps) {
  auto option = decodeOption(entry);
  if (!option) return std::unexpected(option.error());
  return buildAdapter(*option, std::move(deps));
}

}  // namespace velmora::engine::hysteria2
