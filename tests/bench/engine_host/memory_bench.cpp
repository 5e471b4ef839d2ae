// Memory of engine starts against document size and across restarts: documents of 1,000,
// 10,000 and 100,000 DIRECT nodes, each started and stopped five times, and small documents
// built to expand through aliases (on both readers' paths), refused or loaded.
//
// In process, the desktop host the daemon runs is driven the same way and glibc's own
// figures are read after every step: bytes in use (what the program holds: growth across
// rounds is a leak), bytes the allocator holds from the system (growth with flat use is
// fragmentation), and resident memory before and after a malloc_trim (what the allocator
// kept and could have returned). In the real daemon, the peak (VmHWM, reset before each
// start) and what stays resident after the start and after the stop. The idle daemon in
// the same run is the baseline.
//
//   velmora_memory_bench [rounds, default 5] [largest size, default 100000] [velmora-core to run,
//                        default this build's]
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/log.h"
#include "tests/integration/daemon/harness.h"
#include "nimbracore/desktop.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace velmora;
using velmora::testing::Process;
using velmora::testing::TempDir;

constexpr double kMiB = 1024.0 * 1024.0;

std::string directDocument(int nodes) {
  std::string doc = "mixed-port: 0\nlog-level: silent\nproxies:\n";
  char line[96];
  for (int i = 0; i < nodes; ++i) {
    std::snprintf(line, sizeof line, "  - {name: \"node %06d\", type: direct}\n", i);
    doc += line;
  }
  doc += "rules:\n  - MATCH,DIRECT\n";
  return doc;
}

// Levels of ten aliases each (11,111 nodes below "d", 111,111 below "e"), then `tail`.
// With `fallback` the first line is one that libyaml refuses and yaml-cpp reads, so the
// document takes the second reader's path.
std::string aliasDocument(bool fallback, const std::string& tail, int levels = 5) {
  std::string doc = fallback ? "hosts: {x: [::1]}\n" : "";
  doc += "log-level: silent\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  const char names[] = "abcde";
  for (int level = 1; level < levels; ++level) {
    doc += std::string(1, names[level]) + ": &" + names[level] + " [";
    for (int i = 0; i < 10; ++i) doc += std::string(i ? ", *" : "*") + names[level - 1];
    doc += "]\n";
  }
  return doc + tail;
}

struct Case {
  std::string name;
  std::string document;
  int rounds = 1;
};

std::vector<Case> cases(const std::vector<int>& sizes, int rounds) {
  std::vector<Case> all;
  for (int n : sizes) all.push_back({std::to_string(n) + " DIRECT nodes", directDocument(n), rounds});
  // Refused only once every node is built: what the failed load grew must not stay.
  all.push_back({std::to_string(sizes.back()) + " nodes, group refused",
                 directDocument(sizes.back()) + "proxy-groups: [{name: g, type: select, proxies: [nowhere]}]\n", 2});
  std::vector<Case> aliases = {
      {"aliases, 5x4 levels kept", aliasDocument(false, "sniffer: [*d, *d, *d, *d, *d]\n", 4)},
      {"aliases, 5x4 levels kept, 2nd reader", aliasDocument(true, "sniffer: [*d, *d, *d, *d, *d]\n", 4)},
      {"aliases, 7x kept (sniffer)", aliasDocument(false, "sniffer: [*e, *e, *e, *e, *e, *e, *e]\n")},
      {"aliases, 7x kept, 2nd reader", aliasDocument(true, "sniffer: [*e, *e, *e, *e, *e, *e, *e]\n")},
      {"aliases, 7x refused (groups)", aliasDocument(false, "proxy-groups: [*e, *e, *e, *e, *e, *e, *e]\n")},
      {"aliases, 7x refused, 2nd reader", aliasDocument(true, "proxy-groups: [*e, *e, *e, *e, *e, *e, *e]\n")},
  };
  all.insert(all.end(), aliases.begin(), aliases.end());
  return all;
}

long statusKiB(const std::string& file, const char* field) {
  std::ifstream in(file);
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.starts_with(prefix)) return std::stol(line.substr(prefix.size()));
  return -1;
}

// Resets VmHWM to the current resident size.
void resetPeak(const std::string& pid) { std::ofstream("/proc/" + pid + "/clear_refs") << "5"; }

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// ---------------------------------------------------------------------------------------
// In process: the host over its own io_context, as the daemon runs it.

struct Heap {
  double inUse = 0;   // MiB handed out (small blocks and mmapped ones)
  double fromOs = 0;  // MiB the allocator holds from the system
  double rss = 0;     // MiB resident
};

Heap heapNow() {
  const auto m = ::mallinfo2();
  return {static_cast<double>(m.uordblks + m.hblkhd) / kMiB, static_cast<double>(m.arena + m.hblkhd) / kMiB,
          mib(statusKiB("/proc/self/status", "VmRSS"))};
}

class InProcess {
 public:
  InProcess() : work_(asio::make_work_guard(io_)), home_(tmp_.path() / "home") {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    host_ = nimbracore::newDesktopEngineHost(io_.get_executor());
  }
  ~InProcess() {
    host_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  bool start(const std::string& document, std::string* error) {
    nimbracore::StartRequest request;
    request.homeDir = home_.string();
    request.configYaml = document;
    request.mode = "rule";
    auto started = asio::co_spawn(io_, host_->StartDesktop(std::move(request)), asio::use_future).get();
    if (!started && error) *error = started.error().message();
    return started.has_value();
  }
  void stop() { asio::co_spawn(io_, host_->Stop(), asio::use_future).get(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  TempDir tmp_;
  fs::path home_;
  std::unique_ptr<nimbracore::EngineHost> host_;
};

void inProcess(const std::vector<int>& sizes, int rounds) {
  std::printf(
      "\nIn process (glibc figures, MiB): in use / held from the system / resident, and resident after a "
      "malloc_trim\n");
  std::printf("  %-34s %5s %9s %9s %9s %9s %9s %9s %9s\n", "document", "round", "peak", "run use", "run held",
              "run rss", "stop use", "stop rss", "trimmed");
  const Heap base = heapNow();
  std::printf("  %-34s %5s %9s %9.1f %9.1f %9.1f\n", "(before any start)", "-", "-", base.inUse, base.fromOs, base.rss);
  for (const auto& c : cases(sizes, rounds)) {
    InProcess engine;
    for (int r = 0; r < c.rounds; ++r) {
      resetPeak("self");
      std::string error;
      const bool ok = engine.start(c.document, &error);
      const double peak = mib(statusKiB("/proc/self/status", "VmHWM"));
      // The host frees the decoded document a moment after the apply.
      std::this_thread::sleep_for(1s);
      const Heap running = heapNow();
      engine.stop();
      std::this_thread::sleep_for(200ms);
      const Heap stopped = heapNow();
      ::malloc_trim(0);
      const Heap trimmed = heapNow();
      std::printf("  %-34s %5d %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f%s%s\n", c.name.c_str(), r + 1, peak,
                  running.inUse, running.fromOs, running.rss, stopped.inUse, stopped.rss, trimmed.rss,
                  ok ? "" : "  refused: ", ok ? "" : error.substr(0, 60).c_str());
    }
  }
}

// ---------------------------------------------------------------------------------------
// The real daemon.

class Daemon {
 public:
  Daemon(const std::string& binary, const fs::path& dir)
      : process_(binary, {"--home", (dir / "home").string(), "--parent-pid", std::to_string(::getpid())},
                 {{"VELMORA_REGISTRY_DIR", (dir / "registry").string()}, {"XDG_CONFIG_HOME", (dir / "xdg").string()}}) {
    if (auto line = process_.readLine(10s)) {
      const auto banner = nlohmann::json::parse(*line, nullptr, false);
      if (banner.is_object() && banner.value("ready", false)) {
        port_ = banner["port"];
        pid_ = std::to_string(banner["pid"].get<int>());
        token_ = banner["token"];
      }
    }
  }
  ~Daemon() {
    process_.signal(SIGTERM);
    process_.wait(10s);
  }
  bool ready() const { return port_ > 0; }
  const std::string& pid() const { return pid_; }

  int post(const std::string& path, const std::string& body, std::string* answer = nullptr) {
    auto reply = velmora::testing::httpRequest(
        port_, "POST", path, {{"X-Velmora-Token", token_}, {"Content-Type", "application/json"}}, body);
    if (reply && answer) *answer = reply->body;
    return reply ? reply->status : 0;
  }
  double rss() const { return mib(statusKiB("/proc/" + pid_ + "/status", "VmRSS")); }
  double peak() const { return mib(statusKiB("/proc/" + pid_ + "/status", "VmHWM")); }

 private:
  Process process_;
  int port_ = 0;
  std::string pid_;
  std::string token_;
};

void daemon(const std::string& binary, const std::vector<int>& sizes, int rounds) {
  TempDir tmp;
  std::printf("\nThe daemon (%s), MiB\n", binary.c_str());
  {
    Daemon idle(binary, tmp.path() / "idle");
    if (!idle.ready()) {
      std::fprintf(stderr, "no banner from %s\n", binary.c_str());
      return;
    }
    std::this_thread::sleep_for(1s);
    std::printf("  idle daemon, never started: %.1f resident (baseline)\n", idle.rss());
  }
  std::printf("  %-34s %9s %5s %7s %9s %9s %9s\n", "document", "KiB", "round", "status", "peak", "running", "stopped");
  int index = 0;
  for (const auto& c : cases(sizes, rounds)) {
    Daemon d(binary, tmp.path() / std::to_string(index++));
    if (!d.ready()) continue;
    const std::string body =
        nlohmann::json{{"configYaml", c.document}, {"mode", "rule"}, {"enableSystemProxy", false}}.dump();
    for (int r = 0; r < c.rounds; ++r) {
      resetPeak(d.pid());
      std::string answer;
      const int status = d.post("/start", body, &answer);
      const double peak = d.peak();
      std::this_thread::sleep_for(1s);
      const double running = d.rss();
      d.post("/stop", "");
      std::this_thread::sleep_for(1s);
      std::printf("  %-34s %9.1f %5d %7d %9.1f %9.1f %9.1f%s%s\n", c.name.c_str(), c.document.size() / 1024.0, r + 1,
                  status, peak, running, d.rss(), status == 200 ? "" : "  ",
                  status == 200 ? "" : answer.substr(0, 70).c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 20) : 5;
  const int largest = argc > 2 ? std::clamp(std::atoi(argv[2]), 1000, 200000) : 100000;
  std::vector<int> sizes;
  for (int n = 1000; n <= largest; n *= 10) sizes.push_back(n);
  log::setLevel(log::Level::Silent);
  daemon(argc > 3 ? argv[3] : VELMORA_CORE_BIN, sizes, rounds);
  inProcess(sizes, rounds);
  return 0;
}
