#include "engine/transport/hysteria2/adapter.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace velmora::engine::hysteria2 {

namespace {

class Hysteria2Adapter final : public ProxyAdapter {
 public:
  Hysteria2Adapter(Hysteria2Option option, BuiltOptions built, std::shared_ptr<Client> client, AdapterDeps deps)
      : option_(std::move(option)), built_(std::move(built)), client_(std::move(client)), deps_(std::move(deps)) {}

  const std::string& Name() const override { return option_.name; }
  AdapterType Type() const override { return AdapterType::Hysteria2; }
  std::string Addr() const override { return built_.address; }
  bool SupportUDP() const override { return option_.udp; }
  bool SupportUOT() const override { return false; }
  bool IsL3Protocol(const Metadata&) const override { return false; }
  engine::ProxyInfo ProxyInfo() const override {
    engine::ProxyInfo p;
    p.TFO = option_.tfo;
    p.MPTCP = option_.mptcp;
    p.Interface = option_.interfaceName;
    p.RoutingMark = option_.routingMark;
    p.DialerProxy = option_.dialerProxy;
    return p;
  }
  std::shared_ptr<Proxy> Unwrap(const Metadata&, bool) override { return nullptr; }
  std::string MarshalJSON() const override {
    nlohmann::ordered_json j;
    j["type"] = "Hysteria2";
    j["name"] = option_.name;
    j["udp"] = option_.udp;
    j["tfo"] = option_.tfo;
    j["mptcp"] = option_.mptcp;
    return j.dump();
  }
  Result<> Close() override {
    client_->close();
    return {};
  }

  asio::awaitable<Result<ConnPtr>> DialContext(const Metadata& m) override {
    if (option_.echEnabled) co_return fail("ECH is not supported yet");
    const std::string host = m.Host.empty() ? m.DstIP.to_string() : m.Host;
    auto conn = co_await client_->dialTcp(joinHostPort(host, m.DstPort));
    if (!conn) co_return std::unexpected(conn.error());
    (*conn)->AppendToChains(option_.name);
    co_return std::move(*conn);
  }

  asio::awaitable<Result<PacketConnPtr>> ListenPacketContext(const Metadata& m) override {
    if (option_.echEnabled) co_return fail("ECH is not supported yet");
    if (!m.Host.empty() && !isValidIP(m.DstIP)) {
      auto ip = co_await resolveDestination(m.Host);
      if (!ip) co_return failWrap("can't resolve ip", ip.error());
    }
    auto pc = co_await client_->listenUdp();
    if (!pc) co_return std::unexpected(pc.error());
    if (!*pc) co_return fail("packetConn is nil");
    (*pc)->AppendToChains(option_.name);
    co_return std::move(*pc);
  }

 private:
  asio::awaitable<Result<asio::ip::address>> resolveDestination(const std::string& host) {
    if (deps_.resolveDestination) co_return co_await deps_.resolveDestination(host);
    error_code ec;
    asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
    auto results = co_await resolver.async_resolve(host, "", asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    if (results.empty()) co_return failf("no address for {}", host);
    co_return results.begin()->endpoint().address();
  }

  Hysteria2Option option_;
  BuiltOptions built_;
  std::shared_ptr<Client> client_;
  AdapterDeps deps_;
};

}  // namespace

Result<ProxyAdapterPtr> buildAdapter(const Hysteria2Option& option, AdapterDeps deps) {
  auto built = buildOptions(option);
  if (!built) return std::unexpected(built.error());
  if (built->obfs == "gecko") return fail("obfs gecko is not supported by this build");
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
