/*
 * Loads configuration documents and checks the outcome, from defaults and decoding to proxies,
 * groups, rules, DNS, hosts and TUN settings. A document passes through two steps:
 * UnmarshalRawConfig turns the text into a raw config laid over the defaults, and ParseRawConfig
 * builds the final Config from it, either step ending in one error message. The fixture's load
 * runs both, while some tests stop after the first to look at the raw values. Home directory,
 * geodata store, environment, log sink and rule providers are process-wide, so tests that change
 * them have to put them back or rely on the next SetUp.
 */
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/adapter/outboundgroup/group_base.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/component/geodata/geodata.h"
#include "engine/config/config.h"
#include "engine/config/home.h"
#include "engine/rules/provider/rule_provider.h"
#include "engine/rules/rule_list.h"
#include "engine/rules/wrapper/wrapper.h"
#include "tests/engine/component/geodata/fixtures.h"
#include "tests/engine/config/subscription_gen.h"

namespace velmora::engine::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Gives each test its own scratch home directory and an io_context whose executor is handed to the
// parser. The error table below derives from it, so its rows start from the same state.
class ConfigTest : public ::testing::Test {
 protected:
  // The environment outlives a test, so values left by an earlier one or by the shell are cleared
  // first. With SAFE_PATHS or SKIP_SAFE_PATH_CHECK still set, the path tests would accept
  // directories they expect to be refused.
  void SetUp() override {
    ::setenv("SKIP_SYSTEM_IPV6_CHECK", "true", 1);
    ::unsetenv("SAFE_PATHS");
    ::unsetenv("SKIP_SAFE_PATH_CHECK");
    // The configuration code and the geodata store keep the home directory separately, so both are
    // pointed at the scratch directory. Setting just one would have the store look for its
    // databases somewhere other than where a test writes them.
    SetHomeDir(home_.path());
    geodata::Settings settings;
    settings.homeDir = home_.path();
    geodata::Store::Global().Configure(settings);
  }
  // Puts the store back to default settings, which also undoes tests that switch geodata mode. The
  // home directory is not reset here; the next SetUp replaces it.
  void TearDown() override { geodata::Store::Global().Configure({}); }

  // An error from decoding is returned as it is, and the second step then never starts. The
  // executor is passed on but io_ is not run here, so a load has to finish without queued work; a
  // test that needs such work runs io_ itself.
  Result<std::unique_ptr<Config>> load(std::string_view document) {
    auto raw = UnmarshalRawConfig(document);
    if (!raw) return std::unexpected(raw.error());
    return ParseRawConfig(*raw, io_.get_executor());
  }
  // Gives a document that loads the text "<loaded>", so a test that expected an error fails with a
  // readable difference. The safe-path test also compares with it to state that a load succeeded.
  std::string loadError(std::string_view document) {
    auto cfg = load(document);
    return cfg ? std::string("<loaded>") : cfg.error().message();
  }

  // Members are destroyed in reverse order: io_ goes first, while the scratch directory still
  // exists. A Config held by a test body is gone before either of them.
  velmora::testing::ScratchDir home_;
  boost::asio::io_context io_;
};

// An empty text, a lone comment and a bare null must all load as if each key were absent, so every
// expectation below is checked for the three of them.
TEST_F(ConfigTest, EmptyDocumentGivesTheDefaults) {
  for (std::string_view doc : {"", "# nothing but a comment\n", "~\n"}) {
    auto cfg = load(doc);
    ASSERT_TRUE(cfg) << cfg.error().message();
    const auto& c = **cfg;
    EXPECT_EQ(c.General.Mode, TunnelMode::Rule);
    EXPECT_EQ(c.General.LogLevel, log::Level::Info);
    EXPECT_EQ(c.General.Inbound.MixedPort, 0);
    EXPECT_EQ(c.General.Inbound.Port, 0);
    EXPECT_EQ(c.General.Inbound.BindAddress, "*");
    EXPECT_EQ(c.General.Inbound.LanAllowedIPs.size(), 2u);
    EXPECT_EQ(c.General.FindProcessMode, FindProcessMode::Strict);
    EXPECT_EQ(c.General.GlobalUA, "orvix.prime/1.10.0");
    EXPECT_FALSE(c.DNS.Enable);
    EXPECT_EQ(c.DNS.EnhancedMode, DNSMode::RedirHost);
    EXPECT_FALSE(c.DNS.FakeIPRange) << "no pool outside fake-ip mode";
    ASSERT_EQ(c.DNS.NameServer.size(), 2u);
    EXPECT_EQ(c.DNS.NameServer[1].Net, "tls");
    EXPECT_EQ(c.DNS.NameServer[1].Addr, "223.5.5.5:853");
    EXPECT_EQ(c.DNS.DefaultNameserver.size(), 4u);
    EXPECT_FALSE(c.General.Inbound.Tun.Enable);
    EXPECT_EQ(c.General.Inbound.Tun.Stack, TUNStack::UserSpace);
    EXPECT_EQ(c.General.Inbound.Tun.DNSHijack, std::vector<std::string>{"0.0.0.0:53"});
    EXPECT_TRUE(c.Profile.StoreSelected);
    EXPECT_TRUE(c.Rules.empty());
    EXPECT_TRUE(c.Listeners.empty());

    // Collected into a set because the proxies' own order does not matter here. The comparison is
    // exact: another built-in proxy has to be added to this list and to the count of six in
    // LargeSubscriptionLoads.
    std::set<std::string> names;
    for (const auto& [name, proxy] : c.Proxies) names.insert(name);
    EXPECT_EQ(names,
              (std::set<std::string>{"DIRECT", "REJECT", "REJECT-DROP", "COMPATIBLE", "PASS", "PASS-RULE", "GLOBAL"}));
    EXPECT_EQ(c.Proxies.at("GLOBAL")->Type(), AdapterType::Selector);
    // GLOBAL offers DIRECT and REJECT through the "default" provider.
    ASSERT_TRUE(c.Providers.contains("default"));
    auto members = c.Providers.at("default")->Proxies();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0]->Name(), "DIRECT");
    EXPECT_EQ(members[1]->Name(), "REJECT");
    ASSERT_TRUE(c.Hosts);
    auto local = c.Hosts->Lookup("localhost", true);
    ASSERT_TRUE(local);
    EXPECT_EQ(local->IPs.at(0).to_string(), "127.0.0.1");
  }
}

TEST_F(ConfigTest, UnmarshalKeepsDefaultsForAbsentKeysAndIgnoresUnknownOnes) {
  // The unknown keys some-future-key and MODE must not fail the document. Values are compared
  // without regard to case, as in GLOBAL, FAKE-IP and WhiteList. The dns and tun sections set only
  // some of their keys, so the later checks show that a section is merged into its defaults and
  // does not replace them.
  auto raw = UnmarshalRawConfig(
      "mixed-port: 7890\nsome-future-key: {a: 1}\nMODE: global\nmode: GLOBAL\nlog-level: WARNING\n"
      "find-process-mode: Off\ndns: {enable: true, enhanced-mode: FAKE-IP, fake-ip-filter-mode: WhiteList}\n"
      "tun: {stack: SYSTEM, mtu: 1400}\n");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_EQ(raw->MixedPort, 7890);
  EXPECT_EQ(raw->Mode, TunnelMode::Global);
  EXPECT_EQ(raw->LogLevel, log::Level::Warning);
  EXPECT_EQ(raw->FindProcessMode, FindProcessMode::Off);
  EXPECT_EQ(raw->DNS.EnhancedMode, DNSMode::FakeIP);
  EXPECT_EQ(raw->DNS.FakeIPFilterMode, fakeip::FilterMode::Whitelist);
  EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(raw->DNS.UseHosts);
  EXPECT_EQ(raw->DNS.IPv6Timeout, 100u);
  EXPECT_EQ(raw->Tun.Stack, TUNStack::System);
  EXPECT_EQ(raw->Tun.MTU, 1400u);
  EXPECT_TRUE(raw->Tun.AutoRoute);
  EXPECT_EQ(raw->Tun.Inet6Address, std::vector<std::string>{"fdfe:dcba:9876::1/126"});
  EXPECT_EQ(raw->BindAddress, "*");
  EXPECT_TRUE(raw->IPv6);
  EXPECT_EQ(raw->GeodataLoader, "memconservative");
  EXPECT_EQ(raw->NTP.Port, 123);
  EXPECT_EQ(raw->IPTables.InboundInterface, "lo");
  EXPECT_TRUE(raw->Experimental.QUICGoDisableECN);
}

// The entries other components read as yaml-cpp nodes must be the nodes yaml-cpp's own
// reader gives for the same text: same shapes, scalars, null-ness and tags (the proxy
// factory tells "123" from 123 by the tag).
void expectSameNode(const YAML::Node& got, const YAML::Node& want, const std::string& where) {
  // An ASSERT returns from the current call only, so a mismatch ends this branch of the recursion
  // while the callers go on with its siblings. The type must be settled first, because the scalar,
  // sequence and map checks below look at want alone.
  ASSERT_EQ(got.Type(), want.Type()) << where;
  if (!want.IsNull()) {
    // yaml-cpp tags a quoted scalar "!" and a plain one "?", so '123' and 123 have equal text and
    // still differ here.
    EXPECT_EQ(got.Tag(), want.Tag()) << where;
  }
  if (want.IsScalar()) {
    EXPECT_EQ(got.Scalar(), want.Scalar()) << where;
  }
  if (want.IsSequence()) {
    // Has to hold before the loop, which indexes both sequences up to want's length.
    ASSERT_EQ(got.size(), want.size()) << where;
    for (std::size_t i = 0; i < want.size(); ++i)
      expectSameNode(got[i], want[i], where + "[" + std::to_string(i) + "]");
  }
  if (want.IsMap()) {
    ASSERT_EQ(got.size(), want.size()) << where;
    // Walks both maps side by side instead of looking keys up. A lookup would reach one of two
    // duplicate keys and hide a lost or reordered entry. The equal sizes asserted above keep g
    // from running past its end.
    auto g = got.begin();
    for (auto w = want.begin(); w != want.end(); ++w, ++g) {
      expectSameNode(g->first, w->first, where + " key");
      expectSameNode(g->second, w->second, where + "." + (w->first.IsScalar() ? w->first.Scalar() : "?"));
    }
  }
}

TEST_F(ConfigTest, EntriesAreTheNodesYamlCppWouldRead) {
  const char* documents[] = {
      // Flow and block style, quoted and plain scalars, explicit tags, unicode.
      "proxies:\n  - {name: \"香港 01\", type: ss, port: 443, password: '123', udp: true, up: 50 Mbps}\n"
      "  - name: plain\n    type: vless\n    port: !!str 8443\n    uuid: !!binary aGVsbG8=\n"
      "    reality-opts: {public-key: 'k', short-id: \"\"}\n    alpn: [h2, \"http/1.1\"]\n",
      // Nulls of every spelling, a quoted "null", block scalars.
      "proxies:\n  - {a: ~, b: null, c: Null, d: , e: 'null', f: \"~\"}\n"
      "  - lit: |\n      two\n      lines\n    fold: >-\n      one\n      line\n",
      // Anchors, aliases and a merge key, which yaml-cpp keeps as a plain key.
      "base: &base {type: direct, udp: true}\nopts: &opts [a, b]\nproxies:\n"
      "  - {name: x, <<: *base, list: *opts}\n  - &y {name: y, type: direct}\nproxy-groups:\n  - *y\n",
      // Texts libyaml refuses and yaml-cpp reads.
      "proxies:\n  - {name: v6, server: ::1, alpn: [::2], d:, port: 1}\n",
      // Duplicate keys are both kept; only the first document counts.
      "proxies: [{name: d, name: e}]\n---\nproxies: [{name: second}]\n",
  };
  for (const char* doc : documents) {
    auto raw = UnmarshalRawConfig(doc);
    ASSERT_TRUE(raw) << raw.error().message() << "\n" << doc;
    // Const, so that asking for an absent key leaves the document unchanged and gives an invalid
    // node. Calling size() on such a node throws, which is why the proxy-groups count below tests
    // the node first.
    const YAML::Node want = YAML::Load(doc);
    ASSERT_EQ(raw->Proxy.size(), want["proxies"].size()) << doc;
    for (std::size_t i = 0; i < raw->Proxy.size(); ++i)
      expectSameNode(raw->Proxy[i], want["proxies"][i], "proxies[" + std::to_string(i) + "]");
    ASSERT_EQ(raw->ProxyGroup.size(), want["proxy-groups"] ? want["proxy-groups"].size() : 0u) << doc;
    for (std::size_t i = 0; i < raw->ProxyGroup.size(); ++i)
      expectSameNode(raw->ProxyGroup[i], want["proxy-groups"][i], "proxy-groups[" + std::to_string(i) + "]");
  }
}

// Groups that list the same members through one anchor, as hand-written documents do:
// far more nodes to walk than the text holds, within the bound, and on both readers' paths
// every alias is the anchor's own node, so nothing is copied per alias.
TEST_F(ConfigTest, AliasedListsAreSharedOnBothReaders) {
  // A list of 2000 names is referred to by 60 groups, so a walk that follows aliases meets about
  // 120,000 scalars in a text that spells out 2000. The second document puts a line with [::1] in
  // front, which libyaml refuses, so that the same content goes through the other reader.
  std::string members = "members: &all [";
  for (int i = 0; i < 2000; ++i) members += (i ? ", n" : "n") + std::to_string(i);
  members += "]\nproxy-groups:\n";
  for (int g = 0; g < 60; ++g) members += "  - {name: g" + std::to_string(g) + ", type: select, proxies: *all}\n";
  for (const std::string& doc : {members, "hosts: {x: [::1]}\n" + members}) {
    auto raw = UnmarshalRawConfig(doc);
    ASSERT_TRUE(raw) << raw.error().message();
    ASSERT_EQ(raw->ProxyGroup.size(), 60u);
    const YAML::Node first = raw->ProxyGroup[0]["proxies"];
    ASSERT_EQ(first.size(), 2000u);
    // is() compares node identity and not content: a reader that copied the list for each alias
    // would have equal names and still fail.
    for (const auto& group : raw->ProxyGroup) EXPECT_TRUE(group["proxies"].is(first)) << doc.substr(0, 20);
  }
}

// Values are converted by what the field needs: yes, Off and TRUE are booleans, the quoted '7' is
// a number, and 0x1ed2 is 4096 + 3584 + 208 + 2 = 7890.
TEST_F(ConfigTest, DecodedValuesFollowYamlCppConversions) {
  auto raw = UnmarshalRawConfig(
      "allow-lan: yes\nipv6: Off\nunified-delay: TRUE\nmixed-port: 0x1ed2\nrouting-mark: '7'\n"
      "rules: &r ['MATCH,DIRECT']\nsub-rules: {again: *r}\nbind-address: \"\"\n");
  ASSERT_TRUE(raw) << raw.error().message();
  EXPECT_TRUE(raw->AllowLan);
  EXPECT_FALSE(raw->IPv6);
  EXPECT_TRUE(raw->UnifiedDelay);
  EXPECT_EQ(raw->MixedPort, 7890);
  EXPECT_EQ(raw->RoutingMark, 7);
  EXPECT_EQ(raw->Rule, std::vector<std::string>{"MATCH,DIRECT"});
  ASSERT_EQ(raw->SubRules.size(), 1u);
  // The alias *r decodes into the same strings as the list it names, so sub-rules may share a list
  // with the top-level rules.
  EXPECT_EQ(raw->SubRules[0].second, raw->Rule);
  EXPECT_EQ(raw->BindAddress, "");
}

// Hosts and policies are held as lists of pairs. A sorted map would bring a.com before z.com and
// so lose the document's order. A single value becomes a list of one, so later steps deal with one
// shape. The policy key 'a.org,b.org' is still one entry here; splitting it belongs to the second
// step.
TEST_F(ConfigTest, HostsAndPoliciesKeepDocumentOrder) {
  auto raw = UnmarshalRawConfig(
      "hosts: {z.com: 1.1.1.1, a.com: [2.2.2.2, '::1'], m.com: z.com}\n"
      "dns: {nameserver-policy: {'z.org': 1.1.1.1, 'a.org,b.org': [8.8.8.8, 'tls://1.0.0.1']}}\n");
  ASSERT_TRUE(raw) << raw.error().message();
  ASSERT_EQ(raw->Hosts.size(), 3u);
  EXPECT_EQ(raw->Hosts[0].first, "z.com");
  EXPECT_EQ(raw->Hosts[1].second, (std::vector<std::string>{"2.2.2.2", "::1"}));
  EXPECT_EQ(raw->Hosts[2].second, std::vector<std::string>{"z.com"});
  ASSERT_EQ(raw->DNS.NameServerPolicy.size(), 2u);
  EXPECT_EQ(raw->DNS.NameServerPolicy[0].first, "z.org");
}

// One document with the message it must fail with. The pointers refer to literals or to the string
// constants below and own nothing. prefixOnly is for messages whose tail the row leaves open, such
// as the reason a filter expression did not compile.
struct ErrorCase {
  const char* name;
  const char* document;
  const char* expected;
  bool prefixOnly = false;
};

class ConfigErrorTest : public ConfigTest, public ::testing::WithParamInterface<ErrorCase> {};

// Runs once for each row. The messages are compared to the letter, spelling included, so changing
// an error text in the engine means changing its row here.
TEST_P(ConfigErrorTest, FailsWithItsMessage) {
  const auto& c = GetParam();
  std::string error = loadError(c.document);
  if (c.prefixOnly)
    EXPECT_THAT(error, StartsWith(c.expected)) << c.document;
  else
    EXPECT_EQ(error, c.expected) << c.document;
}

// 600 open brackets pass the limit of 512. They are never closed, so the depth has to be reported
// before the reader reaches the end of the text and finds a syntax error. The constants down to
// kAliasBombSecondReader must stay above kErrorCases: it takes their c_str(), and objects of one
// source file are initialized in order of definition.
const std::string kDeepDocument = "rules: " + std::string(600, '[') + "\n";
// Each level lists the one before it ten times. Counting the list itself, a stands for 11 nodes, b
// for 111, c for 1,111, d for 11,111 and e for 111,111, so the line of e is where the bound is
// crossed.
const std::string kAliasBomb =
    "a: &a [x, x, x, x, x, x, x, x, x, x]\nb: &b [*a, *a, *a, *a, *a, *a, *a, *a, *a, *a]\n"
    "c: &c [*b, *b, *b, *b, *b, *b, *b, *b, *b, *b]\nd: &d [*c, *c, *c, *c, *c, *c, *c, *c, *c, *c]\n"
    "e: &e [*d, *d, *d, *d, *d, *d, *d, *d, *d, *d]\n";
const std::string kAliasBombSecondReader = "hosts: {x: [::1]}\n" + kAliasBomb;

// Each row is meant to fail at one step, so the rest of its document must be acceptable. For
// example, the FallbackIP, FallbackDomain and FallbackGeosite rows turn geoip off, because without
// a country database the GeoIP check fails by itself, as FallbackGeoIPMissing shows. In GroupLoop
// the group ok is left out of the message, since it is listed by a member of the loop but is not
// part of it.
const ErrorCase kErrorCases[] = {
    // Decoding.
    {"AgeArmored", "-----BEGIN AGE ENCRYPTED FILE-----\nYWdl\n-----END AGE ENCRYPTED FILE-----\n",
     "decrypt config error: ", true},
    {"YamlSyntax", "mode: [rule\n", "yaml: line 2: did not find expected ',' or ']'"},
    {"NotAMapping", "- a\n- b\n", "yaml: cannot unmarshal sequence into the configuration (a mapping)"},
    {"UnknownAnchor", "rules: *nowhere\n", "yaml: line 1: unknown anchor 'nowhere' referenced"},
    {"SelfContainingAnchor", "rules: &r [a, *r]\n", "yaml: line 1: unknown anchor 'r' referenced"},
    {"TooDeep", kDeepDocument.c_str(), "yaml: line 1: exceeded max depth of 512"},
    // Under 300 bytes that a walk would meet as 111,111 nodes: refused on either reader's
    // path (the first line of the second is one libyaml refuses), at the line that crosses
    // the bound.
    {"ExcessiveAliasing", kAliasBomb.c_str(), "yaml: line 5: document contains excessive aliasing"},
    {"ExcessiveAliasingSecondReader", kAliasBombSecondReader.c_str(),
     "yaml: line 6: document contains excessive aliasing"},
    {"SelfContainingAnchorSecondReader", "hosts: {x: [::1]}\nrules: &r [a, *r]\n",
     "yaml: line 2: unknown anchor 'r' referenced"},
    {"SyntaxOfBothReaders", "hosts: {x: [::1]\n", "yaml: line 1: did not find expected node content"},
    {"WrongScalarType", "port: abc\n", "yaml: line 1: cannot unmarshal \"abc\" into port of type int"},
    {"NegativeUnsigned", "tun: {mtu: -1}\n", "yaml: line 1: cannot unmarshal \"-1\" into tun.mtu of type uint"},
    {"ListExpected", "rules: DIRECT\n", "yaml: line 1: cannot unmarshal \"DIRECT\" into rules of type list"},
    {"SectionNotMap", "dns: [a]\n", "yaml: line 1: cannot unmarshal sequence into dns of type map"},
    {"NestedListItem", "dns:\n  nameserver: [1.1.1.1, [x]]\n",
     "yaml: line 2: cannot unmarshal sequence into dns.nameserver[1] of type string"},
    {"Mode", "mode: fancy\n", "invalid mode"},
    {"LogLevel", "log-level: loud\n", "invalid log-level"},
    {"FindProcessMode", "find-process-mode: sometimes\n", "invalid find process mode"},
    {"TunStack", "tun: {stack: rocket}\n", "invalid tun stack"},
    {"DnsModeHostsNotFromText", "dns: {enhanced-mode: hosts}\n", "invalid mode"},
    {"FilterMode", "dns: {fake-ip-filter-mode: grey}\n", "invalid mode"},
    // General and controller.
    {"LanPrefix", "lan-allowed-ips: [10.0.0.0/33]\n", "lan-allowed-ips[0]: invalid prefix 10.0.0.0/33", true},
    {"PortRange", "mixed-port: 70000\n", "invalid port 70000: must be between 0 and 65535"},
    {"ExternalUINameEscapes", "external-ui-name: ../ui\n", "external UI name is not local: ../ui"},
    {"ExternalUINameAbsolute", "external-ui-name: /tmp/ui\n", "external UI name is not local: /tmp/ui"},
    // Proxies and groups.
    {"ProxyFactory", "proxies: [{name: a, type: nosuch}]\n", "proxy 0: unsupport proxy type: nosuch"},
    {"DuplicateProxy", "proxies: [{name: a, type: direct}, {name: a, type: direct}]\n",
     "proxy a is the duplicate name"},
    {"BuiltinNameTaken", "proxies: [{name: DIRECT, type: direct}]\n", "proxy DIRECT is the duplicate name"},
    {"GroupWithoutName", "proxy-groups: [{type: select, proxies: [DIRECT]}]\n", "proxy group 0: missing name"},
    {"DuplicateGroup",
     "proxy-groups: [{name: g, type: select, proxies: [DIRECT]}, {name: g, type: select, proxies: [REJECT]}]\n",
     "ProxyGroup g: duplicate group name"},
    {"GroupMembersNotAList", "proxy-groups: [{name: g, type: select, proxies: DIRECT}]\n",
     "ProxyGroup g: proxies must be a list of names"},
    {"GroupLoop",
     "proxy-groups:\n  - {name: ok, type: select, proxies: [DIRECT]}\n  - {name: g1, type: select, proxies: [g2]}\n"
     "  - {name: g2, type: select, proxies: [g3]}\n  - {name: g3, type: select, proxies: [g1, ok]}\n",
     "loop is detected in ProxyGroup, please check following ProxyGroups: [g1 g2 g3]"},
    {"GroupNamedLikeProxy",
     "proxies: [{name: a, type: direct}]\nproxy-groups: [{name: a, type: select, proxies: [DIRECT]}]\n",
     "proxy group a: the duplicate name"},
    {"GroupBuild", "proxy-groups: [{name: g, type: teleport, proxies: [DIRECT]}]\n", "proxy group[0]: ", true},
    {"ProviderCalledDefault", "proxy-providers: {default: {type: http, url: 'http://127.0.0.1/x'}}\n",
     "can not defined a provider called `default`"},
    {"ProviderVehicleUnknown", "proxy-providers: {p: {type: ftp, url: 'ftp://127.0.0.1/x'}}\n",
     "parse proxy provider p error: unsupported vehicle type: ftp"},
    {"ProviderPathOutsideHome", "proxy-providers: {p: {type: file, path: /etc/passwd}}\n",
     "parse proxy provider p error: path is not subpath of home directory or SAFE_PATHS: /etc/passwd", true},
    {"ProviderPathClimbsOut", "proxy-providers: {p: {type: http, url: 'http://127.0.0.1/x', path: ../../x.yaml}}\n",
     "parse proxy provider p error: path is not subpath of home directory", true},
    {"ProviderBadFilter", "proxy-providers: {p: {type: inline, filter: '(', payload: []}}\n",
     "parse proxy provider p error: filter (: ", true},
    {"DialerProxyMissing", "proxies: [{name: a, type: direct, dialer-proxy: b}]\n",
     "proxy [a] dialer-proxy [b] not found"},
    {"DialerProxyCircle",
     "proxies: [{name: a, type: direct, dialer-proxy: b}, {name: b, type: direct, dialer-proxy: c},"
     " {name: c, type: direct, dialer-proxy: a}]\n",
     "proxy [a] has circular dialer-proxy dependency"},
    // Listeners and rule providers.
    {"ListenerWithoutName", "listeners: [{type: socks, port: 1080}]\n", "listener 0: missing name"},
    {"ListenerDuplicate", "listeners: [{name: l, type: socks, port: 1080}, {name: l, type: http, port: 1081}]\n",
     "listener l is the duplicate name"},
    {"RuleProviderBehavior", "rule-providers: {r: {type: http, behavior: words, url: 'http://127.0.0.1/r'}}\n",
     "parse rule provider r error: unsupported behavior type: words"},
    {"RuleProviderFormat",
     "rule-providers: {r: {type: http, behavior: domain, format: mrs, url: 'http://127.0.0.1/r'}}\n",
     "parse rule provider r error: the mrs format is not supported by this build"},
    {"RuleProviderNoUrl", "rule-providers: {r: {type: http, behavior: domain}}\n",
     "parse rule provider r error: http provider needs a url"},
    // Sub-rules and rules.
    {"SubRuleEmptyName", "sub-rules: {'': [MATCH,DIRECT]}\n", "sub-rule name is empty"},
    {"SubRuleCycle", "sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),b']\n  b: ['SUB-RULE,(NETWORK,UDP),a']\n",
     "sub-rule error: circular references [a->b->a]"},
    {"SubRuleSelf", "sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),a']\n", "sub-rule error: circular references [a->a]"},
    {"SubRuleTargetUnknown", "sub-rules:\n  a: ['SUB-RULE,(NETWORK,TCP),zz']\n",
     "sub-rules[a][0] [SUB-RULE,(NETWORK,TCP),zz] error: sub-rule [zz] not found"},
    {"SubRuleLineBad", "sub-rules:\n  a: ['DOMAIN,x.com,NOPE']\n",
     "sub-rules[a][0] [DOMAIN,x.com,NOPE] error: proxy [NOPE] not found"},
    {"MatchWithoutTarget", "rules: [MATCH]\n", "rules[0] [MATCH] error: format invalid"},
    {"RuleTargetUnknown", "rules: ['DOMAIN,a.com,DIRECT', 'DOMAIN,b.com,NOPE']\n",
     "rules[1] [DOMAIN,b.com,NOPE] error: proxy [NOPE] not found"},
    {"RuleParse", "rules: ['IP-CIDR,not-a-prefix,DIRECT']\n", "rules[0] [IP-CIDR,not-a-prefix,DIRECT] error: ", true},
    {"RuleSetUnknown", "rules: ['RULE-SET,ads,REJECT']\n",
     "rules[0] [RULE-SET,ads,REJECT] error: rule set [ads] not found"},
    // Hosts.
    {"HostsMixedValue", "hosts: {a.com: [1.1.1.1, not-an-ip]}\n", "not-an-ip is not a valid value"},
    {"HostsSelfAlias", "hosts: {a.com: a.com}\n", "a.com, there is a cycle in domain name mapping"},
    {"HostsAliasCycle", "hosts: {a.com: b.com, b.com: a.com}\n", "b.com, there is a cycle in domain name mapping"},
    // DNS.
    {"DnsOnWithoutServers", "dns: {enable: true, nameserver: []}\n",
     "if DNS configuration is turned on, NameServer cannot be empty"},
    {"RespectRulesWithoutProxyServers", "dns: {respect-rules: true}\n",
     "if \u201crespect-rules\u201d is turned on, \u201cproxy-server-nameserver\u201d cannot be empty"},
    {"ProxyServerPolicyAlone", "dns: {proxy-server-nameserver-policy: {a.com: 1.1.1.1}}\n",
     "disallow empty `proxy-server-nameserver` when `proxy-server-nameserver-policy` is set"},
    {"NoDefaultServers", "dns: {default-nameserver: []}\n", "default nameserver should have at least one nameserver"},
    {"DefaultServerHostName", "dns: {default-nameserver: [dns.example.com]}\n", "default nameserver should be pure IP"},
    {"DefaultServerDohHostName", "dns: {default-nameserver: ['https://dns.example.com/dns-query']}\n",
     "default nameserver should be pure IP"},
    {"UnknownScheme", "dns: {nameserver: ['gopher://1.1.1.1']}\n", "DNS NameServer[0] unsupport scheme: gopher"},
    {"BadPort", "dns: {nameserver: [1.1.1.1, 'tls://1.1.1.1:99999']}\n", "DNS NameServer[1] format error: ", true},
    {"RCode", "dns: {nameserver: ['rcode://teapot']}\n",
     "DNS NameServer[0] format error: unsupported RCode type: teapot"},
    {"TailscaleName", "dns: {nameserver: ['tailscale://']}\n",
     "DNS NameServer[0] format error: missing Tailscale proxy name"},
    {"EasyTierName", "dns: {fallback: ['et://']}\n", "DNS NameServer[0] format error: missing EasyTier proxy name"},
    {"PolicyPattern", "dns: {nameserver-policy: {'a..com': 1.1.1.1}}\n",
     "dns.nameserver-policy[0]: invalid domain: a..com"},
    {"PolicyServers", "dns: {nameserver-policy: {'a.com': 'gopher://x'}}\n",
     "dns.nameserver-policy[0]: DNS NameServer[0] unsupport scheme: gopher"},
    {"PolicyRuleSet", "dns: {nameserver-policy: {'rule-set:ads,cn': 1.1.1.1}}\n",
     "dns.nameserver-policy[0]: rule provider [ads] not found"},
    {"ProxyServerPolicyPattern",
     "dns: {proxy-server-nameserver: [1.1.1.1], proxy-server-nameserver-policy: {'b..c': 1.1.1.1}}\n",
     "dns.proxy-server-nameserver-policy[0]: invalid domain: b..c"},
    {"FakeIPRangeSyntax", "dns: {fake-ip-range: 198.18.0.1}\n", "invalid CIDR address: 198.18.0.1"},
    {"FakeIPRangeIPv6", "dns: {fake-ip-range: 'fc00::/18'}\n", "dns.fake-ip-range must be a IPv4 prefix"},
    {"FakeIPRange6IPv4", "dns: {fake-ip-range6: 10.0.0.0/8}\n", "dns.fake-ip-range6 must be a IPv6 prefix"},
    {"FakeIPBothEmpty", "dns: {enhanced-mode: fake-ip, fake-ip-range: ''}\n",
     "disallow `fake-ip-range` and `fake-ip-range6` both empty with fake-ip mode"},
    {"FakeIPRangeTooSmall", "dns: {enhanced-mode: fake-ip, fake-ip-range: 10.0.0.0/30}\n", "ipnet don't have valid ip"},
    {"FakeIPFilterPattern", "dns: {enhanced-mode: fake-ip, fake-ip-filter: ['ok.com', 'bad..com']}\n",
     "dns.fake-ip-filter[1]: invalid domain: bad..com"},
    {"FakeIPFilterRuleTarget",
     "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, fake-ip-filter: ['DOMAIN,a.com,DIRECT']}\n",
     "dns.fake-ip-filter[0] [DOMAIN,a.com,DIRECT] error: target must be real-ip or fake-ip"},
    {"FallbackGeoIPMissing", "dns: {fallback: [8.8.8.8]}\n", "load GeoIP dns fallback filter error, ", true},
    {"FallbackIP", "dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, ipcidr: [240.0.0.0/4, nope]}}\n",
     "DNS FallbackIP[1] format error: ", true},
    {"FallbackDomain", "dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, domain: ['+.x..y']}}\n",
     "DNS FallbackDomain[0] format error: invalid domain: +.x..y"},
    {"FallbackGeosite", "dns: {fallback: [8.8.8.8], fallback-filter: {geoip: false, geosite: [gfw]}}\n",
     "DNS FallbackGeosite[0] format error: ", true},
    // TUN and tunnels.
    {"TunRoute", "tun: {route-address: [nope]}\n", "tun.route-address[0]: invalid prefix nope", true},
    {"TunnelProxy", "tunnels: ['tcp,127.0.0.1:6553,127.0.0.1:53,nope']\n", "tunnel proxy nope not found"},
    {"TunnelShape", "tunnels: ['tcp,127.0.0.1:6553']\n", "invalid tunnel config tcp,127.0.0.1:6553"},
};

// The row's name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Documents, ConfigErrorTest, ::testing::ValuesIn(kErrorCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ConfigTest, ExternalUIMustStayInsideHomeOrSafePaths) {
  // Without SAFE_PATHS the home directory is the only one allowed, and the message lists it so
  // that a user can see what is accepted.
  EXPECT_EQ(loadError("external-ui: /etc/ui\n"),
            fmt::format("path is not subpath of home directory or SAFE_PATHS: /etc/ui \n allowed paths: [{}]",
                        home_.path().string()));
  EXPECT_THAT(loadError("external-ui: ../outside\n"), StartsWith("path is not subpath of home directory"));

  auto inside = load("external-ui: ui/dist\nexternal-ui-name: mine\n");
  ASSERT_TRUE(inside) << inside.error().message();
  // A relative path is taken from the home directory and kept as an absolute one.
  EXPECT_EQ((*inside)->Controller.ExternalUI, (home_.path() / "ui/dist").string());
  EXPECT_EQ((*inside)->Controller.ExternalUIName, "mine");

  velmora::testing::ScratchDir other;
  ::setenv("SAFE_PATHS", (" :" + other.path().string() + ": ").c_str(), 1);
  // SAFE_PATHS is a colon-separated list. Its value here splits into a blank, the directory and
  // another blank; the blanks are dropped, as the next check shows by listing just the home
  // directory and this one. The variable takes effect although it was set after SetUp, so it is
  // read during a load.
  EXPECT_EQ(loadError(fmt::format("external-ui: {}/ui\n", other.path().string())), "<loaded>");
  EXPECT_THAT(loadError("external-ui: /etc/ui\n"),
              HasSubstr(fmt::format("allowed paths: [{} {}]", home_.path().string(), other.path().string())));
  ::unsetenv("SAFE_PATHS");

  ::setenv("SKIP_SAFE_PATH_CHECK", "TRUE", 1);
  // The switch is accepted in capitals too, and lifts the check for a directory that was refused a
  // moment ago.
  EXPECT_EQ(loadError("external-ui: /etc/ui\n"), "<loaded>");
  ::unsetenv("SKIP_SAFE_PATH_CHECK");
}

TEST_F(ConfigTest, GeneralSettingsAreRestoredWhateverTheOutcome) {
  // The starting value has to be false: the documents below switch geodata mode on, and with a
  // starting value of true the later comparisons would prove nothing.
  ASSERT_FALSE(geodata::Store::Global().GeodataMode());
  const std::string ua = GlobalUserAgent();
  // Sets both values and then fails on its rules, so a load that left its settings behind on the
  // error path would show up in the next two checks.
  EXPECT_EQ(loadError("geodata-mode: true\nglobal-ua: probe/1\nrules: [MATCH]\n"),
            "rules[0] [MATCH] error: format invalid");
  EXPECT_FALSE(geodata::Store::Global().GeodataMode());
  EXPECT_EQ(GlobalUserAgent(), ua);
  auto ok = load("geodata-mode: true\nglobal-ua: probe/1\n");
  ASSERT_TRUE(ok);
  // The new values travel in the returned Config, while the process-wide settings still hold the
  // old ones. Putting them into force is left to whoever takes over the Config.
  EXPECT_TRUE((*ok)->General.GeodataMode);
  EXPECT_EQ((*ok)->General.GlobalUA, "probe/1");
  EXPECT_FALSE(geodata::Store::Global().GeodataMode());
  EXPECT_EQ(GlobalUserAgent(), ua);
}

// Collects log text in memory. Both methods take the lock, since lines may come from another
// thread while the test reads, and text() returns a copy so that nothing refers to the buffer
// after the lock is released.
class CaptureSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    std::lock_guard lock(mu_);
    // Lines are joined just as they arrive, so the checks look for parts of the text and do not
    // depend on line boundaries.
    text_.append(line);
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(ConfigTest, LoadLogsItsStepsAndNoSecrets) {
  auto sink = std::make_shared<CaptureSink>();
  // Sink and level belong to the whole process. Both are put back before the first ASSERT below: a
  // failing ASSERT returns at once and would leave later tests logging at Debug into this sink.
  log::setSink(sink);
  const auto level = log::level();
  log::setLevel(log::Level::Debug);
  auto cfg = load(
      "global-client-fingerprint: chrome\nauthentication: ['only-a-secret-value']\n"
      "listeners: [{name: extra, type: socks, port: 1080}]\n");
  log::setLevel(level);
  log::setSink(nullptr);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto text = sink->text();
  EXPECT_THAT(text, HasSubstr("Start initial configuration in progress"));
  EXPECT_THAT(text, HasSubstr("Geodata Loader mode: memconservative"));
  EXPECT_THAT(text, ::testing::ContainsRegex("Initial configuration complete, total time: [0-9]+ms"));
  EXPECT_THAT(text, HasSubstr("The `global-client-fingerprint` configuration is removed"));
  EXPECT_THAT(text, HasSubstr("listener extra (type socks) is kept but not opened"));
  // The entry has no colon, so it is reported by its index. The check after this one makes sure
  // that its text, which may be a password, does not reach the log.
  EXPECT_THAT(text, HasSubstr("authentication[0] is not user:password"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("only-a-secret-value")));
}

// Starts from the current settings and changes one field, so that the store keeps its home
// directory. The default is read from the store at the time of the call, and a key in the document
// takes precedence over it.
TEST_F(ConfigTest, GeodataModeDefaultsToTheEnginesCurrentSetting) {
  auto settings = geodata::Store::Global().CurrentSettings();
  settings.geodataMode = true;
  geodata::Store::Global().Configure(settings);
  EXPECT_TRUE(DefaultRawConfig().GeodataMode);
  auto raw = UnmarshalRawConfig("geodata-mode: false\n");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(raw->GeodataMode);
}

// Long rule lists are parsed beside the proxies; what a load reports must not depend on it.
TEST_F(ConfigTest, LongRuleListsReportErrorsInTheOrderOfTheSteps) {
  // Builds a document with 600 suffix rules that alternate between the proxy p and the group G,
  // plus a closing MATCH. Rule number badRule gets the unknown target "nowhere"; -1 equals no
  // index, so each rule stays valid.
  auto document = [](const std::string& proxies, int badRule) {
    std::string doc =
        "proxies:\n" + proxies + "proxy-groups:\n  - {name: G, type: select, proxies: [p, DIRECT]}\nrules:\n";
    for (int i = 0; i < 600; ++i)
      doc += fmt::format("  - DOMAIN-SUFFIX,site{}.test,{}\n", i, i == badRule ? "nowhere" : i % 2 ? "G" : "p");
    return doc + "  - MATCH,GLOBAL\n";
  };
  const std::string good = "  - {name: p, type: direct}\n";
  // The unknown type belongs to the second proxy, so its message counts it as proxy 1.
  const std::string bad = good + "  - {name: q, type: nosuch}\n";

  auto cfg = load(document(good, -1));
  ASSERT_TRUE(cfg) << cfg.error().message();
  // 600 suffix rules and the closing MATCH make 601, and the index has to hold the same number as
  // the list.
  EXPECT_EQ((*cfg)->Rules.size(), 601u);
  ASSERT_TRUE((*cfg)->RuleIndex);
  EXPECT_EQ((*cfg)->RuleIndex->size(), 601u);
  EXPECT_EQ(loadError(document(good, 550)),
            "rules[550] [DOMAIN-SUFFIX,site550.test,nowhere] error: proxy [nowhere] not found");
  // Proxies and rules are both wrong here, and the proxy error must win even if the rules were
  // parsed first. In the same way the last check wants the sub-rule error ahead of the one in
  // rules[550].
  EXPECT_EQ(loadError(document(bad, 550)), "proxy 1: unsupport proxy type: nosuch");
  EXPECT_EQ(loadError("sub-rules: {s: ['MATCH,nowhere']}\n" + document(good, 550)),
            "sub-rules[s][0] [MATCH,nowhere] error: proxy [nowhere] not found");
}

TEST_F(ConfigTest, GroupsAreBuiltAfterTheGroupsTheyList) {
  // The groups stand in the reverse of the order they need: top lists auto, and auto lists leaf.
  // Building them as written would look for members that do not exist yet.
  auto cfg = load(
      "proxies: [{name: n1, type: direct}, {name: n2, type: direct}]\n"
      "proxy-groups:\n"
      "  - {name: top, type: select, proxies: [auto, n1]}\n"
      "  - {name: auto, type: url-test, url: 'http://127.0.0.1/204', interval: 300, proxies: [leaf, n2]}\n"
      "  - {name: leaf, type: fallback, url: 'http://127.0.0.1/204', interval: 300, proxies: [n1, n2]}\n"
      "rules: ['DOMAIN-SUFFIX,example.com,top', 'MATCH,leaf']\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& proxies = (*cfg)->Proxies;
  for (auto name : {"top", "auto", "leaf", "GLOBAL"}) EXPECT_TRUE(proxies.contains(name)) << name;
  EXPECT_EQ(proxies.at("auto")->Type(), AdapterType::URLTest);
  // GLOBAL lists DIRECT, REJECT, the proxies, then the groups in document order.
  std::vector<std::string> names;
  for (const auto& p : (*cfg)->Providers.at("default")->Proxies()) names.push_back(p->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"DIRECT", "REJECT", "n1", "n2", "top", "auto", "leaf"}));
  ASSERT_EQ((*cfg)->Rules.size(), 2u);
  // Top-level rules are held inside a RuleWrapper, while those in sub-rule lists are not, as
  // SubRulesResolveEachOther checks.
  EXPECT_NE(std::dynamic_pointer_cast<rules::RuleWrapper>((*cfg)->Rules[0]), nullptr);
  EXPECT_EQ((*cfg)->Rules[1]->RuleType(), RuleType::Match);
  EXPECT_EQ((*cfg)->Rules[1]->Adapter(), "leaf");
}

// Only relative order is checked. The lists force d, b, c, a in that sequence, whereas e lists
// nothing and may stand anywhere. DIRECT is not one of the groups and therefore sets no order, and
// a group without a proxies key must not fail the sort.
TEST_F(ConfigTest, DagSortPlacesEveryGroupAfterItsMembers) {
  std::vector<YAML::Node> groups;
  for (const char* text : {"{name: a, proxies: [b, c, DIRECT]}", "{name: b, proxies: [d]}",
                           "{name: c, proxies: [d, b]}", "{name: d, proxies: [DIRECT]}", "{name: e}"})
    groups.push_back(YAML::Load(text));
  auto sorted = proxyGroupsDagSort(groups);
  ASSERT_TRUE(sorted) << sorted.error().message();
  std::vector<std::string> order;
  for (const auto& g : *sorted) order.push_back(g["name"].Scalar());
  // A name that is not found gives the size of the list, which would pass as a late position; the
  // size check below catches a sort that loses a group.
  auto pos = [&](const std::string& n) { return std::find(order.begin(), order.end(), n) - order.begin(); };
  ASSERT_EQ(order.size(), 5u);
  EXPECT_LT(pos("d"), pos("b"));
  EXPECT_LT(pos("d"), pos("c"));
  EXPECT_LT(pos("b"), pos("c"));
  EXPECT_LT(pos("c"), pos("a"));
}

TEST_F(ConfigTest, AGroupNamedGlobalReplacesTheBuiltInOne) {
  auto cfg = load("proxy-groups: [{name: GLOBAL, type: select, proxies: [REJECT, DIRECT]}]\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto group = std::dynamic_pointer_cast<outboundgroup::ProxyGroup>((*cfg)->Proxies.at("GLOBAL")->Adapter());
  ASSERT_NE(group, nullptr);
  // With no choice made, a select group stands on its first member. That is REJECT here, whereas
  // the built-in GLOBAL lists DIRECT first, so the two groups can be told apart.
  EXPECT_EQ(group->Now(), "REJECT");
}

TEST_F(ConfigTest, NameServerForms) {
  struct Case {
    const char* server;
    const char* net;
    const char* addr;
    const char* proxy = "";
  };
  // A port is added where none is given: 53 for plain and tcp servers, 853 for tls and quic, 443
  // for https and 80 for http. Plain UDP has an empty Net, and http keeps its scheme in the
  // address but shares the Net of https. IPv6 addresses gain brackets before the port.
  const Case cases[] = {
      {"8.8.8.8", "", "8.8.8.8:53"},
      {"2001:db8::1", "", "[2001:db8::1]:53"},
      {"8.8.4.4:5353", "", "8.8.4.4:5353"},
      {"udp://1.1.1.1", "", "1.1.1.1:53"},
      {"tcp://1.1.1.1", "tcp", "1.1.1.1:53"},
      {"tls://1.1.1.1", "tls", "1.1.1.1:853"},
      {"tls://dns.example.com:8853", "tls", "dns.example.com:8853"},
      {"quic://[2001:db8::2]", "quic", "[2001:db8::2]:853"},
      {"https://1.1.1.1/dns-query", "https", "https://1.1.1.1:443/dns-query"},
      {"https://doh.example.com:8443/q?x=1#node&h3=true", "https", "https://doh.example.com:8443/q?x=1", "node"},
      {"http://10.0.0.1/dns-query", "https", "http://10.0.0.1:80/dns-query"},
      {"dhcp://eth0", "dhcp", "eth0"},
      {"dhcp://system", "system", ""},
      {"system", "system", ""},
      {"system://", "system", ""},
      {"rcode://refused", "rcode", "refused"},
      {"tailscale://ts-node", "tailscale", "ts-node"},
      {"et://et-node", "easytier", "et-node"},
  };
  for (const auto& c : cases) {
    auto parsed = parseNameServer({c.server}, false);
    ASSERT_TRUE(parsed) << c.server << ": " << parsed.error().message();
    ASSERT_EQ(parsed->size(), 1u);
    EXPECT_EQ((*parsed)[0].Net, c.net) << c.server;
    EXPECT_EQ((*parsed)[0].Addr, c.addr) << c.server;
    EXPECT_EQ((*parsed)[0].ProxyName, c.proxy) << c.server;
  }
  // The part after '#' is split at '&'. Pieces of the form key=value are options, and a bare piece
  // names the proxy, so "via" is used instead of the "RULES" passed as the default. A server that
  // names no proxy gets that default, as the next call shows.
  auto withParams = parseNameServer({"https://1.1.1.1/dns-query#h3=true&ecs=1.2.3.0/24&via"}, false, "RULES");
  ASSERT_TRUE(withParams);
  EXPECT_TRUE((*withParams)[0].PreferH3);
  EXPECT_EQ((*withParams)[0].Params.at("ecs"), "1.2.3.0/24");
  EXPECT_EQ((*withParams)[0].ProxyName, "via");
  auto defaulted = parseNameServer({"1.1.1.1"}, false, "RULES");
  ASSERT_TRUE(defaulted);
  EXPECT_EQ((*defaulted)[0].ProxyName, "RULES");

  auto deduplicated = parseNameServer({"8.8.8.8", "udp://8.8.8.8:53", "tls://8.8.8.8", "8.8.8.8"}, false);
  ASSERT_TRUE(deduplicated);
  ASSERT_EQ(deduplicated->size(), 2u);
  EXPECT_EQ((*deduplicated)[1].Net, "tls");
}

TEST_F(ConfigTest, NameServerPolicyExpandsItsKeys) {
  auto cfg = load(
      "dns:\n  nameserver-policy:\n    'A.example.com,+.b.example.com': [1.1.1.1, 'tls://1.0.0.1']\n"
      "    '*.c.example.com': 'https://9.9.9.9/dns-query'\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& policy = (*cfg)->DNS.NameServerPolicy;
  // Two keys give three entries, because the first is split at its comma, and both halves receive
  // its server list. Patterns are stored in lower case.
  ASSERT_EQ(policy.size(), 3u);
  EXPECT_EQ(policy[0].Pattern, "a.example.com");
  EXPECT_EQ(policy[1].Pattern, "+.b.example.com");
  EXPECT_EQ(policy[1].NameServers.size(), 2u);
  EXPECT_TRUE(policy[0].Matcher("a.example.com"));
  // A plain pattern matches its own name alone, "+." adds the names at any depth below it, and "*"
  // stands for exactly one label.
  EXPECT_FALSE(policy[0].Matcher("x.a.example.com"));
  EXPECT_TRUE(policy[1].Matcher("b.example.com"));
  EXPECT_TRUE(policy[1].Matcher("deep.x.b.example.com"));
  EXPECT_TRUE(policy[2].Matcher("one.c.example.com"));
  EXPECT_FALSE(policy[2].Matcher("two.one.c.example.com"));
  EXPECT_EQ(policy[2].NameServers[0].Addr, "https://9.9.9.9:443/dns-query");
}

// An empty server list is refused only while DNS is enabled; the DnsOnWithoutServers row covers
// the other half.
TEST_F(ConfigTest, DnsOffLoadsWithAnEmptyNameServerList) {
  auto cfg = load("dns: {enable: false, nameserver: []}\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE((*cfg)->DNS.NameServer.empty());
}

TEST_F(ConfigTest, FakeIPModeBuildsPoolsAndSkipper) {
  auto cfg = load(
      "dns:\n  enable: true\n  enhanced-mode: fake-ip\n  fake-ip-range6: 'fdfe:dcba::/64'\n"
      "  fake-ip-filter: ['*.lan', '+.example.org']\n"
      "  nameserver: ['https://doh.example.net/dns-query', 8.8.8.8]\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& dns = (*cfg)->DNS;
  ASSERT_TRUE(dns.FakeIPRange);
  EXPECT_EQ(dns.FakeIPRange->Gateway().to_string(), "198.18.0.1");
  EXPECT_EQ(dns.FakeIPRange->Lookup("a.example.com").to_string(), "198.18.0.4");
  ASSERT_TRUE(dns.FakeIPRange6) << "IPv6 pool kept while ipv6 is on";
  EXPECT_EQ(dns.FakeIPRange6->First().to_string(), "fdfe:dcba::4");
  ASSERT_TRUE(dns.FakeIPSkipper);
  EXPECT_TRUE(dns.FakeIPSkipper->ShouldSkipped("printer.lan"));
  // The "+." form covers example.org itself, and the trailing dot of a fully qualified name is
  // ignored.
  EXPECT_TRUE(dns.FakeIPSkipper->ShouldSkipped("example.org."));
  EXPECT_TRUE(dns.FakeIPSkipper->ShouldSkipped("doh.example.net")) << "nameserver names keep real addresses";
  EXPECT_FALSE(dns.FakeIPSkipper->ShouldSkipped("example.com"));

  auto noV6 = load(
      "ipv6: false\ndns: {enhanced-mode: fake-ip, fake-ip-range6: 'fdfe:dcba::/64'}\n"
      "tun: {inet6-address: ['fdfe:dcba:9876::1/126']}\n");
  ASSERT_TRUE(noV6) << noV6.error().message();
  // Turning ipv6 off removes both the IPv6 pool and the TUN's IPv6 address, although this document
  // sets each of them explicitly.
  EXPECT_FALSE((*noV6)->DNS.FakeIPRange6);
  EXPECT_TRUE((*noV6)->General.Inbound.Tun.Inet6Address.empty());

  auto rules = load(
      "dns: {enhanced-mode: fake-ip, fake-ip-filter-mode: rule, "
      "fake-ip-filter: ['DOMAIN-SUFFIX,corp.example,real-ip', 'DOMAIN,x.corp.example,fake-ip', 'MATCH,fake-ip']}\n");
  ASSERT_TRUE(rules) << rules.error().message();
  // In rule mode the target of the matching rule decides: real-ip means the name is skipped and
  // fake-ip means it gets a pool address. Here a.corp.example meets the suffix rule, and
  // other.example falls through to MATCH.
  EXPECT_TRUE((*rules)->DNS.FakeIPSkipper->ShouldSkipped("a.corp.example"));
  EXPECT_FALSE((*rules)->DNS.FakeIPSkipper->ShouldSkipped("other.example"));
}

TEST_F(ConfigTest, TunAddressFollowsTheFakeIPRange) {
  auto cfg = load("");
  ASSERT_TRUE(cfg);
  ASSERT_EQ((*cfg)->General.Inbound.Tun.Inet4Address.size(), 1u);
  EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet4Address[0].base.to_string(), "198.18.0.1");
  EXPECT_EQ((*cfg)->General.Inbound.Tun.Inet4Address[0].bits, 30);

  auto custom =
      load("dns: {fake-ip-range: 10.20.0.1/16}\ntun: {enable: true, stack: mixed, route-address: [0.0.0.0/1]}\n");
  ASSERT_TRUE(custom) << custom.error().message();
  const auto& tun = (*custom)->General.Inbound.Tun;
  EXPECT_TRUE(tun.Enable);
  EXPECT_EQ(tun.Stack, TUNStack::Mixed);
  EXPECT_EQ(tun.Inet4Address[0].base.to_string(), "10.20.0.1");
  EXPECT_EQ(tun.Inet4Address[0].bits, 30);
  EXPECT_EQ(tun.RouteAddress.size(), 1u);

  auto unset = load("dns: {fake-ip-range: ''}\n");
  ASSERT_TRUE(unset) << unset.error().message();
  EXPECT_EQ((*unset)->General.Inbound.Tun.Inet4Address[0].base.to_string(), "198.18.0.1");
}

TEST_F(ConfigTest, HostsTableAnswersAddressesAndAliases) {
  auto cfg = load(
      "hosts:\n  'router.home': 192.168.1.1\n  'dual.example': [10.0.0.1, 'fd00::1']\n"
      "  '*.wild.example': 10.0.0.2\n  '+.plus.example': 10.0.0.3\n  'alias.example': dual.example\n"
      "  'chain.example': alias.example\n  'out.example': elsewhere.example\n  'bad key with space': 1.1.1.1\n  "
      "lan.example: lan\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  // The function's second argument says whether to follow aliases. With false a lookup stops at
  // the entry's own alias; with true it goes on through the table until it reaches addresses or a
  // name the table does not know.
  auto hosts = (*cfg)->HostsFunction();
  auto router = hosts("ROUTER.home.", true);
  ASSERT_TRUE(router);
  EXPECT_EQ(router->addresses.at(0).to_string(), "192.168.1.1");
  EXPECT_EQ(hosts("dual.example", true)->addresses.size(), 2u);
  EXPECT_TRUE(hosts("x.wild.example", true));
  // "*" needs exactly one label in front, so neither the bare name nor a name two levels down
  // matches. The "+." pattern below accepts both.
  EXPECT_FALSE(hosts("wild.example", true));
  EXPECT_FALSE(hosts("y.x.wild.example", true));
  EXPECT_TRUE(hosts("plus.example", true));
  EXPECT_TRUE(hosts("a.b.plus.example", true));
  auto alias = hosts("alias.example", false);
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->alias, "dual.example");
  auto followed = hosts("chain.example", true);
  ASSERT_TRUE(followed);
  // Two steps are followed, chain.example to alias.example to dual.example, and the answer holds
  // the two addresses of the last.
  EXPECT_EQ(followed->addresses.size(), 2u);
  auto outside = hosts("out.example", true);
  ASSERT_TRUE(outside);
  EXPECT_EQ(outside->alias, "elsewhere.example") << "a chain that leaves the table ends at its last alias";
  EXPECT_FALSE(hosts("bad key with space", true)) << "refused keys are skipped";
  EXPECT_TRUE(hosts("localhost", true));
  // "lan" lists the machine's addresses that are neither loopback nor link-local.
  if (auto lan = hosts("lan.example", true)) {
    // Inside an if because a machine without suitable addresses may give no answer at all, which
    // is not a failure.
    for (const auto& a : lan->addresses) EXPECT_FALSE(a.is_loopback()) << a.to_string();
  }
}

// Works without the fixture, because it changes the home directory and the variables that the
// default is derived from.
TEST(HomeDirectory, DefaultsAndOverride) {
  velmora::testing::ScratchDir home, xdg;
  const char* savedHome = std::getenv("HOME");
  // Copied into a string at once, since the pointer from getenv may become invalid when setenv
  // changes the variable.
  const std::string restoreHome = savedHome ? savedHome : "";
  ::setenv("HOME", home.path().c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", xdg.path().c_str(), 1);
  EXPECT_EQ(DefaultHomeDir(), xdg.path() / "nimbra") << "XDG_CONFIG_HOME when ~/.config/nimbra is missing";
  std::filesystem::create_directories(home.path() / ".config" / "nimbra");
  // XDG_CONFIG_HOME is still set at this point, so the check shows that an existing
  // ~/.config/nimbra takes precedence over it.
  EXPECT_EQ(DefaultHomeDir(), home.path() / ".config" / "nimbra");
  ::unsetenv("XDG_CONFIG_HOME");
  if (savedHome) ::setenv("HOME", restoreHome.c_str(), 1);

  SetHomeDir("/srv/engine-home");
  EXPECT_EQ(HomeDir(), std::filesystem::path("/srv/engine-home"));
  EXPECT_EQ(MainConfigPath(), std::filesystem::path("/srv/engine-home/config.yaml"));
  EXPECT_EQ(ResolvePath("ui"), std::filesystem::path("/srv/engine-home/ui"));
  EXPECT_EQ(ResolvePath("/abs/ui"), std::filesystem::path("/abs/ui"));
  // Dot segments are resolved before the comparison: ui/../dist ends up in the home directory's
  // dist and is inside, while /../other leaves it. Comparing whole path components, not
  // characters, keeps engine-homework out.
  EXPECT_TRUE(IsSafePath("/srv/engine-home/ui/../dist"));
  EXPECT_FALSE(IsSafePath("/srv/engine-home/../other"));
  EXPECT_FALSE(IsSafePath("/srv/engine-homework")) << "a sibling with the home's name as prefix is outside";
}

TEST(DomainTrie, PatternKindsAndPrecedence) {
  // Each pattern is stored with itself as the value, so a search result tells which pattern won
  // and not merely that one matched.
  DomainTrie<std::string> trie;
  for (const char* p : {"a.example.com", "*.example.com", "+.example.com", ".deep.example.com", "x.*.test", "*.*.two"})
    ASSERT_TRUE(trie.Insert(p, p)) << p;
  // Insert must refuse empty labels, blanks, slashes and ports, and report that through its return
  // value.
  for (const char* bad : {"", ".", "+.", "a..b", "a b.com", "a/b.com", "host:80"})
    EXPECT_FALSE(trie.Insert(bad, "bad")) << bad;
  struct Case {
    const char* host;
    const char* expected;  // nullptr: no match
  };
  const Case cases[] = {
      {"a.example.com", "a.example.com"},     // exact beats '*' and the suffix forms
      {"A.Example.COM.", "a.example.com"},    // case and the trailing dot do not matter
      {"b.example.com", "*.example.com"},     // '*' beats "+."
      {"example.com", "+.example.com"},       // "+." covers the name itself
      {"c.b.example.com", "+.example.com"},   // and everything below it
      {"deep.example.com", "*.example.com"},  // ".deep" is only below deep, '*' takes deep itself
      {"z.deep.example.com", ".deep.example.com"},
      {"x.any.test", "x.*.test"},
      {"y.any.test", nullptr},
      {"a.b.two", "*.*.two"},
      {"b.two", nullptr},
      {"other.org", nullptr},
      {"", nullptr},
      {"bad..name", nullptr},
  };
  for (const auto& c : cases) {
    const std::string* found = trie.Search(c.host);
    if (c.expected == nullptr)
      EXPECT_EQ(found, nullptr) << c.host;
    else
      EXPECT_TRUE(found && *found == c.expected) << c.host << " -> " << (found ? *found : "none");
  }
}

TEST_F(ConfigTest, ListenersAndTunnelsAreKept) {
  auto cfg = load(
      "proxies: [{name: a, type: direct}]\n"
      "listeners: [{name: in1, type: socks, port: 10808, listen: 127.0.0.1}]\n"
      "tunnels: ['tcp/udp,127.0.0.1:6553,127.0.0.1:53,a', {network: [tcp], address: '127.0.0.1:7777', "
      "target: '127.0.0.1:80'}]\n"
      "authentication: ['user:p:ss', 'nocolon']\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_EQ((*cfg)->Listeners.size(), 1u);
  EXPECT_EQ((*cfg)->Listeners[0].Port, 10808);
  ASSERT_EQ((*cfg)->Tunnels.size(), 2u);
  // The text form of a tunnel lists its networks with a slash between them, then the listening
  // address, the target and an optional proxy. The second tunnel uses the map form, and both end
  // up in the same list in document order.
  EXPECT_EQ((*cfg)->Tunnels[0].Network, (std::vector<std::string>{"tcp", "udp"}));
  EXPECT_EQ((*cfg)->Tunnels[0].Proxy, "a");
  // A user entry is split at its first colon, so the password p:ss keeps its own. The entry
  // without a colon is dropped and does not fail the load.
  ASSERT_EQ((*cfg)->Users.size(), 1u);
  EXPECT_EQ((*cfg)->Users[0].Username, "user");
  EXPECT_EQ((*cfg)->Users[0].Password, "p:ss");
}

TEST_F(ConfigTest, SubRulesResolveEachOther) {
  // outer refers to inner, which stands after it, so names must be resolved independently of their
  // order in the document.
  auto cfg = load(
      "sub-rules:\n  outer: ['SUB-RULE,(DOMAIN-SUFFIX,example.com),inner', 'MATCH,REJECT']\n"
      "  inner: ['DOMAIN,a.example.com,DIRECT']\n"
      "rules: ['SUB-RULE,(NETWORK,TCP),outer', 'MATCH,DIRECT']\n");
  ASSERT_TRUE(cfg) << cfg.error().message();
  ASSERT_TRUE((*cfg)->SubRules);
  EXPECT_EQ((*cfg)->SubRules->at("outer").size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<rules::RuleWrapper>((*cfg)->SubRules->at("outer")[0]), nullptr)
      << "sub-rule lists hold the rules unwrapped";
  Metadata m;
  m.Host = "a.example.com";
  m.NetWork = NetWork::TCP;
  RuleMatchHelper helper;
  // The TCP connection passes the NETWORK condition and enters outer. The host lies under
  // example.com, which leads into inner, where the exact DOMAIN rule matches. The result is the
  // target of that innermost rule, DIRECT, and not the name of a sub-rule list.
  auto [matched, target] = (*cfg)->Rules[0]->Match(m, helper);
  EXPECT_TRUE(matched);
  EXPECT_EQ(target, "DIRECT");
}

// Gives an empty string for a file that cannot be opened, so callers have to check for that before
// they use the text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ConfigTest, ServiceSampleLoads) {
  // Written before the load, in the home directory the store was configured with. Without a
  // country database, a document that uses GeoIP in its DNS fallback filter does not load.
  velmora::testing::writeMmdb(home_ / "Country.mmdb", "country", {"1.0.1.0/24=CN", "8.8.8.0/24=US"});
  // The macro must expand to a string literal, because it is joined with the file name at compile
  // time.
  std::string document = readFile(VELMORA_CONFIG_FIXTURES "/subscription-sample.yaml");
  ASSERT_FALSE(document.empty());
  auto cfg = load(document);
  ASSERT_TRUE(cfg) << cfg.error().message();
  const auto& c = **cfg;
  EXPECT_EQ(c.General.Inbound.MixedPort, 7890);
  EXPECT_TRUE(c.General.UnifiedDelay);
  EXPECT_TRUE(c.DNS.Enable);
  EXPECT_EQ(c.DNS.EnhancedMode, DNSMode::FakeIP);
  EXPECT_TRUE(c.DNS.FakeIPRange);
  EXPECT_FALSE(c.DNS.FakeIPRange6);
  EXPECT_EQ(c.Proxies.at("香港 01")->Type(), AdapterType::Vless);
  EXPECT_EQ(c.Proxies.at("日本 Hy2")->Type(), AdapterType::Hysteria2);
  EXPECT_EQ(c.Proxies.at("♻️ 自动选择")->Type(), AdapterType::URLTest);
  EXPECT_EQ(c.Proxies.at("🔯 故障转移")->Type(), AdapterType::Fallback);
  EXPECT_TRUE(c.Proxies.contains("GLOBAL"));
  // This count and the names above belong to the sample document and have to change together with
  // it.
  EXPECT_EQ(c.Rules.size(), 46u);
  EXPECT_EQ(c.Rules.back()->RuleType(), RuleType::Match);
  EXPECT_TRUE(c.DNS.FakeIPSkipper->ShouldSkipped("doh.pub"));
}

TEST_F(ConfigTest, LargeSubscriptionLoads) {
  auto cfg = load(velmora::testing::generateSubscription(400, 24, 4000));
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Six built-ins, GLOBAL, 400 nodes, 24 groups.
  EXPECT_EQ((*cfg)->Proxies.size(), 6u + 1 + 400 + 24);
  EXPECT_EQ((*cfg)->Rules.size(), 4000u);
  // The default provider lists DIRECT and REJECT, the 400 nodes and the 24 groups, 426 in all.
  // GLOBAL and the other built-ins are among the 431 proxies but are not members here.
  EXPECT_EQ((*cfg)->Providers.at("default")->Proxies().size(), 2u + 400 + 24);
}

}  // namespace
}  // namespace velmora::engine::config

namespace velmora::engine::config {
namespace {

// Rule sets wherever a rule or a DNS policy may name one: top-level rules, logical
// rules, sub-rules, and `rule-set:` patterns of the nameserver policy.
TEST_F(ConfigTest, RuleSetsDecideRulesSubRulesLogicAndDnsPolicies) {
  auto cfg = load(R"(
rule-providers:
  ads: {type: inline, behavior: domain, payload: ["+.ads.test"]}
  lan: {type: inline, behavior: ipcidr, payload: [10.0.0.0/8]}
sub-rules:
  inner: ["RULE-SET,lan,REJECT", "MATCH,DIRECT"]
rules:
  - AND,((RULE-SET,ads),(NETWORK,TCP)),REJECT
  - SUB-RULE,(NETWORK,UDP),inner
  - RULE-SET,lan,DIRECT,no-resolve
  - MATCH,GLOBAL
dns:
  enable: true
  nameserver: [127.0.0.1]
  nameserver-policy:
    "rule-set:ads,lan": 127.0.0.2
)");
  ASSERT_TRUE(cfg) << cfg.error().message();
  auto& c = **cfg;
  ASSERT_EQ(c.RuleProviders.size(), 2u);
  // Parsing creates the providers but leaves their loading to the caller, so each is loaded before
  // a rule is matched against it. The map holds a base type, hence the cast to reach Load.
  for (const auto& [name, p] : c.RuleProviders) {
    auto set = std::dynamic_pointer_cast<rules::RuleSetProvider>(p);
    ASSERT_TRUE(set) << name;
    // The order matters: the coroutine is spawned first so that run() has work, and restart()
    // clears the stopped state left by the previous round, without which run() would return at
    // once. get() comes last, because on this single thread it would otherwise wait for a load
    // that nobody runs.
    auto loaded = boost::asio::co_spawn(io_, set->Load(io_.get_executor()), boost::asio::use_future);
    io_.restart();
    io_.run();
    ASSERT_TRUE(loaded.get()) << name;
  }
  // Publishes the loaded sets for the whole process, which has to happen before the first match.
  // The last line of the test withdraws them so that later tests do not find them.
  rules::SetRuleProviders(std::make_shared<const rules::RuleProviderMap>(c.RuleProviders));
  ASSERT_TRUE(c.RuleIndex);

  struct Case {
    const char* host;
    const char* ip;
    NetWork network;
    const char* target;
  };
  const Case cases[] = {
      {"x.ads.test", "", NetWork::TCP, "REJECT"},
      {"x.ads.test", "", NetWork::UDP, "DIRECT"},  // the sub-rules: not in lan, MATCH
      {"", "10.1.2.3", NetWork::UDP, "REJECT"},    // the sub-rules' RULE-SET
      {"", "10.1.2.3", NetWork::TCP, "DIRECT"},
      {"", "192.0.2.1", NetWork::TCP, "GLOBAL"},
  };
  for (const auto& k : cases) {
    Metadata m;
    m.NetWork = k.network;
    m.Host = k.host;
    // Set only for rows with an address, since make_address throws on text that is not one.
    if (*k.ip) m.DstIP = asio::ip::make_address(k.ip);
    RuleMatchHelper helper;
    auto found = c.RuleIndex->MatchFrom(0, m, helper);
    ASSERT_TRUE(found.matched()) << k.host << k.ip;
    EXPECT_EQ(found.target, k.target) << k.host << k.ip << " " << static_cast<int>(k.network);
  }

  // The key "rule-set:ads,lan" becomes one entry per set, in the order written, so entry 0 asks
  // the domain set ads. That set covers names below ads.test, which ads.example is not.
  ASSERT_EQ(c.DNS.NameServerPolicy.size(), 2u);
  EXPECT_TRUE(c.DNS.NameServerPolicy[0].Matcher("cdn.ads.test"));
  EXPECT_FALSE(c.DNS.NameServerPolicy[0].Matcher("ads.example"));
  rules::SetRuleProviders(nullptr);
}

}  // namespace
}  // namespace velmora::engine::config
