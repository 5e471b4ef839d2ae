// TUN mode of the real daemon inside network namespaces the test makes: DNS on port 53
// answered by the engine with fake addresses (UDP to any address, TCP to the adapter's
// DNS address), TCP by name routed by the rules, UDP through the engine, exclusions kept
// off the adapter, and nothing of the adapter left after /stop or a SIGKILL. Every stack
// keyword runs the same checks.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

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

std::string document() {
  return R"(mixed-port: 7890
dns:
  enable: true
  enhanced-mode: fake-ip
  nameserver: [203.0.113.53]
  default-nameserver: [203.0.113.53]
  proxy-server-nameserver: [203.0.113.53]
tun:
  route-exclude-address: [203.0.113.9/32]
sniffer:
  enable: true
  sniff: {TLS: {ports: [8443]}}
proxies:
  - {name: n1, type: direct}
proxy-groups:
  - {name: sel, type: select, proxies: [n1]}
rules:
  - DOMAIN-SUFFIX,blocked.test,REJECT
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
    net = std::make_unique<NetnsPair>(std::vector<std::string>{
        std::string(kTarget) + "/32", std::string(kExcluded) + "/32", std::string(kResolver) + "/32"});
    ASSERT_TRUE(net->ok()) << "could not create the test namespaces";
    www = tmp.path() / "www";
    fs::create_directories(www);
    std::ofstream(www / "index.html") << "hello from the target\n";
    // Random bytes for a transfer large enough to fill the stacks' windows many times.
    shell("head -c 8000000 /dev/urandom > " + (www / "big").string());
    const std::string t = net->target();
    web = std::make_unique<Process>(
        kIp, std::vector<std::string>{"netns", "exec", t, "python3", "-m", "http.server", "8080", "--bind", "0.0.0.0",
                                      "--directory", www.string()});
    echo = std::make_unique<Process>(
        kIp,
        std::vector<std::string>{"netns", "exec", t, "python3", "-c",
                                 "import socket\ns=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                 "s.bind(('0.0.0.0',9999))\nwhile True:\n d,a=s.recvfrom(65535)\n s.sendto(d,a)\n"});
    dns = std::make_unique<Process>(
        kIp, std::vector<std::string>{"netns", "exec", t, "dnsmasq", "--no-daemon", "-C", "/dev/null", "--no-resolv",
                                      "--no-hosts", "--pid-file=", "--listen-address=203.0.113.53", "--bind-interfaces",
                                      "--address=/web.test/203.0.113.1", "--address=/echo.test/203.0.113.1",
                                      "--address=/blocked.test/203.0.113.1"});
    // A TLS server for the sniffer: its certificate names nothing the test relies on.
    const std::string cert = (tmp.path() / "cert.pem").string(), key = (tmp.path() / "key.pem").string();
    int made = 0;
    shell("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=target -keyout " + key + " -out " + cert, &made);
    ASSERT_EQ(made, 0) << "openssl could not make a certificate";
    tls =
        std::make_unique<Process>(kIp, std::vector<std::string>{"netns", "exec", t, "openssl", "s_server", "-quiet",
                                                                "-accept", "8443", "-cert", cert, "-key", key, "-www"});
    ASSERT_TRUE(net->enterClient());
    before = footprint();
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
                    << shell("curl -sv -m 1 http://10.66.0.2:8080/index.html; ip addr") << web->readAllErr(1s);
  }

  void TearDown() override {
    daemon.reset();
    if (net) net->leave();
  }

  // The daemon in the client namespace and /start with TUN on.
  void startDaemon() {
    auto started = startRequest();
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200) << started->body;
    ASSERT_EQ(json::parse(started->body)["tunEnabled"], true);
  }

  std::optional<HttpAnswer> startRequest() {
    const std::string home = (tmp.path() / "home").string();
    daemon = std::make_unique<Process>(
        kBinary, std::vector<std::string>{"--home", home},
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_TEST_TUN_STACK", GetParam()},
                                                         {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
    auto line = daemon->readLine(10s);
    if (!line) {
      ADD_FAILURE() << daemon->readAllErr(1s);
      return std::nullopt;
    }
    const auto banner = json::parse(*line);
    port = banner["port"];
    auth = {{"X-Velmora-Token", banner["token"]}};
    const json start = {{"configYaml", document()},
                        {"mode", "rule"},
                        {"selectedNode", "n1"},
                        {"enableTun", true},
                        {"enableSystemProxy", false}};
    return httpRequest(port, "POST", "/start", auth, start.dump());
  }

  std::string lookup(const std::string& name, const std::string& server, bool tcp = false) {
    return trim(shell("dig +short +time=3 +tries=1 " + std::string(tcp ? "+tcp " : "") + "@" + server + " " + name));
  }

  TempDir tmp;
  fs::path www;
  std::unique_ptr<NetnsPair> net;
  std::unique_ptr<Process> web, echo, dns, tls, daemon;
  std::string before;
  int port = 0;
  std::vector<std::pair<std::string, std::string>> auth;
};

TEST_P(TunProcessTest, TakesOverDnsTcpAndUdpAndLeavesNothingAfterStop) {
  startDaemon();
  EXPECT_NE(footprint(), before);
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
  const std::string big = (www / "big").string();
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

  auto traffic = json::parse(httpRequest(port, "GET", "/traffic", auth)->body);
  EXPECT_EQ(traffic["tunEnabled"], true);

  auto stopped = httpRequest(port, "POST", "/stop", auth);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->status, 200);
  EXPECT_EQ(footprint(), before);
  // The namespace's own routes work again.
  EXPECT_EQ(shell(std::string("curl -s -m 10 http://") + kTarget + ":8080/index.html"), "hello from the target\n");
}

TEST_P(TunProcessTest, SigkillLeavesNoAdapterRouteOrRule) {
  startDaemon();
  const std::string webIp = lookup("web.test", "192.0.2.53");
  ASSERT_TRUE(inFakeRange(webIp)) << webIp;
  ::kill(daemon->pid(), SIGKILL);
  daemon->wait(10s);
  std::string after;
  // The kernel removes the adapter with its last reference; allow it a moment.
  for (int i = 0; i < 50 && (after = footprint()) != before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(after, before);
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
  const std::string log = readFile(tmp.path() / "home" / "core.log");
  EXPECT_NE(log.find("Start TUN listening error: configure tun interface: create tun interface Velmora"),
            std::string::npos)
      << log;
  auto health = httpRequest(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(json::parse(health->body)["tunEnabled"], false);
  EXPECT_EQ(footprint(), occupied);  // nothing of ours added, the other interface untouched
}

INSTANTIATE_TEST_SUITE_P(Stacks, TunProcessTest, ::testing::Values("lwip", "system", "mixed", "userspace"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace velmora::testing
