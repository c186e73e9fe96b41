// Cost of the echo's and reverb's building blocks on one channel at 48 kHz
// in 128-sample blocks (time_per_sample: per sample of one channel): the
// loop saturator in its three forms and the shimmer voice, plain and
// splice-searching.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "engine/processors/space/loop_saturator.h"
#include "engine/processors/space/shimmer_voice.h"

namespace {

constexpr double kRate = 48000;
constexpr int kBlock = 128;

std::vector<double> noise() {
  std::vector<double> x(kBlock);
  unsigned state = 1;
  for (double& v : x) {
    state = state * 1664525u + 1013904223u;
    v = 0.8 * (static_cast<double>(state >> 8) / 8388608.0 - 1.0);
  }
  return x;
}

void count(benchmark::State& state) {
  state.counters["time_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void Saturator(benchmark::State& state) {
  zent::dsp::LoopSaturator s;
  s.prepare(kRate);
  const auto form = static_cast<zent::dsp::LoopSaturator::Form>(state.range(0));
  const std::vector<double> in = noise();
  std::vector<double> x(kBlock);
  for (auto _ : state) {
    x = in;
    s.run(form, 1, x.data(), kBlock, 3.0, 3.0);
    benchmark::DoNotOptimize(x.data());
  }
  count(state);
}
BENCHMARK(Saturator)->ArgNames({"form"})->DenseRange(0, 2);

void Shimmer(benchmark::State& state) {
  zent::dsp::ShimmerVoice voice;
  voice.prepare(kRate);
  zent::dsp::ShimmerSettings settings;
  settings.prepare(kRate, voice.lineSize());
  settings.feedback = 0.6;
  const bool splice = state.range(0) != 0;
  const std::vector<double> in = noise();
  const std::vector<double> amount(kBlock, 0.5);
  std::vector<double> x(kBlock);
  double peak = 0;
  for (auto _ : state) {
    x = in;
    voice.run(settings, splice, x.data(), amount.data(), kBlock, peak);
    benchmark::DoNotOptimize(x.data());
  }
  count(state);
}
BENCHMARK(Shimmer)->ArgNames({"splice"})->DenseRange(0, 1);

}  // namespace
BENCHMARK_MAIN();
