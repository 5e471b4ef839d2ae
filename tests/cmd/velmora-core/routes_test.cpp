// The control API routes against test doubles of the engine host, the system proxy
// controller and the direct client, with the real file-backed registry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "cmd/velmora-core/control_api.h"
#include "cmd/velmora-core/sys/autostart.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "cmd/velmora-core/sys/sysproxy_backup.h"
#include "nimbracore/payloads.h"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nimbracore::StartRequest;
using nimbracore::StartResult;
using nlohmann::json;

// Each call stores its arguments and then answers with the value a test put in the matching field,
// so a test can check both what a route passed on and how it turned the outcome into an HTTP
// answer. The running state is written by StartDesktop and Stop, but tests also set it directly to
// skip a start request.
class FakeEngine final : public nimbracore::EngineHost {
 public:
  // The values are mixedPort, allowLan, tunEnabled and mode, in that order.
  Result<StartResult> startResult = StartResult{17890, false, false, "rule"};
  // A default Result<> is success; tests assign std::unexpected to make the command fail and {} to
  // make it succeed again.
  Result<> modeResult;
  Result<> selectResult;
  int delayResult = 42;
  std::string proxiesJson = R"({"primaryGroup":"P","selected":"a","selectedNow":"a","mode":"rule","nodes":[]})";
  nimbracore::TrafficFigures figures{1, 2, 3, 4, 5};

  std::vector<StartRequest> starts;
  int stops = 0;
  int closeAll = 0;
  std::vector<std::string> modes;
  std::vector<std::pair<std::string, std::string>> selects;
  std::vector<std::tuple<std::string, std::string, int>> delays;
  bool isRunning = false;
  int port = 0;
  bool tun = false;
  bool lan = false;

  // isRunning is cleared before the result is looked at, so a failed start leaves the fake stopped
  // even when it ran before. On success the status fields come from startResult and not from the
  // request, which lets tests tell the granted port from the wanted one.
  asio::awaitable<Result<StartResult>> StartDesktop(StartRequest r) override {
    starts.push_back(r);
    isRunning = false;
    if (startResult) {
      isRunning = true;
      port = startResult->mixedPort;
      tun = startResult->tunEnabled;
      lan = startResult->allowLan;
    }
    co_return startResult;
  }
  // Only the running flag and the port are reset; tun and lan keep their last values.
  asio::awaitable<void> Stop() override {
    ++stops;
    isRunning = false;
    port = 0;
    co_return;
  }
  asio::awaitable<Result<>> SetMode(std::string m) override {
    modes.push_back(m);
    co_return modeResult;
  }
  asio::awaitable<Result<>> SelectProxy(std::string g, std::string p) override {
    selects.emplace_back(g, p);
    co_return selectResult;
  }
  // The delay is a plain int with no error channel, so a failed measurement such as -1 travels as
  // an ordinary value.
  asio::awaitable<int> TestDelay(std::string n, std::string u, int t) override {
    delays.emplace_back(n, u, t);
    co_return delayResult;
  }
  asio::awaitable<std::string> GetProxiesJson() override { co_return proxiesJson; }
  nimbracore::TrafficFigures traffic() override { return figures; }
  void closeAllConnections() override { ++closeAll; }
  asio::awaitable<std::string> GetConnectionsJson() override { co_return R"({"connections":[],"count":0})"; }
  bool closeConnection(const std::string& id) override {
    closed.push_back(id);
    return id == "known";
  }
  // The running check comes before the port check, so a stopped engine answers "core is not
  // running" even for port 0.
  asio::awaitable<Result<std::string>> ExplainRuleJson(nimbracore::ExplainRequest r) override {
    explains.push_back(r);
    if (!isRunning) co_return fail("core is not running");
    if (r.port < 1 || r.port > 65535) co_return failf("invalid port {}", r.port);
    co_return std::string(R"({"ok":true})");
  }
  std::vector<std::string> closed;
  std::vector<nimbracore::ExplainRequest> explains;
  std::string modeName() override { return "global"; }
  bool running() override { return isRunning; }
  int mixedPort() override { return port; }
  bool allowLan() override { return lan; }
  bool tunEnabled() override { return tun; }
};

// Calls are recorded before the preset result is returned, so enables and disables count attempts,
// including those that fail.
class FakeSysProxy final : public sys::SysProxyController {
 public:
  Result<> enableResult;
  Result<> disableResult;
  std::vector<std::pair<std::string, int>> enables;
  int disables = 0;
  Result<> Enable(std::string_view host, int port) override {
    // The host arrives as a string_view, so it is copied into an owned string that stays valid
    // after the caller's buffer is gone.
    enables.emplace_back(std::string(host), port);
    return enableResult;
  }
  Result<> Disable() override {
    ++disables;
    return disableResult;
  }
};

class FakeDirect final : public DirectClient {
 public:
  // The 201 differs from the 200 the relay route itself answers, so a test can see that the
  // upstream status is carried inside the JSON and not as the HTTP status.
  std::expected<DirectResponse, DirectFailure> result = DirectResponse{201, "upstream"};
  std::vector<DirectRequest> sent;
  int idleClosed = 0;
  asio::awaitable<std::expected<DirectResponse, DirectFailure>> send(DirectRequest r) override {
    sent.push_back(std::move(r));
    co_return result;
  }
  void closeIdleConnections() override { ++idleClosed; }
};

// An in-memory request body. wasRead lets a test prove that a request was refused before its body
// was touched.
class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string d) : data_(std::move(d)) {}
  bool wasRead = false;
  // Keeps at most limit bytes and flags the rest as cut: "abcdef" with a limit of 4 gives "abcd"
  // and truncated, while a body exactly as long as the limit is not truncated.
  asio::awaitable<Result<BodyBytes>> read(std::size_t limit) override {
    wasRead = true;
    BodyBytes b;
    b.truncated = data_.size() > limit;
    b.data = data_.substr(0, limit);
    co_return b;
  }
  // The peer of a test never hangs up, so this waits on a timer set to the largest time point. A
  // handler that awaits it has to cancel it before finishing; a wait left pending would keep
  // ioc.run() in call() from returning.
  asio::awaitable<void> waitPeerGone() override {
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
  }

 private:
  std::string data_;
};

constexpr int kPort = 43210;
// It is 48 characters long, and WrongTokensAreRefused relies on that when it cuts at 47.
constexpr const char* kToken = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Compared in full with the error member of the answer, so it must change together with the text
// the start route sends.
const char* const kTunText = "TUN 虚拟网卡模式需要管理员权限，请右键「以管理员身份运行」Velmora或改用系统代理模式";

// Every request gets its own ControlApi and io_context, so whatever carries over from one call to
// the next lives in state_, in the fakes or in the files below dir_. Tests therefore arrange a
// situation by changing those between calls.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel processes out of each
    // other's files.
    dir_ = fs::temp_directory_path() / ("velmora-routes-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can be reused after an aborted run, so leftovers under the same name are
    // removed before the test starts.
    fs::remove_all(dir_);
    auto proxy = std::make_unique<FakeSysProxy>();
    // The raw pointer is taken before the move, because state_ owns the controller afterwards. It
    // stays valid as long as state_.sysProxy is not replaced.
    sysProxy_ = proxy.get();
    state_.sysProxy = std::move(proxy);
    state_.homeDir = dir_ / "home";
    state_.token = kToken;
    state_.appExe = "/opt/velmora/Velmora";
    state_.engine = &engine_;
    state_.directClient = direct_;
    state_.registry = sys::fileRegistry(dir_ / "registry");
    // The lambda reads admin_ at call time, so a test can raise or drop elevation after SetUp.
    state_.isAdmin = [this] { return admin_; };
    state_.pid = 777;
    state_.apiPort = kPort;
    state_.apiDomain = "api.example.test";
    // The requested delay is only recorded; nothing here ends the test process.
    state_.requestExit = [this](std::chrono::milliseconds d) { exitDelays_.push_back(d); };
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Answer {
    int status;
    std::string contentType;
    std::string body;
    bool bodyRead;
    // Parses anew on each use and throws when the body is not JSON, which makes the test fail.
    json j() const { return json::parse(body); }
  };

  // As the UI sends them: our Host, and POSTs typed as JSON, unless `headers` says otherwise.
  Answer call(std::string method, std::string path, std::string body = "", bool withToken = true,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Builds the head, runs the handler to its end on this thread and flattens the response into
    // an Answer.
    RequestHead head;
    head.method = method;
    head.target = path;
    // The target keeps the query while the path loses it: "/health?x=1" gives the path "/health".
    // Without a question mark find returns npos and the whole string is taken.
    head.path = path.substr(0, path.find('?'));
    head.headers = std::move(headers);
    // Names are compared exactly here, so a test that overrides a default must spell it "Host" or
    // "Content-Type"; another spelling would leave two such headers in the request.
    auto has = [&](std::string_view name) {
      return std::any_of(head.headers.begin(), head.headers.end(), [&](const auto& h) { return h.first == name; });
    };
    if (!has("Host")) head.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(kPort));
    // Only the exact method "POST" gets the default type, so requests such as "PUT" or "post" go
    // out without one.
    if (method == "POST" && !has("Content-Type")) head.headers.emplace_back("Content-Type", "application/json");
    if (withToken) head.headers.emplace_back("x-velmora-token", kToken);
    StringBody b(std::move(body));
    asio::io_context ioc;
    ControlApi api(state_);
    // The coroutine works on head, b and api, which are locals and must outlive ioc.run(). Once
    // run() returns the future is ready, and get() rethrows whatever the handler threw.
    auto fut = asio::co_spawn(ioc, api.handle(head, b), asio::use_future);
    ioc.run();
    Response r = fut.get();
    return {r.status, r.contentType, r.body, b.wasRead};
  }

  // Checks the whole error form: status, content type, closing line feed and a JSON object with
  // exactly the members ok and error. Comparing parsed objects ignores member order but catches an
  // extra member.
  static void expectError(const Answer& a, int status, const std::string& text) {
    EXPECT_EQ(a.status, status) << a.body;
    EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
    // Calling back() on an empty string is undefined, so the helper leaves here when there is no
    // body. ASSERT returns from this helper only; the calling test goes on.
    ASSERT_FALSE(a.body.empty());
    EXPECT_EQ(a.body.back(), '\n');
    EXPECT_EQ(a.j(), (json{{"ok", false}, {"error", text}}));
  }

  fs::path dir_;
  DaemonState state_;
  FakeEngine engine_;
  // Not owned; it points at the controller held by state_.sysProxy.
  FakeSysProxy* sysProxy_ = nullptr;
  std::shared_ptr<FakeDirect> direct_ = std::make_shared<FakeDirect>();
  bool admin_ = false;
  std::vector<std::chrono::milliseconds> exitDelays_;
};

// Fourteen paths with three methods each give 42 requests without a token. A method a route does
// not take still gets 401 and not 405, so an unauthorised caller learns nothing about the routes.
// /health is left out because it answers without a token.
TEST_F(RoutesTest, TokenIsCheckedBeforeMethodAndBody) {
  for (const char* path :
       {"/start", "/stop", "/wake", "/mode", "/proxies", "/proxies/select", "/proxies/delay", "/traffic", "/sysproxy",
        "/autostart", "/prefs", "/proxy-api", "/shutdown", "/sysproxy/repair"}) {
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto a = call(method, path, "{}", false);
      SCOPED_TRACE(std::string(method) + " " + path);
      expectError(a, 401, "unauthorized");
      // The refusal must not depend on the body, so nothing of it may have been read.
      EXPECT_FALSE(a.bodyRead);
    }
  }
  EXPECT_TRUE(engine_.starts.empty());
  EXPECT_TRUE(exitDelays_.empty());
}

// A page that rebinds its name to the loopback address, or any page of another origin,
// is refused before routing, also where no token is needed and for unknown paths.
TEST_F(RoutesTest, ForeignHostsAndOriginsAreRefusedBeforeRouting) {
  const std::string own = std::to_string(kPort);
  // A null error means that the request is let through; otherwise it is the exact text expected in
  // the refusal.
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // for GET /health
    const char* error;
  } cases[] = {
      {{{"Host", "127.0.0.1:" + own}}, 200, nullptr},
      {{{"Host", "LocalHost:" + own}}, 200, nullptr},
      {{{"Host", "[::1]:" + own}}, 200, nullptr},
      {{{"Host", "127.0.0.1:" + own}, {"Origin", "http://127.0.0.1:" + own}}, 200, nullptr},
      {{{"Host", "localhost:" + own}, {"Origin", "http://localhost:" + own}}, 200, nullptr},
      {{{"Host", "evil.example:" + own}}, 403, "forbidden host"},
      {{{"Host", "127.0.0.1.evil.example:" + own}}, 403, "forbidden host"},
      {{{"Host", "127.0.0.1:1"}}, 403, "forbidden host"},
      {{{"Host", "127.0.0.1"}}, 403, "forbidden host"},
      {{{"Host", "10.0.0.1:" + own}}, 403, "forbidden host"},
      {{{"Host", ""}}, 403, "forbidden host"},
      {{{"Host", "127.0.0.1:" + own}, {"Origin", "http://evil.example"}}, 403, "forbidden origin"},
      {{{"Host", "127.0.0.1:" + own}, {"Origin", "null"}}, 403, "forbidden origin"},
      {{{"Host", "127.0.0.1:" + own}, {"Origin", "https://127.0.0.1:" + own}}, 403, "forbidden origin"},
      {{{"Host", "127.0.0.1:" + own}, {"Origin", "http://127.0.0.1:1"}}, 403, "forbidden origin"},
  };
  for (const Case& c : cases) {
    // The last header is the one the case is about: the Origin if there is one, else the Host.
    SCOPED_TRACE(c.headers.back().first + ": " + c.headers.back().second);
    // No token is sent, so a 403 here comes from the Host or Origin check alone.
    auto a = call("GET", "/health", "", false, c.headers);
    if (c.error) {
      expectError(a, c.status, c.error);
    } else {
      EXPECT_EQ(a.status, c.status);
    }
  }
  // No Host at all, and the refusal comes before the 404 and the token check.
  RequestHead head;
  // The head is built by hand because call() adds a Host whenever the test gives none.
  head.method = "GET";
  head.path = head.target = "/health";
  StringBody b("");
  asio::io_context ioc;
  ControlApi api(state_);
  auto fut = asio::co_spawn(ioc, api.handle(head, b), asio::use_future);
  ioc.run();
  EXPECT_EQ(fut.get().status, 403);
  expectError(call("GET", "/nowhere", "", false, {{"Host", "evil.example:" + own}}), 403, "forbidden host");
  // A correct token does not make up for a foreign Host: the request is refused and the engine is
  // not stopped.
  expectError(call("POST", "/stop", "", true, {{"Host", "evil.example:" + own}}), 403, "forbidden host");
  EXPECT_EQ(engine_.stops, 0);
}

// The refusal comes before the body is read. "application/jsonx" catches a check that only
// compares the start of the type, and the empty string covers a header that is present without a
// value.
TEST_F(RoutesTest, JsonRoutesWantAJsonContentType) {
  for (const char* path :
       {"/start", "/mode", "/proxies/select", "/proxies/delay", "/sysproxy", "/autostart", "/prefs", "/proxy-api"}) {
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "multipart/form-data; boundary=x",
                             "application/jsonx", ""}) {
      SCOPED_TRACE(std::string(path) + " " + type);
      auto a = call("POST", path, R"({"mode":"global","enable":true})", true, {{"Content-Type", type}});
      expectError(a, 415, "unsupported content type: application/json required");
      EXPECT_FALSE(a.bodyRead);
    }
  }
  EXPECT_TRUE(engine_.starts.empty());
  EXPECT_TRUE(engine_.modes.empty());
  // /prefs is among the refused routes, so the file it writes must not have appeared.
  EXPECT_FALSE(fs::exists(state_.homeDir / "prefs.json"));
  // The spelling of the type and its parameters do not matter; routes without a body care
  // about none.
  EXPECT_EQ(
      call("POST", "/mode", R"({"mode":"global"})", true, {{"Content-Type", "Application/JSON; charset=utf-8"}}).status,
      200);
  // /stop takes no record from its body, so a type that the JSON routes refuse with 415 is
  // accepted here.
  EXPECT_EQ(call("POST", "/stop", "", true, {{"Content-Type", "text/plain"}}).status, 200);
  EXPECT_EQ(call("GET", "/prefs", "", true, {{"Content-Type", "text/plain"}}).status, 200);
}

// The variants are a changed last character, one character too many, an empty value, one too few,
// and the right characters with the first sixteen in upper case. Together they catch a prefix
// comparison, a skipped length check and a comparison that ignores case.
TEST_F(RoutesTest, WrongTokensAreRefused) {
  for (std::string wrong :
       {std::string(kToken).substr(0, 47) + "0", std::string(kToken) + "0", std::string(""),
        std::string(kToken).substr(0, 47), std::string("0123456789ABCDEF0123456789abcdef0123456789abcdef")}) {
    RequestHead head;
    head.method = "POST";
    head.path = head.target = "/stop";
    // The Host has to be valid, since a foreign one would give 403 before the token is looked at.
    head.headers.emplace_back("Host", "127.0.0.1:" + std::to_string(kPort));
    head.headers.emplace_back("X-Velmora-Token", wrong);
    StringBody b("");
    asio::io_context ioc;
    ControlApi api(state_);
    auto fut = asio::co_spawn(ioc, api.handle(head, b), asio::use_future);
    ioc.run();
    EXPECT_EQ(fut.get().status, 401) << wrong;
  }
  EXPECT_EQ(engine_.stops, 0);
}

// A trailing slash, another case or a deeper path does not reach a route. The 404 is plain text
// and not the JSON error record, so expectError cannot be used for it.
TEST_F(RoutesTest, RoutingIsByExactPath) {
  for (const char* path : {"/", "/health/", "/Health", "/start/x", "/proxies/", "/ui/index.html", "/ui"}) {
    auto a = call("GET", path);
    EXPECT_EQ(a.status, 404) << path;
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8");
    EXPECT_EQ(a.body, "404 page not found\n");
  }
  EXPECT_EQ(call("GET", "/health?x=1").status, 200);
}

// The token is valid here, so the requests get as far as the method check. Lower-case "post" is
// refused as well because methods are case-sensitive. None of these requests carries a
// Content-Type, so the 405 has to come before the 415.
TEST_F(RoutesTest, PostRoutesRefuseOtherMethods) {
  for (const char* path : {"/start", "/stop", "/wake", "/mode", "/proxies/select", "/proxies/delay", "/sysproxy",
                           "/autostart", "/proxy-api"}) {
    for (const char* method : {"GET", "PUT", "post"}) {
      expectError(call(method, path, "{}"), 405, "method not allowed");
    }
  }
  // /prefs serves both GET and POST, which is why it stands outside the loop.
  expectError(call("PUT", "/prefs", "{}"), 405, "method not allowed");
  EXPECT_TRUE(engine_.starts.empty());
  EXPECT_EQ(engine_.stops, 0);
}

TEST_F(RoutesTest, HealthNeedsNoTokenAndReportsAStoppedEngine) {
  auto a = call("GET", "/health", "", false);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.back(), '\n');
  const json j = a.j();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["running"], false);
  EXPECT_EQ(j["mixedPort"], 0);
  EXPECT_EQ(j["allowLan"], false);
  EXPECT_EQ(j["tunEnabled"], false);
  EXPECT_EQ(j["sysProxyEnabled"], false);
  EXPECT_EQ(j["isAdmin"], false);
  EXPECT_EQ(j["autostartEnabled"], false);
  EXPECT_EQ(j["pid"], 777);
  // The version is a literal here and again in the User-Agent that
  // RelayFiltersHeadersAndReportsUpstream expects; both have to follow a version change.
  EXPECT_EQ(j["version"], "2.0.1");
  // Status members that only mean something while the engine runs stay off otherwise.
  engine_.port = 1234;
  engine_.tun = engine_.lan = true;
  EXPECT_EQ(call("GET", "/health").j()["mixedPort"], 0);
  EXPECT_EQ(call("GET", "/health").j()["tunEnabled"], false);
}

// Syntax errors, records of the wrong kind and members of the wrong type all end in 400 with a
// detail text, and none of them may reach the engine or the system proxy.
TEST_F(RoutesTest, BodiesThatAreNotTheRecordGet400) {
  const char* const kBodyRoutes[] = {"/start",    "/mode",      "/proxies/select", "/proxies/delay",
                                     "/sysproxy", "/autostart", "/proxy-api"};
  // Nesting is bounded before the parser sees the body; brackets inside strings do not count.
  const std::string deep = R"({"mode":)" + std::string(65, '[') + std::string(65, ']') + "}";
  // A hundred brackets inside a string exceed the limit only if strings are counted, so this body
  // has to be accepted at the end of the test.
  const std::string deepButQuoted = R"({"mode":")" + std::string(100, '[') + R"("})";
  // The bracket string of 8 << 20 characters, 8388608 in all, must be turned down by the depth
  // count before a recursive parser could use up the stack on it.
  const std::pair<std::string, const char*> malformed[] = {{"{", "parse error"},
                                                           {"", "parse error"},
                                                           {"{} trailing", "parse error"},
                                                           {"[1,2]", "cannot unmarshal array"},
                                                           {"\"text\"", "cannot unmarshal string"},
                                                           {deep, "nesting depth exceeds 64"},
                                                           {std::string(8 << 20, '['), "nesting depth exceeds 64"}};
  // The outer object and 63 arrays make 64 levels, exactly the limit, so the body passes the depth
  // check and fails on the type of mode instead. The deep case has 1 + 65 = 66 levels and is
  // stopped earlier.
  EXPECT_EQ(call("POST", "/mode", R"({"mode":)" + std::string(63, '[') + std::string(63, ']') + "}").j()["error"],
            "invalid json: cannot unmarshal array into field \"mode\" of type string");
  // /prefs answers the bare "invalid json" without a detail, unlike the routes that read a record.
  expectError(call("POST", "/prefs", std::string(100, '[') + std::string(100, ']')), 400, "invalid json");
  for (const char* path : kBodyRoutes) {
    for (const auto& [body, detail] : malformed) {
      auto a = call("POST", path, body);
      // The trace is cut to 80 characters because one of the bodies is several mebibytes long.
      SCOPED_TRACE(std::string(path) + " " + body.substr(0, 80));
      EXPECT_EQ(a.status, 400);
      const std::string error = a.j()["error"];
      EXPECT_TRUE(error.starts_with("invalid json: ")) << error;
      // Only a part of the text is looked for, since a parse error carries further detail after
      // these words.
      EXPECT_NE(error.find(detail), std::string::npos) << error;
    }
  }
  // These texts are compared in full. For headers the message depends on where the mismatch is: a
  // wrong value inside the map names the type string, while a wrong container names the whole map
  // type.
  const std::tuple<const char*, const char*, const char*> mistyped[] = {
      {"/start", R"({"mixedPort": 1.5})", "cannot unmarshal number into field \"mixedPort\" of type int"},
      {"/start", R"({"enableSystemProxy": "no"})",
       "cannot unmarshal string into field \"enableSystemProxy\" of type bool"},
      {"/mode", R"({"mode": 1})", "cannot unmarshal number into field \"mode\" of type string"},
      {"/proxies/delay", R"({"timeoutMs": "5"})", "cannot unmarshal string into field \"timeoutMs\" of type int"},
      {"/sysproxy", R"({"enable": "yes"})", "cannot unmarshal string into field \"enable\" of type bool"},
      {"/proxy-api", R"({"headers": {"accept": 3}})", "cannot unmarshal number into field \"headers\" of type string"},
      {"/proxy-api", R"({"headers": ["accept"]})",
       "cannot unmarshal array into field \"headers\" of type map[string]string"},
  };
  for (const auto& [path, body, detail] : mistyped) {
    expectError(call("POST", path, body), 400, std::string("invalid json: ") + detail);
  }
  EXPECT_TRUE(engine_.starts.empty());
  EXPECT_TRUE(engine_.modes.empty());
  EXPECT_TRUE(sysProxy_->enables.empty());
  // Members a route does not know are ignored, whatever their type; null keeps the zero value.
  EXPECT_EQ(call("POST", "/mode", R"({"mode":"rule","enable":"x","extra":{}})").status, 200);
  // A body that is just null counts as an empty record, so the engine is asked for the mode "" and
  // the judgement is left to it.
  EXPECT_EQ(call("POST", "/mode", "null").status, 200);
  EXPECT_EQ(engine_.modes, (std::vector<std::string>{"rule", ""}));
  EXPECT_EQ(call("POST", "/mode", deepButQuoted).status, 200);
}

// An oversized body is cut and not refused for its size. The 9 characters before the value and
// kMaxJsonBody letters already pass the limit, so the cut falls inside the string, the closing
// quote is lost and parsing fails.
TEST_F(RoutesTest, BodyCutOffByTheLimitIsInvalid) {
  std::string big = R"({"mode":")" + std::string(kMaxJsonBody, 'a') + R"("})";
  auto a = call("POST", "/mode", big);
  EXPECT_EQ(a.status, 400);
  EXPECT_TRUE(a.j()["error"].get<std::string>().starts_with("invalid json: "));
  EXPECT_TRUE(engine_.modes.empty());
}

// The engine grants port 17891 although 7890 was asked for. The answer and the system proxy must
// both use the granted one, since that is where the engine listens.
TEST_F(RoutesTest, StartEnablesTheSystemProxyByDefault) {
  engine_.startResult = StartResult{17891, true, false, "global"};
  auto a = call("POST", "/start",
                R"({"configYaml":"proxies: []","mode":"Global","selectedNode":"n1","mixedPort":7890,
                    "allowLan":true,"unknown":[1]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.j(), (json{{"ok", true},
                         {"mixedPort", 17891},
                         {"allowLan", true},
                         {"tunEnabled", false},
                         {"sysProxyEnabled", true},
                         {"mode", "global"}}));
  ASSERT_EQ(engine_.starts.size(), 1u);
  const StartRequest& r = engine_.starts[0];
  // The request names no homeDir, so the one of the daemon is used.
  EXPECT_EQ(r.homeDir, state_.homeDir.string());
  EXPECT_EQ(r.configYaml, "proxies: []");
  // The mode is handed over as spelled, "Global"; the "global" in the answer comes from the
  // engine's result.
  EXPECT_EQ(r.mode, "Global");
  EXPECT_EQ(r.selectedNode, "n1");
  EXPECT_EQ(r.preferredPort, 7890);
  EXPECT_TRUE(r.allowLan);
  EXPECT_FALSE(r.enableTun);
  EXPECT_EQ(sysProxy_->enables, (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 17891}}));
  EXPECT_TRUE(state_.sysProxyEnabled.load());
  // This request runs in a new ControlApi, so the flag must have been kept in the daemon state.
  EXPECT_EQ(call("GET", "/health").j()["sysProxyEnabled"], true);
}

// The first start sends null for enableSystemProxy, which counts as absent and so as true. The
// second start turns the proxy off and therefore has to undo what the first one set.
TEST_F(RoutesTest, StartWithoutSystemProxyRestoresOneEnabledBefore) {
  ASSERT_EQ(
      call("POST", "/start", R"({"configYaml":"x","homeDir":"  /custom/home  ","enableSystemProxy":null})").status,
      200);
  // Blanks around homeDir are trimmed.
  EXPECT_EQ(engine_.starts.back().homeDir, "/custom/home");
  EXPECT_TRUE(state_.sysProxyEnabled.load());
  auto a = call("POST", "/start", R"({"configYaml":"x","enableSystemProxy":false})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.j()["sysProxyEnabled"], false);
  EXPECT_EQ(sysProxy_->disables, 1);
  EXPECT_FALSE(state_.sysProxyEnabled.load());
}

TEST_F(RoutesTest, TunNeedsElevation) {
  // A session is already running, so the test can show that a refused TUN start leaves it alone:
  // the elevation check has to come before any call to StartDesktop or Stop.
  engine_.isRunning = true;
  engine_.port = 17890;
  expectError(call("POST", "/start", R"({"configYaml":"x","enableTun":true})"), 403, kTunText);
  EXPECT_TRUE(engine_.starts.empty());
  EXPECT_EQ(engine_.stops, 0);
  EXPECT_TRUE(engine_.isRunning);

  admin_ = true;
  engine_.startResult = StartResult{17890, false, true, "rule"};
  auto a = call("POST", "/start", R"({"configYaml":"x","enableTun":true,"enableSystemProxy":false})");
  ASSERT_EQ(a.status, 200);
  EXPECT_TRUE(engine_.starts.back().enableTun);
  EXPECT_EQ(a.j()["tunEnabled"], true);
}

// The two failures come at different points. When the engine fails, the proxy is never touched;
// when the proxy fails after the engine has started, the engine is stopped again so that no
// half-started session remains.
TEST_F(RoutesTest, StartFailuresLeaveTheSystemProxyAlone) {
  engine_.startResult = std::unexpected(Error("parse config: proxy 0: missing type"));
  expectError(call("POST", "/start", R"({"configYaml":"x"})"), 500, "parse config: proxy 0: missing type");
  EXPECT_TRUE(sysProxy_->enables.empty());
  EXPECT_EQ(sysProxy_->disables, 0);

  engine_.startResult = StartResult{17890, false, false, "rule"};
  sysProxy_->enableResult = std::unexpected(Error("set ProxyServer: access denied"));
  expectError(call("POST", "/start", R"({"configYaml":"x"})"), 500, "设置系统代理失败: set ProxyServer: access denied");
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_FALSE(engine_.isRunning);
  EXPECT_FALSE(state_.sysProxyEnabled.load());
}

TEST_F(RoutesTest, StopRestoresTheProxyThenStopsTheEngine) {
  EXPECT_EQ(call("POST", "/stop").j(), (json{{"ok", true}}));  // also when nothing runs
  // Nothing was enabled, so no restore is tried; the engine is still told to stop.
  EXPECT_EQ(sysProxy_->disables, 0);
  EXPECT_EQ(engine_.stops, 1);
  ASSERT_EQ(call("POST", "/start", R"({"configYaml":"x"})").status, 200);
  // A restore that fails is reported, and the engine the settings point at keeps running.
  sysProxy_->disableResult = std::unexpected(Error("restore ProxyEnable: Access is denied."));
  expectError(call("POST", "/stop"), 500, "恢复系统代理失败: restore ProxyEnable: Access is denied.");
  // The count is of attempts, so the failed restore shows up here, while stops stays at 1 because
  // the engine was not reached.
  EXPECT_EQ(sysProxy_->disables, 1);
  EXPECT_EQ(engine_.stops, 1);
  EXPECT_TRUE(state_.sysProxyEnabled.load());
  EXPECT_TRUE(engine_.isRunning);

  // The flag stayed set after the failure, and that is what makes this second /stop try the
  // restore again.
  sysProxy_->disableResult = {};
  // /stop ignores its body, so text that is not JSON does no harm.
  EXPECT_EQ(call("POST", "/stop", "not even json").j(), (json{{"ok", true}}));
  EXPECT_EQ(sysProxy_->disables, 2);
  EXPECT_EQ(engine_.stops, 2);
  EXPECT_FALSE(state_.sysProxyEnabled.load());
  EXPECT_FALSE(engine_.isRunning);
}

// Two ways of repair are told apart by sysProxyEnabled: while it is set the controller undoes the
// change, otherwise the backup record in the registry decides.
TEST_F(RoutesTest, RepairRestoresOurOwnChangeOrWhatAKilledRunLeft) {
  // This daemon's own change goes back through its controller.
  ASSERT_EQ(call("POST", "/start", R"({"configYaml":"x"})").status, 200);
  sysProxy_->disableResult = std::unexpected(Error("restore ProxyEnable: Access is denied."));
  expectError(call("POST", "/sysproxy/repair"), 500, "恢复系统代理失败: restore ProxyEnable: Access is denied.");
  // The flag survives the failed attempt, so the next repair takes the controller's way again.
  EXPECT_TRUE(state_.sysProxyEnabled.load());
  sysProxy_->disableResult = {};
  EXPECT_EQ(call("POST", "/sysproxy/repair").j(),
            (json{{"ok", true}, {"action", "restored"}, {"damagedBackup", false}, {"sysProxyEnabled", false}}));
  EXPECT_FALSE(state_.sysProxyEnabled.load());
  EXPECT_EQ(sysProxy_->disables, 2);
  expectError(call("GET", "/sysproxy/repair"), 405, "method not allowed");

  // Nothing of ours in the hive: nothing to do.
  EXPECT_EQ(call("POST", "/sysproxy/repair").j()["action"], "nothing");

  // A killed run's record and settings on a port nobody listens on.
  sys::SysProxyBackup b;
  // The prev members hold what the user had before, and wrote holds the value the killed run put
  // in its place.
  b.hasEnable = true;
  b.prevEnable = 1;
  b.hasServer = true;
  b.prevServer = "proxy.corp.example:8080";
  b.wrote = "127.0.0.1:7890";
  ASSERT_TRUE(sys::saveSysProxyBackup(*state_.registry, b));
  {
    // The live settings are made equal to the record's wrote value, as a killed run would leave
    // them. The inner scope closes the key before the route works on the registry.
    auto key = state_.registry->createKey(sys::kInternetSettingsKey, sys::KeyAccess::Set);
    ASSERT_TRUE((*key)->setDword("ProxyEnable", 1));
    ASSERT_TRUE((*key)->setString("ProxyServer", "127.0.0.1:7890"));
  }
  bool listening = true;
  // The probe captures listening by reference, so the test can change the answer between the two
  // repairs without installing a new one.
  state_.listenerProbe = [&](const sys::LoopbackServer&) { return listening; };
  EXPECT_EQ(call("POST", "/sysproxy/repair").j()["action"], "leftAlone");
  listening = false;
  EXPECT_EQ(call("POST", "/sysproxy/repair").j()["action"], "restored");
  auto key = state_.registry->openKey(sys::kInternetSettingsKey, sys::KeyAccess::Query);
  // The restored value is prevServer, read from the registry itself and not taken from the answer.
  EXPECT_EQ((*key)->getString("ProxyServer").value(), "proxy.corp.example:8080");
  EXPECT_EQ(sysProxy_->disables, 2) << "the killed run's leftovers are not this daemon's change";
}

TEST_F(RoutesTest, SysproxyFollowsTheEngine) {
  // Without a running engine there is no port to point the system at, so the request is refused
  // before the controller is called.
  expectError(call("POST", "/sysproxy", R"({"enable":true})"), 400, "核心未启动，无法启用系统代理");
  EXPECT_TRUE(sysProxy_->enables.empty());

  engine_.isRunning = true;
  engine_.port = 18000;
  auto on = call("POST", "/sysproxy", R"({"enable":true})");
  ASSERT_EQ(on.status, 200);
  EXPECT_EQ(on.j(), (json{{"ok", true}, {"sysProxyEnabled", true}}));
  // The port is the engine's current one, 18000; the request does not name any.
  EXPECT_EQ(sysProxy_->enables.back(), (std::pair<std::string, int>{"127.0.0.1", 18000}));

  sysProxy_->disableResult = std::unexpected(Error("restore: denied"));
  // The controller's text is passed on as it is, without the prefix that /stop puts before it. The
  // flag stays true because the settings still point at the engine.
  expectError(call("POST", "/sysproxy", R"({"enable":false})"), 500, "restore: denied");
  EXPECT_TRUE(state_.sysProxyEnabled.load());
  sysProxy_->disableResult = {};
  // A missing enable has the value false, so an empty object turns the proxy off.
  EXPECT_EQ(call("POST", "/sysproxy", R"({})").j()["sysProxyEnabled"], false);

  sysProxy_->enableResult = std::unexpected(Error("write: denied"));
  expectError(call("POST", "/sysproxy", R"({"enable":true})"), 500, "write: denied");
  EXPECT_FALSE(state_.sysProxyEnabled.load());
}

// A refusal by the engine gives 400 with the engine's own text here, whereas a failed start gives
// 500.
TEST_F(RoutesTest, EngineCommandsPassTheirErrorsThrough) {
  engine_.modeResult = std::unexpected(Error("unknown mode: Fast"));
  expectError(call("POST", "/mode", R"({"mode":"Fast"})"), 400, "unknown mode: Fast");
  engine_.modeResult = {};
  EXPECT_EQ(call("POST", "/mode", R"({"mode":"global"})").j(), (json{{"ok", true}, {"mode", "global"}}));

  engine_.selectResult = std::unexpected(Error("proxy not exist"));
  expectError(call("POST", "/proxies/select", R"({"groupName":"G","proxyName":"x"})"), 400, "proxy not exist");
  EXPECT_EQ(engine_.selects.back(), (std::pair<std::string, std::string>{"G", "x"}));
  engine_.selectResult = {};
  // The route does not insist on groupName; a request with only proxyName goes through.
  EXPECT_EQ(call("POST", "/proxies/select", R"({"proxyName":"x"})").j(), (json{{"ok", true}}));
}

TEST_F(RoutesTest, DelayTrafficAndProxies) {
  // A failed measurement is still an answer with ok true; the -1 tells the caller.
  engine_.delayResult = -1;
  EXPECT_EQ(call("POST", "/proxies/delay", R"({"proxyName":"nope","timeoutMs":0})").j(),
            (json{{"ok", true}, {"delay", -1}}));
  call("POST", "/proxies/delay", R"({"proxyName":"a","testUrl":" http://t/ ","timeoutMs":-3})");
  call("POST", "/proxies/delay", R"({"proxyName":"a","timeoutMs":1200})");
  ASSERT_EQ(engine_.delays.size(), 3u);
  // A timeout of 0 or less is replaced by 5000, while a positive one such as 1200 is passed on
  // unchanged.
  EXPECT_EQ(std::get<2>(engine_.delays[0]), 5000);
  // testUrl reaches the engine with its blanks, unlike homeDir, which is trimmed.
  EXPECT_EQ(std::get<1>(engine_.delays[1]), " http://t/ ");
  EXPECT_EQ(std::get<2>(engine_.delays[1]), 5000);
  EXPECT_EQ(std::get<2>(engine_.delays[2]), 1200);

  auto proxies = call("GET", "/proxies");
  EXPECT_EQ(proxies.status, 200);
  EXPECT_EQ(proxies.contentType, "application/json; charset=utf-8");
  EXPECT_EQ(proxies.body, engine_.proxiesJson);  // unchanged, no line feed

  engine_.isRunning = true;
  engine_.port = 17890;
  state_.sysProxyEnabled = true;
  // The body is compared as text and not as parsed JSON, so this also fixes the order of the
  // members. The first five numbers are the fake's figures 1 to 5.
  auto traffic = call("POST", "/traffic");
  EXPECT_EQ(
      traffic.body,
      R"({"up":1,"down":2,"upTotal":3,"downTotal":4,"conns":5,"running":true,"mixedPort":17890,"sysProxyEnabled":true,"tunEnabled":false})"
      "\n");
}

// The idle connections of the direct client are dropped whether or not the engine runs, while
// those of the engine are closed only when it does.
TEST_F(RoutesTest, WakeDropsIdleConnectionsAndEngineConnections) {
  EXPECT_EQ(call("POST", "/wake").j(), (json{{"ok", true}, {"running", false}}));
  EXPECT_EQ(direct_->idleClosed, 1);
  EXPECT_EQ(engine_.closeAll, 0);
  engine_.isRunning = true;
  EXPECT_EQ(call("POST", "/wake").j()["running"], true);
  EXPECT_EQ(engine_.closeAll, 1);
}

TEST_F(RoutesTest, AutostartWritesTheRunValue) {
  // An exePath of blanks counts as missing, so the daemon's own appExe is registered.
  auto on = call("POST", "/autostart", R"({"enable":true,"exePath":"  "})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.j(), (json{{"ok", true}, {"autostartEnabled", true}}));
  auto key = state_.registry->openKey(sys::kRunKey, sys::KeyAccess::Query);
  ASSERT_TRUE(key);
  auto value = (*key)->getString(sys::kAutostartValueName);
  ASSERT_TRUE(value);
  // The path is searched for and not compared, because the stored command may hold more than the
  // path.
  EXPECT_NE(value->find("/opt/velmora/Velmora"), std::string::npos);
  EXPECT_EQ(call("GET", "/health").j()["autostartEnabled"], true);
  EXPECT_EQ(call("POST", "/autostart", R"({"enable":false})").j()["autostartEnabled"], false);
}

TEST_F(RoutesTest, PrefsRoundTripByteForByte) {
  // No file has been written yet, and the route answers with an empty object instead of an error.
  auto empty = call("GET", "/prefs");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "{}");
  // The odd spacing, 2.50, 3e2 and the escaped letter would all come out differently if the
  // document were parsed and written again, so the round trip proves that the bytes are stored as
  // sent.
  const std::string doc = "{ \"vm_theme\" : \"dark\",\n  \"vm_nums\": [1, 2.50, 3e2], \"vm_\\u00e9\": null }  ";
  EXPECT_EQ(call("POST", "/prefs", doc).j(), (json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/prefs").body, doc);
  struct stat st {};
  ASSERT_EQ(::stat((state_.homeDir / "prefs.json").c_str(), &st), 0);
  // Only the owner may read or write the file, and only the owner may enter the directory checked
  // below.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  ASSERT_EQ(::stat(state_.homeDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700);

  // Valid JSON that is neither an object nor null is refused just like broken JSON.
  for (const char* bad : {"[1]", "\"x\"", "{", "", "1"}) {
    expectError(call("POST", "/prefs", bad), 400, "invalid json");
  }
  EXPECT_EQ(call("GET", "/prefs").body, doc);  // a refused write loses nothing
  // null is accepted and replaces the stored document; it is not taken as "leave unchanged".
  EXPECT_EQ(call("POST", "/prefs", "null").status, 200);
  EXPECT_EQ(call("GET", "/prefs").body, "null");
}

TEST_F(RoutesTest, PrefsBodyIsCutAtFourMebibytes) {
  // An object that ends within the limit survives a cut that only drops padding.
  std::string doc = R"({"vm_a":")" + std::string(1000, 'x') + "\"}";
  // The padding makes the body kMaxPrefsBody + 100 bytes long, so the cut removes exactly 100
  // spaces and the object stays whole.
  std::string padded = doc + std::string(kMaxPrefsBody - doc.size() + 100, ' ');
  ASSERT_EQ(call("POST", "/prefs", padded).status, 200);
  EXPECT_EQ(call("GET", "/prefs").body.size(), kMaxPrefsBody);
  // Here the cut falls inside the string, so what is left no longer parses and the write is
  // refused.
  std::string tooLong = R"({"vm_a":")" + std::string(kMaxPrefsBody, 'x') + "\"}";
  expectError(call("POST", "/prefs", tooLong), 400, "invalid json");
}

// The host has to equal the API domain as a whole. The list covers a subdomain, the domain as a
// mere prefix, and the domain as the user part before an @, where the real host is evil.test.
TEST_F(RoutesTest, RelayAdmitsOnlyHttpsToTheApiDomain) {
  const char* const refused[] = {
      "http://api.example.test/x",
      "https://other.test/x",
      "https://sub.api.example.test/x",
      "https://api.example.test.evil/",
      "https://api.example.test@evil.test/",
      "ftp://api.example.test/",
      "api.example.test/x",
      "https://[::1]/x",
      "https://127.0.0.1/x",
      "",
  };
  for (const char* url : refused) {
    expectError(call("POST", "/proxy-api", json{{"url", url}}.dump()), 403,
                "only https://api.example.test requests are permitted");
  }
  // The URL is allowed, so this 405 is about the method inside the record; the relay request
  // itself is a proper POST.
  expectError(call("POST", "/proxy-api", R"({"url":"https://api.example.test/x","method":"PUT"})"), 405,
              "unsupported relay method");
  EXPECT_TRUE(direct_->sent.empty());
}

TEST_F(RoutesTest, RelayFiltersHeadersAndReportsUpstream) {
  // Every part is spelled awkwardly: blanks around the URL, the method and a header name, an
  // upper-case scheme, a mixed-case host, a port and a fragment. The fragment must not be sent
  // upstream.
  auto a = call("POST", "/proxy-api",
                json{{"url", " HTTPS://API.Example.Test:8443/api/v1/user?q=1#frag "},
                     {"method", " post "},
                     {"headers",
                      {{" content-TYPE ", "application/json"},
                       {"Cookie", "session=1"},
                       {"authorization", "Bearer t"},
                       {"X-Forwarded-For", "1.2.3.4"},
                       {"Host", "evil.test"}}},
                     {"body", "{\"a\":1}"}}
                    .dump());
  ASSERT_EQ(a.status, 200) << a.body;
  // The route answers 200 as soon as upstream has answered at all; the upstream status 201 stands
  // in the JSON.
  EXPECT_EQ(a.j(), (json{{"status", 201}, {"body", "upstream"}}));
  ASSERT_EQ(direct_->sent.size(), 1u);
  const DirectRequest& r = direct_->sent[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.host, "API.Example.Test");
  EXPECT_EQ(r.port, 8443);
  EXPECT_EQ(r.target, "/api/v1/user?q=1");
  EXPECT_EQ(r.body, "{\"a\":1}");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  // Cookie, X-Forwarded-For and the caller's Host are dropped, and Host is rebuilt from the URL
  // with its port 8443. The vector comparison also fixes the order and the spelling of the names.
  EXPECT_EQ(r.headers, (Headers{{"Host", "API.Example.Test:8443"},
                                {"Content-Type", "application/json"},
                                {"Authorization", "Bearer t"},
                                {"User-Agent", "Velmora-linux/2.0.1"}}));

  // The record leaves out method, path and port, so the request becomes GET of "/" and Host
  // carries no port. A User-Agent given by the caller takes the place of the default.
  call("POST", "/proxy-api", R"({"url":"https://api.example.test","headers":{"user-agent":"UI/1"}})");
  EXPECT_EQ(direct_->sent.back().method, "GET");
  EXPECT_EQ(direct_->sent.back().target, "/");
  EXPECT_EQ(direct_->sent.back().headers, (Headers{{"Host", "api.example.test"}, {"User-Agent", "UI/1"}}));

  // The carriage return and line feed would end the header and start a Cookie line of their own,
  // past the filter on names. The whole request is refused and not sent with the value altered.
  expectError(
      call("POST", "/proxy-api", R"({"url":"https://api.example.test/","headers":{"Accept":"a\r\nCookie: x"}})"), 400,
      "invalid header field value for \"Accept\"");
  EXPECT_EQ(direct_->sent.size(), 2u);
}

TEST_F(RoutesTest, RelayFailuresAre502) {
  // A failure before any response gets the prefix for a connection error, while one during the
  // body passes its text on alone.
  direct_->result = std::unexpected(DirectFailure{DirectFailure::Stage::NoResponse, "dial tcp: connection refused"});
  expectError(call("POST", "/proxy-api", R"({"url":"https://api.example.test/"})"), 502,
              "网络连接失败：dial tcp: connection refused");
  direct_->result = std::unexpected(DirectFailure{DirectFailure::Stage::Body, "unexpected EOF"});
  expectError(call("POST", "/proxy-api", R"({"url":"https://api.example.test/"})"), 502, "unexpected EOF");
  // An upstream body that is not UTF-8 still gives a JSON answer.
  direct_->result = DirectResponse{500, std::string("\xff\xfe", 2)};
  auto a = call("POST", "/proxy-api", R"({"url":"https://api.example.test/"})");
  // An upstream 500 is still an answer, so the relay reports 200 and not 502.
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.j()["status"], 500);
}

TEST_F(RoutesTest, ShutdownAnswersAndAsksForTheDelayedExit) {
  auto a = call("GET", "/shutdown");
  EXPECT_EQ(a.j(), (json{{"ok", true}}));
  // Exactly one exit is asked for, and with a delay of 80 ms, which leaves time for the answer to
  // reach the caller first.
  EXPECT_EQ(exitDelays_, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(80)}));
}

}  // namespace
}  // namespace velmora::core
