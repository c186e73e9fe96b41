// The session host's cost per device period with an empty generation (an
// engine prepared from a graph without tracks): blocks 64 and 512, 2 and 16
// device outputs, output capture on (as many capture channels as outputs).
// Beside it, the same engine's block alone, so the difference is what the
// host adds. "periodNs" is the period's length at 48 kHz.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/live_engine.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;

std::unique_ptr<LiveEngine> emptyEngine(int32_t block, std::string& error) {
  Graph graph;
  graph.rate = kRate;
  static const std::vector<Source> sources;
  LiveEngineOptions options;
  options.block = block;
  options.threads = 1;
  options.ahead = 0;
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, 64);
  if (!engine->prepare(graph, &sources, {}, options, error)) engine.reset();
  return engine;
}

void hostPeriod(benchmark::State& state) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  const int outputs = static_cast<int>(state.range(1));
  std::string error;
  std::unique_ptr<LiveEngine> engine = emptyEngine(block, error);
  Session::Host host;
  if (engine == nullptr || !host.configure(block, 0, int64_t{kRate} * 10, kRate, std::min(outputs, 16), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  host.engine = engine.get();
  std::vector<std::vector<float>> planes(static_cast<size_t>(outputs), std::vector<float>(block));
  std::vector<float*> out;
  for (std::vector<float>& p : planes) out.push_back(p.data());
  const int64_t capacity = static_cast<int64_t>(host.captureLeft.size());
  for (auto _ : state) {
    host.process(nullptr, 0, out.data(), outputs, block);
    if (host.captured.load(std::memory_order_relaxed) >= capacity) host.captured.store(0);
    benchmark::DoNotOptimize(out[0][0]);
  }
  state.counters["periodNs"] = block * 1e9 / kRate;
}

void engineBlock(benchmark::State& state) {
  const int32_t block = static_cast<int32_t>(state.range(0));
  std::string error;
  std::unique_ptr<LiveEngine> engine = emptyEngine(block, error);
  if (engine == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
  for (auto _ : state) {
    engine->process(nullptr, left.data(), right.data());
    benchmark::DoNotOptimize(left[0]);
  }
  state.counters["periodNs"] = block * 1e9 / kRate;
}

BENCHMARK(hostPeriod)->ArgNames({"block", "outputs"})->ArgsProduct({{64, 512}, {2, 16}});
BENCHMARK(engineBlock)->ArgNames({"block"})->Arg(64)->Arg(512);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
