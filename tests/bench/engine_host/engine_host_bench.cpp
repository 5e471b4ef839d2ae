// Start-up of the engine in the real daemon: from POST /start with a large generated
// subscription (1,000 nodes of three kinds, 50 groups, 20,000 rules) to the mixed port
// accepting and to the first byte of a target's answer through it, and the daemon's
// resident memory with that configuration loaded and idle. A one-node, one-rule document
// in the same run is the baseline, and so is another build of the daemon when one is
// named (VELMORA_BASELINE_CORE). The daemon runs on two cores.
//
//   [VELMORA_BENCH_CPUS=2,3] velmora_engine_host_bench [runs, default 5] [mix|direct|vless|hysteria2] [rules, default
//   20000]
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/bench/engine_host/documents.h"
#include "tests/bench/mixed/loopback_load.h"
#include "tests/integration/daemon/harness.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::bench::largeDocument;
using velmora::bench::smallDocument;
using velmora::testing::Process;
using velmora::testing::TempDir;

namespace {

// Two cores; VELMORA_BENCH_CPUS picks others on a busy machine.
const std::string kDaemonCpus = std::getenv("VELMORA_BENCH_CPUS") ? std::getenv("VELMORA_BENCH_CPUS") : "0,1";

// Answers every request on loopback: 204 for /generate_204, else a short 200.
class TargetServer {
 public:
  TargetServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1024) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      std::perror("target server");
      std::exit(1);
    }
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~TargetServer() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      conns_.push_back(c);
      workers_.emplace_back([c] {
        std::string data;
        char buf[4096];
        for (;;) {
          const ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          data.append(buf, static_cast<std::size_t>(n));
          for (auto end = data.find("\r\n\r\n"); end != std::string::npos; end = data.find("\r\n\r\n")) {
            const bool probe = data.find("/generate_204") < end;
            data.erase(0, end + 4);
            const std::string answer =
                probe ? "HTTP/1.1 204 No Content\r\n\r\n" : "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello";
            if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) <= 0) break;
          }
        }
        ::close(c);
      });
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::thread> workers_;
};

long vmRssKiB(int pid) { return velmora::bench::treeFigures(pid).rssKiB; }

struct Run {
  double startMs = 0;       // until /start answered
  double acceptingMs = -1;  // until the mixed port took a connection
  double firstByteMs = -1;  // until the first answer byte came through it
  long idleRssKiB = 0;      // daemon before /start
  long loadedRssKiB = 0;    // with the configuration loaded, idle
};

std::optional<Run> measure(const TempDir& tmp, int index, const std::string& document, int targetPort,
                           const std::string& binary) {
  const std::string home = (tmp.path() / ("home" + std::to_string(index))).string();
  Process daemon("/usr/bin/taskset", {"-c", kDaemonCpus, binary, "--home", home},
                 {{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()},
                  {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
  velmora::bench::endChildrenOnSignal(daemon.pid());
  auto line = daemon.readLine(10s);
  if (!line) {
    std::fprintf(stderr, "no banner: %s\n", daemon.readAllErr(1s).c_str());
    return std::nullopt;
  }
  const auto banner = nlohmann::json::parse(*line);
  const int controlPort = banner["port"];
  const int pid = banner["pid"];
  const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Token", banner["token"]}};
  std::this_thread::sleep_for(500ms);

  Run run;
  run.idleRssKiB = vmRssKiB(pid);
  const int mixedPort = velmora::testing::freeLoopbackPort();
  const std::string body =
      nlohmann::json{{"configYaml", document}, {"mode", "rule"}, {"mixedPort", mixedPort}, {"enableSystemProxy", false}}
          .dump();
  velmora::testing::HttpConnection control(controlPort);
  std::atomic<bool> done{false};
  Clock::time_point t0;
  std::atomic<bool> go{false};
  // Probes from the moment the request leaves; both give up after a minute.
  std::thread accepting([&] {
    while (!go) std::this_thread::yield();
    if (velmora::bench::waitAccepting(mixedPort, 60000))
      run.acceptingMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  });
  std::thread firstByte([&] {
    while (!go) std::this_thread::yield();
    const auto deadline = t0 + 60s;
    while (Clock::now() < deadline) {
      const int fd = velmora::bench::openVia(velmora::bench::Via::Socks5, mixedPort, targetPort);
      if (fd >= 0) {
        const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        char c;
        const bool ok = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL) > 0 && ::recv(fd, &c, 1, 0) == 1;
        ::close(fd);
        if (ok) {
          run.firstByteMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
          return;
        }
      }
      std::this_thread::sleep_for(500us);
    }
  });
  t0 = Clock::now();
  go = true;
  auto answer = control.request("POST", "/start", auth, body);
  run.startMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  accepting.join();
  firstByte.join();
  done = true;
  if (!answer || answer->status != 200) {
    std::fprintf(stderr, "/start failed: %s\n", answer ? answer->body.c_str() : "no answer");
    return std::nullopt;
  }
  if (const int port = nlohmann::json::parse(answer->body)["mixedPort"]; port != mixedPort) {
    std::fprintf(stderr, "the engine took port %d instead of the free port %d it was given\n", port, mixedPort);
    return std::nullopt;
  }
  // Loaded and idle: the url-test probes are over well before this.
  std::this_thread::sleep_for(3s);
  run.loadedRssKiB = vmRssKiB(pid);
  control.request("POST", "/stop", auth);
  daemon.signal(SIGTERM);
  daemon.wait(5s);
  velmora::bench::forgetChild(daemon.pid());
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::min(20, std::atoi(argv[1]))) : 5;
  velmora::bench::raiseFileLimit();
  TempDir tmp;
  TargetServer target;
  const std::string kinds = argc > 2 ? argv[2] : "mix";
  const int rules = argc > 3 ? std::max(2, std::min(200000, std::atoi(argv[3]))) : 20000;
  const std::string large = largeDocument(target.port(), kinds, rules);
  const std::string small = smallDocument();

  struct Figures {
    std::vector<double> start, accepting, firstByte, idleMiB, loadedMiB;
  };
  // VELMORA_BASELINE_CORE names another build of the daemon (say, of an earlier commit):
  // it starts the large document too, interleaved with this build, as the baseline.
  const char* baselineEnv = std::getenv("VELMORA_BASELINE_CORE");
  const std::string baseline = baselineEnv ? baselineEnv : "";
  const int kinds2 = baseline.empty() ? 2 : 3;
  Figures f[3];
  int index = 0;
  // Interleaved, so that other work on the machine weighs on all alike.
  for (int r = 0; r < runs; ++r) {
    for (int which = 0; which < kinds2; ++which) {
      auto run = measure(tmp, index++, which ? large : small, target.port(), which == 2 ? baseline : VELMORA_CORE_BIN);
      if (!run) return 1;
      if (run->acceptingMs < 0 || run->firstByteMs < 0) {
        std::fprintf(stderr, "the mixed port never %s\n", run->acceptingMs < 0 ? "accepted" : "proxied a byte");
        return 1;
      }
      f[which].start.push_back(run->startMs);
      f[which].accepting.push_back(run->acceptingMs);
      f[which].firstByte.push_back(run->firstByteMs);
      f[which].idleMiB.push_back(run->idleRssKiB / 1024.0);
      f[which].loadedMiB.push_back(run->loadedRssKiB / 1024.0);
    }
  }
  std::printf("engine start in the daemon on cpus %s, %d runs each (median / worst)\n", kDaemonCpus.c_str(), runs);
  std::printf("document: %.1f KiB large (1000 nodes, kinds %s; 50 groups; %d rules)\n", large.size() / 1024.0,
              kinds.c_str(), rules);
  if (!baseline.empty()) std::printf("baseline build: %s\n", baseline.c_str());
  std::printf("%-16s %16s %16s %16s %14s %14s\n", "document", "/start ms", "accepting ms", "first byte ms",
              "idle RSS MiB", "loaded RSS MiB");
  const char* names[3] = {"one node", "large", "large, baseline"};
  for (int which = 0; which < kinds2; ++which) {
    auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
    std::printf("%-16s %8.1f / %5.1f %8.1f / %5.1f %8.1f / %5.1f %14.1f %8.1f / %5.1f\n", names[which],
                median(f[which].start), worst(f[which].start), median(f[which].accepting), worst(f[which].accepting),
                median(f[which].firstByte), worst(f[which].firstByte), median(f[which].idleMiB),
                median(f[which].loadedMiB), worst(f[which].loadedMiB));
  }
  if (!baseline.empty())
    std::printf("first proxied byte, large: this build %.1f ms, baseline %.1f ms (%.2fx)\n", median(f[1].firstByte),
                median(f[2].firstByte), median(f[2].firstByte) / std::max(0.1, median(f[1].firstByte)));
  std::printf("goals (large document): first proxied byte %.1f ms (goal < 300), loaded RSS %.1f MiB (goal < 60)\n",
              median(f[1].firstByte), median(f[1].loadedMiB));
  return 0;
}
