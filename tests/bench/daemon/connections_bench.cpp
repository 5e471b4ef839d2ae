// Cost of the live connection list. In the real daemon: GET /connections with many idle
// tunnels open through the mixed port (next to GET /traffic in the same run), and the rate
// of short connections through the mixed port while the list is polled five times a
// second, next to the rate without polling. In process: the list's JSON for 10,000
// trackers, next to the engine's statistics snapshot (a document tree) of the same set.
//
//   velmora_connections_bench [tunnels, 10000] [seconds per rate phase, 3]
//
// Each tunnel costs the daemon two descriptors and this process two (one here, one in the
// holding server); the run says how many tunnels it opened when the open-file limit stops it.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "tests/bench/mixed/loopback_load.h"
#include "engine/tunnel/statistic/tracker.h"
#include "tests/integration/daemon/harness.h"
#include "nimbracore/connections.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::HttpConnection;
using velmora::testing::Process;
using velmora::testing::TempDir;
namespace bench = velmora::bench;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Non-blocking, so that of several threads woken for one connection the others go back
// to waiting instead of blocking in accept.
int listenLoopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0) return -1;
  return fd;
}
int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// Threads that accept on one socket until told to stop; `serve` handles each connection.
class Server {
 public:
  template <class Serve>
  Server(int threads, Serve serve) : fd_(listenLoopback()) {
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([this, serve] {
        while (!stop_.load()) {
          pollfd p{fd_, POLLIN, 0};
          if (::poll(&p, 1, 50) != 1) continue;
          const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) serve(c);
        }
      });
    }
  }
  ~Server() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    ::close(fd_);
  }
  int port() const { return portOf(fd_); }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A connection the in-process trackers wrap: no transport behind it.
class NullConn final : public velmora::engine::Conn {
 public:
  explicit NullConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  executor_type get_executor() override { return ex_; }
  void close() override {}

 protected:
  void readSome(asio::mutable_buffer, velmora::engine::IoHandler) override {}
  void writeSome(asio::const_buffer, velmora::engine::IoHandler) override {}

 private:
  asio::any_io_executor ex_;
};

struct Timing {
  double median, p95, max;
};
template <class F>
Timing timeRuns(int runs, F f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    t.push_back(msSince(start));
  }
  return {bench::percentile(t, 0.5), bench::percentile(t, 0.95), *std::max_element(t.begin(), t.end())};
}

void inProcess(int count) {
  asio::io_context io;
  velmora::engine::statistic::Manager manager(0);
  std::vector<std::shared_ptr<velmora::engine::statistic::TcpTracker>> trackers;
  for (int i = 0; i < count; ++i) {
    velmora::engine::Metadata m;
    m.Host = "www.site" + std::to_string(i) + ".example";
    m.SrcIP = asio::ip::make_address("127.0.0.1");
    m.SrcPort = static_cast<std::uint16_t>(20000 + i % 40000);
    m.DstIP = asio::ip::make_address("203.0.113.7");
    m.DstPort = 443;
    m.Process = "chrome.exe";
    auto conn = std::make_unique<NullConn>(io.get_executor());
    conn->AppendToChains("香港 01");
    conn->AppendToChains("🚀 节点选择");
    trackers.push_back(
        velmora::engine::statistic::TcpTracker::New(std::move(conn), manager, m, nullptr, i * 100, i * 1000, true));
  }
  std::size_t bytes = 0;
  const Timing list = timeRuns(30, [&] { bytes = velmora::nimbracore::connectionsJson(manager).size(); });
  const Timing tree = timeRuns(30, [&] { (void)manager.Snapshot(); });
  std::printf(
      "in process, %d trackers: list JSON median %.2f ms (p95 %.2f, %zu bytes); engine snapshot "
      "(document tree) median %.2f ms; ratio %.2f\n",
      count, list.median, list.p95, bytes, tree.median, list.median / tree.median);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int wanted = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int phaseSeconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  bench::raiseFileLimit();
  inProcess(10000);

  // Idle tunnels end in a child process of their own, which holds them open: its
  // descriptors then do not count against this process's limit.
  const int holdFd = listenLoopback();
  const int holdPort = portOf(holdFd);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (;;) {
      if (::accept(holdFd, nullptr, nullptr) < 0) ::usleep(1000);
    }
  }
  ::close(holdFd);
  bench::endChildrenOnSignal(holder);
  // Short connections: one answer, then the server closes.
  Server answer(4, [](int c) {
    char buf[2048];
    std::string req;
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 8192) {
      const ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, static_cast<std::size_t>(n));
    }
    static const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    (void)::send(c, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL);
    ::close(c);
  });

  TempDir tmp;
  Process daemon(
      VELMORA_CORE_BIN, {"--home", (tmp.path() / "home").string()},
      {{"VELMORA_REGISTRY_DIR", (tmp.path() / "reg").string()}, {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
  bench::endChildrenOnSignal(daemon.pid());
  auto line = daemon.readLine(10s);
  if (!line) return std::fprintf(stderr, "no banner\n"), 1;
  const auto banner = nlohmann::json::parse(*line);
  const int port = banner["port"];
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Token", banner["token"]}};
  const nlohmann::json start = {
      {"configYaml", "proxies: []\nrules:\n  - MATCH,DIRECT\n"}, {"mode", "rule"}, {"enableSystemProxy", false}};
  auto started = velmora::testing::httpRequest(port, "POST", "/start", auth, start.dump());
  if (!started || started->status != 200) return std::fprintf(stderr, "start failed\n"), 1;
  const int mixed = nlohmann::json::parse(started->body)["mixedPort"];

  // The daemon inherits this process's open-file limit and spends two descriptors on each
  // tunnel; past that limit it could not accept the short connections measured below.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  const int room = static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20) - 300) / 2;
  const int count = std::min(wanted, room);
  if (count < wanted)
    std::printf("open-file limit %ld: %d tunnels instead of %d\n", long(files.rlim_cur), count, wanted);
  std::vector<int> tunnels;
  tunnels.reserve(count);
  std::string stoppedBy;
  while (static_cast<int>(tunnels.size()) < count) {
    const int fd = bench::openVia(bench::Via::HttpConnect, mixed, holdPort);
    if (fd < 0) {
      stoppedBy = bench::lastFailure();
      break;
    }
    tunnels.push_back(fd);
  }
  HttpConnection api(port);
  std::size_t listed = 0;
  for (int i = 0; i < 200; ++i) {
    auto a = api.request("GET", "/connections", auth);
    listed = a ? nlohmann::json::parse(a->body)["connections"].size() : 0;
    if (listed >= tunnels.size()) break;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("tunnels open: %zu of %d%s%s; listed: %zu\n", tunnels.size(), wanted,
              stoppedBy.empty() ? "" : ", stopped by: ", stoppedBy.c_str(), listed);

  std::size_t bodyBytes = 0;
  const Timing list = timeRuns(30, [&] {
    auto a = api.request("GET", "/connections", auth);
    bodyBytes = a ? a->body.size() : 0;
  });
  const Timing traffic = timeRuns(30, [&] { (void)api.request("GET", "/traffic", auth); });
  std::printf(
      "GET /connections: median %.2f ms, p95 %.2f, max %.2f (%zu bytes); GET /traffic median %.2f ms "
      "(goal: under 20 ms)\n",
      list.median, list.p95, list.max, bodyBytes, traffic.median);

  // Short connections through the mixed port, four clients back to back.
  auto rate = [&](bool poll) {
    std::atomic<bool> stop{false};
    std::atomic<long> done{0};
    std::atomic<long> polls{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
      workers.emplace_back([&] {
        while (!stop.load()) {
          const int fd = bench::openVia(bench::Via::HttpConnect, mixed, answer.port());
          if (fd < 0) continue;
          if (bench::httpGet(fd, "/", true) == 2) done.fetch_add(1);
          ::close(fd);
        }
      });
    }
    std::thread poller;
    if (poll) {
      poller = std::thread([&] {
        HttpConnection c(port);
        while (!stop.load()) {
          (void)c.request("GET", "/connections", auth);
          polls.fetch_add(1);
          std::this_thread::sleep_for(200ms);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(phaseSeconds));
    stop = true;
    for (auto& t : workers) t.join();
    if (poller.joinable()) poller.join();
    return std::pair<double, long>(static_cast<double>(done.load()) / phaseSeconds, polls.load());
  };
  double quiet = 0, polled = 0;
  long polls = 0;
  for (int round = 0; round < 2; ++round) {
    quiet += rate(false).first;
    const auto [r, p] = rate(true);
    polled += r;
    polls += p;
  }
  quiet /= 2;
  polled /= 2;
  std::printf(
      "short connections: %.0f/s without polling, %.0f/s while polled (%ld polls); ratio %.3f "
      "(goal: at least 0.95)\n",
      quiet, polled, polls, polled / quiet);

  for (int fd : tunnels) ::close(fd);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  bench::forgetChild(holder);
  daemon.signal(SIGTERM);
  daemon.wait(10s);
  bench::forgetChild(daemon.pid());
  return 0;
}
