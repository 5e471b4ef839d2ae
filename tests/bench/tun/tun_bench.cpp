// What the TUN adapter costs. Two namespaces joined by a veth pair; servers in the target
// namespace (a TCP source, a UDP echo, a TCP accept-and-close); the client in the other.
// The baseline reaches the target over the veth link alone; then the real daemon runs
// with TUN on for each stack keyword and the same client goes through the adapter (the
// engine dials the target DIRECT). Figures: one and eight TCP streams (download), the
// daemon's CPU seconds per GiB in each, UDP round trips per second with 32 in flight, and new
// TCP connections per second. Ratios are against the veth figures of the same run.
//
//   velmora_tun_bench [seconds per figure, default 3] [--rounds N] [--stacks a,b,...]
//                     [--core NAME=PATH]...
// --core compares daemon binaries (an older build as NAME=PATH next to this build's as
// "new"); their runs alternate within each round, whose order flips from round to round.
// With several rounds every figure is the median of its rounds.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/integration/daemon/harness.h"
#include "tests/integration/tun/netns.h"

namespace {

using namespace std::chrono_literals;
using velmora::testing::NetnsPair;
using velmora::testing::Process;
using velmora::testing::shell;
using Clock = std::chrono::steady_clock;

constexpr const char* kTarget = "203.0.113.1";  // on the target's loopback, routed into the adapter
constexpr const char* kVeth = "10.66.0.2";      // the target's veth address: the link alone
constexpr int kStreamPort = 5001, kEchoPort = 5002, kConnPort = 5003;

std::atomic<bool> stopping{false};

bool enter(const std::string& ns) {
  const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

int listenOn(int type, int port, const char* address = nullptr) {
  const int fd = ::socket(AF_INET, type, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (address) ::inet_pton(AF_INET, address, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  if (type == SOCK_STREAM) ::listen(fd, 1024);
  return fd;
}

// The target's servers, each on threads that live in the target namespace.
void startServers(const std::string& ns, std::vector<std::thread>& threads) {
  threads.emplace_back([ns] {
    if (!enter(ns)) return;
    const int l = listenOn(SOCK_STREAM, kStreamPort);
    std::vector<char> chunk(256 * 1024, 'x');
    while (!stopping) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, &chunk] {
        while (!stopping && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
        }
        ::close(c);
      }).detach();
    }
  });
  // One echo socket per address: a socket on the any-address would answer from the
  // veth address, which a connected client does not take.
  for (const char* address : {kTarget, kVeth}) {
    threads.emplace_back([ns, address] {
      if (!enter(ns)) return;
      const int s = listenOn(SOCK_DGRAM, kEchoPort, address);
      timeval tv{0, 200000};
      ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[2048];
      while (!stopping) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0) ::sendto(s, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      ::close(s);
    });
  }
  threads.emplace_back([ns] {
    if (!enter(ns)) return;
    const int l = listenOn(SOCK_STREAM, kConnPort);
    while (!stopping) {
      const int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      ::send(c, "k", 1, MSG_NOSIGNAL);
      ::close(c);
    }
  });
}

int connectTo(const char* host, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, host, &a.sin_addr);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);  // bounds connect() too
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Bytes per second over `streams` parallel downloads for `seconds`.
double download(const std::string& ns, const char* host, int streams, double seconds) {
  std::atomic<long long> total{0};
  std::vector<std::thread> t;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  const auto start = Clock::now();
  for (int i = 0; i < streams; ++i) {
    t.emplace_back([&] {
      if (!enter(ns)) return;
      const int fd = connectTo(host, kStreamPort);
      if (fd < 0) return;
      std::vector<char> buf(256 * 1024);
      long long got = 0;
      while (Clock::now() < until) {
        const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += n;
      }
      ::close(fd);
      total += got;
    });
  }
  for (auto& th : t) th.join();
  return static_cast<double>(total) / std::chrono::duration<double>(Clock::now() - start).count();
}

// UDP round trips per second with `window` datagrams in flight.
double udpRate(const std::string& ns, const char* host, double seconds, int window = 32) {
  double rate = 0;
  std::thread t([&] {
    if (!enter(ns)) return;
    const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    ::inet_pton(AF_INET, host, &a.sin_addr);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::fprintf(stderr, "udp: socket/connect to %s failed: %s\n", host, std::strerror(errno));
      if (s >= 0) ::close(s);
      return;
    }
    timeval tv{0, 200000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char payload[512] = {};
    long long answered = 0;
    for (int i = 0; i < window; ++i) ::send(s, payload, sizeof payload, 0);
    const auto start = Clock::now();
    const auto until = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < until) {
      char back[2048];
      if (::recv(s, back, sizeof back, 0) > 0) {
        ++answered;
        ::send(s, payload, sizeof payload, 0);
      } else {
        for (int i = 0; i < window; ++i) ::send(s, payload, sizeof payload, 0);  // refill after losses
      }
    }
    rate = static_cast<double>(answered) / std::chrono::duration<double>(Clock::now() - start).count();
    ::close(s);
  });
  t.join();
  return rate;
}

// Completed connect, one-byte answer, close cycles per second over 4 clients.
double connectionRate(const std::string& ns, const char* host, double seconds) {
  std::atomic<long long> done{0};
  std::vector<std::thread> t;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  for (int i = 0; i < 4; ++i) {
    t.emplace_back([&] {
      if (!enter(ns)) return;
      while (Clock::now() < until) {
        const int fd = connectTo(host, kConnPort);
        if (fd < 0) continue;
        char c;
        if (::recv(fd, &c, 1, 0) == 1) ++done;
        ::close(fd);
      }
    });
  }
  for (auto& th : t) th.join();
  return static_cast<double>(done) / std::chrono::duration<double>(Clock::now() - start).count();
}

double cpuSeconds(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Row {
  std::string name;
  double one = 0, eight = 0, cpuPerGiB = 0, cpuPerGiB8 = 0, udp = 0, conns = 0;
};

Row measure(const std::string& name, const std::string& ns, const char* host, double seconds, int pid) {
  Row r{name};
  const double before = pid > 0 ? cpuSeconds(pid) : 0;
  r.one = download(ns, host, 1, seconds);
  const double after = pid > 0 ? cpuSeconds(pid) : 0;
  if (pid > 0 && r.one > 0) r.cpuPerGiB = (after - before) / (r.one * seconds / (1024.0 * 1024 * 1024));
  std::fprintf(stderr, "%s: one stream %.0f MB/s\n", name.c_str(), r.one / 1e6);
  const double before8 = pid > 0 ? cpuSeconds(pid) : 0;
  r.eight = download(ns, host, 8, seconds);
  const double after8 = pid > 0 ? cpuSeconds(pid) : 0;
  if (pid > 0 && r.eight > 0) r.cpuPerGiB8 = (after8 - before8) / (r.eight * seconds / (1024.0 * 1024 * 1024));
  std::fprintf(stderr, "%s: eight streams %.0f MB/s\n", name.c_str(), r.eight / 1e6);
  r.udp = udpRate(ns, host, seconds);
  std::fprintf(stderr, "%s: UDP %.0f round trips/s\n", name.c_str(), r.udp);
  r.conns = connectionRate(ns, host, seconds);
  std::fprintf(stderr, "%s: %.0f connections/s\n", name.c_str(), r.conns);
  return r;
}

std::string document() {
  return R"(mixed-port: 7890
dns: {enable: true, enhanced-mode: fake-ip, nameserver: [10.66.0.2], default-nameserver: [10.66.0.2]}
proxies: [{name: n1, type: direct}]
proxy-groups: [{name: sel, type: select, proxies: [n1]}]
rules: ["MATCH,DIRECT"]
)";
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

Row medianRow(const std::string& name, const std::vector<Row>& rounds) {
  Row r{name};
  auto of = [&](double Row::*field) {
    std::vector<double> v;
    for (const auto& x : rounds) v.push_back(x.*field);
    return median(std::move(v));
  };
  r.one = of(&Row::one);
  r.eight = of(&Row::eight);
  r.cpuPerGiB = of(&Row::cpuPerGiB);
  r.cpuPerGiB8 = of(&Row::cpuPerGiB8);
  r.udp = of(&Row::udp);
  r.conns = of(&Row::conns);
  return r;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = velmora::testing::netnsUnavailable()) {
    std::fprintf(stderr, "velmora_tun_bench: %s\n", why->c_str());
    return 2;
  }
  double seconds = 3.0;
  int roundsWanted = 1;
  std::vector<std::string> stacks = {"system", "lwip", "userspace", "mixed"};
  std::vector<std::pair<std::string, std::string>> cores;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--rounds" && hasValue) {
      roundsWanted = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--stacks" && hasValue) {
      stacks = split(argv[++i]);
    } else if (arg == "--core" && hasValue) {
      const std::string spec = argv[++i];
      const auto eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || !std::filesystem::exists(spec.substr(eq + 1))) {
        std::fprintf(stderr, "velmora_tun_bench: --core wants NAME=PATH of a daemon binary: %s\n", spec.c_str());
        return 2;
      }
      cores.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if (std::atof(arg.c_str()) > 0) {
      seconds = std::atof(arg.c_str());
    } else {
      std::fprintf(stderr, "velmora_tun_bench: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  if (std::none_of(cores.begin(), cores.end(), [](const auto& c) { return c.first == "new"; }))
    cores.emplace_back("new", VELMORA_CORE_BIN);
  const bool named = cores.size() > 1;
  // An interrupted run still removes its namespaces: the signals wait for this thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  static std::mutex pairsMu;
  static std::vector<std::unique_ptr<NetnsPair>> pairs;
  std::thread([signals] {
    int received = 0;
    sigwait(&signals, &received);
    std::lock_guard lock(pairsMu);
    pairs.clear();
    std::_Exit(1);
  }).detach();
  // Each path gets namespaces of its own, so that no run inherits another's sockets,
  // TIME_WAIT entries or neighbour state. The servers of finished pairs stay blocked in
  // their namespaces until the process ends.
  auto freshPair = []() -> NetnsPair* {
    auto pair = std::make_unique<NetnsPair>(std::vector<std::string>{std::string(kTarget) + "/32"});
    if (!pair->ok()) return nullptr;
    std::lock_guard lock(pairsMu);
    pairs.push_back(std::move(pair));
    return pairs.back().get();
  };
  std::vector<std::thread> servers;
  const std::string ip = std::filesystem::exists("/usr/sbin/ip") ? "/usr/sbin/ip" : "/usr/bin/ip";

  // One daemon with TUN on: its figures, or nothing when it did not come up.
  auto throughDaemon = [&](const std::string& core, const std::string& stack,
                           const std::string& name) -> std::optional<Row> {
    NetnsPair* pair = freshPair();
    if (!pair) return std::nullopt;
    NetnsPair& net = *pair;
    startServers(net.target(), servers);
    std::this_thread::sleep_for(300ms);
    velmora::testing::TempDir home;
    Process daemon(ip, {"netns", "exec", net.client(), core, "--home", (home.path() / "h").string()},
                   {{"VELMORA_TEST_TUN_STACK", stack}, {"XDG_CONFIG_HOME", (home.path() / "x").string()}});
    auto line = daemon.readLine(10s);
    if (!line) {
      std::fprintf(stderr, "daemon did not start: %s\n", daemon.readAllErr(1s).c_str());
      return std::nullopt;
    }
    const auto banner = nlohmann::json::parse(*line);
    const std::string token = banner["token"];
    const int port = banner["port"];
    const nlohmann::json start = {{"configYaml", document()},
                                  {"mode", "rule"},
                                  {"selectedNode", "n1"},
                                  {"enableTun", true},
                                  {"enableSystemProxy", false}};
    // The control API listens on the client namespace's loopback.
    std::string answer;
    std::thread([&] {
      if (!enter(net.client())) return;
      auto r = velmora::testing::httpRequest(port, "POST", "/start", {{"X-Velmora-Token", token}}, start.dump());
      answer = r ? r->body : "";
    }).join();
    std::optional<Row> row;
    if (answer.find("\"tunEnabled\":true") == std::string::npos) {
      std::fprintf(stderr, "TUN did not come up for %s: %s\n", name.c_str(), answer.c_str());
    } else {
      row = measure(name, net.client(), kTarget, seconds, daemon.pid());
    }
    daemon.signal(SIGTERM);
    daemon.wait(10s);
    return row;
  };

  std::vector<std::string> names = {"veth link alone"};
  std::vector<std::vector<Row>> results(1);
  auto record = [&](const std::string& name, const Row& row) {
    const auto at = std::find(names.begin(), names.end(), name);
    if (at == names.end()) {
      names.push_back(name);
      results.push_back({row});
    } else {
      results[static_cast<std::size_t>(at - names.begin())].push_back(row);
    }
  };
  for (int round = 0; round < roundsWanted; ++round) {
    NetnsPair* net = freshPair();
    if (!net) {
      std::fprintf(stderr, "velmora_tun_bench: could not create the namespaces\n");
      return 1;
    }
    startServers(net->target(), servers);
    std::this_thread::sleep_for(300ms);
    record(names.front(), measure(names.front(), net->client(), kVeth, seconds, 0));
    for (const auto& stack : stacks) {
      for (std::size_t k = 0; k < cores.size(); ++k) {
        const auto& [label, core] = cores[round % 2 ? cores.size() - 1 - k : k];
        const std::string name = "TUN " + stack + (named ? ", " + label : std::string());
        if (auto row = throughDaemon(core, stack, name)) record(name, *row);
      }
    }
  }
  stopping = true;

  const Row base = medianRow(names.front(), results.front());
  std::printf("%-22s %14s %14s %13s %12s %12s\n", "path", "1 stream", "8 streams", "CPU s/GiB 1/8", "UDP rt/s",
              "conns/s");
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Row r = medianRow(names[i], results[i]);
    std::printf("%-22s %8.0f MB/s %8.0f MB/s %8.2f/%4.2f %12.0f %12.0f\n", r.name.c_str(), r.one / 1e6, r.eight / 1e6,
                r.cpuPerGiB, r.cpuPerGiB8, r.udp, r.conns);
    if (i > 0) {
      std::printf("%-22s %13.2fx %13.2fx %13s %11.3fx %11.2fx\n", "  ratio to veth", r.one / base.one,
                  r.eight / base.eight, "", r.udp / base.udp, r.conns / base.conns);
    }
  }
  if (roundsWanted > 1) std::printf("(medians of %d rounds)\n", roundsWanted);
  std::fflush(stdout);
  {
    std::lock_guard lock(pairsMu);
    pairs.clear();  // the namespaces go now; the servers' threads, blocked in accept, with the process
  }
  std::_Exit(0);
}
