// The engine host in-process: starts from subscription documents, real traffic through
// the mixed port with curl, the node list and selection, modes, delays and tear-down.
#include "nimbracore/desktop.h"
#include "nimbracore/fetch.h"

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tests/engine/adapter/provider/list_server.h"
#include "engine/config/raw_config.h"
#include "tests/support/curl.h"

namespace velmora::nimbracore {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
// Runs the engine host inside the test process and checks it with real requests. The fixture's
// io_context has two threads that serve the host and two small loopback HTTP servers, one as the
// target and one for delay tests, while the test thread blocks in run() for each coroutine. A
// typical test builds a document, starts the host, sends curl through the returned mixed port and
// reads the node list as JSON. The tests at the end exercise the downloader, the port probe and
// the configuration overlay without a host.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// Answers every request with `status` and "hello" (or nothing for 204).
asio::awaitable<void> serveHttp(tcp::acceptor& acceptor, int status) {
  for (;;) {
    // Errors arrive as the first tuple member instead of an exception, so a closed acceptor simply
    // ends the loop.
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (ec) co_return;
    // A coroutine per connection lets further clients be accepted while an earlier one keeps its
    // connection open.
    asio::co_spawn(
        acceptor.get_executor(),
        [s = std::move(socket), status]() mutable -> asio::awaitable<void> {
          std::string buf;
          for (;;) {
            auto [rec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(buf), "\r\n\r\n", kTuple);
            if (rec) co_return;
            // Here n counts the bytes up to and including the blank line. Bytes after it belong to
            // the next request and stay in the buffer. Request bodies are not read, so this suits
            // requests without one.
            buf.erase(0, n);
            // The connection stays open after an answer, so the client needs Content-Length to
            // know where "hello" ends; a 204 has no body by definition.
            const std::string answer =
                status == 204 ? "HTTP/1.1 204 No Content\r\n\r\n" : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(answer), kTuple);
            if (wec) co_return;
          }
        },
        asio::detached);
  }
}

class DesktopHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test processes that run at the same time out of each
    // other's directories.
    home_ = std::filesystem::temp_directory_path() / ("velmora-host-" + std::to_string(::getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    std::filesystem::remove_all(home_);
    host_ = newDesktopEngineHost(io_.get_executor());
    asio::co_spawn(io_, serveHttp(web_, 200), asio::detached);
    asio::co_spawn(io_, serveHttp(probe_, 204), asio::detached);
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // Stopping comes first because run() needs the io threads still working; after io_.stop() its
    // future would never be fulfilled.
    run(host_->Stop());
    host_.reset();
    asio::post(io_, [this] {
      error_code ignored;
      web_.close(ignored);
      probe_.close(ignored);
    });
    work_.reset();
    // Dropping the work guard is not enough, as pending reads and accepts would keep io_.run()
    // going; stop() makes both threads return so that they can be joined.
    io_.stop();
    for (auto& t : runners_) t.join();
    std::filesystem::remove_all(home_);
  }

  // Starts the coroutine on io_ and blocks until its result is there, rethrowing an exception it
  // ended with. Call it from the test thread, not from a handler, which would hold one of the
  // threads that have to do the work.
  template <class T>
  T run(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  void run(asio::awaitable<void> task) { asio::co_spawn(io_, std::move(task), asio::use_future).get(); }

  // Groups over DIRECT-backed nodes, like the service's documents but reaching loopback.
  std::string document() const {
    // The raw string is cut in two to insert the probe server's port. Loopback targets match the
    // IP-CIDR rule and go to the selector, so requests to the test's own server depend on the
    // selected node; no-resolve keeps that rule from looking up host names.
    return R"(mixed-port: 7890
proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["♻️ 自动选择", "香港 01", "日本 01", DIRECT]}
  - {name: "♻️ 自动选择", type: url-test, url: "http://127.0.0.1:)" +
           std::to_string(probe_.local_endpoint().port()) +
           R"(/generate_204", interval: 300, proxies: ["香港 01", "日本 01"]}
  - {name: "🛑 广告拦截", type: select, proxies: [REJECT, DIRECT]}
rules:
  - DOMAIN-SUFFIX,ads.test,🛑 广告拦截
  - IP-CIDR,127.0.0.0/8,🚀 节点选择,no-resolve
  - MATCH,DIRECT
)";
  }

  StartRequest request(std::string yaml) const {
    StartRequest r;
    r.homeDir = home_.string();
    // A port of the system's choosing rather than the default 17890 and up, which other
    // test processes probe at the same time: a port this test freed may be theirs a moment
    // later.
    {
      // Port 0 makes the system pick a free one. The acceptor closes at the end of this block, so
      // the port is free again before the host asks for it.
      asio::io_context io;
      asio::ip::tcp::acceptor probePort(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
      r.preferredPort = probePort.local_endpoint().port();
    }
    r.configYaml = std::move(yaml);
    r.mode = "rule";
    return r;
  }

  std::string curl(int port, const std::string& url) {
    return testing::runCurl("-x http://127.0.0.1:" + std::to_string(port) + " " + url);
  }

  std::string webUrl() const { return "http://127.0.0.1:" + std::to_string(web_.local_endpoint().port()) + "/"; }

  // Declared first and so destroyed last, because the acceptors and the host keep using it.
  asio::io_context io_;
  // Keeps io_.run() from returning whenever there happens to be no work, so the threads last until
  // TearDown.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  tcp::acceptor web_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  tcp::acceptor probe_{io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)};
  std::unique_ptr<EngineHost> host_;
  std::filesystem::path home_;
  std::vector<std::thread> runners_;
};

TEST_F(DesktopHostTest, StartRoutesRealTrafficAndListsTheNodes) {
  auto r = request(document());
  // Not the selector's first member, so the checks on "selected" below cannot pass by default.
  r.selectedNode = "日本 01";
  auto started = run(host_->StartDesktop(r));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_GT(started->mixedPort, 0);
  EXPECT_EQ(started->mode, "rule");
  EXPECT_TRUE(host_->running());
  EXPECT_EQ(host_->mixedPort(), started->mixedPort);

  EXPECT_EQ(curl(started->mixedPort, webUrl()), "hello");
  // A rule to REJECT ends the request without an answer.
  EXPECT_EQ(curl(started->mixedPort, "http://ads.test/"), "");

  auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
  EXPECT_EQ(proxies["primaryGroup"], "🚀 节点选择");
  EXPECT_EQ(proxies["selected"], "日本 01");
  EXPECT_EQ(proxies["selectedNow"], "日本 01");
  EXPECT_EQ(proxies["mode"], "rule");
  ASSERT_EQ(proxies["nodes"].size(), 3u) << proxies.dump();  // DIRECT is left out
  EXPECT_EQ(proxies["nodes"][0]["name"], "♻️ 自动选择");
  EXPECT_EQ(proxies["nodes"][0]["isGroup"], true);
  EXPECT_EQ(proxies["nodes"][1]["delay"], 65535);
  const std::vector<std::string> order = {"primaryGroup", "selected", "selectedNow", "mode", "nodes"};
  std::vector<std::string> keys;
  // Parsed again with the ordered type, since the plain one sorts its keys and would hide the
  // order sent.
  auto ordered = nlohmann::ordered_json::parse(run(host_->GetProxiesJson()));
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, order);

  const auto traffic = host_->traffic();
  EXPECT_GT(traffic.downTotal, 0);

  // The document is kept exactly as posted.
  std::ifstream saved(home_ / "active_config.yaml", std::ios::binary);
  // Opened in binary mode and compared whole, so a changed line ending or a re-written document
  // would show.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), r.configYaml);
  // The mask drops the special bits and leaves the nine permission bits, which must be exactly
  // 0600: subscription documents carry node passwords.
  EXPECT_EQ(std::filesystem::status(home_ / "active_config.yaml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(DesktopHostTest, SelectionModesAndDelays) {
  auto started = run(host_->StartDesktop(request(document())));
  ASSERT_TRUE(started) << started.error().message();
  // The empty group name stands for the primary group, so this looks for "nowhere" among that
  // group's members.
  auto missing = run(host_->SelectProxy("", "nowhere"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "proxy not exist");
  ASSERT_TRUE(run(host_->SelectProxy("", "香港 01")));
  // The mode is accepted with capitals and a trailing space, and modeName() gives it back as
  // "global".
  ASSERT_TRUE(run(host_->SetMode("GLOBAL ")));
  EXPECT_EQ(host_->modeName(), "global");
  EXPECT_EQ(curl(started->mixedPort, webUrl()), "hello");
  auto bad = run(host_->SetMode("fast"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown mode: fast");

  const std::string probeUrl = "http://127.0.0.1:" + std::to_string(probe_.local_endpoint().port()) + "/generate_204";
  // The result is a time in milliseconds, with -1 for a failed test or an unknown node. It is kept
  // to compare with the node list below.
  const int delay = run(host_->TestDelay("香港 01", probeUrl, 3000));
  EXPECT_GE(delay, 0);
  EXPECT_EQ(run(host_->TestDelay("no such node", probeUrl, 3000)), -1);
  // A failed test shows -1 in the node list until a later test succeeds.
  EXPECT_EQ(run(host_->TestDelay("日本 01", "http://127.0.0.1:1/", 1000)), -1);
  // The list has to show the last result for each tested node: the measured number for one, -1 for
  // the other.
  auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
  for (const auto& node : proxies["nodes"]) {
    if (node["name"] == "日本 01") {
      EXPECT_EQ(node["delay"], -1);
    }
    if (node["name"] == "香港 01") {
      EXPECT_EQ(node["delay"], delay);
    }
  }
}

TEST_F(DesktopHostTest, StopAndErrors) {
  // The host has not been started yet, so the answer is an error about its state and not about the
  // unknown name.
  auto stoppedSelect = run(host_->SelectProxy("", "x"));
  ASSERT_FALSE(stoppedSelect);
  EXPECT_EQ(stoppedSelect.error().message(), "core is not running");
  run(host_->Stop());  // stopping a stopped engine does nothing

  struct Case {
    std::string yaml;
    std::string prefix;
  };
  // The cases fail at successive stages, and the prefix tells which: blank text is refused
  // outright, the unclosed list fails as YAML, and the group naming an unknown proxy is valid YAML
  // that fails as a configuration.
  const Case cases[] = {
      {"   ", "configYaml is empty"},
      {"proxies: {not: [a list", "unmarshal config: "},
      {"proxy-groups:\n  - {name: G, type: select, proxies: [nowhere]}\n", "parse config: "},
  };
  for (const auto& c : cases) {
    auto r = run(host_->StartDesktop(request(c.yaml)));
    ASSERT_FALSE(r) << c.yaml;
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    // A failed start must not leave a half-started engine behind.
    EXPECT_FALSE(host_->running());
  }
  // The document is valid here, so the blank home directory is the only thing that can be refused.
  // A single space counts as empty.
  auto blankHome = request(document());
  blankHome.homeDir = " ";
  EXPECT_EQ(run(host_->StartDesktop(blankHome)).error().message(), "homeDir is empty");

  auto first = run(host_->StartDesktop(request(document())));
  ASSERT_TRUE(first);
  auto second = run(host_->StartDesktop(request(document())));  // tears the first down first
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(curl(second->mixedPort, webUrl()), "hello");
  run(host_->Stop());
  EXPECT_FALSE(host_->running());
  // Port 0 is how a stopped host reports that it has no listener; the request below confirms that
  // the old port no longer answers.
  EXPECT_EQ(host_->mixedPort(), 0);
  EXPECT_EQ(curl(second->mixedPort, webUrl()), "");
}

TEST_F(DesktopHostTest, ServiceShapedSubscriptionBuildsEveryNode) {
  std::ifstream in(std::string(VELMORA_FIXTURES) + "/subscription-sample.yaml", std::ios::binary);
  std::string yaml(std::istreambuf_iterator<char>(in), {});
  // A missing fixture file reads as an empty string and is caught here, before the replacements.
  ASSERT_FALSE(yaml.empty());
  // Every address the document names moves to loopback: the groups' first health checks
  // and the nodes' server lookups must not leave the machine.
  yaml = std::regex_replace(yaml, std::regex(R"((203\.0\.113|198\.51\.100|192\.0\.2)\.\d+)"), "127.0.0.1");
  yaml = std::regex_replace(yaml, std::regex(R"(us\.example\.net)"), "127.0.0.1");
  // The health checks are sent to a loopback port where no server is started, so they end without
  // leaving the machine.
  yaml = std::regex_replace(yaml, std::regex(R"(https://www\.gstatic\.com/generate_204)"),
                            "http://127.0.0.1:9/generate_204");
  yaml = std::regex_replace(yaml, std::regex(R"(https://(223\.5\.5\.5|doh\.pub)/dns-query)"), "127.0.0.1");
  yaml = std::regex_replace(yaml, std::regex(R"(223\.5\.5\.5|119\.29\.29\.29)"), "127.0.0.1");
  // GEOIP,CN needs the country database; without a network it must already be there.
  std::filesystem::create_directories(home_);
  const std::string writer = std::string(VELMORA_SOURCE_DIR) + "/tests/engine/component/geodata/write_mmdb.pl";
  ASSERT_EQ(std::system(("perl " + writer + " " + (home_ / "Country.mmdb").string() + " country 1.0.0.0/8=CN").c_str()),
            0);
  auto started = run(host_->StartDesktop(request(yaml)));
  ASSERT_TRUE(started) << started.error().message();
  auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
  EXPECT_EQ(proxies["primaryGroup"], "🚀 节点选择");
  std::map<std::string, std::string> types;
  // Keyed by name, so the checks don't depend on the list's order. A missing node reads as an
  // empty type and fails the comparison.
  for (const auto& node : proxies["nodes"]) types[node["name"]] = node["type"];
  EXPECT_EQ(types["香港 01"], "Vless");
  EXPECT_EQ(types["日本 Hy2"], "Hysteria2");
  EXPECT_EQ(types["♻️ 自动选择"], "URLTest");
  // Uses count() because looking the name up with [] would insert it.
  EXPECT_EQ(types.count("DIRECT"), 0u);
}

// Log lines of the engine while a test runs.
class CaptureSink : public log::Sink {
 public:
  void write(std::string_view line) override {
    // The engine logs from the io threads while the test thread reads, so both sides take the
    // lock.
    std::lock_guard lock(mu_);
    text_.append(line).push_back('\n');
  }
  std::string text() {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, which the caller can search while more lines arrive.
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST_F(DesktopHostTest, NodesNeedingWhatThisBuildLacksLoadAndFailTheirDialsClearly) {
  auto sink = std::make_shared<CaptureSink>();
  // The sink is set for the whole process, not for one host, so it is put back at the end of the
  // test.
  log::setSink(sink);
  // Three of the nodes ask for something this build cannot do, yet the document must still load.
  // The working direct node comes first in the selector and is what the first request uses.
  const std::string yaml = R"(proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 Hy2", type: hysteria2, server: 127.0.0.1, port: 9, password: p, obfs: gecko, obfs-password: o}
  - {name: "加密 01", type: vless, server: 127.0.0.1, port: 9, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, encryption: mlkem768x25519plus.native.0rtt.x}
  - {name: "夸克 01", type: vless, server: 127.0.0.1, port: 9, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, network: kcp}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01", "日本 Hy2", "加密 01", "夸克 01"]}
rules:
  - MATCH,🚀 节点选择
)";
  auto started = run(host_->StartDesktop(request(yaml)));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_EQ(curl(started->mixedPort, webUrl()), "hello");
  auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
  std::map<std::string, std::string> types;
  for (const auto& node : proxies["nodes"]) types[node["name"]] = node["type"];
  EXPECT_EQ(types["日本 Hy2"], "Hysteria2");
  EXPECT_EQ(types["加密 01"], "Vless");
  EXPECT_EQ(types["夸克 01"], "Vless");

  const std::string probeUrl = "http://127.0.0.1:" + std::to_string(probe_.local_endpoint().port()) + "/generate_204";
  struct Case {
    const char* node;
    const char* text;
  };
  const Case cases[] = {
      {"日本 Hy2", "proxy 日本 Hy2: obfs gecko is not supported by this build"},
      {"加密 01", "proxy 加密 01: vless encryption mlkem768x25519plus.native.0rtt.x is not supported by this build"},
      {"夸克 01", "proxy 夸克 01: the kcp transport is not supported by this build"},
  };
  for (const auto& c : cases) {
    // The same cause has to show in three ways: -1 from the delay test, no answer through the
    // proxy, and a log line naming the node and the option.
    EXPECT_EQ(run(host_->TestDelay(c.node, probeUrl, 3000)), -1) << c.node;
    ASSERT_TRUE(run(host_->SelectProxy("", c.node)));
    EXPECT_EQ(curl(started->mixedPort, webUrl()), "") << c.node;
    EXPECT_NE(sink->text().find(c.text), std::string::npos) << c.text << "\n" << sink->text();
  }
  log::setSink(nullptr);
}

TEST_F(DesktopHostTest, ProvidersLoadRouteAndFollowTheirUpdates) {
  engine::testing::ListServer lists;
  const std::string probeUrl = lists.url("/generate_204");
  // The lists are in place before the start, because providers are fetched while the host is
  // starting. Paths that are not set, /gone and /missing, stand for failing downloads.
  lists.set("/generate_204", {204, "", {}});
  // At first the set covers loopback, so the rule that uses it rejects requests to the test's own
  // web server.
  lists.set("/rules", {200, "# loopback is refused\nIP-CIDR,127.0.0.0/8,no-resolve\n", {}});
  // One node that dials, one that loads but cannot dial because of its encryption, and one of an
  // unknown type, which is left out without losing the other two.
  lists.set("/nodes", {200,
                       R"(proxies:
  - {name: "订阅 01", type: direct}
  - {name: "坏 01", type: vless, server: 127.0.0.1, port: 9, uuid: x, encryption: aes-128-gcm}
  - {name: "坏 02", type: nosuch}
)",
                       {}});
  // A list whose aliases expand a vless node's options to a million entries from 700
  // bytes: refused as a whole, the rest of the subscription unaffected.
  std::string bomb = "m0: &m0 {k0: x, k1: x, k2: x, k3: x, k4: x, k5: x, k6: x, k7: x, k8: x, k9: x}\n";
  // Each level holds ten references to the level below, so m0 has 10 entries, m1 stands for 100,
  // and m5 for 1,000,000 once expanded.
  for (int level = 1; level < 6; ++level) {
    bomb += "m" + std::to_string(level) + ": &m" + std::to_string(level) + " {";
    for (int i = 0; i < 10; ++i) bomb += (i ? ", k" : "k") + std::to_string(i) + ": *m" + std::to_string(level - 1);
    bomb += "}\n";
  }
  bomb +=
      "proxies:\n  - {name: 炸 01, type: vless, server: 127.0.0.1, port: 9, uuid: b831381d-6324-4d53-ad4f-8cda48b30811,"
      " reality-opts: *m5}\n  - {name: 炸 02, type: direct}\n";
  lists.set("/bomb", {200, bomb, {}});
  // An interval of 1 makes the node list and the refused rule set refresh every second, so the
  // later changes are seen within the test. The other downloads have no such interval.
  const std::string yaml = R"(proxy-providers:
  dead: {type: http, url: ")" +
                           lists.url("/gone") + R"("}
  bomb: {type: http, url: ")" +
                           lists.url("/bomb") + R"("}
  sub: {type: http, url: ")" +
                           lists.url("/nodes") + R"(", interval: 1,
        health-check: {enable: true, url: ")" +
                           probeUrl + R"(", interval: 600}}
rule-providers:
  refused: {type: http, behavior: classical, format: text, url: ")" +
                           lists.url("/rules") + R"(", interval: 1}
  unreachable: {type: http, behavior: domain, url: ")" +
                           lists.url("/missing") + R"("}
  inline: {type: inline, behavior: domain, payload: ["+.inline.test"]}
proxy-groups:
  - {name: "🚀 节点选择", type: select, use: [sub]}
  - {name: "全部", type: select, include-all: true}
  - {name: "空", type: select, use: [dead]}
rules:
  - RULE-SET,unreachable,REJECT
  - RULE-SET,inline,REJECT
  - RULE-SET,refused,REJECT
  - MATCH,🚀 节点选择
)";
  auto started = run(host_->StartDesktop(request(yaml)));
  ASSERT_TRUE(started) << started.error().message();
  // The failed rule download was tried once and did not stop the start; its rule, first in the
  // list, matches nothing.
  EXPECT_EQ(lists.hits("/missing"), 1);
  EXPECT_EQ(lists.hits("/gone"), 1);  // an empty provider; its group falls back
  // The download went to the cache in the home directory, owner-only.
  bool cached = false;
  // Throws if the directory is missing; the flag below also catches one that exists but is empty.
  for (const auto& file : std::filesystem::directory_iterator(home_ / "rules")) {
    cached = true;
    EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  EXPECT_TRUE(cached);

  auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
  std::map<std::string, std::string> types;
  for (const auto& node : proxies["nodes"]) types[node["name"]] = node["type"];
  EXPECT_EQ(types["订阅 01"], "Direct");
  EXPECT_EQ(types["坏 01"], "Vless");
  EXPECT_EQ(types.count("坏 02"), 0u);
  EXPECT_EQ(lists.hits("/bomb"), 1);
  // Refused by the reader's limits before any entry is built, not entry by entry.
  EXPECT_EQ(types.count("炸 01"), 0u);
  EXPECT_EQ(types.count("炸 02"), 0u);
  // The provider's own health check tested its nodes at load: the one that dials reached
  // the test address.
  for (int i = 0; i < 40 && lists.hits("/generate_204") == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Two nodes are checked but a single request arrives, since the one with unsupported encryption
  // fails before it reaches the address.
  EXPECT_EQ(lists.hits("/generate_204"), 1);
  // The node list's delay test reaches a provider's node as well.
  EXPECT_GT(run(host_->TestDelay("订阅 01", probeUrl, 3000)), 0);
  // The node is found in the provider but cannot dial, so the result is -1 as for a failed test.
  EXPECT_EQ(run(host_->TestDelay("坏 01", probeUrl, 3000)), -1);
  // include-all takes the provider's nodes too.
  ASSERT_TRUE(run(host_->SelectProxy("全部", "订阅 01")));

  // Loopback is refused by the downloaded set; once the list changes the next
  // connection goes through the provider's node.
  EXPECT_EQ(curl(started->mixedPort, webUrl()), "");
  lists.set("/rules", {200, "IP-CIDR,10.0.0.0/8,no-resolve\n", {}});
  std::string answer;
  // Polls for about four seconds at least, several times the one-second refresh interval, and ends
  // as soon as the new rules are in force.
  for (int i = 0; i < 40 && answer != "hello"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    answer = curl(started->mixedPort, webUrl());
  }
  EXPECT_EQ(answer, "hello");
  ASSERT_TRUE(run(host_->SelectProxy("", "订阅 01")));
  EXPECT_EQ(curl(started->mixedPort, webUrl()), "hello");

  // A provider whose list changes hands its groups the new nodes.
  lists.set("/nodes", {200, "proxies:\n  - {name: \"订阅 02\", type: direct}\n", {}});
  bool renewed = false;
  // Selecting the new node works as the test for the update: it is refused until the group has
  // taken over the changed list.
  for (int i = 0; i < 40 && !renewed; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    renewed = run(host_->SelectProxy("🚀 节点选择", "订阅 02")).has_value();
  }
  EXPECT_TRUE(renewed);
  EXPECT_EQ(curl(started->mixedPort, webUrl()), "hello");
  // An update replaces the provider's nodes instead of adding to them, so the old name is no
  // longer a member.
  EXPECT_FALSE(run(host_->SelectProxy("🚀 节点选择", "订阅 01")));
}

TEST_F(DesktopHostTest, PrimaryGroupChoiceAndLanBinding) {
  struct Case {
    std::string groups;
    std::string primary;
  };
  // In the second case B comes first in the document, yet A is expected, so document order does
  // not decide between names that are not well known. Without any groups the built-in GLOBAL is
  // the primary one.
  const Case cases[] = {
      // A url-test group with a well-known name is passed over for a selector.
      {"  - {name: Proxy, type: select, proxies: [a, b]}\n  - {name: 节点选择, type: url-test, url: "
       "\"http://127.0.0.1:9/\", proxies: [a, b]}\n",
       "Proxy"},
      {"  - {name: B, type: select, proxies: [a]}\n  - {name: A, type: select, proxies: [b]}\n", "A"},
      {"", "GLOBAL"},
  };
  for (const auto& c : cases) {
    const std::string yaml = "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: direct}\n" +
                             std::string(c.groups.empty() ? "" : "proxy-groups:\n" + c.groups) +
                             "rules: [\"MATCH,DIRECT\"]\n";
    // Each pass starts the host again without a Stop() in between, relying on a start to tear down
    // the previous engine.
    auto started = run(host_->StartDesktop(request(yaml)));
    ASSERT_TRUE(started) << started.error().message();
    auto proxies = nlohmann::json::parse(run(host_->GetProxiesJson()));
    EXPECT_EQ(proxies["primaryGroup"], c.primary) << yaml;
  }
  // LAN access binds every interface.
  auto lan = request(document());
  lan.allowLan = true;
  auto started = run(host_->StartDesktop(lan));
  ASSERT_TRUE(started) << started.error().message();
  EXPECT_TRUE(started->allowLan);
  EXPECT_TRUE(host_->allowLan());
  asio::io_context probe;
  tcp::acceptor rival(probe);
  error_code ec;
  // Opened and bound in separate steps: the constructor that takes an endpoint would turn on
  // address reuse and throw on failure, while here a plain bind has to report the conflict through
  // ec.
  rival.open(tcp::v4(), ec);
  rival.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<std::uint16_t>(started->mixedPort)), ec);
  EXPECT_TRUE(ec) << "the mixed port should hold every interface";
}

// The geo database downloads: one bound for the whole exchange, a size cap, redirects.
TEST(EngineFetcher, DownloadsAreBoundedAsAWhole) {
  // The fetch function returns its result directly, so the calling thread blocks and the network
  // work needs threads of its own.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  engine::testing::ListServer server;
  server.set("/db", {200, "database bytes", {}});
  // The answer is held back for five seconds, well past the one-second limit that get() sets.
  server.set("/slow", {200, "late", std::chrono::seconds(5)});
  server.setRedirect("/moved", "/db");
  const auto fetch = engineFetcher(io.get_executor());
  auto get = [&](const std::string& path, std::size_t cap) {
    return fetch(engine::geodata::FetchRequest{server.url(path), std::chrono::seconds(1), cap});
  };
  // A redirect is followed to /db, and the 14 bytes there fit the limit of 1000.
  auto ok = get("/moved", 1000);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "database bytes");
  const auto started = std::chrono::steady_clock::now();
  auto slow = get("/slow", 1000);
  // 2500 ms leaves a slow machine some room above the one-second limit but stays far below the
  // five seconds the server takes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().message().find("no answer within 1000 ms"), std::string::npos) << slow.error().message();
  // The same 14 bytes against a limit of 5 are an error, not a shortened result.
  auto big = get("/db", 5);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("larger than 5 bytes"), std::string::npos) << big.error().message();
  auto missing = get("/none", 1000);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("status 404"), std::string::npos) << missing.error().message();
  // Without the guard, run() returns once the remaining work is done; joining before this would
  // wait forever.
  work.reset();
  for (auto& t : threads) t.join();
}

TEST(DesktopOverlay, PortProbeSkipsTakenPorts) {
  asio::io_context io;
  tcp::acceptor taken(io);
  error_code ec;
  taken.open(tcp::v4(), ec);
  // Hold some port and ask for it: the next one comes back.
  taken.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  taken.listen();
  const int held = taken.local_endpoint().port();
  // The probe searches upwards, so above port 65535 there would be nothing left to offer.
  if (held >= 65535) GTEST_SKIP() << "the system gave the last port";
  auto port = pickAvailablePort(held, false);
  ASSERT_TRUE(port);
  EXPECT_NE(*port, held);
  EXPECT_GT(*port, held);
  // The search is expected to settle within thirty ports of the one asked for.
  EXPECT_LE(*port, held + 30);
}

// An earlier run's connections in TIME_WAIT keep its port bound without a listener: the
// mixed listener (address reuse) can take it, so the probe must offer it.
TEST(DesktopOverlay, PortProbeOffersAPortThatOnlyHoldsTimeWait) {
  asio::io_context io;
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const int port = listener.local_endpoint().port();
  tcp::socket client(io);
  // The system completes the connection from the listener's queue, so connect() returns before
  // accept() is called and one thread is enough.
  client.connect(listener.local_endpoint());
  tcp::socket served = listener.accept();
  // The side that closes first keeps TIME_WAIT on the listener's port.
  served.close();
  char byte;
  error_code ec;
  // Waits for the end of the stream, which proves that the server's close has arrived before the
  // client closes its own side. Otherwise TIME_WAIT could land on the client's port.
  client.read_some(asio::buffer(&byte, 1), ec);
  client.close();
  // From here the port has no listener, only the finished connection in TIME_WAIT.
  listener.close();
  auto picked = pickAvailablePort(port, false);
  ASSERT_TRUE(picked);
  EXPECT_EQ(*picked, port);
}

TEST(DesktopOverlay, OverlaySettingsAndTunRules) {
  // The document is built to be overridden: DNS is off, the process rule is in lower case, the two
  // excluded ranges are the same network, and the four servers cover a public address, a private
  // one, a name and one in the fake address range.
  auto raw = engine::config::UnmarshalRawConfig(
      "dns: {enable: false}\nrules: [\"process-name,chrome.exe,DIRECT\", \"MATCH,DIRECT\"]\n"
      "proxies:\n  - {name: a, type: direct, server: 203.0.113.7}\n  - {name: b, type: direct, server: 10.1.1.1}\n"
      "  - {name: c, type: direct, server: example.com}\n  - {name: d, type: direct, server: 198.18.3.3}\n"
      "tun: {route-exclude-address: [203.0.113.0/24, 203.0.113.9/24]}\n");
  ASSERT_TRUE(raw) << raw.error().message();
  applyOverlay(*raw, 17891, true, true, " Global");
  EXPECT_EQ(raw->MixedPort, 17891);
  EXPECT_EQ(raw->BindAddress, "*");
  // The start mode " Global" is read without regard to its leading space or capitals.
  EXPECT_EQ(raw->Mode, engine::TunnelMode::Global);
  EXPECT_EQ(raw->FindProcessMode, engine::FindProcessMode::Strict);
  EXPECT_EQ(raw->LogLevel, log::Level::Warning);
  // The overlay wins over the document's own "enable: false".
  EXPECT_TRUE(raw->DNS.Enable);
  EXPECT_EQ(raw->DNS.EnhancedMode, engine::DNSMode::FakeIP);
  EXPECT_EQ(raw->DNS.FakeIPRange, "198.18.0.1/16");
  EXPECT_TRUE(raw->Tun.Enable);
  EXPECT_EQ(raw->Tun.Device, "Velmora");
  ASSERT_FALSE(raw->Rule.empty());
  EXPECT_EQ(raw->Rule.front(), "IP-CIDR,198.18.0.2/32,REJECT,no-resolve");
  const std::vector<std::string> expected = {"203.0.113.0/24",     "10.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",
                                             "169.254.0.0/16",     "172.16.0.0/12", "192.168.0.0/16", "224.0.0.0/4",
                                             "255.255.255.255/32", "203.0.113.7/32"};
  EXPECT_EQ(raw->Tun.RouteExcludeAddress, expected);

  // An empty mode means rule mode.
  EXPECT_EQ(parseStartMode(""), engine::TunnelMode::Rule);
  EXPECT_EQ(parseStartMode("DIRECT"), engine::TunnelMode::Direct);
  // The rule's type decides, not its text: a domain that contains "process-name" does not count,
  // while a type with a leading space and capitals does.
  EXPECT_FALSE(configUsesProcessRules({"DOMAIN,process-name.test,DIRECT"}));
  EXPECT_TRUE(configUsesProcessRules({" Process-Path-Regex,.*,DIRECT"}));
}

}  // namespace
}  // namespace velmora::nimbracore
