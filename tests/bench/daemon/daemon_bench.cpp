// Figures of the real daemon binary: resident memory and wake-ups while idle after the
// banner (engine never started, running, stopped again), and requests per second of
// /health and /traffic over keep-alive with wrk, next to nginx answering a fixed body on
// the same machine in the same run. Given --baseline <binary> (another velmora-core, e.g.
// a build of an earlier commit), every daemon figure is taken for it too, in the same run.
//
//   velmora_daemon_bench [seconds per load run] [--idle <seconds>] [--baseline <binary>]
#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::Process;
using velmora::testing::TempDir;

namespace {

// The daemon on two cores, the load generator on two others when the machine has them.
const std::string kServerCpus = "0,1";

long statusField(const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

long procField(int pid, const std::string& field) {
  return statusField("/proc/" + std::to_string(pid) + "/status", field);
}

// Context switches of all threads, voluntary and not: each one is a thread that woke up
// (or was put off the processor). Threads that ended in the window are not counted, so
// the windows below start only after the daemon has settled.
long contextSwitches(int pid) {
  long total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string status = (task.path() / "status").string();
    const long v = statusField(status, "voluntary_ctxt_switches");
    const long n = statusField(status, "nonvoluntary_ctxt_switches");
    if (v >= 0 && n >= 0) total += v + n;
  }
  return total;
}

// Drops the binary's clean pages from the page cache, so that each launch maps only what
// the program itself faults in. Left in the cache by the linker or a copy, the file sits
// in large folios, and the kernel maps a whole folio on a fault: the same program then
// shows up to a mebibyte more or less resident depending on who read the file last.
void evictFromPageCache(const std::string& binary) {
  const int fd = ::open(binary.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fdatasync(fd);
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

std::string run(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

double wrkRate(const std::string& cpus, const fs::path& script, const std::string& url, int seconds) {
  const std::string out = run("taskset -c " + cpus + " wrk -t2 -c64 -d" + std::to_string(seconds) + "s " +
                              (script.empty() ? std::string() : "-s '" + script.string() + "' ") + url + " 2>&1");
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Requests/sec:\\s+([0-9.]+)"))) return std::stod(m[1]);
  std::fprintf(stderr, "wrk failed: %s\n", out.c_str());
  return 0;
}

// The machine is shared with other work, so each figure is the median of three runs.
double medianRate(const std::string& cpus, const fs::path& script, const std::string& url, int seconds) {
  std::vector<double> rates;
  for (int i = 0; i < 3; ++i) rates.push_back(wrkRate(cpus, script, url, seconds));
  std::sort(rates.begin(), rates.end());
  return rates[1];
}

struct Memory {
  long rssKiB = 0;
  long anonKiB = 0;
  long fileKiB = 0;
  long threads = 0;
};

struct Wakeups {
  long count = -1;
  long threads = 0;
  double perSecond(std::chrono::seconds window) const {
    return static_cast<double>(count) / static_cast<double>(window.count());
  }
};

struct Figures {
  std::string binary;
  Memory idle;  // median launch by VmRSS
  Wakeups neverStarted, running, stopped;
  long runningRssKiB = 0;
  double health = 0, traffic = 0;
};

// One daemon as the UI starts it: own home, file registry, the bench as its parent.
class Daemon {
 public:
  Daemon(const std::string& binary, const fs::path& dir)
      : process_(
            "/usr/bin/taskset",
            {"-c", kServerCpus, binary, "-home", (dir / "home").string(), "-parent-pid", std::to_string(::getpid())},
            {{"VELMORA_REGISTRY_DIR", (dir / "registry").string()}}) {
    if (auto line = process_.readLine(10s)) {
      const auto banner = nlohmann::json::parse(*line, nullptr, false);
      if (banner.is_object() && banner.value("ready", false)) {
        port_ = banner["port"];
        pid_ = banner["pid"];
        token_ = banner["token"];
      }
    }
  }
  ~Daemon() {
    process_.signal(SIGTERM);
    process_.wait(5s);
  }
  bool ready() const { return pid_ > 0; }
  int pid() const { return pid_; }
  int port() const { return port_; }
  const std::string& token() const { return token_; }

  int post(const std::string& path, const std::string& body) {
    auto answer = velmora::testing::httpRequest(port_, "POST", path, {{"X-Velmora-Token", token_}}, body);
    return answer ? answer->status : 0;
  }

  Memory memory() const {
    return {procField(pid_, "VmRSS"), procField(pid_, "RssAnon"), procField(pid_, "RssFile"),
            procField(pid_, "Threads")};
  }

  Wakeups countWakeups(std::chrono::seconds window) const {
    const long before = contextSwitches(pid_);
    std::this_thread::sleep_for(window);
    return {contextSwitches(pid_) - before, procField(pid_, "Threads")};
  }

 private:
  Process process_;
  int pid_ = 0;
  int port_ = 0;
  std::string token_;
};

// An engine with no proxies, direct mode, the system proxy left alone: it opens its
// mixed port on loopback and then has nothing to do but its statistics tick.
const char* kStartBody =
    R"({"configYaml":"mixed-port: 0\nproxies: []\nrules:\n  - MATCH,DIRECT\n","mode":"direct","enableSystemProxy":false})";

Figures measure(const std::string& binary, const TempDir& tmp, const std::string& tag, std::chrono::seconds idle,
                int loadSeconds, const std::string& clientCpus) {
  Figures f;
  f.binary = binary;
  // Resident memory: the median of three launches, each from an evicted page cache.
  std::vector<Memory> launches;
  for (int i = 0; i < 3; ++i) {
    evictFromPageCache(binary);
    Daemon d(binary, tmp.path() / (tag + std::to_string(i)));
    if (!d.ready()) {
      std::fprintf(stderr, "%s: no banner\n", binary.c_str());
      return f;
    }
    std::this_thread::sleep_for(1s);
    launches.push_back(d.memory());
  }
  std::sort(launches.begin(), launches.end(), [](const Memory& a, const Memory& b) { return a.rssKiB < b.rssKiB; });
  f.idle = launches[1];

  evictFromPageCache(binary);
  Daemon d(binary, tmp.path() / (tag + "-states"));
  if (!d.ready()) return f;
  std::this_thread::sleep_for(1s);
  f.neverStarted = d.countWakeups(idle);

  const fs::path script = tmp.path() / (tag + "-token.lua");
  std::ofstream(script) << "wrk.headers[\"X-Velmora-Token\"] = \"" << d.token() << "\"\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(d.port());
  f.health = medianRate(clientCpus, script, base + "/health", loadSeconds);
  f.traffic = medianRate(clientCpus, script, base + "/traffic", loadSeconds);

  if (d.post("/start", kStartBody) != 200) {
    std::fprintf(stderr, "%s: /start failed\n", binary.c_str());
    return f;
  }
  std::this_thread::sleep_for(2s);
  f.runningRssKiB = d.memory().rssKiB;
  f.running = d.countWakeups(idle);
  if (d.post("/stop", "{}") != 200) {
    std::fprintf(stderr, "%s: /stop failed\n", binary.c_str());
    return f;
  }
  std::this_thread::sleep_for(1s);
  f.stopped = d.countWakeups(idle);
  return f;
}

double nginxBaseline(const TempDir& tmp, const std::string& clientCpus, int seconds) {
  if (!fs::exists("/usr/sbin/nginx")) return 0;
  const int nginxPort = velmora::testing::freeLoopbackPort();
  const fs::path ngx = tmp.path() / "nginx";
  fs::create_directories(ngx);
  std::ofstream(ngx / "nginx.conf")
      << "worker_processes 2; daemon off; pid " << (ngx / "nginx.pid").string() << "; error_log "
      << (ngx / "error.log").string() << "; events { worker_connections 256; } http { access_log off; "
      << "client_body_temp_path " << ngx.string() << "; proxy_temp_path " << ngx.string() << "; fastcgi_temp_path "
      << ngx.string() << "; uwsgi_temp_path " << ngx.string() << "; scgi_temp_path " << ngx.string()
      << "; server { listen 127.0.0.1:" << nginxPort
      << "; location / { default_type application/json; return 200 '{\"ok\":true}'; } } }\n";
  Process nginx("/usr/bin/taskset",
                {"-c", kServerCpus, "/usr/sbin/nginx", "-p", ngx.string(), "-c", (ngx / "nginx.conf").string()});
  std::this_thread::sleep_for(500ms);
  const double rate = medianRate(clientCpus, {}, "http://127.0.0.1:" + std::to_string(nginxPort) + "/", seconds);
  nginx.signal(SIGQUIT);
  nginx.wait(5s);
  return rate;
}

void print(const Figures& f, std::chrono::seconds idle) {
  std::printf("%s\n", f.binary.c_str());
  std::printf("  idle after the banner: VmRSS %.2f MiB (goal < 8 MiB; anon %.2f, file %.2f), %ld threads\n",
              f.idle.rssKiB / 1024.0, f.idle.anonKiB / 1024.0, f.idle.fileKiB / 1024.0, f.idle.threads);
  auto line = [&](const char* state, const Wakeups& w) {
    if (w.count < 0) {
      std::printf("  wake-ups, %-24s not measured\n", state);
    } else {
      std::printf("  wake-ups, %-24s %4ld in %llds = %.1f/s (%ld threads)\n", state, w.count,
                  static_cast<long long>(idle.count()), w.perSecond(idle), w.threads);
    }
  };
  line("engine never started:", f.neverStarted);
  line("engine running, no load:", f.running);
  line("engine stopped again:", f.stopped);
  if (f.runningRssKiB > 0) std::printf("  VmRSS with the engine running: %.2f MiB\n", f.runningRssKiB / 1024.0);
  std::printf("  /health  %8.0f req/s, /traffic %8.0f req/s (goal >= 20000)\n", f.health, f.traffic);
}

}  // namespace

int main(int argc, char** argv) {
  int loadSeconds = 5;
  std::chrono::seconds idle(10);
  std::string baseline;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--baseline" && i + 1 < argc) {
      baseline = argv[++i];
    } else if (a == "--idle" && i + 1 < argc) {
      idle = std::chrono::seconds(std::clamp(std::atoi(argv[++i]), 1, 60));
    } else {
      loadSeconds = std::clamp(std::atoi(a.c_str()), 1, 60);
    }
  }
  const std::string clientCpus = std::thread::hardware_concurrency() >= 4 ? "2,3" : "0,1";

  TempDir tmp;
  std::vector<Figures> all;
  if (!baseline.empty()) all.push_back(measure(baseline, tmp, "baseline", idle, loadSeconds, clientCpus));
  all.push_back(measure(VELMORA_CORE_BIN, tmp, "current", idle, loadSeconds, clientCpus));
  const double nginxRate = nginxBaseline(tmp, clientCpus, loadSeconds);

  std::printf(
      "daemon on cpus %s with the bench as its -parent-pid; idle windows of %llds; "
      "wrk -t2 -c64 -d%ds on cpus %s, median of 3\n",
      kServerCpus.c_str(), static_cast<long long>(idle.count()), loadSeconds, clientCpus.c_str());
  for (const auto& f : all) print(f, idle);
  if (all.size() == 2 && all[0].idle.rssKiB > 0) {
    std::printf(
        "current / baseline: VmRSS %.2f, wake-ups never started %ld vs %ld, running %ld vs %ld, stopped %ld vs %ld\n",
        static_cast<double>(all[1].idle.rssKiB) / static_cast<double>(all[0].idle.rssKiB), all[1].neverStarted.count,
        all[0].neverStarted.count, all[1].running.count, all[0].running.count, all[1].stopped.count,
        all[0].stopped.count);
  }
  if (nginxRate > 0) {
    std::printf("nginx fixed answer baseline %8.0f req/s; /health of the current daemon at %.2f of it\n", nginxRate,
                all.back().health / nginxRate);
  }
  return all.back().idle.rssKiB > 0 ? 0 : 1;
}
