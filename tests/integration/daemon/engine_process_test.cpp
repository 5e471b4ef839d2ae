// The real velmora-core binary with its engine: /start with a subscription-shaped
// document, traffic through the mixed port with curl, the node list and selection, the
// system proxy pointed at the engine and put back when the parent dies.
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "tests/integration/daemon/echo_server.h"
#include "tests/integration/daemon/harness.h"
#include "tests/support/curl.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

const std::string kBinary = VELMORA_CORE_BIN;

std::string curl(const std::string& args) { return runCurl(args); }

// A small web server: curl's target behind the engine.
class WebServer {
 public:
  WebServer() {
    dir_ = fs::temp_directory_path() / ("velmora-web-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::FILE* f = std::fopen((dir_ / "index.html").c_str(), "w");
    std::fputs("hello from the target\n", f);
    std::fclose(f);
    // Python's built-in server on an ephemeral loopback port, started and ended by id.
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The banner line goes to us; the access log nowhere.
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::close(fds[0]);
      ::execlp("python3", "python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", dir_.c_str(),
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    // "Serving HTTP on 127.0.0.1 port N ..."
    std::string line;
    char c;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline && ::read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(fds[0]);
    if (auto pos = line.find(" port "); pos != std::string::npos) port_ = std::stoi(line.substr(pos + 6));
  }
  ~WebServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }
  int port() const { return port_; }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Two direct nodes and the group that selects between them; the documents add a group
// of their own and the rules.
constexpr std::string_view kNodes = R"(proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01", "日本 01"]}
)";

std::string document() {
  return "mixed-port: 7890\n" + std::string(kNodes) +
         R"(  - {name: "🛑 广告拦截", type: select, proxies: [REJECT, DIRECT]}
rules:
  - DOMAIN-SUFFIX,ads.test,🛑 广告拦截
  - GEOIP,lan,🚀 节点选择,no-resolve
  - MATCH,DIRECT
)";
}

TEST(EngineProcessTest, StartRoutesTrafficAndTheParentsDeathRestoresTheProxy) {
  WebServer web;
  ASSERT_GT(web.port(), 0) << "python3's http.server did not start";
  TempDir tmp;
  const fs::path registryDir = tmp.path() / "registry";
  // The user's own proxy setting before the client runs.
  auto registry = core::sys::fileRegistry(registryDir);
  {
    auto key = registry->createKey(core::sys::kInternetSettingsKey, core::sys::KeyAccess::QueryAndSet);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->setDword("ProxyEnable", 1));
    ASSERT_TRUE((*key)->setString("ProxyServer", "10.0.0.8:3128"));
  }

  // A parent the daemon watches; the test kills it.
  pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    ::_exit(0);
  }
  Process daemon(kBinary, {"--home", (tmp.path() / "home").string(), "--parent-pid", std::to_string(parent)},
                 {{"VELMORA_REGISTRY_DIR", registryDir.string()}, {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
  auto line = daemon.readLine(10s);
  ASSERT_TRUE(line) << daemon.readAllErr(1s);
  const auto banner = json::parse(*line);
  const int port = banner["port"];
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Token", banner["token"]}};

  const json start = {{"configYaml", document()}, {"mode", "rule"}, {"selectedNode", "日本 01"}};
  auto started = httpRequest(port, "POST", "/start", auth, start.dump());
  ASSERT_TRUE(started);
  ASSERT_EQ(started->status, 200) << started->body;
  const auto answer = json::parse(started->body);
  const int mixed = answer["mixedPort"];
  EXPECT_GT(mixed, 0);
  EXPECT_EQ(answer["sysProxyEnabled"], true);
  EXPECT_EQ(answer["mode"], "rule");

  const std::string proxy = "-x http://127.0.0.1:" + std::to_string(mixed) + " ";
  const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/index.html";
  EXPECT_EQ(curl(proxy + target), "hello from the target\n");
  EXPECT_EQ(curl("--socks5-hostname 127.0.0.1:" + std::to_string(mixed) + " " + target), "hello from the target\n");
  EXPECT_EQ(curl(proxy + "-o /dev/null -w '%{http_code}' http://ads.test/"), "502");
  // The statistics tick turns those bytes into the per-second figure within a second.
  long long downRate = 0;
  for (auto until = std::chrono::steady_clock::now() + 3s; downRate == 0 && std::chrono::steady_clock::now() < until;) {
    downRate = json::parse(httpRequest(port, "GET", "/traffic", auth)->body)["down"].get<long long>();
    if (downRate == 0) std::this_thread::sleep_for(20ms);
  }
  EXPECT_GT(downRate, 0);

  auto proxies = json::parse(httpRequest(port, "GET", "/proxies", auth)->body);
  EXPECT_EQ(proxies["primaryGroup"], "🚀 节点选择");
  EXPECT_EQ(proxies["selected"], "日本 01");
  auto bad = httpRequest(port, "POST", "/proxies/select", auth, R"({"proxyName":"火星 01"})");
  EXPECT_EQ(bad->status, 400);
  EXPECT_EQ(json::parse(bad->body)["error"], "proxy not exist");
  auto traffic = json::parse(httpRequest(port, "GET", "/traffic", auth)->body);
  EXPECT_GT(traffic["downTotal"].get<long long>(), 0);
  EXPECT_EQ(traffic["running"], true);
  auto unknown = json::parse(httpRequest(port, "POST", "/proxies/delay", auth, R"({"proxyName":"nobody"})")->body);
  EXPECT_EQ(unknown["delay"], -1);

  // The system proxy points at the engine while it runs.
  {
    auto key = registry->openKey(core::sys::kInternetSettingsKey, core::sys::KeyAccess::Query);
    ASSERT_TRUE(key);
    EXPECT_EQ(*(*key)->getString("ProxyServer"), "127.0.0.1:" + std::to_string(mixed));
  }

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  EXPECT_EQ(daemon.wait(10s), 0);
  auto key = registry->openKey(core::sys::kInternetSettingsKey, core::sys::KeyAccess::Query);
  ASSERT_TRUE(key);
  EXPECT_EQ(*(*key)->getDword("ProxyEnable"), 1u);
  EXPECT_EQ(*(*key)->getString("ProxyServer"), "10.0.0.8:3128");
  EXPECT_EQ(curl(proxy + target), "");  // the engine is gone with the daemon
}

// What one run of the daemon selected is what the next run's engine starts with: choices
// live in the engine's cache file in the home directory, unless the document's profile
// keeps none.
TEST(EngineProcessTest, SelectionsOutliveTheDaemon) {
  WebServer web;
  ASSERT_GT(web.port(), 0) << "python3's http.server did not start";
  TempDir tmp;
  const std::string doc = std::string(kNodes) + R"(  - {name: "🎯 本地", type: select, proxies: [REJECT, DIRECT]}
rules:
  - IP-CIDR,127.0.0.0/8,🎯 本地,no-resolve
  - MATCH,🚀 节点选择
)";
  const std::string target = "http://127.0.0.1:" + std::to_string(web.port()) + "/index.html";

  struct Seen {
    std::string selected;  // the primary group's choice after /start
    std::string status;    // the target through the engine: REJECT gives 502
  };
  struct Choice {
    std::string group, proxy;
    int status;  // of /proxies/select
  };
  // One daemon: start the engine, note what it chose, make `choices`, stop.
  auto run = [&](const std::string& document, const std::vector<Choice>& choices) {
    Seen seen;
    Process daemon(kBinary, {"--home", (tmp.path() / "home").string()},
                   {{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()},
                    {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
    auto line = daemon.readLine(10s);
    if (!line) {
      ADD_FAILURE() << daemon.readAllErr(1s);
      return seen;
    }
    const auto banner = json::parse(*line);
    const int port = banner["port"];
    const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Token", banner["token"]}};
    const json start = {{"configYaml", document}, {"mode", "rule"}, {"enableSystemProxy", false}};
    auto started = httpRequest(port, "POST", "/start", auth, start.dump());
    if (!started || started->status != 200) {
      ADD_FAILURE() << (started ? started->body : "no answer to /start");
      return seen;
    }
    const int mixed = json::parse(started->body)["mixedPort"];
    seen.selected = json::parse(httpRequest(port, "GET", "/proxies", auth)->body)["selected"];
    seen.status = curl("-x http://127.0.0.1:" + std::to_string(mixed) + " -o /dev/null -w '%{http_code}' " + target);
    for (const auto& choice : choices) {
      auto chosen = httpRequest(port, "POST", "/proxies/select", auth,
                                json{{"groupName", choice.group}, {"proxyName", choice.proxy}}.dump());
      EXPECT_EQ(chosen ? chosen->status : 0, choice.status) << choice.group << " -> " << choice.proxy;
    }
    httpRequest(port, "POST", "/stop", auth);
    daemon.signal(SIGTERM);
    EXPECT_EQ(daemon.wait(10s), 0);
    return seen;
  };

  const Seen first = run(doc, {{"", "日本 01", 200}, {"🎯 本地", "DIRECT", 200}, {"🎯 本地", "火星 01", 400}});
  EXPECT_EQ(first.selected, "香港 01");
  EXPECT_EQ(first.status, "502");
  // The refused choice ("proxy not exist") was not stored over the good one.
  const Seen second = run(doc, {});
  EXPECT_EQ(second.selected, "日本 01");
  EXPECT_EQ(second.status, "200");
  // A profile that keeps no choices starts from the groups' first members.
  const Seen third = run("profile: {store-selected: false}\n" + doc, {});
  EXPECT_EQ(third.selected, "香港 01");
  EXPECT_EQ(third.status, "502");
}

}  // namespace
}  // namespace velmora::testing
