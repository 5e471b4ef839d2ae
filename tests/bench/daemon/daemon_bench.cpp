// Figures of the real daemon binary: resident memory and wake-ups while idle after the
// banner, and requests per second of /health and /traffic over keep-alive with wrk,
// next to nginx answering a fixed body on the same machine in the same run.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "integration/daemon/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::testing::Process;
using velmora::testing::TempDir;

namespace {

long statusField(int pid, const std::string& file, const std::string& field) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
  }
  (void)pid;
  return -1;
}

// Context switches of all threads: each one is a wake-up of some thread.
long contextSwitches(int pid) {
  long total = 0;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    const std::string status = (task.path() / "status").string();
    total += statusField(pid, status, "voluntary_ctxt_switches") + statusField(pid, status, "nonvoluntary_ctxt_switches");
  }
  return total;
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

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::min(60, std::atoi(argv[1]))) : 5;
  const unsigned cores = std::thread::hardware_concurrency();
  // Server on two cores, load generator on two others when the machine has them.
  const std::string serverCpus = "0,1";
  const std::string clientCpus = cores >= 4 ? "2,3" : "0,1";

  TempDir tmp;
  Process daemon("/usr/bin/taskset", {"-c", serverCpus, VELMORA_CORE_BIN, "-home", (tmp.path() / "home").string()},
                 {{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()}});
  auto line = daemon.readLine(10s);
  if (!line) {
    std::fprintf(stderr, "no banner\n");
    return 1;
  }
  const auto banner = nlohmann::json::parse(*line);
  const int port = banner["port"];
  const int pid = banner["pid"];
  const std::string token = banner["token"];

  std::this_thread::sleep_for(1s);
  const long rssKiB = statusField(pid, "/proc/" + std::to_string(pid) + "/status", "VmRSS");
  const long threads = statusField(pid, "/proc/" + std::to_string(pid) + "/status", "Threads");
  const long before = contextSwitches(pid);
  const auto idleWindow = std::chrono::seconds(std::min(seconds, 5));
  std::this_thread::sleep_for(idleWindow);
  const long wakeups = contextSwitches(pid) - before;

  const fs::path script = tmp.path() / "token.lua";
  std::ofstream(script) << "wrk.headers[\"X-Velmora-Token\"] = \"" << token << "\"\n";
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  const double health = medianRate(clientCpus, script, base + "/health", seconds);
  const double traffic = medianRate(clientCpus, script, base + "/traffic", seconds);
  const long rssAfterKiB = statusField(pid, "/proc/" + std::to_string(pid) + "/status", "VmRSS");
  daemon.signal(SIGTERM);
  daemon.wait(5s);

  // Baseline: nginx with two workers on the same two cores, a fixed JSON answer.
  double nginxRate = 0;
  const int nginxPort = velmora::testing::freeLoopbackPort();
  const fs::path ngx = tmp.path() / "nginx";
  fs::create_directories(ngx);
  std::ofstream(ngx / "nginx.conf") << "worker_processes 2; daemon off; pid " << (ngx / "nginx.pid").string()
                                    << "; error_log " << (ngx / "error.log").string()
                                    << "; events { worker_connections 256; } http { access_log off; "
                                    << "client_body_temp_path " << ngx.string() << "; proxy_temp_path " << ngx.string()
                                    << "; fastcgi_temp_path " << ngx.string() << "; uwsgi_temp_path " << ngx.string()
                                    << "; scgi_temp_path " << ngx.string() << "; server { listen 127.0.0.1:" << nginxPort
                                    << "; location / { default_type application/json; return 200 '{\"ok\":true}'; } } }\n";
  if (fs::exists("/usr/sbin/nginx")) {
    Process nginx("/usr/bin/taskset", {"-c", serverCpus, "/usr/sbin/nginx", "-p", ngx.string(), "-c",
                                       (ngx / "nginx.conf").string()});
    std::this_thread::sleep_for(500ms);
    nginxRate = medianRate(clientCpus, {}, "http://127.0.0.1:" + std::to_string(nginxPort) + "/", seconds);
    nginx.signal(SIGQUIT);
    nginx.wait(5s);
  }

  std::printf("idle daemon: VmRSS %.2f MiB (goal < 8 MiB), %ld threads, %ld wake-ups in %llds (%.1f/s)\n",
              rssKiB / 1024.0, threads, wakeups, static_cast<long long>(idleWindow.count()),
              static_cast<double>(wakeups) / static_cast<double>(idleWindow.count()));
  std::printf("wrk -t2 -c64 -d%ds (median of 3), daemon on cpus %s, wrk on cpus %s\n", seconds, serverCpus.c_str(),
              clientCpus.c_str());
  std::printf("/health  %10.0f req/s (goal >= 20000)\n", health);
  std::printf("/traffic %10.0f req/s (goal >= 20000)\n", traffic);
  if (nginxRate > 0) {
    std::printf("nginx fixed answer baseline %10.0f req/s; /health at %.2f of it\n", nginxRate, health / nginxRate);
  }
  std::printf("VmRSS after load %.2f MiB\n", rssAfterKiB / 1024.0);
  return 0;
}
