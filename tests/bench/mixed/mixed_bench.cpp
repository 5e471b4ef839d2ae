// Throughput harness of the mixed port. The real daemon runs the engine from a small
// document (a selector over a DIRECT-type node, every connection matched to it); nginx
// serves a large and a small file on loopback. The same client measures, in one run:
// no proxy at all, the mixed port as SOCKS5 and as HTTP CONNECT, microsocks and dante
// (SOCKS5) and tinyproxy (HTTP CONNECT). Proxies share two cores, nginx has two others,
// the client runs on the rest.
//
//   mixed_bench [seconds per figure, default 3] [idle tunnels, default 1000] [figures]
//
// Environment: BENCH_ROUNDS=N repeats the short-connection rows N times in turn;
// VELMORA_BENCH_CORE_B=path adds rows for a second daemon binary (another build).
//
// `figures` picks what to measure, a comma list of idle, single, multi, conns and floor
// (default: all but floor); figures left out print as 0. Short connections also go
// through our own minimal forwarder ("floor", bench-only, not a peer for any goal): the
// least a proxy can spend per connection here. With `floor` in the list, each of its
// kernel-level choices is measured too, against the floor without it in the same run.
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/bench/mixed/loopback_load.h"
#include "tests/integration/daemon/harness.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velmora::bench::Via;
using velmora::testing::Process;
using velmora::testing::TempDir;

namespace {

constexpr std::int64_t kBigFile = 256ll << 20;
const std::string kProxyCpus = "0,1";
const std::string kServerCpus = "2,3";

struct Peer {
  std::string name;
  Via via = Via::Direct;
  int port = 0;
  int pid = 0;  // 0: no proxy process
};

struct Throughput {
  double bytesPerSecond = 0;
  double cpuSeconds = 0;
  std::int64_t bytes = 0;
  int failures = 0;
};

struct ShortConns {
  double perSecond = 0;
  double p50Ms = 0;
  double p99Ms = 0;
  double cpuMicrosPerConn = 0;
  double userMicrosPerConn = 0;  // the user-space part of cpuMicrosPerConn
  int failures = 0;
  std::map<std::string, int> why;  // failures by what they ran into
  // What the figures above come from, so rounds can be added up.
  std::vector<double> latencies;
  double elapsed = 0;
  double cpuSeconds = 0;
  double userSeconds = 0;
};

// Several rounds of one row as one figure: connections over the whole time, CPU over all
// connections, percentiles over all samples.
void addRound(ShortConns& total, ShortConns round) {
  total.latencies.insert(total.latencies.end(), round.latencies.begin(), round.latencies.end());
  total.elapsed += round.elapsed;
  total.cpuSeconds += round.cpuSeconds;
  total.userSeconds += round.userSeconds;
  total.failures += round.failures;
  for (const auto& [reason, count] : round.why) total.why[reason] += count;
  const auto n = static_cast<double>(total.latencies.size());
  total.perSecond = total.elapsed > 0 ? n / total.elapsed : 0;
  total.p50Ms = velmora::bench::percentile(total.latencies, 0.50);
  total.p99Ms = velmora::bench::percentile(total.latencies, 0.99);
  total.cpuMicrosPerConn = n > 0 ? total.cpuSeconds * 1e6 / n : 0;
  total.userMicrosPerConn = n > 0 ? total.userSeconds * 1e6 / n : 0;
}

struct Row {
  Peer peer;
  Throughput single;
  Throughput multi;
  ShortConns conns;
  double idleKiBPerTunnel = -1;
};

double cpuOf(const Peer& peer) { return peer.pid ? velmora::bench::treeFigures(peer.pid).cpuSeconds : 0; }

// `streams` connections, each fetching the large file again and again until the time is up.
Throughput throughput(const Peer& peer, int targetPort, int streams, int seconds) {
  std::atomic<std::int64_t> bytes{0};
  std::atomic<int> failures{0};
  const double cpuBefore = cpuOf(peer);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = velmora::bench::openVia(peer.via, peer.port, targetPort);
      if (fd < 0) {
        ++failures;
        return;
      }
      for (int round = 0; round < 10000 && std::chrono::steady_clock::now() < deadline; ++round) {
        const std::int64_t n = velmora::bench::httpGet(fd, "/big.bin", false);
        if (n != kBigFile) {
          ++failures;
          break;
        }
        bytes += n;
      }
      ::close(fd);
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Throughput r;
  r.bytes = bytes.load();
  r.bytesPerSecond = static_cast<double>(r.bytes) / elapsed;
  r.cpuSeconds = cpuOf(peer) - cpuBefore;
  r.failures = failures.load();
  return r;
}

// New connection, handshake, small GET with "Connection: close", read to the end, close.
ShortConns shortConnections(const Peer& peer, int targetPort, int concurrency, int seconds) {
  std::mutex mu;
  std::vector<double> latencies;
  std::atomic<int> failures{0};
  std::map<std::string, int> why;
  auto record = [&](std::string reason) {
    ++failures;
    if (reason.empty()) reason = "(no reason)";
    std::lock_guard lock(mu);
    ++why[reason];
  };
  const double cpuBefore = cpuOf(peer);
  const double userBefore = peer.pid ? velmora::bench::treeFigures(peer.pid).userSeconds : 0;
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int i = 0; i < concurrency; ++i) {
    threads.emplace_back([&] {
      std::vector<double> mine;
      for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < deadline; ++round) {
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = velmora::bench::openVia(peer.via, peer.port, targetPort);
        if (fd < 0) {
          record("open: " + velmora::bench::lastFailure());
          std::this_thread::sleep_for(1ms);
          continue;
        }
        const std::int64_t got = velmora::bench::httpGet(fd, "/small.txt", true);
        const bool ok = got == 100;
        // The server closes first, so the waiting state stays on its side and the
        // client's ports are not used up.
        char c;
        while (ok && ::recv(fd, &c, 1, 0) > 0) {
        }
        ::close(fd);
        if (!ok) {
          record(got < 0 ? velmora::bench::lastFailure() : "get: " + std::to_string(got) + " bytes instead of 100");
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      }
      std::lock_guard lock(mu);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ShortConns r;
  r.perSecond = static_cast<double>(latencies.size()) / elapsed;
  r.p50Ms = velmora::bench::percentile(latencies, 0.50);
  r.p99Ms = velmora::bench::percentile(latencies, 0.99);
  const auto after = peer.pid ? velmora::bench::treeFigures(peer.pid) : velmora::bench::TreeFigures{};
  r.elapsed = elapsed;
  r.cpuSeconds = after.cpuSeconds - cpuBefore;
  r.userSeconds = after.userSeconds - userBefore;
  if (!latencies.empty()) {
    r.cpuMicrosPerConn = r.cpuSeconds * 1e6 / static_cast<double>(latencies.size());
    r.userMicrosPerConn = r.userSeconds * 1e6 / static_cast<double>(latencies.size());
  }
  r.failures = failures.load();
  r.why = std::move(why);
  r.latencies = std::move(latencies);
  return r;
}

// Resident memory added by `count` open tunnels to an idle server connection.
double idleTunnels(const Peer& peer, int targetPort, int count) {
  std::this_thread::sleep_for(300ms);
  const long before = velmora::bench::treeFigures(peer.pid).rssKiB;
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    const int fd = velmora::bench::openVia(peer.via, peer.port, targetPort);
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(1s);
  const long after = velmora::bench::treeFigures(peer.pid).rssKiB;
  for (int fd : fds) ::close(fd);
  if (static_cast<int>(fds.size()) != count) {
    std::fprintf(stderr, "%s: only %zu of %d idle tunnels opened\n", peer.name.c_str(), fds.size(), count);
    return -1;
  }
  std::this_thread::sleep_for(500ms);
  return static_cast<double>(after - before) / count;
}

std::unique_ptr<Process> pinned(const std::string& cpus, const std::string& program, std::vector<std::string> args,
                                const std::vector<std::pair<std::string, std::string>>& env = {}) {
  args.insert(args.begin(), {"-c", cpus, program});
  auto process = std::make_unique<Process>("/usr/bin/taskset", args, env);
  velmora::bench::endChildrenOnSignal(process->pid());
  return process;
}

void pinSelf(int cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c = 4; c < cores; ++c) CPU_SET(c, &set);
  if (cores > 4) ::sched_setaffinity(0, sizeof set, &set);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::min(30, std::atoi(argv[1]))) : 3;
  const int idleCount = argc > 2 ? std::max(10, std::min(5000, std::atoi(argv[2]))) : 1000;
  const std::string figures = argc > 3 ? argv[3] : "idle,single,multi,conns";
  // The floor forwarder and, with `floor`, its variants: a name and the flags that differ.
  std::vector<std::pair<std::string, std::vector<std::string>>> floors = {{"floor", {}}};
  if (("," + figures + ",").find(",floor,") != std::string::npos) {
    floors.insert(floors.end(), {{"floor accept", {"accept4=0"}},
                                 {"floor defer", {"defer=1"}},
                                 {"floor no nodel", {"nodelay=0"}},
                                 {"floor delayack", {"quickack=0"}},
                                 {"floor epollmod", {"epoll=mod"}},
                                 {"floor shutdown", {"close=shutdown"}},
                                 {"floor exactrd", {"reads=exact"}},
                                 {"floor 1 accept", {"reuseport=0"}},
                                 // The plain floor once more: how far the figures drift during the run.
                                 {"floor again", {}}});
  }
  auto wanted = [&](const char* figure) {
    return ("," + figures + ",").find("," + std::string(figure) + ",") != std::string::npos;
  };
  velmora::bench::raiseFileLimit();
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (cores < 6) std::fprintf(stderr, "only %d cores: proxies, server and client share them\n", cores);

  TempDir tmp;
  const fs::path www = tmp.path() / "www";
  fs::create_directories(www);
  fs::resize_file((std::ofstream(www / "big.bin"), www / "big.bin"), kBigFile);
  std::ofstream(www / "small.txt") << std::string(99, 'x') << '\n';

  // nginx: both files, keep-alive for the large one.
  const int nginxPort = velmora::testing::freeLoopbackPort();
  const fs::path ngx = tmp.path() / "nginx";
  fs::create_directories(ngx);
  std::ofstream(ngx / "nginx.conf")
      << "worker_processes 2; daemon off; pid " << (ngx / "nginx.pid").string() << "; error_log "
      << (ngx / "error.log").string() << "; worker_rlimit_nofile 20000;"
      << " events { worker_connections 8192; } http { access_log off; sendfile on; tcp_nopush on;"
      << " keepalive_requests 100000; client_body_temp_path " << ngx.string() << "; proxy_temp_path " << ngx.string()
      << "; fastcgi_temp_path " << ngx.string() << "; uwsgi_temp_path " << ngx.string() << "; scgi_temp_path "
      << ngx.string() << "; server { listen 127.0.0.1:" << nginxPort << " backlog=4096; root " << www.string()
      << "; } }\n";
  auto nginx = pinned(kServerCpus, "/usr/sbin/nginx", {"-p", ngx.string(), "-c", (ngx / "nginx.conf").string()});

  // The engine in the real daemon; with VELMORA_BENCH_CORE_B set, a second daemon from
  // that binary too (another build, measured in the same run, rows "velmora-b ...").
  struct Engine {
    std::unique_ptr<Process> process;
    int controlPort = 0;
    int pid = 0;
    std::vector<std::pair<std::string, std::string>> auth;
    int mixedPort = 0;
  };
  const std::string document = R"(mixed-port: 7890
proxies:
  - {name: "node 01", type: direct}
proxy-groups:
  - {name: "Proxy", type: select, proxies: ["node 01", DIRECT]}
rules:
  - MATCH,Proxy
)";
  auto startEngine = [&](const std::string& binary, const std::string& name) -> std::optional<Engine> {
    Engine e;
    e.process = pinned(kProxyCpus, binary, {"--home", (tmp.path() / name).string()},
                       {{"VELMORA_REGISTRY_DIR", (tmp.path() / (name + "-registry")).string()},
                        {"XDG_CONFIG_HOME", (tmp.path() / (name + "-xdg")).string()}});
    auto banner = e.process->readLine(10s);
    if (!banner) {
      std::fprintf(stderr, "no banner: %s\n", e.process->readAllErr(1s).c_str());
      return std::nullopt;
    }
    const auto b = nlohmann::json::parse(*banner);
    e.controlPort = b["port"];
    e.pid = b["pid"];
    std::fprintf(stderr, "%s pid %d\n", name == "home" ? "velmora-core" : binary.c_str(), e.pid);
    e.auth = {{"X-Velmora-Token", b["token"]}};
    const nlohmann::json start = {{"configYaml", document},
                                  {"mode", "rule"},
                                  {"mixedPort", velmora::testing::freeLoopbackPort()},
                                  {"enableSystemProxy", false}};
    auto started = velmora::testing::httpRequest(e.controlPort, "POST", "/start", e.auth, start.dump());
    if (!started || started->status != 200) {
      std::fprintf(stderr, "/start failed: %s\n", started ? started->body.c_str() : "no answer");
      return std::nullopt;
    }
    e.mixedPort = nlohmann::json::parse(started->body)["mixedPort"];
    return e;
  };
  auto mainEngine = startEngine(VELMORA_CORE_BIN, "home");
  if (!mainEngine) return 1;
  std::optional<Engine> engineB;
  if (const char* other = std::getenv("VELMORA_BENCH_CORE_B"); other != nullptr && *other != '\0') {
    engineB = startEngine(other, "home-b");
    if (!engineB) return 1;
  }
  auto& daemon = mainEngine->process;
  const int controlPort = mainEngine->controlPort;
  const int daemonPid = mainEngine->pid;
  const auto auth = mainEngine->auth;
  const int mixedPort = mainEngine->mixedPort;

  // The peers, each with its own port.
  const int microPort = velmora::testing::freeLoopbackPort();
  auto micro = pinned(kProxyCpus, "/usr/bin/microsocks", {"-i", "127.0.0.1", "-p", std::to_string(microPort)});
  const int dantePort = velmora::testing::freeLoopbackPort();
  std::ofstream(tmp.path() / "danted.conf")
      << "logoutput: " << (tmp.path() / "danted.log").string() << "\ninternal: 127.0.0.1 port = " << dantePort
      << "\nexternal: 127.0.0.1\nsocksmethod: none\nclientmethod: none\nuser.privileged: root\n"
      << "user.unprivileged: nobody\nclient pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n"
      << "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }\n";
  auto dante = pinned(kProxyCpus, "/usr/sbin/danted",
                      {"-f", (tmp.path() / "danted.conf").string(), "-p", (tmp.path() / "danted.pid").string()});
  const int tinyPort = velmora::testing::freeLoopbackPort();
  std::ofstream(tmp.path() / "tinyproxy.conf")
      << "Port " << tinyPort << "\nListen 127.0.0.1\nTimeout 600\nMaxClients 8192\nLogLevel Critical\nLogFile \""
      << (tmp.path() / "tinyproxy.log").string() << "\"\nPidFile \"" << (tmp.path() / "tinyproxy.pid").string()
      << "\"\n";
  auto tiny = pinned(kProxyCpus, "/usr/bin/tinyproxy", {"-d", "-c", (tmp.path() / "tinyproxy.conf").string()});

  for (int port : {nginxPort, mixedPort, microPort, dantePort, tinyPort}) {
    if (!velmora::bench::waitAccepting(port, 5000)) {
      std::fprintf(stderr, "port %d never accepted\n", port);
      return 1;
    }
  }
  // Floors, one process each, on the proxies' cores.
  std::vector<std::unique_ptr<Process>> floorProcesses;
  std::vector<int> floorPorts;
  for (const auto& [name, flags] : floors) {
    const int port = velmora::testing::freeLoopbackPort();
    std::vector<std::string> args{std::to_string(port)};
    args.insert(args.end(), flags.begin(), flags.end());
    floorProcesses.push_back(pinned(kProxyCpus, VELMORA_FLOOR_BIN, args));
    floorPorts.push_back(port);
    if (!velmora::bench::waitAccepting(port, 5000)) {
      std::fprintf(stderr, "%s never accepted\n", name.c_str());
      return 1;
    }
  }
  pinSelf(cores);

  std::vector<Row> rows;
  rows.push_back({Peer{"no proxy", Via::Direct, 0, 0}, {}, {}, {}, -1});
  rows.push_back({Peer{"velmora socks5", Via::Socks5, mixedPort, daemonPid}, {}, {}, {}, -1});
  rows.push_back({Peer{"velmora http", Via::HttpConnect, mixedPort, daemonPid}, {}, {}, {}, -1});
  if (engineB) {
    rows.push_back({Peer{"velmora-b socks5", Via::Socks5, engineB->mixedPort, engineB->pid}, {}, {}, {}, -1});
    rows.push_back({Peer{"velmora-b http", Via::HttpConnect, engineB->mixedPort, engineB->pid}, {}, {}, {}, -1});
  }
  const std::size_t firstPeer = rows.size();
  rows.push_back({Peer{"microsocks", Via::Socks5, microPort, micro->pid()}, {}, {}, {}, -1});
  rows.push_back({Peer{"dante", Via::Socks5, dantePort, dante->pid()}, {}, {}, {}, -1});
  rows.push_back({Peer{"tinyproxy", Via::HttpConnect, tinyPort, tiny->pid()}, {}, {}, {}, -1});
  // Not peers: the floor rows come after them and only measure short connections.
  const std::size_t firstFloor = rows.size();
  for (std::size_t i = 0; i < floors.size(); ++i) {
    rows.push_back(
        {Peer{floors[i].first + " s5", Via::Socks5, floorPorts[i], floorProcesses[i]->pid()}, {}, {}, {}, -1});
    if (i == 0)
      rows.push_back({Peer{"floor http", Via::HttpConnect, floorPorts[0], floorProcesses[0]->pid()}, {}, {}, {}, -1});
  }

  // Idle memory first, before any buffer pools grew under load.
  if (wanted("idle")) {
    std::fprintf(stderr, "idle tunnels...\n");
    for (std::size_t i = 0; i < firstFloor; ++i) {
      auto& row = rows[i];
      if (row.peer.pid) row.idleKiBPerTunnel = idleTunnels(row.peer, nginxPort, idleCount);
    }
  }
  if (wanted("single")) {
    std::fprintf(stderr, "single stream...\n");
    for (std::size_t i = 0; i < firstFloor; ++i) rows[i].single = throughput(rows[i].peer, nginxPort, 1, seconds);
  }
  if (wanted("multi")) {
    std::fprintf(stderr, "8 streams...\n");
    for (std::size_t i = 0; i < firstFloor; ++i) rows[i].multi = throughput(rows[i].peer, nginxPort, 8, seconds);
  }
  if (wanted("conns")) {
    std::fprintf(stderr, "short connections...\n");
    // BENCH_ROUNDS=N measures every row N times, the rows taking turns, so a drift of the
    // machine during the run reaches all of them alike.
    const char* roundsText = std::getenv("BENCH_ROUNDS");
    const int rounds = roundsText != nullptr ? std::max(1, std::min(10, std::atoi(roundsText))) : 1;
    // Odd rounds go backwards, so no row always follows the same one.
    for (int round = 0; round < rounds; ++round) {
      for (std::size_t k = 0; k < rows.size(); ++k) {
        auto& row = rows[round % 2 == 0 ? k : rows.size() - 1 - k];
        addRound(row.conns, shortConnections(row.peer, nginxPort, 64, seconds));
      }
    }
    for (auto& row : rows) {
      for (const auto& [reason, count] : row.conns.why) {
        std::fprintf(stderr, "  %s: %d failed with %s\n", row.peer.name.c_str(), count, reason.c_str());
      }
    }
  }

  // Traffic counters of the engine: at least the bytes its two rows moved.
  const auto traffic = velmora::testing::httpRequest(controlPort, "GET", "/traffic", auth);
  std::int64_t engineDown = 0;
  if (traffic && traffic->status == 200) engineDown = nlohmann::json::parse(traffic->body)["downTotal"];

  const Row& direct = rows[0];
  std::printf("mixed port benchmark: %d s per figure, proxies on cpus %s, nginx on %s, %d cores\n", seconds,
              kProxyCpus.c_str(), kServerCpus.c_str(), cores);
  std::printf("%-15s %12s %6s %12s %6s %9s %6s %7s %7s %11s %8s %10s %9s %5s\n", "peer", "1-stream MB/s", "x dir",
              "8-stream MB/s", "x dir", "conn/s", "x dir", "p50 ms", "p99 ms", "CPU us/conn", "user us", "KiB/tunnel",
              "CPU s/GiB", "fail");
  for (const auto& row : rows) {
    const double gib = static_cast<double>(row.single.bytes + row.multi.bytes) / (1024.0 * 1024 * 1024);
    const double cpuPerGiB = row.peer.pid && gib > 0 ? (row.single.cpuSeconds + row.multi.cpuSeconds) / gib : 0;
    std::printf("%-15s %12.0f %6.2f %12.0f %6.2f %9.0f %6.2f %7.2f %7.2f %11.1f %8.1f %10.1f %9.3f %5d\n",
                row.peer.name.c_str(), row.single.bytesPerSecond / 1e6,
                row.single.bytesPerSecond / direct.single.bytesPerSecond, row.multi.bytesPerSecond / 1e6,
                row.multi.bytesPerSecond / direct.multi.bytesPerSecond, row.conns.perSecond,
                row.conns.perSecond / direct.conns.perSecond, row.conns.p50Ms, row.conns.p99Ms,
                row.conns.cpuMicrosPerConn, row.conns.userMicrosPerConn, row.idleKiBPerTunnel, cpuPerGiB,
                row.single.failures + row.multi.failures + row.conns.failures);
  }
  double bestPeerConns = 0;
  double leanestPeerKiB = 1e9;
  double leanestPeerCpu = 1e9;
  for (std::size_t i = firstPeer; i < firstFloor; ++i) {
    bestPeerConns = std::max(bestPeerConns, rows[i].conns.perSecond);
    if (rows[i].idleKiBPerTunnel >= 0) leanestPeerKiB = std::min(leanestPeerKiB, rows[i].idleKiBPerTunnel);
    const double gib = static_cast<double>(rows[i].single.bytes + rows[i].multi.bytes) / (1024.0 * 1024 * 1024);
    if (gib > 0)
      leanestPeerCpu = std::min(leanestPeerCpu, (rows[i].single.cpuSeconds + rows[i].multi.cpuSeconds) / gib);
  }
  const Row& engine = rows[1];
  const double engineGiB = static_cast<double>(engine.single.bytes + engine.multi.bytes) / (1024.0 * 1024 * 1024);
  std::printf("goals (velmora socks5):\n");
  std::printf("  single stream %.2f x direct (goal >= 0.90)\n",
              engine.single.bytesPerSecond / direct.single.bytesPerSecond);
  std::printf("  short connections %.2f x best peer (goal >= 1.50; as HTTP CONNECT %.2f x)\n",
              engine.conns.perSecond / bestPeerConns, rows[2].conns.perSecond / bestPeerConns);
  std::printf("  floor (not a peer): %.2f x best peer as SOCKS5, %.2f x as HTTP CONNECT\n",
              rows[firstFloor].conns.perSecond / bestPeerConns, rows[firstFloor + 1].conns.perSecond / bestPeerConns);
  std::printf("  idle tunnel %.1f KiB, leanest peer %.1f KiB (goal: below)\n", engine.idleKiBPerTunnel, leanestPeerKiB);
  std::printf("  CPU %.3f s/GiB, leanest peer %.3f s/GiB (goal: below)\n",
              engineGiB > 0 ? (engine.single.cpuSeconds + engine.multi.cpuSeconds) / engineGiB : 0, leanestPeerCpu);
  const std::int64_t moved = rows[1].single.bytes + rows[1].multi.bytes + rows[2].single.bytes + rows[2].multi.bytes;
  std::printf("  /traffic downTotal %lld, bulk bytes moved through the engine %lld%s\n",
              static_cast<long long>(engineDown), static_cast<long long>(moved),
              engineDown >= moved ? "" : "  <-- counted fewer bytes than moved");

  // The engine's warnings and errors of the run (a failed dial, a failed accept).
  {
    std::ifstream log(tmp.path() / "home" / "core.log");
    int total = 0;
    for (std::string line; std::getline(log, line);) {
      if (line.find("warn") == std::string::npos && line.find("error") == std::string::npos) continue;
      if (++total <= 20) std::fprintf(stderr, "engine log: %s\n", line.c_str());
    }
    if (total > 20) std::fprintf(stderr, "engine log: %d more warning or error lines\n", total - 20);
  }
  velmora::testing::httpRequest(controlPort, "POST", "/stop", auth);
  for (Process* p : {tiny.get(), dante.get(), micro.get(), daemon.get()}) {
    p->signal(SIGTERM);
    p->wait(5s);
  }
  for (auto& p : floorProcesses) {
    p->signal(SIGTERM);
    p->wait(5s);
  }
  if (engineB) {
    velmora::testing::httpRequest(engineB->controlPort, "POST", "/stop", engineB->auth);
    engineB->process->signal(SIGTERM);
    engineB->process->wait(5s);
  }
  nginx->signal(SIGQUIT);
  nginx->wait(5s);
  return 0;
}
