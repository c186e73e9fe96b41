// First-use synthesis of the built-in tones at 48 kHz: each tone alone and all
// 16 together (what a process pays once per rate).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/instruments/origin/tone_source.h"

namespace {

using zent::instruments::origin::synthesizeTone;

void ToneSynthesis(benchmark::State& state) {
  const int tone = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> samples = synthesizeTone(tone, 48000.0);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(ToneSynthesis)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

void AllTonesSynthesis(benchmark::State& state) {
  for (auto _ : state)
    for (int tone = 0; tone < 16; ++tone) {
      std::vector<double> samples = synthesizeTone(tone, 48000.0);
      benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(AllTonesSynthesis)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
