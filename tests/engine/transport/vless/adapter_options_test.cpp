// Building the vless outbound from configuration entries: the build order and its texts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "engine/transport/vless/vless_adapter.h"

namespace velmora::engine::vless {
namespace {

// Feeds small YAML entries to parseOptions and buildAdapter and checks the decoded options, the
// exact error texts and what the built adapter reports about itself. Most cases go through
// parse(), which appends a few lines to this base entry, so a case shows just the keys it is
// about. Rejected entries form a parameterized suite, while accepted ones have a test for each
// group of keys. No connection is opened here, which is why the adapters can be built with a null
// dialer.
constexpr const char* kBase = R"(
name: node
type: vless
server: 203.0.113.7
port: 443
uuid: b831381d-6324-4d53-ad4f-8cda48b30811
)";
// A valid X25519 public key (base64url of 32 bytes, unpadded).
constexpr const char* kKey = "D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA";

// The base text ends in a newline, so `extra` starts at column zero and has to consist of complete
// top-level YAML lines.
Result<AdapterOptions> parse(const std::string& extra) { return parseOptions(YAML::Load(std::string(kBase) + extra)); }

struct BuildError {
  const char* extra;
  const char* message;
};

class RejectedEntry : public ::testing::TestWithParam<BuildError> {};

// The whole message is compared, so rewording an error in the parser breaks this test. The ASSERT
// stops the test before error() is called on a successful result.
TEST_P(RejectedEntry, FailsWithItsText) {
  auto r = parse(GetParam().extra);
  ASSERT_FALSE(r.has_value()) << GetParam().extra;
  EXPECT_EQ(r.error().message(), GetParam().message);
}

// Close inputs fail for different reasons. `AAAA` is well-formed base64 but decodes to 3 bytes,
// not 32. The 18-digit short id would be 9 bytes where 8 fit, and it gets a text of its own
// ("short id"), while `zz` is not hex and `abc` has an odd number of digits ("short ID"). The last
// conflict case lists JLS before Restls in the entry yet expects "Restls, JLS": the message has a
// fixed order, not that of the entry.
INSTANTIATE_TEST_SUITE_P(
    Texts, RejectedEntry,
    ::testing::Values(
        BuildError{"flow: xtls-rprx-direct-udp443\n", "unsupported xtls flow type: xtls-rprx-direct-udp443"},
        BuildError{"tls: true\njls-opts: {password: x}\n", "jls: username is required"},
        BuildError{"tls: true\njls-opts: {username: u}\n", "jls: password is required"},
        BuildError{"tls: true\nreality-opts: {public-key: notbase64!!}\n", "invalid REALITY public key"},
        BuildError{"tls: true\nreality-opts: {public-key: AAAA}\n", "invalid REALITY public key"},
        BuildError{"tls: true\nreality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: "
                   "0123456789abcdef01}\n",
                   "invalid REALITY short id"},
        BuildError{"tls: true\nreality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: zz}\n",
                   "invalid REALITY short ID"},
        BuildError{
            "tls: true\nreality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: abc}\n",
            "invalid REALITY short ID"},
        BuildError{"reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA}\n", "REALITY requires TLS"},
        BuildError{"shadow-tls-opts: {password: p}\n", "ShadowTLS requires TLS"},
        BuildError{"tls: true\nshadow-tls-opts: {password: p}\nrestls-opts: {password: p}\n"
                   "reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA}\n",
                   "security modes are mutually exclusive: ShadowTLS, Restls, REALITY"},
        BuildError{"tls: true\njls-opts: {username: u, password: p}\nrestls-opts: {password: p}\n",
                   "security modes are mutually exclusive: Restls, JLS"},
        BuildError{"tls: maybe\n", "tls: invalid value"}));

// The -udp443 suffix is accepted on the vision flow and dropped from the stored value, whereas the
// same suffix on the direct flow is an error in the suite above. `none` is accepted and stored as
// no flow.
TEST(VlessOptions, FlowRules) {
  auto longer = parse("flow: xtls-rprx-vision-udp443\n");
  ASSERT_TRUE(longer);
  EXPECT_EQ(longer->flow, "xtls-rprx-vision");
  auto shortWord = parse("flow: none\n");
  ASSERT_TRUE(shortWord);
  EXPECT_EQ(shortWord->flow, "");
}

// In each row exactly one encapsulation ends up on. An explicit packet-encoding wins over `xudp:
// true`, but `xudp: true` wins over the older-style `packet-addr: true`; with none of the keys
// XUDP is chosen.
TEST(VlessOptions, UdpEncapsulationDefaultsToXudp) {
  struct Case {
    const char* extra;
    bool xudp, packetAddr;
  } cases[] = {
      {"", true, false},
      {"packet-encoding: packetaddr\n", false, true},
      {"packet-encoding: packet\nxudp: true\n", false, true},
      {"packet-addr: true\n", false, true},
      {"packet-addr: true\nxudp: true\n", true, false},
  };
  for (const auto& c : cases) {
    auto o = parse(c.extra);
    ASSERT_TRUE(o) << c.extra;
    EXPECT_EQ(o->xudp, c.xudp) << c.extra;
    EXPECT_EQ(o->packetAddr, c.packetAddr) << c.extra;
  }
}

TEST(VlessOptions, RealityOptionsDecode) {
  auto o = parse(std::string("tls: true\nreality-opts: {public-key: ") + kKey +
                 ", short-id: aa1234, support-x25519mlkem768: true}\n");
  ASSERT_TRUE(o) << o.error().message();
  ASSERT_TRUE(o->reality);
  // The key starts with `D6`, values 3 and 58, bits 000011 111010, so the first byte is 00001111.
  // At the other end `yA` is 110010 000000, and the last byte takes four bits from each: 0010
  // 0000.
  EXPECT_EQ(o->reality->publicKey[0], 0x0f);
  EXPECT_EQ(o->reality->publicKey[31], 0x20);
  // Six hex digits give three bytes; the rest of the fixed 8-byte id is filled with zeros on the
  // right.
  std::array<std::uint8_t, 8> sid{0xaa, 0x12, 0x34, 0, 0, 0, 0, 0};
  EXPECT_EQ(o->reality->shortId, sid);
  EXPECT_TRUE(o->reality->supportX25519MLKEM768);
  // Without a public key the REALITY map configures nothing, so TLS is not required.
  auto none = parse("reality-opts: {short-id: aa}\n");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->reality);
}

// Text that is not a UUID is hashed into a version 5 UUID, visible in the 5 that opens the third
// group. Text that already is one keeps its value and comes back in lower case.
TEST(VlessOptions, NonUuidIdBecomesNameBasedUuid) {
  EXPECT_EQ(uuidText(userId("example")), "feb54431-301b-52bb-a6dd-e1e93e81bb9e");
  EXPECT_EQ(uuidText(userId("B831381D-6324-4D53-AD4F-8CDA48B30811")), "b831381d-6324-4d53-ad4f-8cda48b30811");
  auto o = parse("uuid: example\n");
  ASSERT_TRUE(o);
  auto adapter = buildAdapter(*o, nullptr);
  ASSERT_TRUE(adapter);
  EXPECT_EQ((*adapter)->Addr(), "203.0.113.7:443");
}

// An IPv6 address contains colons itself, so without the brackets the port could not be told apart
// from the address.
TEST(VlessOptions, Ipv6ServerAddressIsBracketed) {
  auto a = buildAdapter(YAML::Load("{name: n, type: vless, server: '2001:db8::1', port: 8443, uuid: x}"), nullptr);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->Addr(), "[2001:db8::1]:8443");
  EXPECT_EQ((*a)->Type(), AdapterType::Vless);
}

TEST(VlessOptions, AdapterReportsItsCommonKeysAndIdentity) {
  const std::string entry =
      std::string(kBase) +
      "udp: true\ntfo: true\nmptcp: true\ninterface-name: eth9\nrouting-mark: 7\ndialer-proxy: hop\n";
  auto a = buildAdapter(YAML::Load(entry), nullptr);
  auto b = buildAdapter(YAML::Load(entry), nullptr);
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*a)->Name(), "node");
  EXPECT_TRUE((*a)->SupportUDP());
  const auto info = (*a)->ProxyInfo();
  EXPECT_TRUE(info.XUDP);  // the default encapsulation
  EXPECT_TRUE(info.TFO);
  EXPECT_TRUE(info.MPTCP);
  EXPECT_FALSE(info.SMUX);
  EXPECT_EQ(info.Interface, "eth9");
  EXPECT_EQ(info.RoutingMark, 7);
  EXPECT_EQ(info.DialerProxy, "hop");

  const auto json = nlohmann::json::parse((*a)->MarshalJSON());
  EXPECT_EQ(json.at("type"), "Vless");
  const std::string id = json.at("id");
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(id.size(), 36u);
  // Each adapter gets an id of its own, even from the same entry.
  EXPECT_NE(nlohmann::json::parse((*b)->MarshalJSON()).at("id"), id);
}

// The renaming reaches nested maps too, here the keys inside reality_opts and ws_opts.
TEST(VlessOptions, UnderscoresInKeysReadAsHyphens) {
  auto o = parse(std::string("tls: true\nreality_opts: {public_key: ") + kKey +
                 ", short_id: aa}\nskip_cert_verify: true\nws_opts: {path: /p, headers: {X_Trace: on}}\n");
  ASSERT_TRUE(o) << o.error().message();
  EXPECT_TRUE(o->reality);
  EXPECT_TRUE(o->skipCertVerify);
  EXPECT_EQ(o->wsPath, "/p");
  // Header names are data and keep their underscores.
  ASSERT_EQ(o->wsHeaders.size(), 1u);
  EXPECT_EQ(o->wsHeaders[0].first, "X_Trace");
}

// 70000 does not fit in 16 bits and would wrap to 4464 if it were simply narrowed, so the parser
// has to check the range first.
TEST(VlessOptions, PortOutOfRange) {
  auto r = parseOptions(YAML::Load("{name: n, type: vless, server: h, port: 70000, uuid: x}"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "port: 70000 is out of range");
}

// The host list is filled during parsing, so whoever reads the options finds one entry even when
// the configuration names none.
TEST(VlessOptions, H2WithoutHostsGetsThePlaceholder) {
  auto o = parse("network: h2\n");
  ASSERT_TRUE(o);
  ASSERT_EQ(o->h2Hosts.size(), 1u);
  EXPECT_EQ(o->h2Hosts[0], kH2PlaceholderHost);
}

}  // namespace
}  // namespace velmora::engine::vless
