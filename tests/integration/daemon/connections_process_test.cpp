// The real daemon's live connection list and rule explanation: connections opened through
// the mixed port are listed with the rule and chain they took, closed one by one and all
// at once; the explanation of a host names the same rule the real connection then takes.
#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"

namespace velmora::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

// Runs the daemon binary for each test and drives it through its HTTP API and through real CONNECT
// tunnels. The fixture reads port and token from the first output line, and start() loads a fixed
// document and returns the mixed port, so both must succeed before a tunnel can be opened. The
// main test asks for the explanation of a host, opens a tunnel to that same host and compares the
// listed connection with the explanation. Tunnels stay open, so the list grows by one per case
// until it is emptied, first by id and then as a whole.
const std::string kBinary = VELMORA_CORE_BIN;

// Accepts loopback connections and holds them open until it ends.
class HoldServer {
 public:
  HoldServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    // A failed bind or listen returns before the thread exists and leaves port_ at 0, which the
    // test asserts against; the destructor then has nothing to join.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 64) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // The zeroed sin_port let the kernel pick a free port, and getsockname has just written that
    // choice into the address in network byte order.
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        // The 50 ms timeout is what lets the thread notice stop_; a blocking accept would keep the
        // destructor waiting in join.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) == 1) {
          const int c = ::accept(fd_, nullptr, nullptr);
          // No lock is needed: this thread alone touches the vector until the destructor has
          // joined it.
          if (c >= 0) held_.push_back(c);
        }
      }
    });
  }
  ~HoldServer() {
    // The order matters: the thread polls fd_ and appends to held_, so it has to be stopped and
    // joined before either is closed or walked.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int c : held_) ::close(c);
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> held_;
  std::thread thread_;
};

// A CONNECT tunnel through the mixed port; -1 when the proxy refused it.
int openTunnel(int mixedPort, const std::string& host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixedPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The comma operator closes the descriptor first and then yields -1 as the result.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return ::close(fd), -1;
  const std::string target = host + ":" + std::to_string(port);
  const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return ::close(fd), -1;
  std::string head;
  char c;
  // Reading byte by byte stops exactly after the blank line, so tunnel data is left in the socket
  // for endedByPeer. The 4096 limit bounds an answer that never ends its header.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096) {
    pollfd p{fd, POLLIN, 0};
    // Each byte may take up to 5 s. A timeout or a close only leaves the loop; the partial head is
    // then judged by the status check below.
    if (::poll(&p, 1, 5000) != 1 || ::recv(fd, &c, 1, 0) != 1) break;
    head.push_back(c);
  }
  if (head.find(" 200") == std::string::npos) return ::close(fd), -1;
  return fd;
}

// True when the peer ends the connection within the timeout.
bool endedByPeer(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  // Silence for the whole timeout counts as still open.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
  char c;
  // Zero is an orderly close and a negative value an error such as a reset; both count as ended. A
  // received byte means the peer is still there, and that byte is consumed.
  return ::recv(fd, &c, 1, 0) <= 0;
}

const char* const kDocument = R"(hosts:
  exact.example: [127.0.0.1]
  www.video.example: [127.0.0.1]
  my-keyword.example: [127.0.0.1]
  a.sub.example: [127.0.0.1]
  b.sub.example: [127.0.0.1]
  skip.example: [127.0.0.1]
  lan.example: [127.0.0.1]
  other.example: [127.0.0.1]
proxies:
  - {name: "香港 01", type: direct}
  - {name: "日本 01", type: direct}
proxy-groups:
  - {name: "🚀 节点选择", type: select, proxies: ["香港 01", "日本 01"]}
  - {name: "自动", type: select, proxies: ["日本 01"]}
  - {name: "媒体", type: select, proxies: ["自动", "🚀 节点选择"]}
rules:
  - DOMAIN,exact.example,DIRECT
  - DOMAIN-SUFFIX,video.example,媒体
  - DOMAIN-KEYWORD,keyword,🚀 节点选择
  - SUB-RULE,(DOMAIN-SUFFIX,sub.example),subset
  - DOMAIN,skip.example,PASS
  - AND,((GEOIP,lan),(DOMAIN-KEYWORD,lan)),自动
  - MATCH,媒体
sub-rules:
  subset:
    - DOMAIN,a.sub.example,香港 01
    - MATCH,DIRECT
)";

class ConnectionsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = std::make_unique<Process>(
        kBinary, std::vector<std::string>{"--home", (tmp_.path() / "home").string()},
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_REGISTRY_DIR", (tmp_.path() / "reg").string()},
                                                         {"XDG_CONFIG_HOME", (tmp_.path() / "xdg").string()}});
    // The banner doubles as the ready signal, since the port to talk to is known only from it.
    auto line = daemon_->readLine(10s);
    ASSERT_TRUE(line) << daemon_->readAllErr(1s);
    const auto banner = json::parse(*line);
    port_ = banner["port"];
    auth_ = {{"X-Velmora-Token", banner["token"]}};
    json_ = auth_;
    json_.emplace_back("Content-Type", "application/json");
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when an assertion in SetUp failed, so the process may be
    // missing here.
    if (daemon_) {
      daemon_->signal(SIGTERM);
      daemon_->wait(10s);
    }
  }

  // Returns the mixed port, or 0 after recording a failure, so callers assert a value above 0
  // before they go on.
  int start() {
    const json start = {{"configYaml", kDocument}, {"mode", "rule"}, {"enableSystemProxy", false}};
    auto started = httpRequest(port_, "POST", "/start", auth_, start.dump());
    if (!started || started->status != 200) {
      ADD_FAILURE() << (started ? started->body : "no answer");
      return 0;
    }
    return json::parse(started->body)["mixedPort"];
  }
  // A request without an answer becomes a default HttpAnswer, which lets callers compare a status
  // without testing an optional.
  HttpAnswer explain(const json& body, bool asJson = true) {
    // Not JSON: a form's type, as a page's cross-origin "simple" request would send.
    auto form = auth_;
    form.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    auto a = httpRequest(port_, "POST", "/rules/explain", asJson ? json_ : form, body.dump());
    return a ? *a : HttpAnswer{};
  }
  json connections() {
    auto a = httpRequest(port_, "GET", "/connections", auth_);
    EXPECT_TRUE(a && a->status == 200);
    return a ? json::parse(a->body) : json();
  }
  // Waits (bounded) until the listed count is `n`.
  json connectionsWhenCount(std::size_t n) {
    // 200 tries with 20 ms pauses give about 4 s plus request time. When they run out the last
    // list is returned, so the caller's own check fails and can show what was listed.
    json list;
    for (int i = 0; i < 200; ++i) {
      list = connections();
      if (list["connections"].size() == n) break;
      std::this_thread::sleep_for(20ms);
    }
    return list;
  }

  // Declared before daemon_ and therefore destroyed after it: the directory outlives the process
  // that writes into it.
  TempDir tmp_;
  std::unique_ptr<Process> daemon_;
  int port_ = 0;
  std::vector<std::pair<std::string, std::string>> auth_, json_;
};

TEST_F(ConnectionsProcessTest, ExplanationsNameTheRuleTheRealConnectionTakes) {
  // Without an engine there is nothing to explain and nothing to list.
  auto idle = explain({{"host", "exact.example"}});
  EXPECT_EQ(idle.status, 409) << idle.body;
  EXPECT_EQ(connections()["connections"], json::array());

  HoldServer target;
  ASSERT_GT(target.port(), 0);
  const int mixed = start();
  ASSERT_GT(mixed, 0);

  // An empty text means the rule text is not compared. The chain runs from the group the rule
  // names down to the node finally used.
  struct Case {
    std::string host;
    int index;
    std::string text, target;
    std::vector<std::string> chain;
  };
  // Both sub.example hosts report index 3, the SUB-RULE line, yet differ in target: a.sub.example
  // hits the first line of subset and gets 香港 01, while b.sub.example falls to its MATCH and gets
  // DIRECT. A group leads to its first member, so 媒体 gives 自动 and then 日本 01.
  const Case cases[] = {
      {"exact.example", 0, "DOMAIN,exact.example,DIRECT", "DIRECT", {"DIRECT"}},
      {"www.video.example", 1, "DOMAIN-SUFFIX,video.example,媒体", "媒体", {"媒体", "自动", "日本 01"}},
      {"my-keyword.example", 2, "DOMAIN-KEYWORD,keyword,🚀 节点选择", "🚀 节点选择", {"🚀 节点选择", "香港 01"}},
      {"a.sub.example", 3, "", "香港 01", {"香港 01"}},
      {"b.sub.example", 3, "", "DIRECT", {"DIRECT"}},
      {"lan.example", 5, "", "自动", {"自动", "日本 01"}},
      // The PASS line matches and is skipped: the walk goes on to the end.
      {"skip.example", 6, "MATCH,媒体", "媒体", {"媒体", "自动", "日本 01"}},
      {"other.example", 6, "MATCH,媒体", "媒体", {"媒体", "自动", "日本 01"}},
  };
  std::vector<int> open;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto a = explain({{"host", c.host}, {"port", target.port()}});
    ASSERT_EQ(a.status, 200) << a.body;
    const auto e = json::parse(a.body);
    EXPECT_EQ(e["matched"], true);
    EXPECT_EQ(e["mode"], "rule");
    EXPECT_EQ(e["rule"]["index"], c.index);
    if (!c.text.empty()) {
      EXPECT_EQ(e["rule"]["text"], c.text);
    }
    EXPECT_EQ(e["target"], c.target);
    EXPECT_EQ(e["chain"].get<std::vector<std::string>>(), c.chain);
    EXPECT_EQ(e["node"], c.chain.back());

    const int fd = openTunnel(mixed, c.host, target.port());
    ASSERT_GE(fd, 0);
    open.push_back(fd);
    // The new descriptor is already counted in open, so this waits until its connection is listed
    // too.
    const auto list = connectionsWhenCount(open.size());
    const json* taken = nullptr;
    for (const auto& conn : list["connections"]) {
      // The pointer refers into list, which must stay alive and unchanged for the comparisons
      // below.
      if (conn["host"] == c.host) taken = &conn;
    }
    ASSERT_NE(taken, nullptr) << list.dump();
    // Comparing with the explanation instead of constants also covers the cases whose rule text is
    // left empty.
    EXPECT_EQ((*taken)["rule"], e["rule"]["type"]);
    EXPECT_EQ((*taken)["rulePayload"], e["rule"]["payload"]);
    EXPECT_EQ((*taken)["chain"], e["chain"]);
    EXPECT_EQ((*taken)["network"], "tcp");
    EXPECT_EQ((*taken)["port"], target.port());
  }

  // A name the hosts table does not know is resolved only when a rule needs its address.
  const auto lazy = json::parse(explain({{"host", "cdn.video.example"}, {"port", 443}}).body);
  // DOMAIN-SUFFIX decides on the name alone, so the walk ends at rule 1 before an address is
  // needed and destinationIP stays empty.
  EXPECT_EQ(lazy["rule"]["index"], 1);
  EXPECT_EQ(lazy["destinationIP"], "");

  // One by id: that tunnel ends, the others stay.
  auto list = connections();
  ASSERT_EQ(list["connections"].size(), open.size());
  EXPECT_EQ(list["count"], open.size());
  const std::string firstId = list["connections"][0]["id"];
  const std::string firstHost = list["connections"][0]["host"];
  auto closed = httpRequest(port_, "DELETE", "/connections/" + firstId, auth_);
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->status, 200) << closed->body;
  // The order of the list is not assumed: the host of its first entry is looked up in cases, whose
  // positions match those in open because each case pushed one descriptor.
  std::size_t index = 0;
  while (index < std::size(cases) && cases[index].host != firstHost) ++index;
  ASSERT_LT(index, open.size());
  EXPECT_TRUE(endedByPeer(open[index], 5s));
  // The modulo picks a neighbour even for the last case: with 8 tunnels, index 7 wraps to 0.
  EXPECT_FALSE(endedByPeer(open[(index + 1) % open.size()], 100ms));
  EXPECT_EQ(connectionsWhenCount(open.size() - 1)["connections"].size(), open.size() - 1);
  // The same id a second time must be unknown, which shows that the entry was removed and not just
  // its socket closed.
  auto again = httpRequest(port_, "DELETE", "/connections/" + firstId, auth_);
  EXPECT_EQ(again->status, 404);
  EXPECT_EQ(json::parse(again->body)["error"], "connection not found");

  // Then all of them.
  auto all = httpRequest(port_, "DELETE", "/connections", auth_);
  EXPECT_EQ(all->status, 200);
  for (std::size_t i = 0; i < open.size(); ++i) {
    if (i != index) {
      EXPECT_TRUE(endedByPeer(open[i], 5s)) << cases[i].host;
    }
  }
  EXPECT_EQ(connectionsWhenCount(0)["connections"].size(), 0u);
  for (int fd : open) ::close(fd);
}

TEST_F(ConnectionsProcessTest, BadRequestsGetClearErrors) {
  ASSERT_GT(start(), 0);
  struct Case {
    json body;
    int status;
    std::string error;
  };
  // The blank host gives the same error as a missing one, and 300 characters exceed the limit of
  // 253 named in the message. A port in quotes is a type error, distinct from a number out of
  // range.
  const Case cases[] = {
      {json::object(), 400, "host is empty"},
      {{{"host", "   "}}, 400, "host is empty"},
      {{{"host", std::string(300, 'a')}}, 400, "host is longer than 253 characters"},
      {{{"host", "a b"}}, 400, "invalid host \"a b\""},
      {{{"host", "x.example"}, {"port", 70000}}, 400, "invalid port 70000"},
      {{{"host", "x.example"}, {"port", -1}}, 400, "invalid port -1"},
      {{{"host", "x.example"}, {"port", "443"}},
       400,
       "invalid json: cannot unmarshal string into field \"port\" of type int"},
      {{{"host", "x.example"}, {"network", "icmp"}}, 400, "unknown network \"icmp\" (tcp or udp)"},
  };
  for (const Case& c : cases) {
    auto a = explain(c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump();
    EXPECT_EQ(json::parse(a.body)["error"], c.error) << c.body.dump();
  }
  // The body is valid here, so the 415 can only come from the content type.
  auto form = explain({{"host", "x.example"}}, false);
  EXPECT_EQ(form.status, 415);
  auto anonymous = httpRequest(port_, "POST", "/rules/explain", {{"Content-Type", "application/json"}}, "{}");
  EXPECT_EQ(anonymous->status, 401);
  EXPECT_EQ(httpRequest(port_, "GET", "/connections", {})->status, 401);
  // With a valid token the remaining errors are told apart: a known path with the wrong method is
  // 405, while a DELETE with an empty id is 400.
  EXPECT_EQ(httpRequest(port_, "POST", "/connections", auth_)->status, 405);
  EXPECT_EQ(httpRequest(port_, "GET", "/connections/abc", auth_)->status, 405);
  EXPECT_EQ(httpRequest(port_, "DELETE", "/connections/", auth_)->status, 400);
  // The daemon still serves after all of them.
  EXPECT_EQ(explain({{"host", "exact.example"}, {"network", "UDP"}}).status, 200);
}

}  // namespace
}  // namespace velmora::testing
