// Subscription nodes of the kinds the service hands out, carried end to end by the real
// velmora-core binary: /start with a document whose primary group selects the node, curl
// and a SOCKS5 UDP client through the mixed port, and the node list and delay test of the
// control API. Each node talks to a real peer on loopback, and each peer's own records show
// that the traffic went through it: Debian's v2ray (plain TCP, TLS, WebSocket), the REALITY
// test node with Vision, and the Hysteria 2 test server with and without Salamander.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>

#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless.h"
#include "tools/nodes/hysteria2/test_server.h"
#include "tests/integration/nodes/support.h"

namespace velmora::testing::nodes {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace tt = velmora::test;

constexpr const char* kUser = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kGroup = "🚀 节点选择";

// Builds the whole configuration around ready-made flow-style entries. Each entry must hold its
// name in the exact form name: "...", because the group's member list is cut out of that text
// rather than passed in separately.
std::string document(const std::vector<std::string>& nodes) {
  // Daemon::start asks for a free port in its request and keeps the port from the answer, so the
  // tests do not connect to this one.
  std::string yaml = "mixed-port: 7890\nproxies:\n";
  std::string names;
  for (const auto& n : nodes) {
    yaml += "  - " + n + "\n";
    // The 7 is the length of name: with its space and opening quote. For {name: "香港 01", type:
    // vless} the cut runs from there to the next quote and gives 香港 01, which is then quoted again
    // for the group.
    const auto start = n.find("name: \"") + 7;
    names += (names.empty() ? "\"" : ", \"") + n.substr(start, n.find('"', start) - start) + "\"";
  }
  yaml += "proxy-groups:\n  - {name: \"" + std::string(kGroup) + "\", type: select, proxies: [" + names + "]}\n";
  // With MATCH as the single rule, all traffic goes to the group, so the node selected there
  // decides the path of each request.
  yaml += "rules:\n  - MATCH," + std::string(kGroup) + "\n";
  return yaml;
}

std::string httpVia(int mixed) { return "-x http://127.0.0.1:" + std::to_string(mixed) + " "; }
std::string socksVia(int mixed) { return "--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " "; }

// Polls `done` for up to five seconds.
template <class F>
bool eventually(F done) {
  // 100 rounds of 50 ms make the five seconds; a condition that already holds returns without
  // sleeping.
  for (int i = 0; i < 100; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look, since the condition may have come true during the final sleep.
  return done();
}

// The node's entry in /proxies, or null.
json nodeEntry(const json& proxies, const std::string& name) {
  for (const auto& n : proxies.value("nodes", json::array()))
    if (n.value("name", "") == name) return n;
  return json();
}

// Runs the control API's delay test for one node against the target's /generate_204. The tests
// read 0 or more as success and -1 as a failed probe; -2 marks an answer with no delay field, so a
// malformed reply satisfies neither expectation.
int delayThrough(Daemon& daemon, const std::string& node, const WebTarget& web) {
  const json r =
      daemon.post("/proxies/delay", {{"proxyName", node}, {"testUrl", web.url("/generate_204")}, {"timeoutMs", 5000}});
  return r.value("delay", -2);
}

// ---------------------------------------------------------------------------------------
// Debian's v2ray as the VLESS server.

class V2rayNodes : public ::testing::Test {
 protected:
  // Starts one v2ray with three VLESS inbounds for a whole suite. Both V2rayNodes and the
  // parameterized suite derived from it run this, each with its own server, which is why the state
  // is static and teardown must reset it.
  static void SetUpTestSuite() {
    // Without the program server_ stays null, and SetUp turns that into a skip for each test
    // instead of a failure.
    if (std::system("command -v v2ray >/dev/null 2>&1") != 0) return;
    dir_ = new tt::TempDir();
    const auto cert = tt::makeSelfSigned(*dir_);
    tcp_ = tt::freePort();
    tls_ = tt::freePort();
    ws_ = tt::freePort();
    // The quotes around inserted values belong to the raw string pieces, so a tag of in-tcp comes
    // out as "tag":"in-tcp". The stream argument is inserted as it is and must be a complete JSON
    // object.
    auto inbound = [](const std::string& tag, std::uint16_t port, const std::string& stream) {
      return R"({"tag":")" + tag + R"(","listen":"127.0.0.1","port":)" + std::to_string(port) +
             R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
             R"("}],"decryption":"none"},"streamSettings":)" + stream + "}";
    };
    const std::string tlsSettings = R"({"certificates":[{"certificateFile":")" + cert.cert.string() +
                                    R"(","keyFile":")" + cert.key.string() + R"("}]})";
    // Each inbound leaves through its own loopback source address, so the target can tell
    // which of v2ray's transports carried a request, and that it was v2ray at all.
    auto outbound = [](const std::string& tag, const std::string& from) {
      return R"({"tag":")" + tag + R"(","protocol":"freedom","sendThrough":")" + from + R"("})";
    };
    // Ties an inbound to its outbound by tag. Without these rules v2ray would send everything
    // through its first outbound, and all three transports would reach the target from 127.0.0.2.
    auto route = [](const std::string& in, const std::string& out) {
      return R"({"type":"field","inboundTag":[")" + in + R"("],"outboundTag":")" + out + R"("})";
    };
    const std::string config =
        R"({"log":{"loglevel":"warning","access":")" + accessLog().string() + R"("},"inbounds":[)" +
        inbound("in-tcp", tcp_, R"({"network":"tcp"})") + "," +
        inbound("in-tls", tls_, R"({"network":"tcp","security":"tls","tlsSettings":)" + tlsSettings + "}") + "," +
        inbound("in-ws", ws_, R"({"network":"ws","wsSettings":{"path":"/vl"}})") + R"(],"outbounds":[)" +
        outbound("out-tcp", "127.0.0.2") + "," + outbound("out-tls", "127.0.0.3") + "," +
        outbound("out-ws", "127.0.0.4") + R"(],"routing":{"rules":[)" + route("in-tcp", "out-tcp") + "," +
        route("in-tls", "out-tls") + "," + route("in-ws", "out-ws") + "]}}";
    server_ =
        new tt::Child({"v2ray", "-config", dir_->file("v2ray.json", config).string()}, dir_->path() / "v2ray.log");
    // The tests connect at once, so all three listeners must be up first; v2ray's log is attached
    // because a rejected configuration shows up there.
    for (auto p : {tcp_, tls_, ws_}) ASSERT_TRUE(tt::waitForPort(p)) << tt::readFile(dir_->path() / "v2ray.log");
  }
  static void TearDownTestSuite() {
    // The logs must be printed before dir_ is deleted, as they live in it. The failure count
    // covers the whole test program, and the dir_ check matters because accessLog() dereferences
    // it, which is not possible when v2ray was never started.
    if (::testing::UnitTest::GetInstance()->failed_test_count() > 0 && dir_) {
      std::cerr << "v2ray log:\n"
                << tt::readFile(dir_->path() / "v2ray.log").substr(0, 20000) << "\nv2ray access log:\n"
                << tt::readFile(accessLog()).substr(0, 20000);
    }
    // The process goes before the directory that holds its configuration and logs. Deleting null
    // is harmless in the skipped case, and the resets let the next suite start from the same
    // state.
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!server_) GTEST_SKIP() << "v2ray is not installed: the VLESS nodes have no server to talk to";
  }

  static std::filesystem::path accessLog() { return dir_->path() / "access.log"; }
  // Lines of v2ray's access log where it accepted a stream or session to `what`
  // (for example "udp:127.0.0.1:5353").
  static int accepted(const std::string& what) {
    // Reads the file from the start on each call, so the count covers the suite so far, not one
    // test. v2ray writes it from another process, which is why callers poll with eventually().
    std::ifstream in(accessLog());
    int count = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find(" accepted " + what) != std::string::npos) ++count;
    return count;
  }

  static std::vector<std::string> nodes() {
    // The three working nodes share this text, udp: true included. The last entry is spelled out
    // without it, so besides being an unknown user it can stand in for a dialer proxy that lacks
    // UDP.
    const std::string base = std::string("type: vless, server: 127.0.0.1, uuid: ") + kUser + ", udp: true, ";
    return {
        "{name: \"香港 01\", " + base + "port: " + std::to_string(tcp_) + "}",
        "{name: \"日本 01\", " + base + "port: " + std::to_string(tls_) +
            ", tls: true, servername: localhost, skip-cert-verify: true}",
        "{name: \"美国 01\", " + base + "port: " + std::to_string(ws_) + ", network: ws, ws-opts: {path: /vl}}",
        // Known to the server's port, not to its users.
        "{name: \"过期 01\", type: vless, server: 127.0.0.1, port: " + std::to_string(tcp_) +
            ", uuid: 00000000-0000-4000-8000-000000000000}",
    };
  }

  static tt::TempDir* dir_;
  static tt::Child* server_;
  static std::uint16_t tcp_, tls_, ws_;
};
tt::TempDir* V2rayNodes::dir_ = nullptr;
tt::Child* V2rayNodes::server_ = nullptr;
std::uint16_t V2rayNodes::tcp_ = 0, V2rayNodes::tls_ = 0, V2rayNodes::ws_ = 0;

// Pairs a node with the sendThrough address of its inbound in SetUpTestSuite; the two lists must
// be changed together.
struct V2rayCase {
  const char* node;
  const char* source;  // where v2ray's inbound for this transport sends from
};
// Stable case names for CTest (the default would print the pointers).
void PrintTo(const V2rayCase& c, std::ostream* os) { *os << c.source; }

// Uses WithParamInterface rather than TestWithParam, because V2rayNodes already derives from
// ::testing::Test and a second such base would make the fixture ambiguous.
class V2rayNodeTransports : public V2rayNodes, public ::testing::WithParamInterface<V2rayCase> {};

TEST_P(V2rayNodeTransports, CarriesTcpUdpAndTheDelayTestThroughTheServer) {
  const auto [node, source] = GetParam();
  WebTarget web;
  tt::EchoServers echo;
  Daemon daemon;
  // start() returns an empty string on success and the reason otherwise, so a failed comparison
  // prints the daemon's own answer.
  ASSERT_EQ(daemon.start(document(nodes()), node), "") << daemon.stderrText();
  const int mixed = daemon.mixedPort();

  EXPECT_EQ(curl(httpVia(mixed) + web.url("/over-http-proxy")), "target saw /over-http-proxy\n");
  EXPECT_EQ(curl(socksVia(mixed) + web.url("/over-socks")), "target saw /over-socks\n");
  // An exact count works because these are the first two requests this target sees. One that took
  // another transport would arrive from that transport's address, and one that skipped v2ray would
  // not come from source at all.
  EXPECT_EQ(web.requestsFrom(source), 2) << "the node's transport in v2ray did not carry both requests";

  // An empty result means every payload came back unchanged, the 1400-byte one included.
  EXPECT_EQ(socksUdpEcho(mixed, echo.udpPort(), {"first datagram", std::string(1400, 'u'), "third"}), "");
  const std::string session = "udp:127.0.0.1:" + std::to_string(echo.udpPort());
  EXPECT_TRUE(eventually([&] { return accepted(session) >= 1; })) << "v2ray logged no UDP session to the echo";

  const json proxies = daemon.get("/proxies");
  EXPECT_EQ(proxies.value("primaryGroup", ""), kGroup);
  EXPECT_EQ(proxies.value("selected", ""), node);
  // All three working nodes must be listed with their type, not just the selected one.
  for (const char* name : {"香港 01", "日本 01", "美国 01"})
    EXPECT_EQ(nodeEntry(proxies, name).value("type", ""), "Vless") << name;

  EXPECT_GE(delayThrough(daemon, node, web), 0);
  EXPECT_GE(web.requests("/generate_204"), 1);
  // The probe may send more than one request, so its count is added instead of assumed: with one
  // probe, 2 + 1 = 3 requests must have come from source.
  EXPECT_EQ(web.requestsFrom(source), 2 + web.requests("/generate_204")) << "the delay test did not go through v2ray";
}

// The order has to match names[] in v2rayCaseName, which picks by index: 日本 01 has index 1 and
// becomes TlsWithSkippedVerification.
const V2rayCase kV2rayCases[] = {{"香港 01", "127.0.0.2"}, {"日本 01", "127.0.0.3"}, {"美国 01", "127.0.0.4"}};
// GoogleTest accepts only ASCII letters, digits and underscores in these suffixes, so neither the
// node names nor the addresses can serve.
std::string v2rayCaseName(const ::testing::TestParamInfo<V2rayCase>& info) {
  static const char* names[] = {"Tcp", "TlsWithSkippedVerification", "WebSocket"};
  return names[info.index];
}
INSTANTIATE_TEST_SUITE_P(Nodes, V2rayNodeTransports, ::testing::ValuesIn(kV2rayCases), v2rayCaseName);

// A user id the server does not know must end in failure, never in a direct connection. The
// deciding check is the last one, which asks the target itself whether anything arrived.
TEST_F(V2rayNodes, UnknownUserReachesNothingAndTheDelayFails) {
  WebTarget web;
  Daemon daemon;
  ASSERT_EQ(daemon.start(document(nodes()), "过期 01"), "") << daemon.stderrText();
  // Over the HTTP proxy curl may still print an error answer from the daemon, so the check is only
  // that it is not the target's page. Over SOCKS nothing at all may come out.
  EXPECT_NE(curl(httpVia(daemon.mixedPort()) + web.url("/refused")), "target saw /refused\n");
  EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/refused")), "");
  EXPECT_EQ(delayThrough(daemon, "过期 01", web), -1);
  EXPECT_EQ(web.requests("/refused") + web.requests("/generate_204"), 0) << "traffic bypassed the node";
}

TEST_F(V2rayNodes, ADialerProxyChainsTheNodeThroughAnotherServer) {
  // The second server, reached only through the first one: its own port, its own source
  // address towards the target.
  tt::TempDir dir;
  const std::uint16_t inner = tt::freePort();
  const std::string config =
      R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(inner) +
      R"(,"protocol":"vless","settings":{"clients":[{"id":")" + kUser +
      R"("}],"decryption":"none"}}],"outbounds":[{"protocol":"freedom","sendThrough":"127.0.0.5"}]})";
  tt::Child second({"v2ray", "-config", dir.file("inner.json", config).string()}, dir.path() / "inner.log");
  ASSERT_TRUE(tt::waitForPort(inner)) << tt::readFile(dir.path() / "inner.log");

  // 链 01 dials its server through 日本 01, so a request goes from the daemon to v2ray's TLS inbound,
  // from there to the inner port, and leaves for the target from 127.0.0.5.
  auto list = nodes();
  list.push_back("{name: \"链 01\", type: vless, server: 127.0.0.1, port: " + std::to_string(inner) +
                 ", uuid: " + kUser + ", dialer-proxy: \"日本 01\"}");
  // Dials through the group that holds it: a loop once the group selects it.
  list.push_back("{name: \"环 01\", type: vless, server: 127.0.0.1, port: " + std::to_string(inner) +
                 ", uuid: " + kUser + ", dialer-proxy: \"" + kGroup + "\"}");
  // A dialer proxy that names nothing is refused with the document.
  auto broken = nodes();
  broken.push_back("{name: \"链 01\", type: vless, server: 127.0.0.1, port: 1, uuid: " + std::string(kUser) +
                   ", dialer-proxy: nowhere}");
  Daemon refused;
  // start() returns the status followed by the body, so the test searches for the message within
  // it. Port 1 in the entry does not matter, as the document is turned down before anything is
  // dialed.
  EXPECT_NE(refused.start(document(broken), "链 01").find("dialer-proxy [nowhere] not found"), std::string::npos);

  WebTarget web;
  Daemon daemon;
  ASSERT_EQ(daemon.start(document(list), "链 01"), "") << daemon.stderrText();
  EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/chained")), "target saw /chained\n");
  EXPECT_EQ(web.requestsFrom("127.0.0.5"), 1) << "the request did not leave through the second server";
  // The first (outer) server carried a stream to the second server's port.
  const std::string hop = "tcp:127.0.0.1:" + std::to_string(inner);
  EXPECT_TRUE(eventually([&] { return accepted(hop) >= 1; })) << "the first server logged no stream to the second";
  const json proxies = daemon.get("/proxies");
  EXPECT_EQ(nodeEntry(proxies, "链 01").value("type", ""), "Vless");
  EXPECT_GE(delayThrough(daemon, "链 01", web), 0);
  // One stream for the curl request and at least one for the delay test make two, so the delay
  // test took the same chain.
  EXPECT_GE(accepted(hop), 2);

  // From here the group points at 环 01, whose dialer proxy is that same group. The attempt has to
  // end without output and without reaching the target, rather than hang or go out directly.
  ASSERT_TRUE(daemon.post("/proxies/select", {{"proxyName", "环 01"}}).value("ok", false));
  EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/loop")), "");
  EXPECT_EQ(web.requests("/loop"), 0);
  // The daemon is unharmed and the chain still works.
  ASSERT_TRUE(daemon.post("/proxies/select", {{"proxyName", "链 01"}}).value("ok", false));
  // Proves that the loop left no damage: the same process, switched back, still carries a request
  // through both servers.
  EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/after-loop")), "target saw /after-loop\n");
}

// QUIC runs over UDP, so a Hysteria 2 node can be chained only through a dialer proxy that relays
// datagrams. The test tries one that does and one that does not, against the same server.
TEST_F(V2rayNodes, AHysteria2NodeRelaysItsQuicThroughAUdpCapableDialerProxy) {
  tt::hysteria2::TestServer server({});
  // The %s is a plain marker that withDialer replaces by position, not a printf format. The
  // password has to match the one TestServer uses with default options.
  const std::string hy2 =
      "{name: \"台湾 链\", type: hysteria2, server: 127.0.0.1, port: " + std::to_string(server.ports()[0]) +
      ", password: secret, sni: localhost, skip-cert-verify: true, udp: true, dialer-proxy: \"%s\"}";
  // Adds the chained node to the usual list, so that the dialer proxy it names exists in the same
  // document.
  auto withDialer = [&](const std::string& via) {
    auto list = nodes();
    std::string e = hy2;
    e.replace(e.find("%s"), 2, via);
    list.push_back(e);
    return document(list);
  };
  WebTarget web;
  {
    // The scope ends this daemon before the counter is read below; otherwise a reconnect from it
    // could be mistaken for a login by the second one.
    Daemon daemon;
    ASSERT_EQ(daemon.start(withDialer("香港 01"), "台湾 链"), "") << daemon.stderrText();
    EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/quic-over-vless")), "target saw /quic-over-vless\n");
    EXPECT_GE(server.stats().authOk.load(), 1);
    // v2ray sees the QUIC connection as a UDP session to the test server's port, which shows that
    // the packets really took the VLESS hop.
    const std::string session = "udp:127.0.0.1:" + std::to_string(server.ports()[0]);
    EXPECT_TRUE(eventually([&] { return accepted(session) >= 1; })) << "v2ray carried no QUIC session to the server";
  }
  // A dialer proxy without UDP cannot carry QUIC: the node fails clearly, nothing leaks out.
  const int before = server.stats().authOk.load();
  Daemon daemon;
  // The document itself is accepted; the missing UDP shows only when the node is used. An
  // unchanged login count and an untouched target then rule out both a direct QUIC connection and
  // a direct request.
  ASSERT_EQ(daemon.start(withDialer("过期 01"), "台湾 链"), "") << daemon.stderrText();
  EXPECT_EQ(curl(socksVia(daemon.mixedPort()) + web.url("/no-udp")), "");
  EXPECT_EQ(server.stats().authOk.load(), before);
  EXPECT_EQ(web.requests("/no-udp"), 0);
}

// ---------------------------------------------------------------------------------------
// The REALITY test node, with the Vision flow, in this process.

class RealityNode : public ::testing::Test {
 protected:
  // The initializers rely on the order of the members: dir_ must exist before the certificate is
  // written into it. The certificate's name is the servername that entry() sends.
  RealityNode() : cert_(tt::makeSelfSigned(dir_, "www.example.com")), decoyPort_(tt::freePort()) {
    // With -www, openssl answers any HTTPS request with a status page that mentions s_server. That
    // lets the decoy double as the inner TLS target of the Vision test.
    decoy_ = std::make_unique<tt::Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(decoyPort_), "-cert",
                                 cert_.cert.string(), "-key", cert_.key.string(), "-www"},
        dir_.path() / "decoy.log");
    tt::waitForPort(decoyPort_);
    tt::RealityServerConfig c;
    // Must stay the private half of the public-key in entry(); change the two together or no
    // client will authenticate.
    c.privateKey.fill(0x22);
    // Only aa1234 is accepted, so the second node in doc(), with bb, fails on its short id and
    // nothing else.
    c.shortIds = {"aa1234"};
    c.decoyPort = decoyPort_;
    // The entry says uuid: example, which is not in UUID form, so the server gets its id by
    // running the same text through userId().
    const auto id = engine::vless::userId("example");
    engine::vision::Uuid user;
    std::copy(id.begin(), id.end(), user.begin());
    node_ = std::make_unique<tt::RealityTestServer>(c, tt::vlessNode(user, stats_));
  }

  std::string entry(const std::string& name, const std::string& shortId) const {
    return "{name: \"" + name + "\", type: vless, server: 127.0.0.1, port: " + std::to_string(node_->port()) +
           ", uuid: example, udp: true, tls: true, servername: www.example.com, client-fingerprint: chrome, "
           "flow: xtls-rprx-vision, reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, "
           "short-id: " +
           shortId + ", support-x25519mlkem768: true}}";
  }
  std::string doc() const { return document({entry("新加坡 01", "aa1234"), entry("新加坡 02", "bb")}); }

  tt::TempDir dir_;
  tt::CertFiles cert_;
  std::uint16_t decoyPort_;
  std::unique_ptr<tt::Child> decoy_;
  // Declared before node_, so it is ready when the constructor body hands it over, and read by the
  // tests after the traffic has passed.
  std::shared_ptr<tt::NodeStats> stats_ = std::make_shared<tt::NodeStats>();
  std::unique_ptr<tt::RealityTestServer> node_;
};

TEST_F(RealityNode, VisionNodeCarriesTcpTlsUdpAndTheDelayTest) {
  WebTarget web;
  tt::EchoServers echo;
  Daemon daemon;
  ASSERT_EQ(daemon.start(doc(), "新加坡 01"), "") << daemon.stderrText();
  const int mixed = daemon.mixedPort();

  EXPECT_EQ(curl(httpVia(mixed) + web.url("/over-http-proxy")), "target saw /over-http-proxy\n");
  EXPECT_EQ(curl(socksVia(mixed) + web.url("/over-socks")), "target saw /over-socks\n");
  // The two curl runs are separate connections, and each is expected to reach the node as an
  // authenticated Vision stream.
  EXPECT_GE(node_->authenticated(), 2) << node_->lastRefusal();
  EXPECT_GE(stats_->visionStreams.load(), 2);

  // Inner TLS is what Vision exists for: after its handshake both sides copy directly.
  const std::string page = curl("-k " + socksVia(mixed) + "https://127.0.0.1:" + std::to_string(decoyPort_) + "/");
  // The page comes from the decoy's port but is fetched through the node like any other HTTPS
  // site; -k is needed because its certificate is self-signed.
  EXPECT_NE(page.find("s_server"), std::string::npos) << page.substr(0, 200);
  EXPECT_TRUE(eventually([&] { return stats_->directBoth.load() >= 1; })) << "no direct copy after the inner handshake";

  EXPECT_EQ(socksUdpEcho(mixed, echo.udpPort(), {"first datagram", std::string(1200, 'r'), "third"}), "");
  EXPECT_GE(stats_->xudpStreams.load(), 1);
  // A lower bound, since socksUdpEcho sends a payload again when the echo is slow; three payloads
  // mean at least three datagrams.
  EXPECT_GE(stats_->datagrams.load(), 3);

  const json proxies = daemon.get("/proxies");
  EXPECT_EQ(proxies.value("selected", ""), "新加坡 01");
  EXPECT_EQ(nodeEntry(proxies, "新加坡 01").value("type", ""), "Vless");
  // Taken after the earlier traffic, so the strict increase below can come only from the delay
  // test.
  const int before = node_->authenticated();
  EXPECT_GE(delayThrough(daemon, "新加坡 01", web), 0);
  EXPECT_GE(web.requests("/generate_204"), 1);
  EXPECT_GT(node_->authenticated(), before) << "the delay test did not go through the node";
}

// A REALITY server passes a client it cannot authenticate on to the decoy, which completes a
// genuine TLS handshake. The client must notice that this is not its node and send nothing
// through.
TEST_F(RealityNode, WrongShortIdIsHandedToTheDecoyAndCarriesNothing) {
  WebTarget web;
  Daemon daemon;
  ASSERT_EQ(daemon.start(doc(), "新加坡 02"), "") << daemon.stderrText();
  EXPECT_NE(curl(httpVia(daemon.mixedPort()) + web.url("/refused")), "target saw /refused\n");
  EXPECT_EQ(delayThrough(daemon, "新加坡 02", web), -1);
  EXPECT_EQ(node_->authenticated(), 0);
  // Shows that the attempt did reach the node and was passed on; without it, a client that never
  // connected would satisfy the other checks as well.
  EXPECT_GE(node_->forwarded(), 1);
  EXPECT_EQ(web.requests("/refused") + web.requests("/generate_204"), 0) << "traffic bypassed the node";
}

// ---------------------------------------------------------------------------------------
// The Hysteria 2 test server, in this process.

struct Hysteria2Case {
  const char* name;
  std::optional<std::string> salamander;
};
void PrintTo(const Hysteria2Case& c, std::ostream* os) { *os << c.name; }

class Hysteria2Node : public ::testing::TestWithParam<Hysteria2Case> {
 protected:
  // The secrets are parameters of their own, not read from the server, so that a test can hand the
  // node one that does not match.
  static std::string entry(const std::string& name, const tt::hysteria2::TestServer& server,
                           const std::string& password, const std::optional<std::string>& salamander) {
    std::string e = "{name: \"" + name +
                    "\", type: hysteria2, server: 127.0.0.1, port: " + std::to_string(server.ports()[0]) +
                    ", password: " + password + ", sni: localhost, skip-cert-verify: true, udp: true";
    if (salamander) e += ", obfs: salamander, obfs-password: " + *salamander;
    return e + "}";
  }
};

TEST_P(Hysteria2Node, CarriesTcpUdpAndTheDelayTestThroughTheServer) {
  tt::hysteria2::ServerOptions options;
  options.salamanderPassword = GetParam().salamander;
  tt::hysteria2::TestServer server(options);
  WebTarget web;
  tt::EchoServers echo;
  Daemon daemon;
  ASSERT_EQ(daemon.start(document({entry("台湾 01", server, "secret", GetParam().salamander)}), "台湾 01"), "")
      << daemon.stderrText();
  const int mixed = daemon.mixedPort();

  EXPECT_EQ(curl(httpVia(mixed) + web.url("/over-http-proxy")), "target saw /over-http-proxy\n");
  EXPECT_EQ(curl(socksVia(mixed) + web.url("/over-socks")), "target saw /over-socks\n");
  // One login but two streams: a single authenticated QUIC connection can carry both requests, so
  // the login count need not grow with them.
  EXPECT_GE(server.stats().authOk.load(), 1);
  EXPECT_GE(server.stats().streams.load(), 2);

  // The middle datagram is larger than one QUIC datagram: it travels in fragments.
  EXPECT_EQ(socksUdpEcho(mixed, echo.udpPort(), {"first datagram", std::string(3000, 'h'), "third"}), "");
  EXPECT_GE(server.stats().udpPackets.load(), 3);

  const json proxies = daemon.get("/proxies");
  EXPECT_EQ(proxies.value("selected", ""), "台湾 01");
  EXPECT_EQ(nodeEntry(proxies, "台湾 01").value("type", ""), "Hysteria2");
  // Compares streams rather than logins, because the delay test may reuse a connection that is
  // already authenticated.
  const int before = server.stats().streams.load();
  EXPECT_GE(delayThrough(daemon, "台湾 01", web), 0);
  EXPECT_GE(web.requests("/generate_204"), 1);
  EXPECT_GT(server.stats().streams.load(), before) << "the delay test did not go through the server";
}

TEST_P(Hysteria2Node, WrongSecretsCarryNothing) {
  tt::hysteria2::ServerOptions options;
  options.salamanderPassword = GetParam().salamander;
  tt::hysteria2::TestServer server(options);
  WebTarget web;
  // A wrong password, and where obfuscation is on a wrong obfuscation password too.
  std::vector<std::string> entries = {entry("台湾 02", server, "not-the-secret", GetParam().salamander)};
  if (GetParam().salamander) entries.push_back(entry("台湾 03", server, "secret", std::string("not-the-obfs")));
  Daemon daemon;
  ASSERT_EQ(daemon.start(document(entries), "台湾 02"), "") << daemon.stderrText();
  EXPECT_NE(curl(httpVia(daemon.mixedPort()) + web.url("/refused")), "target saw /refused\n");
  EXPECT_TRUE(eventually([&] { return server.stats().authRefused.load() >= 1; }));
  if (GetParam().salamander) {
    // Switches nodes in the running daemon, so the zero counts at the end cover both wrong
    // secrets.
    const json r = daemon.post("/proxies/select", {{"groupName", kGroup}, {"proxyName", "台湾 03"}});
    ASSERT_EQ(r.value("ok", false), true) << r.dump();
    EXPECT_NE(curl(httpVia(daemon.mixedPort()) + web.url("/refused")), "target saw /refused\n");
    // Packets scrambled with another password make no sense to the server, which drops them before
    // any login is tried; hence this counter and not authRefused.
    EXPECT_GE(server.stats().droppedPackets.load(), 1);
  }
  EXPECT_EQ(server.stats().authOk.load(), 0);
  EXPECT_EQ(server.stats().streams.load(), 0);
  EXPECT_EQ(web.requests("/refused"), 0) << "traffic bypassed the node";
}

// The server listens on three ports and the node is given all of them. A slow download keeps one
// stream open across the hops, and its content shows whether any bytes were lost on the way.
TEST(Hysteria2PortHopping, ALongDownloadSurvivesHopsAcrossThreePorts) {
  tt::hysteria2::ServerOptions options;
  options.portCount = 3;
  tt::hysteria2::TestServer server(options);
  const auto& ports = server.ports();
  WebTarget web;
  // No `port`: the node dials a port of its list and hops every five seconds.
  const std::string entry = "{name: \"台湾 04\", type: hysteria2, server: 127.0.0.1, ports: '" +
                            std::to_string(ports[0]) + "," + std::to_string(ports[1]) + "," + std::to_string(ports[2]) +
                            "', hop-interval: 5, password: secret, sni: localhost, skip-cert-verify: true}";
  Daemon daemon;
  ASSERT_EQ(daemon.start(document({entry}), "台湾 04"), "") << daemon.stderrText();
  // Thirteen seconds of download: two hops happen under the one stream.
  const std::string body = curl(httpVia(daemon.mixedPort()) + web.url("/trickle"), 30);
  EXPECT_EQ(body.size(), trickleBody().size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of 917504 bytes each.
  EXPECT_TRUE(body == trickleBody()) << "the download arrived damaged";
  // A single stream means the download went on across the hops and was not started afresh.
  EXPECT_EQ(server.stats().streams.load(), 1);
  // With an interval of 5 seconds, hops fall at about 5 and 10 seconds; the first port and two
  // hops make three, provided each hop moves to a port not used before.
  EXPECT_EQ(server.portsSeen().size(), 3u) << "the connection did not hop to every port";
}

// The names end up in the test names, so they must be unique and made of ASCII letters, digits or
// underscores.
const Hysteria2Case kHysteria2Cases[] = {{"Plain", std::nullopt}, {"Salamander", "salt-and-pepper"}};
std::string hysteria2CaseName(const ::testing::TestParamInfo<Hysteria2Case>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Obfuscation, Hysteria2Node, ::testing::ValuesIn(kHysteria2Cases), hysteria2CaseName);

}  // namespace
}  // namespace velmora::testing::nodes
