// Queries per second of the DNS listener (fake-ip answers, and cached answers through
// the resolver; with one io thread and with the default number) against dnsmasq
// answering from its cache, all measured in the same run with the same load loop: 64
// outstanding UDP queries, a fixed number of queries per case, several rounds. Also the
// p99 latency of a cached answer and the memory of a pool with 65,000 assigned names.
// Run by hand: dns_bench [queries per case and round] [rounds].
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <thread>

#include "engine/component/cachefile/cachefile.h"
#include "engine/config/dns.h"
#include "engine/config/domain_trie.h"
#include "engine/config/hosts.h"
#include "engine/dns/server.h"
#include "tests/engine/dns/support.h"

namespace dns = velmora::engine::dns;
namespace fakeip = velmora::engine::fakeip;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kConcurrency = 64;
constexpr int kLoadThreads = 8;

struct LoadResult {
  double qps = 0;
  double p99us = 0;
  long answered = 0;
  long lost = 0;
  double loadBusy = 0;  // CPU time of the load threads over their wall time
};

std::vector<std::uint8_t> queryBytes(const std::string& name, std::uint16_t id) {
  auto q = dns::Message::Query(name, dns::kTypeA);
  q.SetId(id);
  return *q.Pack();
}

// 64 sockets, each with one query outstanding, served by a few threads with epoll, so
// the load loop costs little next to the server under test: a reply is read and the
// socket's next query sent at once. A query unanswered for a second counts as lost and is
// replaced. Also reports how busy the load threads were (their CPU time over the wall
// time): well below 100% means they waited for the server, not the other way round.
LoadResult load(std::uint16_t port, const std::vector<std::string>& names, long total, int concurrency = kConcurrency) {
  const int loadThreads = std::min(kLoadThreads, concurrency);
  std::vector<std::vector<std::uint8_t>> wires;
  for (const auto& name : names) wires.push_back(queryBytes(name, 0));
  std::atomic<long> next{0}, answered{0}, lost{0};
  std::atomic<double> cpuSeconds{0};
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(loadThreads));
  std::vector<std::thread> threads;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < loadThreads; ++t) {
    threads.emplace_back([&, t] {
      struct Slot {
        int fd = -1;
        std::uint16_t id = 0;
        bool busy = false;
        std::chrono::steady_clock::time_point sent;
      };
      const int perThread = concurrency / loadThreads;
      std::vector<Slot> slots(static_cast<std::size_t>(perThread));
      const int ep = ::epoll_create1(0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto sendNext = [&](Slot& slot) {
        const long i = next.fetch_add(1);
        if (i >= total) {
          slot.busy = false;
          return;
        }
        auto& wire = wires[static_cast<std::size_t>(i) % wires.size()];
        std::uint8_t packet[512];
        std::memcpy(packet, wire.data(), wire.size());
        slot.id = static_cast<std::uint16_t>(i);
        packet[0] = static_cast<std::uint8_t>(slot.id >> 8);
        packet[1] = static_cast<std::uint8_t>(slot.id);
        slot.sent = std::chrono::steady_clock::now();
        slot.busy = true;
        ::send(slot.fd, packet, wire.size(), 0);
      };
      for (std::size_t k = 0; k < slots.size(); ++k) {
        slots[k].fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        if (slots[k].fd < 0 || ::connect(slots[k].fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
          std::perror("dns_bench: udp socket");
          std::exit(1);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = k;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, slots[k].fd, &ev);
      }
      for (auto& slot : slots) sendNext(slot);
      std::uint8_t buffer[4096];
      epoll_event events[64];
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(static_cast<std::size_t>(total / loadThreads + 64));
      for (;;) {
        const bool anyBusy = std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.busy; });
        if (!anyBusy) break;
        const int n = ::epoll_wait(ep, events, 64, 100);
        const auto now = std::chrono::steady_clock::now();
        for (int e = 0; e < n; ++e) {
          Slot& slot = slots[events[e].data.u64];
          for (;;) {
            const auto got = ::recv(slot.fd, buffer, sizeof buffer, 0);
            if (got < 0) break;
            if (!slot.busy || got < 2 || ((buffer[0] << 8) | buffer[1]) != slot.id) continue;  // a late reply
            ++answered;
            mine.push_back(std::chrono::duration<double, std::micro>(now - slot.sent).count());
            sendNext(slot);
          }
        }
        for (auto& slot : slots) {
          if (slot.busy && now - slot.sent > std::chrono::seconds(1)) {
            ++lost;
            sendNext(slot);
          }
        }
      }
      for (auto& slot : slots) ::close(slot.fd);
      ::close(ep);
      rusage usage{};
      ::getrusage(RUSAGE_THREAD, &usage);
      const double cpu = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
      double expected = cpuSeconds.load();
      while (!cpuSeconds.compare_exchange_weak(expected, expected + cpu)) {
      }
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  LoadResult r;
  r.answered = answered;
  r.lost = lost;
  r.qps = static_cast<double>(answered) / seconds;
  r.p99us = all.empty() ? 0 : all[all.size() * 99 / 100];
  r.loadBusy = cpuSeconds.load() / (seconds * loadThreads);
  return r;
}

std::vector<std::string> benchNames(int n) {
  std::vector<std::string> names;
  for (int i = 0; i < n; ++i) names.push_back("n" + std::to_string(i) + ".bench.test");
  return names;
}

long rssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// Our listener in a child process, so it does not share the load loop's CPU accounting.
pid_t serveChild(bool fake, std::uint16_t port, std::uint16_t upstreamPort, std::size_t threads) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  dns::ResolverOptions ro;
  velmora::engine::config::NameServer ns;
  ns.Addr = "127.0.0.1:" + std::to_string(upstreamPort);
  ro.main = {*dns::MakeClient(ns, nullptr)};
  dns::EnhancerOptions eo;
  if (fake) {
    fakeip::PoolOptions po;
    po.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
    eo.mode = velmora::engine::DNSMode::FakeIP;
    eo.pool4 = *fakeip::Pool::New(po);
    // As a loaded configuration has it: a filter of a few probe names.
    auto skipper = std::make_shared<fakeip::Skipper>();
    for (const char* name : {"probe-one.invalid", "probe-two.invalid", "probe-three.invalid"}) {
      skipper->hosts.push_back([name = std::string(name)](std::string_view h) { return h == name; });
    }
    eo.skipper = skipper;
  }
  // The hosts table every loaded configuration has ("localhost" and one more).
  namespace config = velmora::engine::config;
  config::DomainTrie<config::HostValue> trie;
  (void)trie.Insert("localhost", *config::NewHostValue({"127.0.0.1"}));
  (void)trie.Insert("router.lan.test", *config::NewHostValue({"192.168.1.1"}));
  trie.Optimize();
  auto service = std::make_shared<dns::Service>(dns::Resolver::New(std::move(ro)), std::make_shared<dns::Enhancer>(eo),
                                                std::make_shared<config::Hosts>(std::move(trie)));
  auto server = dns::Server::Start("127.0.0.1:" + std::to_string(port), service, threads);
  if (!server || !server->udpRunning()) ::_exit(2);
  for (;;) ::pause();  // until killed
  ::_exit(0);
}

void stopChild(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

}  // namespace

int main(int argc, char** argv) {
  const long total = argc > 1 ? std::stol(argv[1]) : 200000;
  const int rounds = argc > 2 ? std::max(1, std::stoi(argv[2])) : 3;
  const auto names = benchNames(1000);

  // The authority: a dnsmasq with the names; the baseline: a caching dnsmasq in front.
  dns::test::Dnsmasq authority({"--address=/bench.test/10.0.0.1", "--local-ttl=3600"}, false);
  dns::test::Dnsmasq baseline(
      {"--server=" + std::string("127.0.0.1#") + std::to_string(authority.port()), "--cache-size=10000"}, false);
  if (!authority.ready() || !baseline.ready()) {
    std::fprintf(stderr, "dnsmasq did not start\n");
    return 1;
  }
  struct Case {
    std::string label;
    bool fake;
    std::size_t threads;
    std::uint16_t port = 0;
    pid_t child = -1;
    std::vector<LoadResult> results;
    std::vector<double> ratios;
  };
  const std::size_t defaultThreads = dns::DefaultServerThreads();
  std::vector<Case> cases;
  for (const bool fake : {true, false}) {
    for (const std::size_t threads : {std::size_t{1}, defaultThreads}) {
      if (threads == 1 && defaultThreads == 1 && !cases.empty() && cases.back().fake == fake) continue;
      cases.push_back(
          Case{fmt::format("listener, {}, {} thread{}", fake ? "fake-ip" : "cache", threads, threads == 1 ? "" : "s"),
               fake, threads});
    }
  }
  for (auto& c : cases) {
    c.port = dns::test::freePort();
    c.child = serveChild(c.fake, c.port, authority.port(), c.threads);
  }
  std::this_thread::sleep_for(300ms);

  // Warm every cache (and the pool) with one pass over the names.
  load(baseline.port(), names, static_cast<long>(names.size()));
  for (auto& c : cases) load(c.port, names, static_cast<long>(names.size()));

  // Rounds of the baseline followed by each case: each ratio is against the baseline of
  // its own round, so load from elsewhere on the machine shows as spread, not as bias.
  std::vector<LoadResult> bases;
  for (int round = 0; round < rounds; ++round) {
    bases.push_back(load(baseline.port(), names, total));
    for (auto& c : cases) {
      c.results.push_back(load(c.port, names, total));
      c.ratios.push_back(c.results.back().qps / bases.back().qps);
    }
  }
  // The latency of one cached answer with nothing else in flight.
  const long single = std::max(1000L, total / 10);
  const auto baseAlone = load(baseline.port(), names, single, 1);
  const Case& cacheCase = cases.back();
  const auto cacheAlone = load(cacheCase.port, names, single, 1);
  for (auto& c : cases) stopChild(c.child);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto column = [](const std::vector<LoadResult>& rs, double LoadResult::*field) {
    std::vector<double> v;
    for (const auto& r : rs) v.push_back(r.*field);
    return v;
  };
  std::printf("queries per case and round: %ld, rounds: %d, concurrency %d, %d load threads\n", total, rounds,
              kConcurrency, kLoadThreads);
  std::printf("%-30s %10s %10s %6s %8s %15s %10s\n", "case (medians)", "qps", "p99 us", "lost", "ratio",
              "ratio min-max", "load busy");
  auto lostOf = [](const std::vector<LoadResult>& rs) {
    long lost = 0;
    for (const auto& r : rs) lost += r.lost;
    return lost;
  };
  std::printf("%-30s %10.0f %10.1f %6ld %8.2f %15s %9.0f%%\n", "dnsmasq from its cache",
              median(column(bases, &LoadResult::qps)), median(column(bases, &LoadResult::p99us)), lostOf(bases), 1.0,
              "", median(column(bases, &LoadResult::loadBusy)) * 100);
  for (const auto& c : cases) {
    const auto [lo, hi] = std::minmax_element(c.ratios.begin(), c.ratios.end());
    std::printf("%-30s %10.0f %10.1f %6ld %8.2f %7.2f-%-7.2f %9.0f%%\n", c.label.c_str(),
                median(column(c.results, &LoadResult::qps)), median(column(c.results, &LoadResult::p99us)),
                lostOf(c.results), median(c.ratios), *lo, *hi, median(column(c.results, &LoadResult::loadBusy)) * 100);
  }

  std::printf("one query at a time (%ld queries): p99 us: dnsmasq %.1f, %s %.1f; qps %.0f vs %.0f\n", single,
              baseAlone.p99us, cacheCase.label.c_str(), cacheAlone.p99us, baseAlone.qps, cacheAlone.qps);

  // Memory of a pool that has handed out 65,000 names: the in-memory store (which keeps
  // the most recent 1000 relations) and the cache-file store (all of them, on disk).
  {
    const long before = rssKiB();
    fakeip::PoolOptions po;
    po.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
    auto pool = *fakeip::Pool::New(po);
    for (int i = 0; i < 65000; ++i) pool->Lookup("host" + std::to_string(i) + ".example.com");
    std::printf("pool with 65000 names, memory store: %.2f MiB\n", static_cast<double>(rssKiB() - before) / 1024.0);
  }
  {
    dns::test::TempDir dir;
    auto file = *velmora::engine::cachefile::CacheFile::Open(dir.path() / "cache.db");
    const long before = rssKiB();
    fakeip::PoolOptions po;
    po.ipNet = *fakeip::Network::Parse("198.18.0.1/16");
    po.persistent = file->FakeIPStore(false);
    auto pool = *fakeip::Pool::New(po);
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < 65000; ++i) pool->Lookup("host" + std::to_string(i) + ".example.com");
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pool with 65000 names, cache-file store: %.2f MiB resident (mapped file pages), %.0f lookups/s\n",
                static_cast<double>(rssKiB() - before) / 1024.0, 65000 / s);
  }
  return 0;
}
