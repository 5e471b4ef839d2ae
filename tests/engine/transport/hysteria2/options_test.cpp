#include "engine/transport/hysteria2/options.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace velmora::engine::hysteria2 {
namespace {

// A number without a unit counts as megabits per second: "100" is 100 * 1,000,000 / 8 = 12,500,000
// bytes per second. Lowercase b means bits, uppercase B bytes, and prefixes are decimal. Case
// matters, so "100 mbps" gives 0, the same result as empty text.
TEST(Hysteria2Options, RateRule) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {"", 0},
      {"100", 12'500'000},
      {"100 Mbps", 12'500'000},
      {"100Mbps", 12'500'000},
      {"10 MBps", 10'000'000},
      {"8 bps", 1},
      {"1 KBps", 1000},
      {"1 Gbps", 125'000'000},
      {"2 TBps", 2'000'000'000'000},
      {"fast", 0},
      {"100 mbps", 0},
      {"100 Mbit", 0},
      {"-5", 0},
      {"1.5 Mbps", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseRate(text), want) << '"' << text << '"';
}

TEST(Hysteria2Options, PortRangesAndHopIntervals) {
  auto r = parsePortRanges("443, 20000-20010,8443");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<PortRange>{{443, 443}, {20000, 20010}, {8443, 8443}}));
  for (const char* bad : {"abc", "0", "70000", "20-10", "1-", "1-2-3"}) EXPECT_FALSE(parsePortRanges(bad)) << bad;

  const std::tuple<const char*, int, int> intervals[] = {
      {"", 30, 30},      {"0", 30, 30},     {"2", 5, 5},      {"10", 10, 10},
      {"10-20", 10, 20}, {"20-10", 20, 20}, {"0-60", 30, 60}, {"3-4", 5, 5},
  };
  for (const auto& [text, lo, hi] : intervals) {
    auto h = parseHopInterval(text);
    ASSERT_TRUE(h) << text;
    EXPECT_EQ(h->min.count(), lo) << text;
    EXPECT_EQ(h->max.count(), hi) << text;
  }
  EXPECT_FALSE(parseHopInterval("soon"));
}

// Joins both stages, so the error table below need not know whether decoding or building refused
// the node.
Result<BuiltOptions> build(const std::string& yaml) {
  auto o = decodeOption(YAML::Load(yaml));
  if (!o) return std::unexpected(o.error());
  return buildOptions(*o);
}

TEST(Hysteria2Options, BuildRulesAndErrors) {
  // An empty ports value does not replace a missing port, hence the same "invalid port" for both.
  // The rot13 case carries a password so that only its type can fail.
  const std::pair<const char*, const char*> errors[] = {
      {"{server: a.example, port: 443, obfs: salamander}", "missing obfs password"},
      {"{server: a.example, port: 443, obfs: gecko}", "missing obfs password"},
      {"{server: a.example, port: 443, obfs: rot13, obfs-password: x}", "unknown obfs type: rot13"},
      {"{server: a.example}", "invalid port"},
      {"{server: a.example, ports: ''}", "invalid port"},
      {"{server: a.example, ports: 'x-y'}", "invalid port range: x-y"},
      {"{server: a.example, port: 443, ports: '1000-2000', hop-interval: later}", "invalid hop-interval: later"},
      {"{server: a.example, port: [1]}", "port: want a single value"},
      {"{server: a.example, port: abc}", "port: invalid value"},
  };
  for (const auto& [yaml, want] : errors) {
    auto r = build(yaml);
    ASSERT_FALSE(r) << yaml;
    EXPECT_EQ(r.error().message(), want) << yaml;
  }

  auto hop = build("{server: a.example, ports: '20000-20010', hop-interval: '2', password: pw}");
  // The streamed message is evaluated only when the assertion fails, which matters because error()
  // may not be called on a result that holds a value.
  ASSERT_TRUE(hop) << hop.error().message();
  // A port list is enough by itself; the single port then stays 0.
  EXPECT_EQ(hop->client.port, 0);
  EXPECT_EQ(hop->client.hopPorts, (std::vector<PortRange>{{20000, 20010}}));
  EXPECT_EQ(hop->client.hopIntervalMin, std::chrono::seconds(5));
  EXPECT_EQ(hop->client.hopIntervalMax, std::chrono::seconds(5));
  EXPECT_EQ(hop->client.password, "pw");

  auto full = build(R"({server: "2001:db8::1", port: 8443, sni: node.example, skip-cert-verify: true,
      alpn: [h3, h3-29], up: "50 Mbps", down: 100, obfs: salamander, obfs-password: hush,
      handshake-timeout: 3, udp-mtu: 0, initial-stream-receive-window: 65536,
      max-connection-receive-window: 1048576})");
  ASSERT_TRUE(full) << full.error().message();
  // The IPv6 host gains brackets so that its colons cannot be confused with the one before the
  // port.
  EXPECT_EQ(full->address, "[2001:db8::1]:8443");
  EXPECT_EQ(full->client.serverName, "node.example");
  EXPECT_TRUE(full->client.skipCertVerify);
  EXPECT_EQ(full->client.alpn, (std::vector<std::string>{"h3", "h3-29"}));
  EXPECT_EQ(full->client.upBytesPerSecond, 6'250'000u);
  EXPECT_EQ(full->client.downBytesPerSecond, 12'500'000u);
  EXPECT_EQ(full->client.salamanderPassword, "hush");
  EXPECT_EQ(full->client.handshakeTimeout, std::chrono::seconds(3));
  // A configured 0 selects the default size and is not kept as a limit of zero.
  EXPECT_EQ(full->client.udpMtu, 1197u);
  EXPECT_EQ(full->client.initialStreamReceiveWindow, 65536u);
  EXPECT_EQ(full->client.maxConnectionReceiveWindow, 1048576u);
  EXPECT_TRUE(full->client.hopPorts.empty());

  // The service's two node shapes.
  auto jp = build(R"({name: "日本 Hy2", type: hysteria2, server: 198.51.100.20, port: 8443, ports: 20000-20010,
      hop-interval: 30, password: 0f1e2d3c4b5a, sni: jp.example.net, skip-cert-verify: false, up: 50 Mbps,
      down: 200 Mbps, obfs: salamander, obfs-password: c2FsdC1zZWNyZXQ})");
  ASSERT_TRUE(jp) << jp.error().message();
  // With both keys given, the single port forms the address and the range is kept apart in
  // hopPorts.
  EXPECT_EQ(jp->address, "198.51.100.20:8443");
  EXPECT_EQ(jp->client.hopPorts, (std::vector<PortRange>{{20000, 20010}}));
  EXPECT_EQ(jp->client.hopIntervalMin, std::chrono::seconds(30));
  EXPECT_EQ(jp->client.upBytesPerSecond, 6'250'000u);
  EXPECT_EQ(jp->client.downBytesPerSecond, 25'000'000u);
  EXPECT_EQ(jp->client.salamanderPassword, "c2FsdC1zZWNyZXQ");
  auto us = build(R"({name: "美国 Hy2", type: hysteria2, server: us.example.net, port: 443, password: p, up: "100",
      down: 1 Gbps})");
  ASSERT_TRUE(us) << us.error().message();
  EXPECT_EQ(us->client.upBytesPerSecond, 12'500'000u);
  EXPECT_EQ(us->client.downBytesPerSecond, 125'000'000u);
  EXPECT_EQ(us->client.serverName, "us.example.net");

  auto plain = build("{server: a.example, port: 443}");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->client.serverName, "a.example") << "sni falls back to the server";
  EXPECT_EQ(plain->client.alpn, (std::vector<std::string>{"h3"}));
  EXPECT_EQ(plain->client.upBytesPerSecond, 0u);
}

}  // namespace
}  // namespace velmora::engine::hysteria2
