// The Windows build of velmora-core, run under Wine by scripts/windows-check: command line
// and banner, the control API's token rules, /start with a REALITY node and a Hysteria 2
// node served from this (Linux) process, HTTP through the mixed port and each node, and the
// system proxy in Wine's registry, restored on /shutdown and when the parent is killed.
// VELMORA_WINDOWS_CORE names velmora-core.exe and VELMORA_WINDOWS_PARENT the stand-in
// parent program; WINEPREFIX is the prefix the check made for this run.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <regex>

#include "tools/nodes/hysteria2/test_server.h"
#include "tools/nodes/vision/vless_node.h"
#include "engine/transport/vless/vless.h"
#include "tests/integration/nodes/support.h"

namespace velmora::testing::windows {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using nlohmann::ordered_json;
namespace tt = velmora::test;
namespace fs = std::filesystem;

// Launches a Windows executable through Wine and checks it from outside, over loopback HTTP, its
// exit status and the registry. A WineDaemon starts the process; ready() must succeed before
// call(), post() or start(), because the port and token come from the banner line. Wine uses the
// host's network, so the Linux side can serve the proxy nodes and the target and send curl through
// the daemon's mixed port. Registry values are read and written by separate reg runs in the same
// prefix, which outlives a single test, so the tests that check them set known starting values
// first.
constexpr const char* kGroup = "🚀 节点选择";
constexpr const char* kInternetSettings = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
constexpr const char* kBypass =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*;*.local;<local>";

// An unset variable and an empty one both come back as "", so callers need only one empty() test.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string wine() {
  // Two fixed directories are tried in this order and PATH is not consulted. When neither has the
  // program, the empty result makes the fixture skip its tests.
  for (const char* dir : {"/usr/bin", "/usr/local/bin"})
    if (fs::exists(fs::path(dir) / "wine")) return (fs::path(dir) / "wine").string();
  return "";
}

// The prefix's drive Z: is the Linux root.
std::string windowsPath(const std::string& linuxPath) {
  // A relative path is resolved against the current directory first, since a drive path has to
  // start at the root. For example /tmp/run/home becomes Z:\tmp\run\home.
  std::string p = "Z:" + fs::absolute(linuxPath).string();
  std::replace(p.begin(), p.end(), '/', '\\');
  return p;
}

// Runs a Windows program of the prefix to its end; its standard output.
std::string runWine(const std::vector<std::string>& args, int* status = nullptr) {
  Process p(wine(), args);
  // Output is read to its end before the wait, because a program that fills its output pipe blocks
  // until somebody reads it and would not exit.
  std::string out = p.readAllOut(60s);
  const auto s = p.wait(10s);
  // No exit status within the wait becomes -1, so a caller that compares with 0 sees a failure.
  if (status) *status = s.value_or(-1);
  return out;
}

// One value of the Internet Settings key as reg.exe shows it ("REG_SZ x", "REG_DWORD 0x1"),
// or empty when the value does not exist.
std::string internetSetting(const std::string& name) {
  int status = 0;
  const std::string out = runWine({"reg", "query", kInternetSettings, "/v", name}, &status);
  // A failed query of any kind counts as "value absent", which is what the tests for deleted
  // values rely on.
  if (status != 0) return "";
  std::smatch m;
  // Skips the indentation and the value's name, then captures the type and the data. The data
  // stops before the carriage return that reg.exe writes, but may hold spaces: "    ProxyEnable
  // REG_DWORD    0x1" gives "REG_DWORD 0x1".
  static const std::regex line(R"(\s+\S+\s+(REG_\w+)\s+([^\r\n]*))");
  if (!std::regex_search(out, m, line)) return "";
  return m[1].str() + " " + m[2].str();
}

// The assertion returns from this helper alone; the calling test is marked as failed but runs on.
void setInternetSetting(const std::string& name, const std::string& type, const std::string& data) {
  int status = 0;
  // Without /f, reg add would ask before overwriting an existing value and wait for an answer.
  runWine({"reg", "add", kInternetSettings, "/v", name, "/t", type, "/d", data, "/f"}, &status);
  ASSERT_EQ(status, 0) << "reg add " << name;
}

// The status is ignored on purpose of use: deleting a value that is already absent leaves the
// state the caller wants.
void deleteInternetSetting(const std::string& name) { runWine({"reg", "delete", kInternetSettings, "/v", name, "/f"}); }

// The user's own proxy, as a user might have set it before the client ran.
void setUsersOwnProxy() {
  // The three values differ from what expectPointedAt() looks for in server and bypass list, so a
  // restored setting cannot be mistaken for one the daemon left behind.
  setInternetSetting("ProxyEnable", "REG_DWORD", "1");
  setInternetSetting("ProxyServer", "REG_SZ", "10.9.8.7:3128");
  setInternetSetting("ProxyOverride", "REG_SZ", "intranet.example;<local>");
}

void expectUsersOwnProxy() {
  // The "1" written by setUsersOwnProxy() reads back in hexadecimal, hence 0x1.
  EXPECT_EQ(internetSetting("ProxyEnable"), "REG_DWORD 0x1");
  EXPECT_EQ(internetSetting("ProxyServer"), "REG_SZ 10.9.8.7:3128");
  EXPECT_EQ(internetSetting("ProxyOverride"), "REG_SZ intranet.example;<local>");
}

void expectPointedAt(int mixedPort) {
  EXPECT_EQ(internetSetting("ProxyEnable"), "REG_DWORD 0x1");
  EXPECT_EQ(internetSetting("ProxyServer"), "REG_SZ 127.0.0.1:" + std::to_string(mixedPort));
  EXPECT_EQ(internetSetting("ProxyOverride"), std::string("REG_SZ ") + kBypass);
}

// velmora-core.exe under Wine, started directly or below the stand-in parent.
class WineDaemon {
 public:
  // With underParent the program given to Wine is the parent, and the daemon's path is its first
  // argument, followed by the daemon's own options. process() is then the parent's process, so its
  // signals and exit status are not the daemon's.
  explicit WineDaemon(std::vector<std::string> args, bool underParent = false) {
    std::vector<std::string> all;
    if (underParent)
      all = {env("VELMORA_WINDOWS_PARENT"), windowsPath(env("VELMORA_WINDOWS_CORE"))};
    else
      all = {env("VELMORA_WINDOWS_CORE")};
    // The daemon's home is a subdirectory of the temporary directory, so its files are found under
    // home() / "home" on the Linux side.
    all.insert(all.end(), {"--home", windowsPath((home_.path() / "home").string())});
    all.insert(all.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(wine(), all);
  }

  Process& process() { return *process_; }
  const fs::path& home() const { return home_.path(); }

  // Reads the banner; false (with the reason in `problem`) when none came.
  bool ready(std::string& problem) {
    // A timeout leaves an empty string here, which fails the parse below and is reported as a
    // missing banner.
    rawBanner_ = process_->readLine(60s).value_or("");
    // The ordered type keeps the members as they were sent, which the banner test compares. The
    // last argument turns a parse error into a discarded value instead of an exception.
    banner_ = ordered_json::parse(rawBanner_, nullptr, false);
    // A bare number or string is valid JSON too, but value() below throws on anything that is not
    // an object.
    if (banner_.is_discarded() || !banner_.is_object()) {
      problem = "no banner: [" + rawBanner_ + "] " + process_->readAllErr(2s);
      return false;
    }
    port_ = banner_.value("port", 0);
    token_ = banner_.value("token", "");
    return true;
  }
  const ordered_json& banner() const { return banner_; }
  const std::string& rawBanner() const { return rawBanner_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  // The token has three cases: left out, the banner's token is sent; an empty string sends no
  // header at all; other text is sent as it stands, for the wrong-token checks.
  std::optional<HttpAnswer> call(const std::string& method, const std::string& path, const std::string& body = "",
                                 std::optional<std::string> token = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!token)
      headers.emplace_back("X-Velmora-Token", token_);
    else if (!token->empty())
      headers.emplace_back("X-Velmora-Token", *token);
    return httpRequest(port_, method, path, headers, body);
  }
  // No answer gives a null value and a body that is not JSON gives a discarded one, so callers can
  // tell neither from the other by members.
  json post(const std::string& path, const json& body) {
    auto a = call("POST", path, body.dump());
    return a ? json::parse(a->body, nullptr, false) : json();
  }
  // Posts /start; the mixed port, or 0 with the answer in `problem`.
  int start(const std::string& yaml, const std::string& node, std::string& problem) {
    const json body = {
        {"configYaml", yaml}, {"mode", "rule"}, {"selectedNode", node}, {"mixedPort", freeLoopbackPort()}};
    auto a = call("POST", "/start", body.dump());
    if (!a || a->status != 200) {
      problem = a ? std::to_string(a->status) + " " + a->body : "no answer to /start";
      return 0;
    }
    // Callers must use the port from the answer; the one in the request is only what was asked
    // for.
    return json::parse(a->body).value("mixedPort", 0);
  }

 private:
  // Declared before process_, so it is destroyed after it: the directory stays in place until the
  // process object is gone.
  TempDir home_;
  std::unique_ptr<Process> process_;
  std::string rawBanner_;
  ordered_json banner_;
  int port_ = 0;
  std::string token_;
};

// Opens a connection and drops it at once, sending no request.
bool acceptsConnections(int port) { return HttpConnection(port).connected(); }

template <class F>
bool within(std::chrono::seconds limit, F done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(200ms);
  }
  // One last check after the deadline counts a condition that came true during the final 200 ms
  // sleep.
  return done();
}

class WindowsDaemon : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test body from running, so the tests may assume that the three
    // settings are there.
    if (env("VELMORA_WINDOWS_CORE").empty() || env("WINEPREFIX").empty() || wine().empty())
      GTEST_SKIP() << "runs from scripts/windows-check, which sets VELMORA_WINDOWS_CORE and WINEPREFIX";
  }
};

TEST_F(WindowsDaemon, VersionLineAndCommandLineProblems) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exact standard output
    std::string err;  // part of standard error
  };
  // The statuses separate the kinds of outcome: 0 for the version line, 2 for an option that
  // cannot be parsed, 1 for a well-formed listen address that is refused.
  const std::vector<Case> cases = {
      {{"-version"}, 0, "velmora-core 2.0.1 (windows/amd64)\n", ""},
      {{"--no-such-option"}, 2, "", "no-such-option"},
      {{"--parent-pid", "many"}, 2, "", "parent-pid"},
      {{"-listen", "0.0.0.0:0"}, 1, "", "velmora-core refused non-loopback listen address: 0.0.0.0:0"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{env("VELMORA_WINDOWS_CORE")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Process p(wine(), args);
    const std::string out = p.readAllOut(60s);
    const std::string err = p.readAllErr(5s);
    EXPECT_EQ(p.wait(10s), c.status) << c.args[0];
    // The exact comparison also proves that the version line ends in a bare line feed, without a
    // carriage return.
    EXPECT_EQ(out, c.out) << c.args[0];
    // An empty expected text is found at position 0 of any string, so the version case puts no
    // condition on standard error.
    EXPECT_NE(err.find(c.err), std::string::npos) << c.args[0] << ": " << err;
  }
}

TEST_F(WindowsDaemon, BannerAndTheTokenRules) {
  // A token of blanks counts as none given: the check further down expects 48 hexadecimal digits
  // instead.
  WineDaemon d({"-token", "   "});
  std::string problem;
  ASSERT_TRUE(d.ready(problem)) << problem;
  // One line of compact JSON ended by a bare line feed, members in their order.
  EXPECT_EQ(d.rawBanner().find('\r'), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.banner().items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "port", "token", "pid", "platform", "arch", "version", "isAdmin",
                                            "autostartEnabled"}));
  EXPECT_EQ(d.banner()["platform"], "windows");
  EXPECT_EQ(d.banner()["arch"], "amd64");
  EXPECT_EQ(d.banner()["version"], "2.0.1");
  EXPECT_TRUE(d.banner()["isAdmin"].is_boolean());
  EXPECT_TRUE(std::regex_match(d.token(), std::regex("[0-9a-f]{48}"))) << d.token();

  // The explicit empty string sends no token header, so this shows that /health answers without
  // one.
  auto health = d.call("GET", "/health", "", std::string());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const json h = json::parse(health->body);
  // The fallbacks, true here and -1 below, are values the test rejects, so a missing member fails
  // as a wrong one would.
  EXPECT_EQ(h.value("running", true), false);
  EXPECT_EQ(h.value("mixedPort", -1), 0);

  // GET is tried as well to show that a bad token is answered with 401 whatever the method.
  for (const std::string method : {"POST", "GET"}) {
    EXPECT_EQ(d.call(method, "/start", "{}", std::string())->status, 401) << method << " without a token";
    EXPECT_EQ(d.call(method, "/start", "{}", std::string("wrong"))->status, 401) << method << " with a wrong token";
  }
  EXPECT_EQ(d.call("GET", "/prefs")->body, "{}");
  ASSERT_EQ(d.call("POST", "/prefs", R"({"vm_theme":"dark","n":[1,2]})")->status, 200);
  // The text must come back byte for byte. A sorting JSON object would put "n" before "vm_theme",
  // so a daemon that reordered the members would fail here.
  EXPECT_EQ(d.call("GET", "/prefs")->body, R"({"vm_theme":"dark","n":[1,2]})");
  EXPECT_EQ(d.call("GET", "/prefs", "", std::string("wrong"))->status, 401);

  ASSERT_EQ(d.call("POST", "/shutdown")->status, 200);
  // The log is read after the exit, when the daemon has nothing more to write to it.
  EXPECT_EQ(d.process().wait(30s), 0);
  // The log file in the home given as a Windows path: the clean-up is logged, the token never.
  const std::string log = readFile(d.home() / "home" / "core.log");
  EXPECT_NE(log.find("msg=\"cleanup\""), std::string::npos) << log;
  EXPECT_EQ(log.find(d.token()), std::string::npos);
}

// The service's two node kinds, served from this process; the document's primary group
// holds both, and the rules send everything to it.
class WindowsNodes : public WindowsDaemon {
 protected:
  void SetUp() override {
    WindowsDaemon::SetUp();
    // The skip in the base SetUp returns from that function only; without this test the servers
    // would be started for a skipped test.
    if (IsSkipped()) return;
    cert_ = tt::makeSelfSigned(dir_, "www.example.com");
    decoyPort_ = tt::freePort();
    decoy_ = std::make_unique<tt::Child>(
        std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(decoyPort_), "-cert",
                                 cert_.cert.string(), "-key", cert_.key.string(), "-www"},
        dir_.path() / "decoy.log");
    // The openssl child needs a moment before it listens, and the REALITY server configured next
    // names this port as its decoy.
    tt::waitForPort(decoyPort_);
    tt::RealityServerConfig c;
    // The public-key in document() has to belong to this private key, and the short id there has
    // to be in the list below; change them together.
    c.privateKey.fill(0x22);
    c.shortIds = {"aa1234"};
    c.decoyPort = decoyPort_;
    // The document gives the uuid as the plain text "example". The engine's own conversion is used
    // here, so the server expects the same user id as the client derives.
    const auto id = engine::vless::userId("example");
    engine::vision::Uuid user;
    std::copy(id.begin(), id.end(), user.begin());
    reality_ = std::make_unique<tt::RealityTestServer>(c, tt::vlessNode(user, stats_));
    hysteria_ = std::make_unique<tt::hysteria2::TestServer>(tt::hysteria2::ServerOptions{});
  }

  std::string document() const {
    const std::string realityNode =
        "{name: \"新加坡 01\", type: vless, server: 127.0.0.1, port: " + std::to_string(reality_->port()) +
        ", uuid: example, udp: true, tls: true, servername: www.example.com, client-fingerprint: chrome, "
        "flow: xtls-rprx-vision, reality-opts: {public-key: D6poTtKIZ7l_Smot7l34zpdOdrcBjj8iocTPJnhXDyA, short-id: "
        "aa1234, "
        "support-x25519mlkem768: true}}";
    const std::string hysteriaNode =
        "{name: \"台湾 01\", type: hysteria2, server: 127.0.0.1, port: " + std::to_string(hysteria_->ports()[0]) +
        ", password: secret, sni: localhost, skip-cert-verify: true, udp: true}";
    // The group lists the REALITY node first. The single MATCH rule sends everything to the group,
    // so the selected node alone decides the path.
    return "mixed-port: 7890\nproxies:\n  - " + realityNode + "\n  - " + hysteriaNode +
           "\nproxy-groups:\n  - {name: \"" + kGroup +
           "\", type: select, proxies: [\"新加坡 01\", \"台湾 01\"]}\nrules:\n  - MATCH," + kGroup + "\n";
  }

  // Holds the certificate files and the decoy's log, so it is declared before the servers and
  // destroyed after them.
  tt::TempDir dir_;
  tt::CertFiles cert_;
  std::uint16_t decoyPort_ = 0;
  std::unique_ptr<tt::Child> decoy_;
  std::shared_ptr<tt::NodeStats> stats_ = std::make_shared<tt::NodeStats>();
  std::unique_ptr<tt::RealityTestServer> reality_;
  std::unique_ptr<tt::hysteria2::TestServer> hysteria_;
};

TEST_F(WindowsNodes, HttpThroughEachNodeAndTheProxyRestoredOnShutdown) {
  // Must come before the daemon starts, since these are the values it has to save and put back.
  setUsersOwnProxy();
  nodes::WebTarget web;
  WineDaemon d({});
  std::string problem;
  ASSERT_TRUE(d.ready(problem)) << problem;
  const int mixed = d.start(document(), "新加坡 01", problem);
  ASSERT_GT(mixed, 0) << problem;
  expectPointedAt(mixed);

  const std::string via = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
  EXPECT_EQ(nodes::curl(via + web.url("/via-reality")), "target saw /via-reality\n");
  EXPECT_GE(reality_->authenticated(), 1) << reality_->lastRefusal();
  // Zero streams on the other server shows that the selected node, not just some node, carried the
  // request.
  EXPECT_EQ(hysteria_->stats().streams.load(), 0);

  const json selected = d.post("/proxies/select", {{"groupName", kGroup}, {"proxyName", "台湾 01"}});
  ASSERT_EQ(selected.value("ok", false), true) << selected.dump();
  // A count taken before the request lets the later check prove that this node gained no
  // connection.
  const int realityBefore = reality_->authenticated();
  // The same mixed port is now used as a SOCKS5 proxy, after HTTP above; this curl option leaves
  // the host name for the proxy to resolve.
  EXPECT_EQ(nodes::curl("--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " " + web.url("/via-hysteria")),
            "target saw /via-hysteria\n");
  EXPECT_GE(hysteria_->stats().authOk.load(), 1);
  EXPECT_GE(hysteria_->stats().streams.load(), 1);
  EXPECT_EQ(reality_->authenticated(), realityBefore) << "the request went through the other node";
  EXPECT_EQ(web.requests("/via-reality") + web.requests("/via-hysteria"), 2);

  // Direct mode: the daemon dials the target itself, past both nodes.
  const json direct = d.post("/mode", {{"mode", "direct"}});
  ASSERT_EQ(direct.value("mode", ""), "direct") << direct.dump();
  // Both counts must stay unchanged over the direct request, which shows that neither node was
  // used.
  const int hysteriaBefore = hysteria_->stats().streams.load();
  EXPECT_EQ(nodes::curl(via + web.url("/direct")), "target saw /direct\n");
  EXPECT_EQ(hysteria_->stats().streams.load(), hysteriaBefore);
  EXPECT_EQ(reality_->authenticated(), realityBefore);

  const json status = json::parse(d.call("GET", "/health")->body);
  EXPECT_EQ(status.value("running", false), true);
  EXPECT_EQ(status.value("sysProxyEnabled", false), true);

  ASSERT_EQ(d.call("POST", "/shutdown")->status, 200);
  // The registry is read only after the exit, as the restoring is part of the shutdown.
  EXPECT_EQ(d.process().wait(30s), 0);
  expectUsersOwnProxy();
}

TEST_F(WindowsDaemon, KilledParentRestoresTheProxy) {
  // No proxy values at all before: both strings are deleted again.
  setInternetSetting("ProxyEnable", "REG_DWORD", "0");
  // With the switch at 0 and both strings absent, the restore has to delete values rather than
  // write old ones back.
  deleteInternetSetting("ProxyServer");
  deleteInternetSetting("ProxyOverride");
  WineDaemon d({}, /*underParent=*/true);
  std::string problem;
  ASSERT_TRUE(d.ready(problem)) << problem;
  const int mixed = d.start("mixed-port: 7890\nrules:\n  - MATCH,DIRECT\n", "", problem);
  ASSERT_GT(mixed, 0) << problem;
  expectPointedAt(mixed);

  // SIGKILL leaves the parent no chance to pass anything on, so the daemon has to notice the loss
  // by itself.
  d.process().signal(SIGKILL);  // the stand-in parent, not the daemon
  ASSERT_TRUE(d.process().wait(10s));
  // The daemon is not this test's own child, so its end is seen by both of its ports refusing
  // connections. The registry is read after that.
  EXPECT_TRUE(within(30s, [&] { return !acceptsConnections(d.port()) && !acceptsConnections(mixed); }))
      << "the daemon outlived its parent";
  EXPECT_EQ(internetSetting("ProxyEnable"), "REG_DWORD 0x0");
  EXPECT_EQ(internetSetting("ProxyServer"), "");
  EXPECT_EQ(internetSetting("ProxyOverride"), "");
}

}  // namespace
}  // namespace velmora::testing::windows
