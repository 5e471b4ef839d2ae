// A whole daemon inside the test process, with an engine host that really reports a
// running engine, so the system proxy can be enabled and its restore on every way out
// can be watched in the file-backed registry.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "cmd/velmora-core/daemon.h"
#include "cmd/velmora-core/sys/registry.h"
#include "cmd/velmora-core/sys/sysproxy.h"
#include "nimbracore/payloads.h"

namespace velmora::core {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Opens no port and carries no traffic, but running() and mixedPort() change with StartDesktop and
// Stop. The other commands give fixed answers and change no state.
class RunningEngine final : public nimbracore::EngineHost {
 public:
  // The counter is shared because the engine is handed over to the daemon, while the test still
  // reads the count after runDaemon has returned.
  explicit RunningEngine(std::shared_ptr<std::atomic<int>> stops) : stops_(std::move(stops)) {}
  asio::awaitable<Result<nimbracore::StartResult>> StartDesktop(nimbracore::StartRequest) override {
    running_ = true;
    co_return nimbracore::StartResult{17890, false, false, "rule"};
  }
  asio::awaitable<void> Stop() override {
    // exchange() makes this count changes from running to stopped, not calls: a Stop on an engine
    // that is already down adds nothing.
    if (running_.exchange(false)) ++*stops_;
    co_return;
  }
  asio::awaitable<Result<>> SetMode(std::string) override { co_return Result<>{}; }
  asio::awaitable<Result<>> SelectProxy(std::string, std::string) override { co_return Result<>{}; }
  asio::awaitable<int> TestDelay(std::string, std::string, int) override { co_return -1; }
  asio::awaitable<std::string> GetProxiesJson() override { co_return toJson(nimbracore::ProxiesResponse{}); }
  nimbracore::TrafficFigures traffic() override { return {}; }
  void closeAllConnections() override {}
  asio::awaitable<std::string> GetConnectionsJson() override { co_return "{}"; }
  bool closeConnection(const std::string&) override { return false; }
  asio::awaitable<Result<std::string>> ExplainRuleJson(nimbracore::ExplainRequest) override {
    co_return fail("not used here");
  }
  std::string modeName() override { return "rule"; }
  bool running() override { return running_; }
  int mixedPort() override { return running_ ? 17890 : 0; }
  bool allowLan() override { return false; }
  bool tunEnabled() override { return false; }

 private:
  std::shared_ptr<std::atomic<int>> stops_;
  std::atomic<bool> running_{false};
};

// One request on a fresh loopback connection; the status code, or 0.
int post(int port, const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return ::close(fd), 0;
  // The token must be the one launch() puts in the options.
  const std::string req = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nContent-Type: application/json\r\nX-Velmora-Token: tok\r\nConnection: close\r\n" +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[512];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  // In "HTTP/1.1 200 OK" the code starts after 9 characters and takes 3, so fewer than 12 bytes
  // hold no full status.
  return n >= 12 ? std::stoi(std::string(buf + 9, 3)) : 0;
}

class LifecycleTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("velmora-life-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    registry_ = sys::fileRegistry(dir_ / "registry");
    // A proxy that was set before the daemon starts. Restoring means that these exact values come
    // back, so the tests compare against corp.example:3128 at the end.
    auto key = registry_->createKey(sys::kInternetSettingsKey, sys::KeyAccess::QueryAndSet);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->setDword("ProxyEnable", 1));
    ASSERT_TRUE((*key)->setString("ProxyServer", "corp.example:3128"));
    ASSERT_TRUE((*key)->setString("ProxyOverride", "<local>"));
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string value(const char* name) {
    auto key = registry_->openKey(sys::kInternetSettingsKey, sys::KeyAccess::Query);
    // Errors come back as text in angle brackets, so a failed comparison prints the reason in
    // place of the value.
    if (!key) return "<no key>";
    auto v = (*key)->getString(name);
    return v ? *v : "<" + v.error().message() + ">";
  }

  // Starts the daemon on a thread; returns its port once the banner is out.
  // With `makes` given, the daemon makes its engine host itself and counts each one made.
  int launch(Options options, std::shared_ptr<std::atomic<int>> makes = nullptr) {
    options.home = (dir_ / "home").string();
    options.token = "tok";
    DaemonEnvironment env;
    if (makes) {
      env.makeEngine = [makes, stops = stops_](asio::any_io_executor) {
        ++*makes;
        return std::make_unique<RunningEngine>(stops);
      };
    } else {
      env.engine = std::make_unique<RunningEngine>(stops_);
    }
    env.registry = registry_;
    env.isAdmin = [] { return false; };
    env.writeOut = [](std::string_view) {};
    // A promise can be set only once, so each test may launch one daemon.
    env.onReady = [this](const ReadyBanner& b) { ready_.set_value(b.port); };
    // env may own the engine, so it is moved into the lambda, and the lambda is mutable so that it
    // can move env on to runDaemon.
    thread_ = std::thread(
        [this, options, env = std::move(env)]() mutable { status_.set_value(runDaemon(options, std::move(env))); });
    auto f = ready_.get_future();
    // 0 stands for a daemon that gave no banner within ten seconds; callers assert that the port
    // is above 0 before using it.
    if (f.wait_for(10s) != std::future_status::ready) return 0;
    return f.get();
  }
  int finish() {
    auto f = status_.get_future();
    // Joining a stuck daemon would hang the run, and destroying a joinable std::thread terminates
    // the process anyway, so the test reports the failure and aborts here.
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "daemon did not end";
      std::abort();
    }
    thread_.join();
    return f.get();
  }

  fs::path dir_;
  std::shared_ptr<sys::Registry> registry_;
  std::shared_ptr<std::atomic<int>> stops_ = std::make_shared<std::atomic<int>>(0);
  std::promise<int> ready_;
  std::promise<int> status_;
  std::thread thread_;
};

TEST_F(LifecycleTest, KilledParentRestoresTheSystemProxyBeforeTheExit) {
  // The child plays the parent process that the daemon watches. It is forked before launch(), so
  // it is not a copy of a process with daemon threads running.
  const pid_t parent = ::fork();
  if (parent == 0) {
    ::pause();
    ::_exit(0);
  }
  Options o;
  o.parentPid = parent;
  const int port = launch(o);
  ASSERT_GT(port, 0);
  // The body leaves out enableSystemProxy, and the next check shows that the proxy is then turned
  // on.
  ASSERT_EQ(post(port, "/start", R"({"configYaml":"x"})"), 200);
  EXPECT_EQ(value("ProxyServer"), "127.0.0.1:17890");

  ::kill(parent, SIGKILL);
  ::waitpid(parent, nullptr, 0);
  // No shutdown request was sent: the loss of the parent alone has to end the daemon, with status
  // 0. The waitpid() above matters too, since a killed child keeps its process id as a zombie
  // until it is reaped.
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
  EXPECT_EQ(value("ProxyOverride"), "<local>");
  EXPECT_EQ(stops_->load(), 1);
}

TEST_F(LifecycleTest, ShutdownRacingAnInterruptCleansUpOnce) {
  const int port = launch({});
  ASSERT_GT(port, 0);
  ASSERT_EQ(post(port, "/start", R"({"configYaml":"x"})"), 200);
  // The reply comes back before the signal is raised, so SIGINT follows a shutdown that was
  // already asked for. Both ways out together may stop the engine once.
  ASSERT_EQ(post(port, "/shutdown", ""), 200);
  ::raise(SIGINT);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stops_->load(), 1);
  EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
}

TEST_F(LifecycleTest, TerminateSignalRestoresAndStops) {
  const int port = launch({});
  ASSERT_GT(port, 0);
  ASSERT_EQ(post(port, "/start", R"({"configYaml":"x"})"), 200);
  ::raise(SIGTERM);
  EXPECT_EQ(finish(), 0);
  EXPECT_EQ(stops_->load(), 1);
  EXPECT_EQ(value("ProxyServer"), "corp.example:3128");
}

// An idle daemon carries no engine: status routes, /stop and the exit leave the host
// unmade, the first command makes it, and it is made once.
TEST_F(LifecycleTest, EngineHostIsMadeOnFirstCommandOnly) {
  auto makes = std::make_shared<std::atomic<int>>(0);
  const int port = launch({}, makes);
  ASSERT_GT(port, 0);
  EXPECT_EQ(post(port, "/health", ""), 200);
  EXPECT_EQ(post(port, "/traffic", ""), 200);
  EXPECT_EQ(post(port, "/wake", ""), 200);
  EXPECT_EQ(post(port, "/stop", "{}"), 200);
  EXPECT_EQ(makes->load(), 0);
  ASSERT_EQ(post(port, "/start", R"({"configYaml":"x","enableSystemProxy":false})"), 200);
  ASSERT_EQ(post(port, "/stop", "{}"), 200);
  ASSERT_EQ(post(port, "/start", R"({"configYaml":"x","enableSystemProxy":false})"), 200);
  // The /stop between the two starts keeps the host, and the second start uses it again.
  EXPECT_EQ(makes->load(), 1);
  ASSERT_EQ(post(port, "/shutdown", ""), 200);
  EXPECT_EQ(finish(), 0);
  // One stop comes from the /stop request, the other from the exit, which finds the engine running
  // after the second start.
  EXPECT_EQ(stops_->load(), 2);
}

// Threads of this process; the daemon runs inside it.
std::size_t threadCount() {
  std::size_t n = 0;
  // Linux keeps one entry per thread here, the test's own threads included.
  for ([[maybe_unused]] const auto& t : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Waits until `pred` holds, for at most five seconds.
template <typename Pred>
bool eventually(Pred pred) {
  // Sanitizer builds run several times slower, and the whole suite runs at once.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  const auto deadline = std::chrono::steady_clock::now() + 30s;
#else
  const auto deadline = std::chrono::steady_clock::now() + 5s;
#endif
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The I/O pool grows while the engine runs and shrinks back to its idle size when it
// stops; requests arriving while it changes are all answered.
TEST_F(LifecycleTest, IoThreadsFollowTheEngineWithoutLosingRequests) {
  const int port = launch({});
  ASSERT_GT(port, 0);
  const std::size_t idle = threadCount();

  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::atomic<int> failed{0};
  std::thread client([&] {
    for (int i = 0; i < 5000 && !done.load(); ++i) {
      // The conditional picks the counter to increment. A result other than 200 goes to failed,
      // including the 0 that post() returns when it could not connect.
      ++(post(port, "/health", "") == 200 ? answered : failed);
    }
  });
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(post(port, "/start", R"({"configYaml":"x"})"), 200);
    EXPECT_TRUE(eventually([&] { return threadCount() > idle; })) << "round " << round;
    ASSERT_EQ(post(port, "/stop", "{}"), 200);
    EXPECT_TRUE(eventually([&] { return threadCount() == idle; })) << "round " << round;
  }
  // The client must be finished before /shutdown, or requests refused during the exit would count
  // as failed.
  done = true;
  client.join();
  // Without this check, a failed count of 0 would also hold if no request had been made.
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  ASSERT_EQ(post(port, "/shutdown", ""), 200);
  EXPECT_EQ(finish(), 0);
  // One stop for each of the four rounds; the engine is already down at shutdown, so the exit adds
  // none.
  EXPECT_EQ(stops_->load(), 4);
}

}  // namespace
}  // namespace velmora::core
