// Loading a large subscription (1,000 nodes, 50 groups, 20,000 rules) against yaml-cpp
// alone reading the same text into a node tree, which is where the loader used to spend
// most of its time before it read documents with libyaml; the loader's own steps (the
// libyaml tree, the decoded record) are timed beside it. Goal: the whole load within 2x of
// the bare yaml-cpp parse, and the loaded configuration under 40 MiB. Memory is counted by
// this binary's own operator new, so the figures cover every allocation of the load.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <yaml-cpp/yaml.h>

#include "common/log.h"
#include "engine/config/config.h"
#include "tests/engine/config/subscription_gen.h"
#include "engine/config/yaml/document.h"

namespace {

std::atomic<std::int64_t> gCurrent{0};
std::atomic<std::int64_t> gPeak{0};

void noteAlloc(void* p) {
  auto now = gCurrent.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed) +
             static_cast<std::int64_t>(malloc_usable_size(p));
  auto peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept {
  if (!p) return;
  gCurrent.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete[](void* p) noexcept { operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using namespace velmora::engine;

const std::string& document() {
  static const std::string doc = velmora::testing::generateSubscription(1000, 50, 20000);
  return doc;
}

void BM_YamlParseOnly(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    YAML::Node root = YAML::Load(doc);
    benchmark::DoNotOptimize(root);
  }
  state.counters["doc_MiB"] = static_cast<double>(doc.size()) / (1 << 20);
}

// The steps of the load alone: libyaml's read into the document tree, then the record
// decoded from it (the tree included).
void BM_ReadTree(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto tree = config::yaml::Document::Parse(doc);
    if (!tree) {
      state.SkipWithError(tree.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(tree->root());
  }
}

void BM_Unmarshal(benchmark::State& state) {
  const auto& doc = document();
  for (auto _ : state) {
    auto raw = config::UnmarshalRawConfig(doc);
    if (!raw) {
      state.SkipWithError(raw.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(raw->Rule.data());
  }
}

void BM_LoadConfig(benchmark::State& state) {
  const auto& doc = document();
  boost::asio::io_context io;
  std::int64_t retained = 0, peak = 0;
  for (auto _ : state) {
    const auto before = gCurrent.load();
    gPeak.store(before);
    std::unique_ptr<config::Config> cfg;
    {
      auto raw = config::UnmarshalRawConfig(doc);
      if (!raw) {
        state.SkipWithError(raw.error().message().c_str());
        return;
      }
      auto parsed = config::ParseRawConfig(*raw, io.get_executor());
      if (!parsed) {
        state.SkipWithError(parsed.error().message().c_str());
        return;
      }
      cfg = std::move(*parsed);
    }
    retained = gCurrent.load() - before;
    peak = gPeak.load() - before;
    state.PauseTiming();
    cfg.reset();
    state.ResumeTiming();
  }
  state.counters["retained_MiB"] = static_cast<double>(retained) / (1 << 20);
  state.counters["peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

BENCHMARK(BM_YamlParseOnly)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_ReadTree)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Unmarshal)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_LoadConfig)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  velmora::log::setLevel(velmora::log::Level::Warning);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
