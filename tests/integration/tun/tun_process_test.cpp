// TUN mode of the real daemon inside network namespaces the test makes: DNS on port 53
// answered by the engine with fake addresses (UDP to any address, TCP to the adapter's
// DNS address), TCP by name routed by the rules, UDP through the engine, exclusions kept
// off the adapter, and nothing of the adapter left after /stop or a SIGKILL. Every stack
// keyword runs the same checks. Then, on one stack, what the policy rules choose: uid,
// port and interface lists, strict routing, route-address sets that follow their
// provider, dns-mode native, echo in both families, and the rules after a kill.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"
#include "tests/integration/tun/netns.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBinary = VELMORA_CORE_BIN;
// The harness runs programs by path.
const std::string kIp = fs::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/usr/bin/ip";
constexpr const char* kTarget = "203.0.113.1";
constexpr const char* kExcluded = "203.0.113.9";
// The engine's upstream resolver sits behind an address the adapter routes: its queries
// only reach it when the engine binds them to the namespace's default interface.
constexpr const char* kResolver = "203.0.113.53";

// `tunKeys` and `firstRules` are lines added to the `tun` section and before the rules.
std::string document(const std::string& tunKeys = "", const std::string& firstRules = "") {
  return R"(mixed-port: 7890
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [203.0.113.53]
  default-nameserver: [203.0.113.53]
  proxy-server-nameserver: [203.0.113.53]
tun:
  route-exclude-address: [203.0.113.9/32]
)" + tunKeys +
         R"(sniffer:
  enable: true
  sniff: {TLS: {ports: [8443]}}
proxies:
  - {name: n1, type: direct}
proxy-groups:
  - {name: sel, type: select, proxies: [n1]}
rules:
)" + firstRules +
         R"(  - DOMAIN-SUFFIX,blocked.test,REJECT
  - DOMAIN,secret.test,REJECT
  - MATCH,DIRECT
)";
}

std::string trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

bool inFakeRange(const std::string& address) { return address.rfind("198.18.", 0) == 0; }

// What the adapter leaves in the client namespace: its link, our routes, the policy rules.
std::string footprint() {
  return shell(
      "ip -o link show Velmora 2>/dev/null; ip route show proto 86; ip -6 route show proto 86; ip rule; ip -6 rule");
}

class TunProcessTest : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (auto why = netnsUnavailable()) GTEST_SKIP() << "TUN namespace tests skipped: " << *why;
    net_ = std::make_unique<NetnsPair>(std::vector<std::string>{
        std::string(kTarget) + "/32", std::string(kExcluded) + "/32", std::string(kResolver) + "/32"});
    ASSERT_TRUE(net_->ok()) << "could not create the test namespaces";
    www_ = tmp_.path() / "www";
    fs::create_directories(www_);
    std::ofstream(www_ / "index.html") << "hello from the target\n";
    // Random bytes for a transfer large enough to fill the stacks' windows many times.
    shell("head -c 8000000 /dev/urandom > " + (www_ / "big").string());
    const std::string t = net_->target();
    web_ = std::make_unique<Process>(
        kIp, std::vector<std::string>{"netns", "exec", t, "python3", "-m", "http.server", "8080", "--bind", "0.0.0.0",
                                      "--directory", www_.string()});
    echo_ = std::make_unique<Process>(
        kIp,
        std::vector<std::string>{"netns", "exec", t, "python3", "-c",
                                 "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('0.0.0.0',9999))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"});
    dns_ = std::make_unique<Process>(
        kIp, std::vector<std::string>{"netns", "exec", t, "dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv",
                                      "--no-hosts", "--pid-file=", "--listen-address=203.0.113.53", "--bind-interfaces",
                                      "--address=/web.test/203.0.113.1", "--address=/echo.test/203.0.113.1",
                                      "--address=/blocked.test/203.0.113.1"});
    // A TLS server for the sniffer: its certificate names nothing the test relies on.
    const std::string cert = (tmp_.path() / "cert.pem").string(), key = (tmp_.path() / "key.pem").string();
    int made = 0;
    shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=target -keyout " + key + " -out " + cert, &made);
    ASSERT_EQ(made, 0) << "openssl could not make a certificate";
    tls_ =
        std::make_unique<Process>(kIp, std::vector<std::string>{"netns", "exec", t, "openssl", "s_server", "-quiet",
                                                                "-accept", "8443", "-cert", cert, "-key", key, "-www"});
    ASSERT_TRUE(net_->enterClient());
    before_ = footprint();
    // The servers answer on the veth before the adapter exists.
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = trim(shell("curl -s -m 1 http://10.66.0.2:8080/index.html")) == "hello from the target";
      if (!up) std::this_thread::sleep_for(100ms);
    }
    for (int i = 0; i < 100 && up; ++i) {
      if (shell("curl -sk -m 1 -o /dev/null -w '%{http_code}' https://10.66.0.2:8443/") == "200") break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(up) << "the web server in the target namespace did not come up: "
                    << shell("curl -sv -m 1 http://10.66.0.2:8080/index.html; ip addr") << web_->readAllErr(1s);
  }

  void TearDown() override {
    daemon_.reset();
    if (net_) net_->leave();
  }

  // The daemon in the client namespace and /start with TUN on.
  void startDaemon() {
    auto started = startRequest();
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body << readFile(tmp_.path() / "home" / "core.log");
    ASSERT_EQ(json::parse(started->body)["tunEnabled"], true);
  }

  std::optional<HttpAnswer> startRequest() {
    const std::string home = (tmp_.path() / "home").string();
    std::vector<std::pair<std::string, std::string>> env{{"VELMORA_TEST_TUN_STACK", GetParam()},
                                                         {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}};
    env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
    daemon_ = std::make_unique<Process>(kBinary, std::vector<std::string>{"--home", home}, env);
    auto line = daemon_->readLine(10s);
    if (!line) {
      ADD_FAILURE() << daemon_->readAllErr(1s);
      return std::nullopt;
    }
    const auto banner = json::parse(*line);
    port_ = banner["port"];
    auth_ = {{"X-Velmora-Token", banner["token"]}};
    const json start = {{"configYaml", doc_},
                        {"mode", "rule"},
                        {"selectedNode", "n1"},
                        {"enableTun", true},
                        {"enableSystemProxy", false}};
    return httpRequest(port_, "POST", "/start", auth_, start.dump());
  }

  std::string lookup(const std::string& name, const std::string& server, bool tcp = false) {
    return trim(shell("dig +short +time=3 +tries=1 " + std::string(tcp ? "+tcp " : "") + "@" + server + " " + name));
  }

  std::string doc_ = document();
  std::vector<std::pair<std::string, std::string>> extraEnv_;
  TempDir tmp_;
  fs::path www_;
  std::unique_ptr<NetnsPair> net_;
  std::unique_ptr<Process> web_, echo_, dns_, tls_, daemon_;
  std::string before_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> auth_;
};

TEST_P(TunProcessTest, TakesOverDnsTcpAndUdpAndLeavesNothingAfterStop) {
  startDaemon();
  EXPECT_NE(footprint(), before_);
  // The system's TCP terminates the connections of "system" and "mixed" through a listener
  // on the adapter's address; the user-space stacks have none.
  const std::string kernelListener = shell("ss -ltnH src 198.18.0.1");
  const std::string stack = GetParam();
  EXPECT_EQ(kernelListener.empty(), stack == "lwip" || stack == "userspace") << kernelListener;

  // A lookup to any address on port 53 gets a fake address; TCP DNS to the adapter's own
  // DNS address is answered over TCP.
  const std::string webIp = lookup("web.test", "192.0.2.53");
  EXPECT_TRUE(inFakeRange(webIp)) << webIp;
  const std::string blockedIp = lookup("blocked.test", "198.18.0.2", true);
  EXPECT_TRUE(inFakeRange(blockedIp)) << blockedIp;
  EXPECT_NE(webIp, blockedIp);

  // TCP by name through the engine: DIRECT reaches the target, REJECT refuses.
  EXPECT_EQ(shell("curl -s -m 10 --resolve web.test:8080:" + webIp + " http://web.test:8080/index.html"),
            "hello from the target\n");
  int status = 0;
  const std::string refused =
      shell("curl -s -m 10 --resolve blocked.test:8080:" + blockedIp + " http://blocked.test:8080/index.html", &status);
  EXPECT_NE(status, 0);
  EXPECT_EQ(refused, "");
  // A large download arrives whole and unchanged (segments built, cut and rewritten by
  // the stacks and the system).
  const std::string big = (www_ / "big").string();
  const std::string expected = shell("sha256sum < " + big);
  EXPECT_EQ(shell(std::string("curl -s -m 30 http://") + kTarget + ":8080/big | sha256sum"), expected);
  // A literal address goes through the adapter as well.
  EXPECT_EQ(shell(std::string("curl -s -m 10 http://") + kTarget + ":8080/index.html"), "hello from the target\n");

  // A TLS connection to a literal address is routed by the name in its ClientHello.
  const std::string https =
      std::string("curl -sk -m 10 -o /dev/null -w '%{http_code}' --connect-to ::") + kTarget + ":8443 ";
  EXPECT_EQ(shell(https + "https://open.test:8443/"), "200");
  EXPECT_EQ(shell(https + "https://secret.test:8443/"), "000");

  // UDP through the engine to the echo server, by the name's fake address.
  const std::string echoIp = lookup("echo.test", "192.0.2.53");
  ASSERT_TRUE(inFakeRange(echoIp)) << echoIp;
  EXPECT_EQ(shell("python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
                  "s.sendto(b'ping over tun',('" +
                  echoIp + "',9999))\nprint(s.recvfrom(100)[0].decode())\""),
            "ping over tun\n");
  EXPECT_EQ(shell(std::string(
                      "python3 -c \"import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\ns.settimeout(5)\n"
                      "s.sendto(b'literal ping',('") +
                  kTarget + "',9999))\nprint(s.recvfrom(100)[0].decode())\""),
            "literal ping\n");

  // The exclusion stays off the adapter; everything else goes into it.
  EXPECT_EQ(shell(std::string("ip route get ") + kExcluded).find("dev Velmora"), std::string::npos);
  EXPECT_NE(shell(std::string("ip route get ") + kTarget).find("dev Velmora"), std::string::npos);

  auto traffic = json::parse(httpRequest(port_, "GET", "/traffic", auth_)->body);
  EXPECT_EQ(traffic["tunEnabled"], true);

  auto stopped = httpRequest(port_, "POST", "/stop", auth_);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(footprint(), before_);
  // The namespace's own routes work again.
  EXPECT_EQ(shell(std::string("curl -s -m 10 http://") + kTarget + ":8080/index.html"), "hello from the target\n");
}

TEST_P(TunProcessTest, SigkillLeavesNoAdapterRouteOrRule) {
  startDaemon();
  const std::string webIp = lookup("web.test", "192.0.2.53");
  ASSERT_TRUE(inFakeRange(webIp)) << webIp;
  ::kill(daemon_->pid(), SIGKILL);
  daemon_->wait(10s);
  std::string after;
  // The kernel removes the adapter with its last reference; allow it a moment.
  for (int i = 0; i < 50 && (after = footprint()) != before_; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, before_);
  EXPECT_EQ(shell(std::string("curl -s -m 10 http://") + kTarget + ":8080/index.html"), "hello from the target\n");
}

TEST_P(TunProcessTest, AdapterThatCannotBeCreatedIsReportedAndTheDaemonStaysUp) {
  // An interface of another kind already has the adapter's name.
  int made = 0;
  shell("ip link add Velmora type bridge", &made);
  ASSERT_EQ(made, 0);
  const std::string occupied = footprint();
  auto started = startRequest();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 500);
  EXPECT_NE(started->body.find("TUN 虚拟网卡启动失败"), std::string::npos) << started->body;
  const std::string log = readFile(tmp_.path() / "home" / "core.log");
  EXPECT_NE(log.find("Start TUN listening error: configure tun interface: create tun interface Velmora"),
            std::string::npos)
      << log;
  auto health = httpRequest(port_, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["tunEnabled"], false);
  EXPECT_EQ(footprint(), occupied);  // nothing of ours added, the other interface untouched
}

// Which traffic the adapter takes beyond its destination: policy rules by uid and port,
// strict routing. The rules do not depend on the stack, so one stack runs them.
class TunPolicyTest : public TunProcessTest {
 protected:
  // Whether `uid` reaches the target's web server on `port` (from `localPort` when set).
  // The engine refuses the target's literal address, so a request that went through the
  // adapter fails and one that kept the namespace's own route succeeds.
  bool reaches(unsigned uid, int port, int localPort = 0, const std::string& host = kTarget) {
    std::string command = uid == 0 ? "" : fmt::format("setpriv --reuid={0} --regid={0} --clear-groups ", uid);
    command += "curl -s -m 5 ";
    if (localPort != 0) command += fmt::format("--local-port {} ", localPort);
    command += fmt::format("http://{}:{}/index.html", host, port);
    return shell(command) == "hello from the target\n";
  }
};

TEST_P(TunPolicyTest, UidAndPortListsChooseWhatTheAdapterTakes) {
  doc_ = document(R"(  include-uid-range: ["1200:1299"]
  include-uid: [3100]
  exclude-uid: [1250, 1250]
  exclude-uid-range: ["1250:1250"]
  exclude-dst-port: [8081]
  exclude-src-port-range: ["40000:40010"]
)",
                  "  - IP-CIDR,203.0.113.1/32,REJECT,no-resolve\n");
  auto second = std::make_unique<Process>(
      kIp, std::vector<std::string>{"netns", "exec", net_->target(), "python3", "-m", "http.server", "8081", "--bind",
                                    "0.0.0.0", "--directory", www_.string()});
  bool up = false;
  for (int i = 0; i < 100 && !(up = reaches(0, 8081)); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(up) << "the second web server did not come up";
  // The adapter gets an IPv6 address too, so that the rules of both families are in.
  extraEnv_ = {{"SKIP_SYSTEM_IPV6_CHECK", "true"}};
  startDaemon();

  struct Case {
    unsigned uid;
    int port;
    int localPort;
    bool throughAdapter;
  };
  const Case cases[] = {
      {1200, 8080, 0, true},       // in the included range
      {3100, 8080, 0, true},       // included on its own
      {1250, 8080, 0, false},      // included range, but excluded
      {3000, 8080, 0, false},      // not included
      {0, 8080, 0, false},         // the test itself (root) is not included either
      {1200, 8081, 0, false},      // excluded destination port
      {1200, 8080, 40005, false},  // excluded source port
      {1200, 8080, 40011, true},   // just past the source range
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reaches(c.uid, c.port, c.localPort), !c.throughAdapter)
        << "uid " << c.uid << " to port " << c.port << " from port " << c.localPort << "\n"
        << shell("ip rule; ip route show table all | grep Velmora");
  }
  for (const auto& [uid, through] : {std::pair{1200u, true}, std::pair{1250u, false}, std::pair{0u, false}}) {
    const std::string route = shell(fmt::format("ip -6 route get 2001:db8::1 uid {}", uid));
    EXPECT_EQ(route.find("dev Velmora") != std::string::npos, through) << uid << ": " << route;
  }
  // Names still resolve to fake addresses for an included user: its DNS goes to the adapter.
  const std::string answer =
      trim(shell("setpriv --reuid=1200 --regid=1200 --clear-groups dig +short +time=3 +tries=1 @192.0.2.53 web.test"));
  EXPECT_TRUE(inFakeRange(answer)) << answer << readFile(tmp_.path() / "home" / "core.log");

  ASSERT_EQ(httpRequest(port_, "POST", "/stop", auth_)->status, 200);
  EXPECT_EQ(footprint(), before_);
  EXPECT_TRUE(reaches(1200, 8080));
}

TEST_P(TunPolicyTest, BadListsFailCreationWithTheirText) {
  const struct {
    const char* keys;
    const char* error;
  } cases[] = {
      {"  include-uid-range: [\"1300:1200\"]\n", "parse include_uid_range: invalid range: 1300:1200"},
      {"  exclude-uid-range: [\"x\"]\n", "parse exclude_uid_range: invalid range: x"},
      {"  exclude-src-port-range: [\"1:65536\"]\n", "parse exclude_src_port_range: invalid range: 1:65536"},
      {"  exclude-dst-port-range: [\"80:\"]\n", "parse exclude_dst_port_range: invalid range: 80:"},
      {"  include-mac-address: [\"00:11:22:33:44\"]\n", "parse include_mac_address: invalid MAC address"},
      {"  exclude-interface: [\"a-name-longer-than-the-kernel-takes\"]\n",
       "configure tun interface: add rule ipv4 priority 9000 iif a-name-longer-than-the-kernel-takes: "},
  };
  for (const auto& c : cases) {
    doc_ = document(c.keys);
    auto started = startRequest();
    ASSERT_TRUE(started);
    EXPECT_EQ(started->status, 500) << c.keys;
    const std::string want = std::string("Start TUN listening error: ") + c.error;
    std::string log;
    for (int i = 0; i < 20 && (log = readFile(tmp_.path() / "home" / "core.log")).find(want) == std::string::npos; ++i)
      std::this_thread::sleep_for(50ms);
    EXPECT_NE(log.find(want), std::string::npos) << c.keys << log;
    daemon_.reset();
    EXPECT_EQ(footprint(), before_) << c.keys;
  }
}

TEST_P(TunPolicyTest, InterfaceListsChooseForwardedTraffic) {
  // Two local networks whose traffic the namespace forwards, as a router would.
  int made = 0;
  shell(
      "sysctl -qw net.ipv4.ip_forward=1 && ip link add lan0 type veth peer name lan0p && ip link add lan1 type veth "
      "peer name lan1p && "
      "ip addr add 10.77.0.1/24 dev lan0 && ip addr add 10.78.0.1/24 dev lan1 && "
      "ip link set lan0 up && ip link set lan1 up && ip link set lan0p up && ip link set lan1p up",
      &made);
  ASSERT_EQ(made, 0);
  // The route the kernel picks for a packet from that network to the target.
  auto fromLan = [](int lan) {
    return shell(fmt::format("ip route get {} from 10.{}.0.2 iif lan{}", kTarget, 77 + lan, lan));
  };
  const struct {
    const char* keys;
    bool lan0, lan1;  // through the adapter
  } cases[] = {
      {"  exclude-interface: [lan0]\n", false, true},
      {"  include-interface: [lan1]\n", false, true},
      {"  include-interface: [lan0, lan1]\n  exclude-interface: [lan1]\n", true, false},
  };
  for (const auto& c : cases) {
    doc_ = document(c.keys);
    startDaemon();
    EXPECT_EQ(fromLan(0).find("dev Velmora") != std::string::npos, c.lan0) << c.keys << fromLan(0);
    EXPECT_EQ(fromLan(1).find("dev Velmora") != std::string::npos, c.lan1) << c.keys << fromLan(1);
    // The machine's own traffic is not held back by the interface lists.
    EXPECT_NE(shell(std::string("ip route get ") + kTarget).find("dev Velmora"), std::string::npos) << c.keys;
    ASSERT_EQ(httpRequest(port_, "POST", "/stop", auth_)->status, 200);
    daemon_.reset();
    EXPECT_EQ(footprint(), before_);
  }
}

TEST_P(TunPolicyTest, AKillLeavesNoRuleAndStaleRulesAreHarmless) {
  doc_ = document("  include-uid-range: [\"1200:1299\"]\n", "  - IP-CIDR,203.0.113.1/32,REJECT,no-resolve\n");
  auto killDaemon = [&] {
    ::kill(daemon_->pid(), SIGKILL);
    daemon_->wait(10s);
  };
  // Everything the adapter added is gone: the kernel takes the adapter and its routes, the
  // daemon's keeper process the rules.
  startDaemon();
  EXPECT_FALSE(reaches(1200, 8080));
  killDaemon();
  std::string after;
  for (int i = 0; i < 50 && (after = footprint()) != before_; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, before_);
  EXPECT_TRUE(reaches(1200, 8080));

  // With the keeper gone as well the rules stay, but send nothing anywhere, and the next
  // start removes them.
  startDaemon();
  EXPECT_FALSE(reaches(1200, 8080));
  const std::string keeper = trim(shell(fmt::format("cat /proc/{}/task/*/children", daemon_->pid())));
  ASSERT_FALSE(keeper.empty()) << "no keeper process";
  ASSERT_EQ(keeper.find(' '), std::string::npos) << keeper;
  ::kill(std::stoi(keeper), SIGKILL);
  killDaemon();
  for (int i = 0; i < 50 && shell("ip -o link show").find(" Velmora:") != std::string::npos; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(shell("ip route show table all proto 86"), "");
  EXPECT_NE(footprint(), before_) << "the rules stay without their keeper";
  EXPECT_TRUE(reaches(1200, 8080)) << shell("ip rule");
  EXPECT_TRUE(reaches(0, 8080));
  startDaemon();
  EXPECT_FALSE(reaches(1200, 8080));
  ASSERT_EQ(httpRequest(port_, "POST", "/stop", auth_)->status, 200);
  EXPECT_EQ(footprint(), before_);
}

// The keeper is a small process of its own: not a copy of the daemon, which would turn
// into private memory as the daemon works, and out of reach of signals to the daemon's
// process group.
TEST_P(TunPolicyTest, TheRuleKeeperIsSmallAndOutlivesGroupSignals) {
  // A large rule list, as subscriptions bring: its parse fills the daemon's heap for a
  // while, and what the daemon gives back afterwards a copy would keep.
  std::string rules;
  for (int i = 0; i < 30000; ++i) rules += fmt::format("  - DOMAIN-SUFFIX,site{}.example,DIRECT\n", i);
  doc_ = document("  include-uid-range: [\"1200:1299\"]\n", rules);
  startDaemon();
  const std::string children = trim(shell(fmt::format("cat /proc/{}/task/*/children", daemon_->pid())));
  ASSERT_FALSE(children.empty()) << "no keeper process";
  ASSERT_EQ(children.find(' '), std::string::npos) << children;
  const int keeper = std::stoi(children);
  // Traffic through the adapter and the engine, so that the daemon's heap changes under a
  // keeper that would share it.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(shell(fmt::format("setpriv --reuid=1200 --regid=1200 --clear-groups curl -s -m 20 -o /dev/null -w "
                                "'%{{size_download}}' http://{}:8080/big",
                                kTarget)),
              "8000000");
  }
  auto kib = [](int pid, const char* field) {
    const std::string rollup = readFile(fmt::format("/proc/{}/smaps_rollup", pid));
    const auto at = rollup.find(std::string("\n") + field + ":");
    return at == std::string::npos ? -1L : std::stol(rollup.substr(at + std::strlen(field) + 2));
  };
  const long priv = kib(keeper, "Private_Clean") + kib(keeper, "Private_Dirty");
  const long anonymous = kib(keeper, "Anonymous");
  std::printf(
      "keeper: Rss %ld KiB, Pss %ld KiB, private %ld KiB, anonymous %ld KiB; daemon: Rss %ld KiB, Pss %ld KiB, "
      "anonymous %ld KiB\n",
      kib(keeper, "Rss"), kib(keeper, "Pss"), priv, anonymous, kib(daemon_->pid(), "Rss"), kib(daemon_->pid(), "Pss"),
      kib(daemon_->pid(), "Anonymous"));
  // Its own memory, and all the anonymous memory it maps: a copy of the daemon maps the
  // daemon's heap, shared at first and its own as the daemon writes.
  EXPECT_GE(priv, 0);
  EXPECT_GE(anonymous, 0);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitizer's runtime maps hundreds of MiB in any fresh process of its build.
  EXPECT_LT(priv, 2048);
  EXPECT_LT(anonymous, 2048);
#endif

  // Leader of a session of its own, so that no group signal of the daemon's reaches it;
  // those signals sent to it directly leave it waiting all the same.
  EXPECT_EQ(::getsid(keeper), keeper);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::kill(keeper, sig);
  std::this_thread::sleep_for(200ms);
  const std::string stat = readFile(fmt::format("/proc/{}/stat", keeper));
  const auto state = stat.find(") ");
  ASSERT_NE(state, std::string::npos);
  EXPECT_NE(stat[state + 2], 'Z') << "the keeper left on a signal";

  ::kill(daemon_->pid(), SIGKILL);
  daemon_->wait(10s);
  std::string after;
  for (int i = 0; i < 50 && (after = footprint()) != before_; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, before_);
}

TEST_P(TunPolicyTest, StrictRouteTakesTheLocalNetworkAndTheOtherFamily) {
  // A route of the namespace's own, more specific than its default one, to the target
  // (the engine host keeps the private ranges off the adapter, so the link's own subnet
  // cannot show this).
  int added = 0;
  shell(std::string("ip route add ") + kTarget + "/32 via 10.66.0.2", &added);
  ASSERT_EQ(added, 0);
  // IPv6 on the link.
  const std::string targetLink = "vt" + net_->clientLink().substr(2);
  shell("ip -6 addr add 2001:db8:66::1/64 dev " + net_->clientLink() + " nodad && " + net_->inTarget() +
            "ip -6 addr add 2001:db8:66::2/64 dev " + targetLink + " nodad",
        &added);
  ASSERT_EQ(added, 0);
  auto web6 = std::make_unique<Process>(
      kIp, std::vector<std::string>{"netns", "exec", net_->target(), "python3", "-m", "http.server", "8082", "--bind",
                                    "::", "--directory", www_.string()});
  bool up = false;
  for (int i = 0; i < 100 && !(up = reaches(0, 8082, 0, "[2001:db8:66::2]")); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(up) << "the IPv6 web server did not come up";
  // The engine leaves IPv6 alone: the adapter gets no IPv6 address.
  doc_ = "ipv6: false\n" + document("", "  - IP-CIDR,203.0.113.1/32,REJECT,no-resolve\n");
  // Without strict routing that route wins over the adapter's, and IPv6 keeps its own way.
  startDaemon();
  EXPECT_TRUE(reaches(0, 8080));
  EXPECT_TRUE(reaches(0, 8082, 0, "[2001:db8:66::2]"));
  EXPECT_EQ(shell("ip -6 route get 2001:db8::1 2>&1").find("dev Velmora"), std::string::npos);
  ASSERT_EQ(httpRequest(port_, "POST", "/stop", auth_)->status, 200);
  daemon_.reset();

  extraEnv_ = {{"VELMORA_TEST_TUN_STRICT_ROUTE", "1"}};
  startDaemon();
  EXPECT_FALSE(reaches(0, 8080)) << shell(std::string("ip rule; ip route get ") + kTarget);
  // The adapter has no IPv6 address here; IPv6 still may not leave another way.
  EXPECT_NE(shell("ip -6 route get 2001:db8::1 2>&1").find("dev Velmora"), std::string::npos)
      << shell("ip -6 rule; ip -6 route show table all");
  EXPECT_FALSE(reaches(0, 8082, 0, "[2001:db8:66::2]"));
  // Names are still answered and reached through the engine.
  const std::string webIp = lookup("web.test", "192.0.2.53");
  EXPECT_TRUE(inFakeRange(webIp)) << webIp;
  EXPECT_EQ(shell("curl -s -m 10 --resolve web.test:8080:" + webIp + " http://web.test:8080/index.html"),
            "hello from the target\n");
  ASSERT_EQ(httpRequest(port_, "POST", "/stop", auth_)->status, 200);
  EXPECT_EQ(footprint(), before_);
  EXPECT_TRUE(reaches(0, 8080));
  EXPECT_TRUE(reaches(0, 8082, 0, "[2001:db8:66::2]"));
}

TEST_P(TunPolicyTest, RouteSetsFollowTheirProvidersUpdates) {
  const fs::path home = tmp_.path() / "home";
  fs::create_directories(home);
  const fs::path list = home / "kept-off.txt";
  std::ofstream(list) << kTarget << "/32\n";
  doc_ = document("  route-exclude-address-set: [kept-off]\n", "  - IP-CIDR,203.0.113.1/32,REJECT,no-resolve\n") +
         "rule-providers:\n  kept-off: {type: file, behavior: ipcidr, format: text, path: " + list.string() +
         ", interval: 1}\n";
  auto viaAdapter = [](const char* address) {
    return shell(std::string("ip route get ") + address).find("dev Velmora") != std::string::npos;
  };
  // Until `want` holds, for at most 10 s.
  auto eventually = [](const std::function<bool()>& want) {
    for (int i = 0; i < 100; ++i) {
      if (want()) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  startDaemon();
  // The provider loads beside the adapter's creation; its set is in the routes at once
  // after.
  EXPECT_TRUE(eventually([&] { return !viaAdapter(kTarget); })) << shell("ip route show proto 86");
  EXPECT_TRUE(reaches(0, 8080));
  EXPECT_TRUE(viaAdapter(kResolver));

  // The provider's next read brings another set: the routes follow without a reload.
  std::ofstream(list, std::ios::trunc) << kResolver << "/32\n";
  EXPECT_TRUE(eventually([&] { return viaAdapter(kTarget); }))
      << shell("ip route show proto 86") << readFile(home / "core.log");
  EXPECT_FALSE(reaches(0, 8080));
  EXPECT_FALSE(viaAdapter(kResolver));
}

TEST_P(TunPolicyTest, NativeDnsModeAnswersOnlyTheAdaptersOwnAddress) {
  doc_ = document("  dns-mode: native\n");
  startDaemon();
  // The system's resolver, pointed at the adapter, gets fake addresses over UDP and TCP.
  EXPECT_TRUE(inFakeRange(lookup("web.test", "198.18.0.2"))) << readFile(tmp_.path() / "home" / "core.log");
  EXPECT_TRUE(inFakeRange(lookup("web.test", "198.18.0.2", true)));
  // A program's own server is asked through the tunnel and answers for itself.
  EXPECT_EQ(lookup("web.test", kResolver), kTarget);
  EXPECT_NE(lookup("web.test", "192.0.2.53").find("no servers could be reached"), std::string::npos);  // none there
}

// "reply" when an echo request to `address` is answered within 3 s.
std::string ping(const std::string& address) {
  return shell(R"(python3 -c "
import socket, struct, sys, time
a = sys.argv[1]
v6 = ':' in a
s = socket.socket(socket.AF_INET6 if v6 else socket.AF_INET, socket.SOCK_RAW,
                  socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
body = struct.pack('!HH', 0x5601, 1) + b'echo over tun.'
head = struct.pack('!BBH', 128 if v6 else 8, 0, 0)
if not v6:
    words = sum(struct.unpack('!11H', head + body))
    while words >> 16: words = (words & 0xffff) + (words >> 16)
    head = struct.pack('!BBH', 8, 0, ~words & 0xffff)
s.sendto(head + body, (a, 0))
end = time.time() + 3
while time.time() < end:
    s.settimeout(end - time.time())
    try: got = s.recv(2048)
    except socket.timeout: break
    if not v6: got = got[(got[0] & 15) * 4:]
    if got[0] == (129 if v6 else 0) and got[4:] == body: print('reply'); break
" )" + address);
}

TEST_P(TunPolicyTest, EchoIsAnsweredInBothFamilies) {
  // The adapter gets its IPv6 address although the namespace has no public one.
  extraEnv_ = {{"SKIP_SYSTEM_IPV6_CHECK", "true"}};
  EXPECT_EQ(ping("203.0.113.77"), "");  // nothing has that address
  startDaemon();
  for (const char* address : {"203.0.113.77", "198.18.0.2", "2001:db8::77", "fdfe:dcba:9876::2"})
    EXPECT_EQ(ping(address), "reply\n") << address << "\n" << shell("ip -6 addr; ip -6 route");
}

INSTANTIATE_TEST_SUITE_P(Policy, TunPolicyTest, ::testing::Values("system"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Stacks, TunProcessTest, ::testing::Values("lwip", "system", "mixed", "userspace"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velmora::testing
