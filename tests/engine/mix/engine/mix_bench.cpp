// Offline mix speed: 64 stereo tracks of clips, each with fader, pan and two
// post-fader sends to 4 bus tracks, 60 s at 48 kHz in 128-frame blocks; the
// "inserts" variants put a three-band EQ and a compressor on every track.
// The "realtime" counter is seconds of audio per second of CPU time on one
// core.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/mix/mix_engine.h"
#include "tests/engine/mix/engine/bench_graph.h"

namespace zent::engine {
namespace {

using bench::kSeconds;
using bench::syntheticGraph;

template <typename T>
void renderMix(benchmark::State& state) {
  const int precision = sizeof(T) == 4 ? 32 : 64;
  MixEngine<T> engine;
  engine.ownedSources = bench::syntheticSources();
  std::string error;
  if (!engine.build(syntheticGraph(precision, state.range(0) != 0), engine.ownedSources, 128, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  double left[128], right[128];
  for (auto _ : state) {
    for (int64_t s = 0; s < engine.graph.frames; s += 128) {
      engine.process(s, 128, left, right);
      benchmark::DoNotOptimize(left[0]);
    }
  }
  state.counters["realtime"] =
      benchmark::Counter(static_cast<double>(kSeconds) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(renderMix, float)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_TEMPLATE(renderMix, double)->ArgName("inserts")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
