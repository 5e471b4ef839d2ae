// Match time per connection for rule lists shaped like real subscriptions: long runs of
// DOMAIN-SUFFIX lines with some DOMAIN and DOMAIN-KEYWORD lines between them, IP-CIDR blocks,
// GEOIP and a final MATCH. Each case measures the plain walk over the same rules in the same
// run and reports the ratio, so the figure does not depend on the machine.
//
//   rules_bench [--benchmark_filter=...]
// Counters, per match: linear_ns for the plain walk over the bare rules (the strict
// baseline), linear_wrapped_ns for the plain walk over the wrapped rules (what the tunnel
// would do without the index: every rule passed counts a miss), indexed_ns for the indexed
// list over wrapped rules; speedup = linear_ns / indexed_ns, speedup_wrapped likewise. For
// the memory case, MiB of heap held by the parsed, wrapped and indexed list.
#if defined(__linux__)
#include <malloc.h>
#endif

#include <chrono>
#include <map>
#include <random>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/rules/parser.h"
#include "engine/rules/rule_list.h"
#include "engine/rules/wrapper/wrapper.h"

namespace velmora::engine::rules {
namespace {

struct Corpus {
  std::vector<std::string> lines;
  std::vector<std::string> suffixes;  // DOMAIN-SUFFIX payloads in list order
};

std::string word(std::mt19937& rng) {
  static const char* const kParts[] = {"cdn",   "api",  "static", "img",  "video", "shop", "news", "mail",
                                       "cloud", "edge", "push",   "play", "store", "auth", "data", "live"};
  return fmt::format("{}{}", kParts[rng() % 16], rng() % 100000);
}

Corpus makeCorpus(std::size_t size) {
  std::mt19937 rng(static_cast<unsigned>(size));
  static const char* const kTlds[] = {"com", "net", "org", "io", "cn", "co.uk", "tv"};
  static const char* const kTargets[] = {"Proxy", "DIRECT", "Streaming", "REJECT", "Apple", "Games"};
  Corpus c;
  std::size_t body = size > 10 ? size - 2 : size;
  std::size_t keywords = std::min<std::size_t>(body / 200, 50);
  std::size_t cidrs = body / 20;
  std::size_t domains = body - keywords - cidrs;
  std::size_t keywordEvery = keywords ? domains / (keywords + 1) : domains + 1;
  for (std::size_t i = 0; i < domains; ++i) {
    if (i > 0 && i % keywordEvery == 0 && keywords > 0) {
      c.lines.push_back(fmt::format("DOMAIN-KEYWORD,{},{}", word(rng), kTargets[rng() % 6]));
      --keywords;
    }
    auto domain = fmt::format("{}.{}", word(rng), kTlds[rng() % 7]);
    if (rng() % 10 == 0) {
      c.lines.push_back(fmt::format("DOMAIN,www.{},{}", domain, kTargets[rng() % 6]));
    } else {
      c.lines.push_back(fmt::format("DOMAIN-SUFFIX,{},{}", domain, kTargets[rng() % 6]));
      c.suffixes.push_back(domain);
    }
  }
  for (std::size_t i = 0; i < cidrs; ++i)
    c.lines.push_back(fmt::format("IP-CIDR,{}.{}.{}.0/{},{}{}", 1 + rng() % 223, rng() % 256, rng() % 256,
                                  16 + rng() % 9, kTargets[rng() % 6], rng() % 2 ? ",no-resolve" : ""));
  c.lines.push_back("GEOIP,lan,DIRECT");
  c.lines.push_back("MATCH,Proxy");
  return c;
}

std::vector<RulePtr> build(const Corpus& corpus, bool wrapped) {
  std::vector<RulePtr> rules;
  rules.reserve(corpus.lines.size());
  for (const auto& line : corpus.lines) {
    auto rule = ParseRuleLine(line);
    if (!rule) throw std::runtime_error(line + ": " + rule.error().message());
    rules.push_back(wrapped ? std::make_shared<RuleWrapper>(*rule) : *rule);
  }
  return rules;
}

enum Hit { KEarly, KLate, KNever };

std::vector<std::string> hosts(const Corpus& corpus, Hit hit) {
  std::mt19937 rng(7);
  std::vector<std::string> out;
  for (int i = 0; i < 256; ++i) {
    const auto& s = corpus.suffixes;
    switch (hit) {
      case KEarly: out.push_back("www." + s[rng() % std::max<std::size_t>(1, s.size() / 100)]); break;
      case KLate: out.push_back("a.b." + s[s.size() - 1 - rng() % std::max<std::size_t>(1, s.size() / 10)]); break;
      case KNever: out.push_back(fmt::format("host{}.unlisted-{}.example", i, rng() % 1000)); break;
    }
  }
  return out;
}

// One connection as the tunnel sees it: the rule walk with a resolve callback that answers
// from a table (an address outside every listed prefix) at most once.
template <class Match>
std::size_t matchOne(const std::string& host, Match&& match) {
  Metadata m;
  m.Host = host;
  m.DstPort = 443;
  bool resolved = false;
  RuleMatchHelper helper;
  helper.Resolve = [&] {
    if (resolved) return;
    resolved = true;
    m.DstIP = asio::ip::make_address_v4("198.51.100.7");
  };
  return match(m, helper).index;
}

template <class Match>
double nanosPerMatch(const std::vector<std::string>& hostList, std::size_t rounds, Match&& match) {
  auto start = std::chrono::steady_clock::now();
  std::size_t sink = 0;
  for (std::size_t r = 0; r < rounds; ++r)
    for (const auto& h : hostList) sink += matchOne(h, match);
  benchmark::DoNotOptimize(sink);
  auto elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  return elapsed / static_cast<double>(rounds * hostList.size());
}

void BM_RuleList(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto hit = static_cast<Hit>(state.range(1));
  auto corpus = makeCorpus(size);
  auto plain = build(corpus, false);
  auto wrapped = build(corpus, true);
  RuleList indexed(build(corpus, true));
  auto hostList = hosts(corpus, hit);

  auto linearMatch = [&](Metadata& m, const RuleMatchHelper& h) { return LinearMatchFrom(plain, 0, m, h); };
  auto wrappedMatch = [&](Metadata& m, const RuleMatchHelper& h) { return LinearMatchFrom(wrapped, 0, m, h); };
  auto indexedMatch = [&](Metadata& m, const RuleMatchHelper& h) { return indexed.MatchFrom(0, m, h); };
  // Same answers, or the comparison means nothing.
  for (const auto& h : hostList)
    if (matchOne(h, linearMatch) != matchOne(h, indexedMatch)) state.SkipWithError("index and walk disagree");

  // The baseline: a bounded number of plain walks (about 20 million rule tests).
  std::size_t linearRounds = std::max<std::size_t>(1, 20'000'000 / (size * hostList.size()));
  double linearNs = nanosPerMatch(hostList, linearRounds, linearMatch);
  double wrappedNs = nanosPerMatch(hostList, linearRounds, wrappedMatch);

  std::size_t matches = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (const auto& h : hostList) benchmark::DoNotOptimize(matchOne(h, indexedMatch));
    matches += hostList.size();
  }
  double indexedNs =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / double(matches);
  state.SetItemsProcessed(static_cast<std::int64_t>(matches));
  state.counters["linear_ns"] = linearNs;
  state.counters["indexed_ns"] = indexedNs;
  state.counters["linear_wrapped_ns"] = wrappedNs;
  state.counters["speedup"] = linearNs / indexedNs;
  state.counters["speedup_wrapped"] = wrappedNs / indexedNs;
}

void hitArgs(benchmark::internal::Benchmark* b) {
  for (int size : {100, 1000, 10000, 50000})
    for (int hit : {KEarly, KLate, KNever}) b->Args({size, hit});
  b->ArgNames({"lines", "hit"});
}
BENCHMARK(BM_RuleList)->Apply(hitArgs)->Unit(benchmark::kNanosecond);

// Heap held by a parsed, wrapped and indexed list (lines themselves not counted).
void BM_RuleListMemory(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0));
  auto corpus = makeCorpus(size);
  double mib = 0;
  for (auto _ : state) {
#if defined(__linux__)
    malloc_trim(0);
    auto before = mallinfo2().uordblks;
#endif
    auto list = std::make_unique<RuleList>(build(corpus, true));
#if defined(__linux__)
    auto after = mallinfo2().uordblks;
    mib = static_cast<double>(after - before) / (1024.0 * 1024.0);
#endif
    state.counters["index_MiB"] = static_cast<double>(list->IndexMemoryUsage()) / (1024.0 * 1024.0);
    benchmark::DoNotOptimize(list);
  }
  state.counters["MiB"] = mib;
}
BENCHMARK(BM_RuleListMemory)->Arg(10000)->Arg(50000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velmora::engine::rules

BENCHMARK_MAIN();
