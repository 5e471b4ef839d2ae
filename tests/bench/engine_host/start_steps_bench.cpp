// The steps of an engine start in process, each timed alone on the large document with
// the service protocols' real adapters: yaml-cpp reading the text into its node tree (the
// first step of the loader this one replaced, as the baseline), decoding the record,
// the client's overlay, building the configuration, and applying it to a fresh engine.
//
//   taskset -c 2,3 velmora_start_steps_bench [runs, default 7] [rules, default 20000]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <yaml-cpp/yaml.h>

#include "tests/bench/engine_host/documents.h"
#include "common/log.h"
#include "engine/config/config.h"
#include "engine/config/home.h"
#include "engine/hub/executor/executor.h"
#include "engine/tunnel/statistic/manager.h"
#include "engine/tunnel/tunnel.h"
#include "nimbracore/desktop.h"
#include "nimbracore/protocols.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace velmora;

double since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::min(50, std::atoi(argv[1]))) : 7;
  const int rules = argc > 2 ? std::max(2, std::min(200000, std::atoi(argv[2]))) : 20000;
  log::setLevel(log::Level::Silent);
  const fs::path home = fs::temp_directory_path() / ("velmora-steps-" + std::to_string(::getpid()));
  fs::create_directories(home);
  engine::config::SetHomeDir(home);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) threads.emplace_back([&io] { io.run(); });
  nimbracore::registerEngineProtocols();

  // The url-test probes go to a closed loopback port and fail at once.
  const std::string document = bench::largeDocument(1, "mix", rules);
  const char* names[] = {
      "yaml-cpp read (old loader's first step)", "unmarshal (libyaml tree + record)", "overlay",
      "parse (proxies, groups, rules, index)",   "apply (force, fresh engine)",       "whole: unmarshal to applied"};
  std::vector<double> figures[6];
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    {
      YAML::Node tree = YAML::Load(document);
      figures[0].push_back(since(t0));
    }
    const auto whole = Clock::now();
    t0 = Clock::now();
    auto raw = engine::config::UnmarshalRawConfig(document);
    figures[1].push_back(since(t0));
    if (!raw) {
      std::fprintf(stderr, "unmarshal: %s\n", raw.error().message().c_str());
      return 1;
    }
    auto port = nimbracore::pickAvailablePort(0, false);
    t0 = Clock::now();
    nimbracore::applyOverlay(*raw, port.value_or(0), false, false, "rule");
    figures[2].push_back(since(t0));
    t0 = Clock::now();
    auto cfg = engine::config::ParseRawConfig(*raw, io.get_executor());
    figures[3].push_back(since(t0));
    if (!cfg) {
      std::fprintf(stderr, "parse: %s\n", cfg.error().message().c_str());
      return 1;
    }
    {
      engine::tunnel::Tunnel tunnel(engine::statistic::DefaultManager(), io.get_executor());
      engine::executor::Executor executor(tunnel, io.get_executor());
      std::shared_ptr<engine::config::Config> config(std::move(*cfg));
      t0 = Clock::now();
      auto applied = asio::co_spawn(io, executor.ApplyConfig(config, true), asio::use_future);
      applied.get();
      figures[4].push_back(since(t0));
      figures[5].push_back(since(whole));
      log::setLevel(log::Level::Silent);  // the applied configuration raised it
      executor.ReCreateMixed(0);
      executor.Shutdown();
    }
  }
  work.reset();
  io.stop();
  for (auto& t : threads) t.join();
  std::error_code ec;
  fs::remove_all(home, ec);

  std::printf("engine start steps in process, %d runs (median / worst), %d rules, %.1f KiB document\n", runs, rules,
              document.size() / 1024.0);
  for (int i = 0; i < 6; ++i) {
    std::printf("  %-42s %8.1f / %6.1f ms\n", names[i], median(figures[i]),
                *std::max_element(figures[i].begin(), figures[i].end()));
  }
  std::printf("unmarshal against the yaml-cpp read alone: %.2fx faster\n",
              median(figures[0]) / std::max(0.01, median(figures[1])));
  return 0;
}
