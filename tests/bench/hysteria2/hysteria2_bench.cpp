// hysteria2_bench [MiB per stream, default 256]
// Downloads from (and uploads to) a loopback TCP target through the Hysteria 2 test
// server, with one stream and with eight, against a baseline measured in the same round.
//
// Through the mixed port (cases mixed1, mixed8): the real daemon with a Hysteria 2 node
// pointing at the test server in this process; a SOCKS5 client downloads through the
// mixed port once matched to DIRECT (the baseline) and once matched to the node. CPU
// seconds per GiB: the daemon (the "client" column), and the test server's threads.
//
// In process (the other cases): our QUIC client used directly, against plain TCP to the
// target, set up as the daemon sets it up (its streams dialled and read from event loops
// of one thread each); CPU seconds per GiB split by who spent them: the client side (our
// QUIC client's connection threads and the reader or writer using its streams), the test
// server, and the TCP target.
// Each part runs on threads of its own so the split is exact.
//
// Prints the median throughput of several rounds and the ratio to the baseline of the
// same round (median and spread).
//
// Environment: BENCH_CASES (comma list of mixed1,mixed8,down1,down8,up1,capped,salamander;
// default all), BENCH_ROUNDS (default 3), BENCH_THREADS (client event loops of one thread each, default
// max(2, hardware threads)), BENCH_DAEMON_CPUS (a taskset list the daemon runs on, e.g.
// "2,3"; by default it runs on every processor), BENCH_SERVER_SENDERS (the test server's
// sending threads, 0 to 2, default 2: a node's server has cores of its own, and with none
// the server is the slower end), BENCH_SERVER_CC (bbr2, the default, or cubic, whose
// window on loopback stays near three times the rate by the smallest round trip seen, a
// tenth of a millisecond, which starves a client whose threads hold more in flight),
// BENCH_CORE_BIN (another build of the daemon, for comparing two builds). Threads
// are named (client, target, quic for our client's connection threads, and
// the server's own) for profilers.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "engine/transport/hysteria2/client.h"
#include "tools/nodes/hysteria2/test_server.h"

#ifdef VELMORA_CORE_BIN
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/bench/mixed/loopback_load.h"
#include "tests/integration/daemon/harness.h"
#endif

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
namespace hy = velmora::engine::hysteria2;

namespace {

std::size_t gBytesPerStream = 256u << 20;

// Sends gBytesPerStream bytes to every connection, then closes it.
asio::awaitable<void> source(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::vector<char> buf(256 * 1024, 'x');
          for (std::size_t sent = 0; sent < gBytesPerStream;) {
            const std::size_t n = std::min(buf.size(), gBytesPerStream - sent);
            error_code e;
            co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, e));
            if (e) co_return;
            sent += n;
          }
          error_code e;
          s.shutdown(tcp::socket::shutdown_send, e);
        }(std::move(sock)),
        asio::detached);
  }
}

// Reads every connection to its end, then closes it.
asio::awaitable<void> sink(tcp::acceptor& acceptor) {
  for (;;) {
    error_code ec;
    auto sock = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    asio::co_spawn(
        acceptor.get_executor(),
        [](tcp::socket s) -> asio::awaitable<void> {
          std::vector<char> buf(256 * 1024);
          for (;;) {
            error_code e;
            co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, e));
            if (e) break;
          }
          error_code e;
          s.shutdown(tcp::socket::shutdown_send, e);
        }(std::move(sock)),
        asio::detached);
  }
}

template <class Stream>
asio::awaitable<std::size_t> drain(Stream& s) {
  std::vector<char> buf(256 * 1024);
  std::size_t got = 0;
  for (;;) {
    error_code ec;
    auto n = co_await s.async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
    got += n;
    if (ec) co_return got;
  }
}

asio::awaitable<std::size_t> directOnce(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  co_return co_await drain(s);
}

asio::awaitable<std::size_t> viaHy2Once(std::shared_ptr<hy::Client> c, std::uint16_t port) {
  auto conn = co_await c->dialTcp("127.0.0.1:" + std::to_string(port));
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    co_return 0;
  }
  co_return co_await drain(**conn);
}

template <class Stream>
asio::awaitable<std::size_t> upload(Stream& s, std::size_t total) {
  std::vector<char> buf(256 * 1024, 'u');
  for (std::size_t sent = 0; sent < total;) {
    const std::size_t n = std::min(buf.size(), total - sent);
    error_code ec;
    co_await asio::async_write(s, asio::buffer(buf.data(), n), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return sent;
    sent += n;
  }
  co_return total;
}

asio::awaitable<std::size_t> directUpload(std::uint16_t port) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
  auto n = co_await upload(s, gBytesPerStream);
  s.shutdown(tcp::socket::shutdown_send);
  co_await drain(s);  // the sink's end: everything arrived
  co_return n;
}

asio::awaitable<std::size_t> viaHy2Upload(std::shared_ptr<hy::Client> c, std::uint16_t port) {
  auto conn = co_await c->dialTcp("127.0.0.1:" + std::to_string(port));
  if (!conn) co_return 0;
  auto n = co_await upload(**conn, gBytesPerStream);
  (*conn)->shutdownWrite();
  co_await drain(**conn);
  co_return n;
}

double threadCpu(std::thread& t) {
  clockid_t id;
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0) return 0;
  timespec ts{};
  clock_gettime(id, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU seconds of this process's threads named `name` (the QUIC connection threads are
// "quic").
double namedThreadsCpu(const std::string& name) {
  double sum = 0;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string taskName;
    if (!std::getline(comm, taskName) || taskName != name) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string field;
    std::vector<std::string> f;
    while (fields >> field) f.push_back(field);
    if (f.size() > 12) sum += (std::stod(f[11]) + std::stod(f[12])) / tick;  // utime, stime
  }
  return sum;
}

// Event loops of one thread each, as the daemon's connection threads are, whose CPU time
// can be read.
struct Pool {
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  asio::io_context& io;
  Pool(unsigned n, const char* name) : loops(make(n)), io(*loops.front()) {
    for (auto& loop : loops) {
      work.push_back(asio::make_work_guard(*loop));
      threads.emplace_back([l = loop.get()] { l->run(); });
      pthread_setname_np(threads.back().native_handle(), name);
    }
  }
  static std::vector<std::unique_ptr<asio::io_context>> make(unsigned n) {
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (unsigned i = 0; i < std::max(1u, n); ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }
  asio::io_context& loop(std::size_t i) { return *loops[i % loops.size()]; }
  double cpu() {
    double sum = 0;
    for (auto& t : threads) sum += threadCpu(t);
    return sum;
  }
  void stop() {
    work.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (auto& loop : loops) loop->stop();
    for (auto& t : threads) t.join();
  }
};

struct Sample {
  double mibPerSecond = 0;
  double clientCpuPerGiB = 0;
  double serverCpuPerGiB = 0;
  double targetCpuPerGiB = 0;
  std::size_t bytes = 0;
};

struct Meters {
  Pool& client;
  Pool& target;
  velmora::test::hysteria2::TestServer* server = nullptr;
};

template <class MakeOne>
Sample measure(Meters m, int streams, MakeOne makeOne) {
  const double c0 = m.client.cpu() + namedThreadsCpu("quic"), t0cpu = m.target.cpu(),
               s0 = m.server ? m.server->cpuSeconds() : 0;
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::future<std::size_t>> futures;
  for (int i = 0; i < streams; ++i)
    futures.push_back(asio::co_spawn(m.client.loop(static_cast<std::size_t>(i)), makeOne(), asio::use_future));
  Sample s;
  for (auto& f : futures) s.bytes += f.get();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gib = static_cast<double>(s.bytes) / double(1u << 30);
  s.mibPerSecond = static_cast<double>(s.bytes) / double(1u << 20) / secs;
  if (gib > 0) {
    s.clientCpuPerGiB = (m.client.cpu() + namedThreadsCpu("quic") - c0) / gib;
    s.targetCpuPerGiB = (m.target.cpu() - t0cpu) / gib;
    s.serverCpuPerGiB = m.server ? (m.server->cpuSeconds() - s0) / gib : 0;
  }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return 0;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

bool wanted(const std::string& cases, const std::string& name) {
  if (cases.empty()) return true;
  return ("," + cases + ",").find("," + name + ",") != std::string::npos;
}

struct Row {
  std::vector<double> direct, hy2, ratio, clientCpu, serverCpu, directCpu;
  void add(const Sample& d, const Sample& h) {
    direct.push_back(d.mibPerSecond);
    hy2.push_back(h.mibPerSecond);
    ratio.push_back(d.mibPerSecond > 0 ? h.mibPerSecond / d.mibPerSecond : 0);
    clientCpu.push_back(h.clientCpuPerGiB);
    serverCpu.push_back(h.serverCpuPerGiB);
    directCpu.push_back(d.clientCpuPerGiB + d.targetCpuPerGiB);
  }
  void print(const char* name) const {
    std::printf("%-24s %9.1f %9.1f %6.2f [%4.2f-%4.2f] %8.2f %8.2f %8.2f\n", name, median(direct), median(hy2),
                median(ratio), *std::min_element(ratio.begin(), ratio.end()),
                *std::max_element(ratio.begin(), ratio.end()), median(clientCpu), median(serverCpu), median(directCpu));
  }
};

#ifdef VELMORA_CORE_BIN
// The daemon with one Hysteria 2 node; connections to `directPort` match DIRECT, all
// others the node.
struct Daemon {
  velmora::testing::TempDir tmp;
  std::unique_ptr<velmora::testing::Process> process;
  int pid = 0;
  int mixedPort = 0;

  bool start(const velmora::test::hysteria2::TestServer& server, std::uint16_t directPort) {
    std::vector<std::string> args{"--home", (tmp.path() / "home").string()};
    // BENCH_CORE_BIN runs another build of the daemon (A/B comparisons in one run).
    std::string program = std::getenv("BENCH_CORE_BIN") ? std::getenv("BENCH_CORE_BIN") : VELMORA_CORE_BIN;
    if (const char* cpus = std::getenv("BENCH_DAEMON_CPUS")) {
      args.insert(args.begin(), {"-c", cpus, program});
      program = "/usr/bin/taskset";
    }
    process = std::make_unique<velmora::testing::Process>(
        program, args,
        std::vector<std::pair<std::string, std::string>>{{"VELMORA_REGISTRY_DIR", (tmp.path() / "registry").string()},
                                                         {"XDG_CONFIG_HOME", (tmp.path() / "xdg").string()}});
    velmora::bench::endChildrenOnSignal(process->pid());
    auto banner = process->readLine(std::chrono::seconds(10));
    if (!banner) {
      std::fprintf(stderr, "daemon: no banner: %s\n", process->readAllErr(std::chrono::seconds(1)).c_str());
      return false;
    }
    const auto b = nlohmann::json::parse(*banner);
    pid = b["pid"];
    const std::vector<std::pair<std::string, std::string>> auth = {{"X-Velmora-Token", b["token"]}};
    const std::string document =
        "proxies:\n  - {name: \"hy2 node\", type: hysteria2, server: 127.0.0.1, port: " +
        std::to_string(server.ports().front()) + ", password: secret, sni: localhost, skip-cert-verify: true" +
        (std::getenv("BENCH_NODE_EXTRA") ? std::string(", ") + std::getenv("BENCH_NODE_EXTRA") : std::string()) +
        "}\n" + "rules:\n  - DST-PORT," + std::to_string(directPort) + ",DIRECT\n  - MATCH,hy2 node\n";
    const nlohmann::json body = {{"configYaml", document},
                                 {"mode", "rule"},
                                 {"mixedPort", velmora::testing::freeLoopbackPort()},
                                 {"enableSystemProxy", false}};
    auto started = velmora::testing::httpRequest(b["port"], "POST", "/start", auth, body.dump());
    if (!started || started->status != 200) {
      std::fprintf(stderr, "daemon: /start failed: %s\n", started ? started->body.c_str() : "no answer");
      return false;
    }
    mixedPort = nlohmann::json::parse(started->body)["mixedPort"];
    return velmora::bench::waitAccepting(mixedPort, 5000);
  }
};

// `streams` SOCKS5 downloads of `targetPort` through the mixed port, each read to its end.
Sample throughMixedPort(const Daemon& d, velmora::test::hysteria2::TestServer& server, std::uint16_t targetPort,
                        int streams) {
  const double d0 = velmora::bench::treeFigures(d.pid).cpuSeconds, s0 = server.cpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  std::atomic<std::size_t> total{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < streams; ++i) {
    threads.emplace_back([&] {
      const int fd = velmora::bench::openVia(velmora::bench::Via::Socks5, d.mixedPort, targetPort);
      if (fd < 0) return;
      std::vector<char> buf(256 * 1024);
      std::size_t got = 0;
      for (;;) {
        const auto n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      ::close(fd);
      total += got;
    });
  }
  for (auto& t : threads) t.join();
  Sample s;
  s.bytes = total;
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double gib = static_cast<double>(s.bytes) / double(1u << 30);
  s.mibPerSecond = static_cast<double>(s.bytes) / double(1u << 20) / secs;
  if (gib > 0) {
    s.clientCpuPerGiB = (velmora::bench::treeFigures(d.pid).cpuSeconds - d0) / gib;
    s.serverCpuPerGiB = (server.cpuSeconds() - s0) / gib;
  }
  return s;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) gBytesPerStream = static_cast<std::size_t>(std::strtoul(argv[1], nullptr, 10)) << 20;
  const std::string cases = std::getenv("BENCH_CASES") ? std::getenv("BENCH_CASES") : "";
  const int rounds = std::getenv("BENCH_ROUNDS") ? std::max(1, std::atoi(std::getenv("BENCH_ROUNDS"))) : 3;
  const unsigned n = std::getenv("BENCH_THREADS") ? static_cast<unsigned>(std::atoi(std::getenv("BENCH_THREADS")))
                                                  : std::max(2u, std::thread::hardware_concurrency());
  Pool client(std::max(1u, n), "client");
  Pool target(1, "target");

  tcp::acceptor acceptor(target.io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(target.io, source(acceptor), asio::detached);
  const auto port = acceptor.local_endpoint().port();
  tcp::acceptor sinkAcceptor(target.io, {asio::ip::address_v4::loopback(), 0});
  asio::co_spawn(target.io, sink(sinkAcceptor), asio::detached);
  const auto sinkPort = sinkAcceptor.local_endpoint().port();

  velmora::test::hysteria2::ServerOptions so;
  so.sendingThreads = 2;
  so.congestion = velmora::test::hysteria2::Congestion::Bbr2;
  if (const char* senders = std::getenv("BENCH_SERVER_SENDERS")) so.sendingThreads = std::atoi(senders);
  if (const char* cc = std::getenv("BENCH_SERVER_CC"))
    so.congestion = std::string(cc) == "cubic" ? velmora::test::hysteria2::Congestion::Cubic
                                               : velmora::test::hysteria2::Congestion::Bbr2;
  velmora::test::hysteria2::TestServer server(so);
  hy::ClientOptions o;
  o.server = "127.0.0.1";
  o.port = server.ports().front();
  o.password = "secret";
  o.fingerprint = server.certificateSha256();
  auto made = hy::Client::create(o);
  if (!made) return 1;
  auto c = *made;
  Meters meters{client, target, &server};

  std::printf("%zu MiB per stream, %d rounds, %u client threads\n", gBytesPerStream >> 20, rounds, std::max(1u, n));
  std::printf("%-24s %9s %9s %18s %8s %8s %8s\n", "case", "direct", "hy2", "ratio [min-max]", "client", "server",
              "direct");
  std::printf("%-24s %9s %9s %18s %8s %8s %8s\n", "", "MiB/s", "MiB/s", "", "s/GiB", "s/GiB", "s/GiB");
  int status = 0;
  auto check = [&](const Sample& s, std::size_t want) {
    if (s.bytes != want) {
      std::fprintf(stderr, "short transfer: %zu of %zu bytes\n", s.bytes, want);
      status = 1;
    }
  };
#ifdef VELMORA_CORE_BIN
  if (wanted(cases, "mixed1") || wanted(cases, "mixed8")) {
    // A second target port, so that a rule can send it DIRECT.
    tcp::acceptor directAcceptor(target.io, {asio::ip::address_v4::loopback(), 0});
    asio::co_spawn(target.io, source(directAcceptor), asio::detached);
    const auto directPort = directAcceptor.local_endpoint().port();
    Daemon daemon;
    if (!daemon.start(server, directPort)) return 1;
    std::printf("through the mixed port of the daemon (pid %d): DIRECT vs the Hysteria 2 node; CPU: daemon, server\n",
                daemon.pid);
    for (int streams : {1, 8}) {
      if (!wanted(cases, "mixed" + std::to_string(streams))) continue;
      Row row;
      for (int r = 0; r < rounds; ++r) {
        auto direct = throughMixedPort(daemon, server, directPort, streams);
        auto hy2 = throughMixedPort(daemon, server, port, streams);
        check(direct, gBytesPerStream * static_cast<std::size_t>(streams));
        check(hy2, gBytesPerStream * static_cast<std::size_t>(streams));
        row.add(direct, hy2);
      }
      row.print(streams == 1 ? "1 stream via mixed port" : "8 streams via mixed port");
    }
    error_code ec;
    asio::post(target.io, [&] { directAcceptor.close(ec); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::printf("in process: our client against plain TCP to the target\n");
  }
#endif
  for (int streams : {1, 8}) {
    if (!wanted(cases, "down" + std::to_string(streams))) continue;
    Row row;
    for (int r = 0; r < rounds; ++r) {
      auto direct = measure(meters, streams, [&] { return directOnce(port); });
      auto hy2 = measure(meters, streams, [&] { return viaHy2Once(c, port); });
      check(hy2, gBytesPerStream * static_cast<std::size_t>(streams));
      row.add(direct, hy2);
    }
    row.print(streams == 1 ? "1 stream down" : "8 streams down");
  }
  if (wanted(cases, "up1")) {
    Row row;
    for (int r = 0; r < rounds; ++r) {
      auto direct = measure(meters, 1, [&] { return directUpload(sinkPort); });
      auto hy2 = measure(meters, 1, [&] { return viaHy2Upload(c, sinkPort); });
      check(hy2, gBytesPerStream);
      row.add(direct, hy2);
    }
    row.print("1 stream up");
  }
  if (wanted(cases, "salamander")) {
    // The same download with every packet obfuscated, against a server that expects it.
    auto sso = so;
    sso.salamanderPassword = "bench-obfs";
    velmora::test::hysteria2::TestServer obfsServer(sso);
    hy::ClientOptions obfs = o;
    obfs.port = obfsServer.ports().front();
    obfs.fingerprint = obfsServer.certificateSha256();
    obfs.salamanderPassword = "bench-obfs";
    auto oc = hy::Client::create(obfs);
    if (!oc) return 1;
    Meters om{client, target, &obfsServer};
    Row row;
    for (int r = 0; r < rounds; ++r) {
      auto direct = measure(om, 1, [&] { return directOnce(port); });
      auto hy2 = measure(om, 1, [&] { return viaHy2Once(*oc, port); });
      check(hy2, gBytesPerStream);
      row.add(direct, hy2);
    }
    row.print("1 stream down, obfs");
    (*oc)->close();
  }
  if (wanted(cases, "capped")) {
    // Fixed-rate sending: `up` of 200 Mbps (25 MB/s, 23.8 MiB/s) with a server that sets
    // no cap. A quarter of the usual transfer keeps the run short.
    hy::ClientOptions capped = o;
    capped.upBytesPerSecond = 25'000'000;
    auto cc = hy::Client::create(capped);
    if (!cc) return 1;
    const auto saved = gBytesPerStream;
    gBytesPerStream = std::max<std::size_t>(saved / 4, 16u << 20);
    auto hy2 = measure(meters, 1, [&] { return viaHy2Upload(*cc, sinkPort); });
    check(hy2, gBytesPerStream);
    std::printf("%-24s %9s %9.1f %18s %8.2f %8.2f   (target 23.8 MiB/s)\n", "1 stream up, up=200Mbps", "-",
                hy2.mibPerSecond, "-", hy2.clientCpuPerGiB, hy2.serverCpuPerGiB);
    gBytesPerStream = saved;
    (*cc)->close();
  }
  c->close();
  error_code ec;
  asio::post(target.io, [&] {
    acceptor.close(ec);
    sinkAcceptor.close(ec);
  });
  client.stop();
  target.stop();
  return status;
}
