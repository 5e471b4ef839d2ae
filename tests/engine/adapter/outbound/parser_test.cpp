#include "engine/adapter/outbound/parser.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/adapter/outbound/builtin.h"
#include "tests/engine/component/dialer/dial_test_support.h"

namespace velmora::engine::outbound {
namespace {

using velmora::testing::runFor;

Result<std::shared_ptr<engine::Proxy>> parse(const std::string& yaml) { return ParseProxy(YAML::Load(yaml)); }

TEST(ParseProxy, EntryTable) {
  struct Case {
    const char* yaml;
    const char* error;  // nullptr: builds
    std::function<void(const engine::Proxy&)> check;
  };
  // Rows with an error text leave check null, as the loop moves on before calling it.
  const Case cases[] = {
      {"{name: a, type: Direct}", "unsupport proxy type: Direct", nullptr},
      {"{name: a, type: nosuch}", "unsupport proxy type: nosuch", nullptr},
      {"{name: a}", "missing type", nullptr},
      {"{name: a, type: 5}", "missing type", nullptr},
      {"{name: a, type: [direct]}", "missing type", nullptr},
      {"{type: direct}", "missing name", nullptr},
      {"[name, type]", "proxy entry is not a map", nullptr},
      {"{name: n, type: ss, server: example.com, port: 'x443'}",
       "cannot parse 'port' as int: parsing \"x443\": invalid syntax", nullptr},
      {"{name: n, type: ss, server: example.com, port: [443]}",
       "'port' expected type 'int', got unconvertible type 'sequence'", nullptr},
      {"{name: d, type: direct, tfo: maybe}", "cannot parse 'tfo' as bool: parsing \"maybe\": invalid syntax", nullptr},
      {"{name: d, type: direct, interface_name: lo}", nullptr,
       [](const engine::Proxy& p) {
         EXPECT_EQ(p.Type(), AdapterType::Direct);
         EXPECT_EQ(p.ProxyInfo().Interface, "lo");
         EXPECT_TRUE(p.SupportUDP());
       }},
      {"{name: n, type: ss, server: example.com, port: '443', udp: true}", nullptr,
       [](const engine::Proxy& p) {
         EXPECT_EQ(p.Type(), AdapterType::Shadowsocks);
         EXPECT_EQ(p.Addr(), "example.com:443");
         EXPECT_TRUE(p.SupportUDP());
       }},
      {"{name: v, type: vless, server: '::1', port: 8443}", nullptr,
       [](const engine::Proxy& p) { EXPECT_EQ(p.Addr(), "[::1]:8443"); }},
      {"{name: d, type: direct, routing_mark: '0x10', ip-version: ipv6, tfo: 'true', mptcp: 1, dialer-proxy: hop}",
       nullptr,
       [](const engine::Proxy& p) {
         const auto info = p.ProxyInfo();
         EXPECT_EQ(info.DialerProxy, "hop");
         // The quoted '0x10' is read as hexadecimal, 1 * 16 + 0 = 16. This row also mixes key
         // spellings, routing_mark with an underscore and dialer-proxy with a hyphen, and gives
         // the flags as the text 'true' and the number 1.
         EXPECT_EQ(info.RoutingMark, 16);
         EXPECT_TRUE(info.TFO);
         EXPECT_TRUE(info.MPTCP);
       }},
      {"{name: r, type: reject}", nullptr, [](const engine::Proxy& p) { EXPECT_EQ(p.Type(), AdapterType::Reject); }},
      {"{name: s, type: trojan, server: h, port: 1, smux: {enabled: true}}", nullptr,
       [](const engine::Proxy& p) { EXPECT_TRUE(p.ProxyInfo().SMUX); }},
      {"{name: s, type: trojan, server: h, port: 1, smux: {enabled: false}}", nullptr,
       [](const engine::Proxy& p) { EXPECT_FALSE(p.ProxyInfo().SMUX); }},
  };
  for (const auto& c : cases) {
    auto proxy = parse(c.yaml);
    if (c.error) {
      ASSERT_FALSE(proxy) << c.yaml;
      EXPECT_EQ(proxy.error().message(), c.error) << c.yaml;
      continue;
    }
    // The message is evaluated when the assertion fails, so error() is not touched on a result
    // that holds a proxy.
    ASSERT_TRUE(proxy) << c.yaml << ": " << proxy.error().message();
    SCOPED_TRACE(c.yaml);
    c.check(**proxy);
  }
}

// Every accepted type loads; the ones without an adapter yet refuse to dial and say which
// protocol is missing.
TEST(ParseProxy, EveryTypeOfTheTableBuilds) {
  asio::io_context io;
  for (const auto& info : ProxyTypes()) {
    // Types given a constructor by another test of this binary build their own way.
    if (info.name != "direct" && info.name != "reject" && ProtocolAvailable(info.name)) continue;
    const std::string yaml = fmt::format("{{name: 'node {0}', type: {0}, server: example.com, port: 443}}", info.name);
    auto proxy = parse(yaml);
    ASSERT_TRUE(proxy) << info.name << ": " << proxy.error().message();
    EXPECT_EQ((*proxy)->Type(), info.type) << info.name;
    EXPECT_EQ((*proxy)->Name(), fmt::format("node {}", info.name));
    if (ProtocolAvailable(info.name)) continue;
    EXPECT_EQ((*proxy)->Addr(), "example.com:443");
    Metadata metadata;
    metadata.Host = "example.org";
    metadata.DstPort = 80;
    auto conn = runFor(io, (*proxy)->DialContext(metadata));
    ASSERT_TRUE(conn);
    ASSERT_FALSE(*conn) << info.name;
    EXPECT_EQ(conn->error().message(),
              fmt::format("proxy node {0}: the {0} protocol is not supported by this build", info.name));
  }
  EXPECT_TRUE(ProtocolAvailable("direct"));
  EXPECT_TRUE(ProtocolAvailable("reject"));
}

TEST(ParseProxy, RegisteredConstructorBuildsAndIsClosedOnRelease) {
  static std::atomic<int> closed{0};
  closed = 0;
  struct Fake : Base {
    using Base::Base;
    Result<> Close() override {
      ++closed;
      return {};
    }
  };
  EXPECT_FALSE(RegisterProtocol("Tuic", [](const ProtocolContext&) -> Result<ProxyAdapterPtr> { return nullptr; }));
  ASSERT_TRUE(RegisterProtocol("tuic", [](const ProtocolContext& context) -> Result<ProxyAdapterPtr> {
    std::string token;
    if (auto r = context.entry.field("token", token); !r) return std::unexpected(r.error());
    if (token.empty()) return fail("tuic: token is required");
    EXPECT_EQ(context.node["token"].as<std::string>(), "abc");
    const auto dial = ServerDialOptions(context.basic);
    EXPECT_EQ(dial.interfaceName, "wlan0");
    EXPECT_EQ(dial.prefer, resolver::DNSPrefer::IPv4Prefer);
    EXPECT_EQ(dial.resolver, resolver::ProxyServerHostResolver());
    BaseOption option;
    option.Name = "from constructor";
    option.Type = context.adapterType;
    option.Interface = context.basic.Interface;
    option.ProviderName = context.basic.ProviderName;
    return std::make_shared<Fake>(std::move(option));
  }));

  ASSERT_TRUE(RegisterProtocol("ssh", [](const ProtocolContext& context) -> Result<ProxyAdapterPtr> {
    (void)context.node["port"].as<std::vector<int>>();  // throws for a scalar
    return fail("unreachable");
  }));
  auto thrown = parse("{name: x, type: ssh, port: 22}");
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message().starts_with("proxy x: ")) << thrown.error().message();

  auto refused = parse("{name: t, type: tuic}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "tuic: token is required");

  const std::vector<ProxyOption> options{[](BasicOption& o) { o.ProviderName = "sub"; }};
  auto proxy = ParseProxy(
      YAML::Load("{name: t, type: tuic, token: abc, interface-name: wlan0, ip-version: ipv4-prefer}"), options);
  ASSERT_TRUE(proxy) << proxy.error().message();
  EXPECT_EQ((*proxy)->Name(), "from constructor");
  EXPECT_EQ((*proxy)->ProxyInfo().Interface, "wlan0");
  EXPECT_EQ((*proxy)->ProxyInfo().ProviderName, "sub");
  EXPECT_EQ(closed.load(), 0);
  proxy->reset();
  EXPECT_EQ(closed.load(), 1);
}

TEST(ParseProxy, MarshalsTypeAndARandomVersion4Id) {
  auto a = ParseProxyAdapter(YAML::Load("{name: a, type: direct}"));
  auto b = ParseProxyAdapter(YAML::Load("{name: b, type: direct}"));
  ASSERT_TRUE(a && b);
  const auto ja = nlohmann::json::parse((*a)->MarshalJSON());
  const auto jb = nlohmann::json::parse((*b)->MarshalJSON());
  EXPECT_EQ(ja["type"], "Direct");
  const std::string id = ja["id"];
  ASSERT_EQ(id.size(), 36u);
  // A UUID is written as 8-4-4-4-12 hex digits, 32 plus 4 hyphens making 36. The version digit
  // opens the third group, at index 8 + 1 + 4 + 1 = 14.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(ja["id"], jb["id"]);
}

}  // namespace
}  // namespace velmora::engine::outbound

namespace velmora::engine::outbound {
namespace {

TEST(ParseProxy, ADialerProxyIsNamedInTheChainsOfTypesThatDialThroughIt) {
  // A type whose constructor honours dialer-proxy (here one that dials straight, as a
  // stand-in), and the direct type, which does not.
  ASSERT_TRUE(RegisterProtocol(
      "anytls", [](const ProtocolContext&) -> Result<ProxyAdapterPtr> { return ProxyAdapterPtr(NewDirect()); }, true));
  asio::io_context io;
  auto acceptor = velmora::testing::listenOn(io, asio::ip::make_address("127.0.0.1"), 0);
  Metadata metadata;
  metadata.DstIP = asio::ip::make_address("127.0.0.1");
  metadata.DstPort = acceptor.local_endpoint().port();
  struct Case {
    const char* yaml;
    bool named;
  };
  for (const Case& c : {Case{"{name: a, type: anytls, server: 127.0.0.1, port: 1, dialer-proxy: hop}", true},
                        Case{"{name: d, type: direct, dialer-proxy: hop}", false}}) {
    auto proxy = parse(c.yaml);
    ASSERT_TRUE(proxy) << proxy.error().message();
    EXPECT_EQ((*proxy)->ProxyInfo().DialerProxy, "hop") << c.yaml;
    auto conn = runFor(io, (*proxy)->DialContext(metadata));
    ASSERT_TRUE(conn);
    ASSERT_TRUE(*conn) << conn->error().message();
    const auto& chains = (**conn)->Chains();
    EXPECT_EQ(std::find(chains.begin(), chains.end(), "hop") != chains.end(), c.named) << c.yaml;
  }
  // A provider's node names its provider in the provider chains once, whether or not its
  // adapter is built on Base (the stand-in type's adapter is handed over as built).
  for (const char* yaml : {"{name: p, type: direct}", "{name: q, type: anytls, server: 127.0.0.1, port: 1}"}) {
    auto fromProvider = ParseProxy(YAML::Load(yaml), {[](BasicOption& basic) { basic.ProviderName = "sub"; }});
    ASSERT_TRUE(fromProvider);
    auto conn = runFor(io, (*fromProvider)->DialContext(metadata));
    ASSERT_TRUE(conn && *conn);
    EXPECT_EQ((**conn)->ProviderChains(), std::vector<std::string>{"sub"}) << yaml;
  }
}

}  // namespace
}  // namespace velmora::engine::outbound
