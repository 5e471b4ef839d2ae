// Rule providers in the real daemon.
//
// load: the engine host's start (decode, build, apply, provider loading) of a document
// whose rules are ten rule sets of 50,000 entries each, read from their cached downloads
// in the home directory (YAML, and text), against the same 500,000 rules written inline
// in the document, each in a fresh process of this program, in the same run: time of the
// start and the process's resident memory with the configuration loaded. (The inline
// document is some 20 MB, past what /start of the daemon takes, so the host runs here.)
// Goal: at most 1.2x the time and 1.1x the memory of the inline document.
//
// update: 1,000 new connections a second through the mixed port for ten seconds while a
// 50,000-entry rule set that decides each of them is replaced on disk every 0.75 s
// (the provider rereads it every second), against the same load with the file left
// alone. A probe address that only every other version of the set refuses shows that the
// updates took effect. Goal: no connection lost.
//
//   [VELMORA_BENCH_CPUS=2,3] velmora_providers_bench [load|update|all] [runs, default 3]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "tests/bench/mixed/loopback_load.h"
#include "tests/integration/daemon/harness.h"
#include "nimbracore/desktop.h"

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using velmora::testing::Process;
using velmora::testing::TempDir;
namespace fs = std::filesystem;

namespace {

const std::string kDaemonCpus = std::getenv("VELMORA_BENCH_CPUS") ? std::getenv("VELMORA_BENCH_CPUS") : "0,1";
constexpr int kSets = 10;
constexpr int kEntries = 50000;

// Answers "200 hello" to every request, on one loopback address.
class Target {
 public:
  explicit Target(const char* address, int port = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address, &a.sin_addr);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::perror("target");
      std::exit(1);
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([c] {
          std::string data;
          char buf[2048];
          while (data.find("\r\n\r\n") == std::string::npos) {
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
          }
          const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello";
          (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
          ::close(c);
        }).detach();
      }
    });
  }
  ~Target() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

struct Daemon {
  Daemon(const TempDir& tmp, const std::string& home)
      : process("/usr/bin/taskset", {"-c", kDaemonCpus, VELMORA_CORE_BIN, "--home", home},
                {{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()},
                 {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}}) {
    velmora::bench::endChildrenOnSignal(process.pid());
    auto line = process.readLine(10s);
    if (!line) {
      std::fprintf(stderr, "no banner: %s\n", process.readAllErr(1s).c_str());
      std::exit(1);
    }
    const auto banner = nlohmann::json::parse(*line);
    control = banner["port"];
    pid = banner["pid"];
    auth = {{"X-Velmora-Token", banner["token"]}};
  }
  ~Daemon() {
    velmora::testing::httpRequest(control, "POST", "/stop", auth);
    process.signal(SIGTERM);
    process.wait(5s);
    velmora::bench::forgetChild(process.pid());
  }
  // The mixed port, or 0; `ms` gets the time /start took.
  int start(const std::string& document, double& ms) {
    const int mixed = velmora::testing::freeLoopbackPort();
    const std::string body =
        nlohmann::json{{"configYaml", document}, {"mode", "rule"}, {"mixedPort", mixed}, {"enableSystemProxy", false}}
            .dump();
    velmora::testing::HttpConnection c(control);
    const auto t0 = Clock::now();
    auto answer = c.request("POST", "/start", auth, body);
    ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "/start failed: %s\n", answer ? answer->body.substr(0, 400).c_str() : "no answer");
      return 0;
    }
    return nlohmann::json::parse(answer->body)["mixedPort"];
  }

  Process process;
  int control = 0;
  int pid = 0;
  std::vector<std::pair<std::string, std::string>> auth;
};

std::string domain(int set, int i) { return "s" + std::to_string(set) + "-" + std::to_string(i) + ".example"; }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// ---- load ------------------------------------------------------------------------------

enum class Kind { Inline, YamlCache, TextCache };
const char* kindName(Kind k) {
  return k == Kind::Inline ? "inline rules" : k == Kind::YamlCache ? "yaml caches" : "text caches";
}

std::string prepare(Kind kind, const fs::path& home) {
  std::string doc = "mixed-port: 7890\n";
  if (kind == Kind::Inline) {
    doc += "rules:\n";
    doc.reserve(static_cast<std::size_t>(kSets) * kEntries * 40);
    for (int s = 0; s < kSets; ++s)
      for (int i = 0; i < kEntries; ++i) doc += "  - DOMAIN-SUFFIX," + domain(s, i) + ",REJECT\n";
    doc += "  - MATCH,DIRECT\n";
    return doc;
  }
  fs::create_directories(home / "rules");
  const bool yaml = kind == Kind::YamlCache;
  doc += "rule-providers:\n";
  for (int s = 0; s < kSets; ++s) {
    const std::string file = "rules/set" + std::to_string(s) + (yaml ? ".yaml" : ".txt");
    std::ofstream out(home / file);
    if (yaml) out << "payload:\n";
    for (int i = 0; i < kEntries; ++i) out << (yaml ? "  - '+." : "+.") << domain(s, i) << (yaml ? "'\n" : "\n");
    // The download address is never asked: a cache without an interval is fresh.
    doc += "  set" + std::to_string(s) + ": {type: http, behavior: domain, format: " + (yaml ? "yaml" : "text") +
           ", url: 'http://127.0.0.1:9/set" + std::to_string(s) + "', path: " + file + "}\n";
  }
  doc += "rules:\n";
  for (int s = 0; s < kSets; ++s) doc += "  - RULE-SET,set" + std::to_string(s) + ",REJECT\n";
  doc += "  - MATCH,DIRECT\n";
  return doc;
}

long selfRssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  return 0;
}

// In the child: one start of the engine host with the prepared document; prints the
// start's milliseconds and the resident KiB once loaded.
int loadChild(const std::string& home, const std::string& docFile) {
  std::ifstream in(docFile, std::ios::binary);
  std::string doc(std::istreambuf_iterator<char>(in), {});
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&] { io.run(); });
  auto host = velmora::nimbracore::newDesktopEngineHost(io.get_executor());
  velmora::nimbracore::StartRequest request;
  request.homeDir = home;
  request.configYaml = std::move(doc);
  request.mode = "rule";
  const auto t0 = Clock::now();
  auto started = boost::asio::co_spawn(io, host->StartDesktop(request), boost::asio::use_future).get();
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (!started) {
    std::fprintf(stderr, "start failed: %s\n", started.error().message().c_str());
    return 1;
  }
  std::this_thread::sleep_for(1s);
  std::printf("%.1f %ld\n", ms, selfRssKiB());
  std::fflush(stdout);
  boost::asio::co_spawn(io, host->Stop(), boost::asio::use_future).get();
  host.reset();
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  return 0;
}

void benchLoad(const char* self, int runs) {
  TempDir tmp;
  struct Figures {
    std::vector<double> ms, rss;
  };
  Figures figures[3];
  for (int run = 0; run < runs; ++run) {
    for (Kind kind : {Kind::Inline, Kind::YamlCache, Kind::TextCache}) {
      const fs::path home = tmp.path() / ("home-" + std::to_string(run) + "-" + std::to_string(static_cast<int>(kind)));
      const std::string doc = prepare(kind, home);
      const fs::path docFile = tmp.path() / "document.yaml";
      std::ofstream(docFile, std::ios::binary) << doc;
      Process child("/usr/bin/taskset", {"-c", kDaemonCpus, self, "load-child", home.string(), docFile.string()});
      // The engine logs to standard output too: the figures are the line of two numbers.
      double ms = 0;
      long rss = 0;
      bool found = false;
      while (auto line = child.readLine(120s)) {
        if (std::sscanf(line->c_str(), "%lf %ld", &ms, &rss) == 2) {
          found = true;
          break;
        }
      }
      child.wait(30s);
      if (!found) {
        std::fprintf(stderr, "%s: no figures: %s\n", kindName(kind), child.readAllErr(1s).c_str());
        std::exit(1);
      }
      auto& f = figures[static_cast<int>(kind)];
      f.ms.push_back(ms);
      f.rss.push_back(static_cast<double>(rss) / 1024.0);
    }
  }
  const double baseMs = median(figures[0].ms), baseRss = median(figures[0].rss);
  std::printf("load of %d x %d domain rules, median of %d runs\n", kSets, kEntries, runs);
  std::printf("%-14s %12s %8s %12s %8s\n", "document", "start ms", "ratio", "RSS MiB", "ratio");
  for (Kind kind : {Kind::Inline, Kind::YamlCache, Kind::TextCache}) {
    const auto& f = figures[static_cast<int>(kind)];
    std::printf("%-14s %12.0f %8.2f %12.1f %8.2f\n", kindName(kind), median(f.ms), median(f.ms) / baseMs, median(f.rss),
                median(f.rss) / baseRss);
  }
}

// ---- update ----------------------------------------------------------------------------

// Version `v` of the set: 50,000 addresses far from the targets, and the probe address on
// every other version.
void writeSet(const fs::path& file, int v) {
  const fs::path temp = file.string() + ".tmp";
  {
    std::ofstream out(temp);
    for (int i = 0; i < kEntries; ++i)
      out << "10." << (v % 2 ? 64 : 128) + (i >> 16) << '.' << ((i >> 8) & 255) << '.' << (i & 255) << "/32\n";
    if (v % 2) out << "127.0.0.2/32\n";
  }
  fs::rename(temp, file);
}

// A GET through the mixed port's HTTP proxy; true for the target's answer.
bool getVia(int mixed, const std::string& hostPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(mixed));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    const std::string req =
        "GET http://" + hostPort + "/ HTTP/1.1\r\nHost: " + hostPort + "\r\nConnection: close\r\n\r\n";
    std::string got;
    char buf[1024];
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) > 0) {
      for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
      }
    }
    ok = got.starts_with("HTTP/1.1 200") && got.ends_with("hello");
  }
  ::close(fd);
  return ok;
}

struct LoadResult {
  int attempted = 0, failed = 0, probeFlips = 0, rewrites = 0;
  double seconds = 0;
};

LoadResult loadWhile(int mixed, int targetPort, int probePort, const fs::path& file, bool rewrite) {
  constexpr int kRate = 1000;
  constexpr auto kLength = 10s;
  constexpr int kWorkers = 48;
  LoadResult r;
  std::atomic<int> attempted{0}, failed{0};
  std::atomic<bool> stop{false};
  const auto t0 = Clock::now();
  const std::string target = "127.0.0.1:" + std::to_string(targetPort);
  std::vector<std::thread> workers;
  // Each worker keeps its share of the schedule: connection n of worker w starts at
  // t0 + (n * kWorkers + w) ms.
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int n = 0;; ++n) {
        const auto due = t0 + std::chrono::microseconds((static_cast<long>(n) * kWorkers + w) * 1000000L / kRate);
        if (due - t0 >= kLength) return;
        std::this_thread::sleep_until(due);
        ++attempted;
        if (!getVia(mixed, target)) ++failed;
      }
    });
  }
  std::thread probe([&] {
    bool last = getVia(mixed, "127.0.0.2:" + std::to_string(probePort));
    while (!stop) {
      std::this_thread::sleep_for(100ms);
      const bool now = getVia(mixed, "127.0.0.2:" + std::to_string(probePort));
      if (now != last) ++r.probeFlips;
      last = now;
    }
  });
  int v = 0;
  while (Clock::now() - t0 < kLength) {
    // Off the provider's one-second rhythm, so successive rereads see both versions.
    std::this_thread::sleep_for(750ms);
    if (rewrite) {
      writeSet(file, ++v);
      ++r.rewrites;
    }
  }
  for (auto& t : workers) t.join();
  stop = true;
  probe.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.attempted = attempted;
  r.failed = failed;
  return r;
}

void benchUpdate() {
  velmora::bench::raiseFileLimit();
  TempDir tmp;
  Target target("127.0.0.1");
  Target probe("127.0.0.2");
  for (bool rewrite : {false, true}) {
    const fs::path home = tmp.path() / (rewrite ? "home-updates" : "home-still");
    fs::create_directories(home / "rules");
    writeSet(home / "rules" / "live.txt", 0);
    const std::string doc =
        "rule-providers:\n  live: {type: file, behavior: ipcidr, format: text, path: rules/live.txt, interval: 1}\n"
        "rules:\n  - RULE-SET,live,REJECT\n  - MATCH,DIRECT\n";
    Daemon daemon(tmp, home.string());
    double ms = 0;
    const int mixed = daemon.start(doc, ms);
    if (!mixed) std::exit(1);
    const auto r = loadWhile(mixed, target.port(), probe.port(), home / "rules" / "live.txt", rewrite);
    std::printf("%-22s %6d connections in %.1f s (%.0f/s), %d failed; set rewritten %d times, probe flipped %d times\n",
                rewrite ? "set replaced" : "set left alone", r.attempted, r.seconds, r.attempted / r.seconds, r.failed,
                r.rewrites, r.probeFlips);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "all";
  if (what == "load-child" && argc == 4) return loadChild(argv[2], argv[3]);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (what == "load" || what == "all") benchLoad(argv[0], runs);
  if (what == "update" || what == "all") benchUpdate();
  return 0;
}
