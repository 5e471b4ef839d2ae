// Unwrap and Now of a selector and of a url-test group with 500 members on the cached
// path (the member list unchanged, the url-test choice within its lifetime). Counters per
// call: allocs (heap allocations, goal 0; Now returns a copy of the name, which needs
// none for names of up to 15 bytes). Run by hand: outboundgroup_bench.
#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>

#include "engine/adapter/outboundgroup/parser.h"
#include "engine/adapter/outboundgroup/urltest.h"
#include "engine/adapter/outbound/builtin.h"
#include "tests/engine/adapter/provider/fixtures.h"
#include "engine/adapter/proxy.h"

namespace {
std::atomic<long> gAllocs{0};
}  // namespace

void* operator new(std::size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace velmora::engine::outboundgroup {
namespace {

struct Fixture {
  Fixture() {
    for (auto& p : outbound::BuiltinProxies()) proxies[p->Name()] = p;
    std::string list;
    for (int i = 0; i < 500; ++i) {
      const std::string name = "node-" + std::to_string(i);
      proxies[name] = adapter::NewProxy(std::make_shared<testing::RoutedAdapter>(name, 9));
      names.push_back(name);
      list += (i ? "," : "") + name;
    }
    // The selector's choice is near the end of the list, the worst case for a lookup.
    selector =
        ParseProxyGroup(YAML::Load("{name: sel, type: select, default-selected: node-498, proxies: [" + list + "]}"),
                        proxies, providers, names, {}, {})
            .value();
    urlTest = ParseProxyGroup(YAML::Load("{name: auto, type: url-test, proxies: [" + list + "]}"), proxies, providers,
                              names, {}, {})
                  .value();
  }
  ProxyMap proxies;
  provider::ProviderMap providers;
  std::vector<std::string> names;
  std::shared_ptr<ProxyGroup> selector;
  std::shared_ptr<ProxyGroup> urlTest;
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

template <class F>
void measure(benchmark::State& state, F&& call) {
  call();  // warm the caches
  const long before = gAllocs.load();
  for (auto _ : state) benchmark::DoNotOptimize(call());
  state.counters["allocs"] =
      benchmark::Counter(static_cast<double>(gAllocs.load() - before), benchmark::Counter::kAvgIterations);
}

void SelectorUnwrap(benchmark::State& state) {
  Metadata m;
  auto& g = *fixture().selector;
  measure(state, [&] { return g.Unwrap(m, true); });
}
void SelectorNow(benchmark::State& state) {
  auto& g = *fixture().selector;
  measure(state, [&] { return g.Now(); });
}
void URLTestUnwrap(benchmark::State& state) {
  Metadata m;
  auto& g = *fixture().urlTest;
  measure(state, [&] { return g.Unwrap(m, true); });
}
void URLTestNow(benchmark::State& state) {
  auto& g = *fixture().urlTest;
  measure(state, [&] { return g.Now(); });
}

BENCHMARK(SelectorUnwrap);
BENCHMARK(SelectorNow);
BENCHMARK(URLTestUnwrap);
BENCHMARK(URLTestNow);

}  // namespace
}  // namespace velmora::engine::outboundgroup

BENCHMARK_MAIN();
