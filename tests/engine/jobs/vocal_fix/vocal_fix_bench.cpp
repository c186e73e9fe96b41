// Each vocal fix phase on 10 minutes of a 48 kHz mono vocal-like signal
// (phrases of a harmonic voice with breaths, clicks, pops and a clipped
// peak now and then), at 1 and 8 threads; "x_realtime" is audio seconds per
// second of work.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "engine/jobs/jobs.h"
#include "engine/jobs/vocal_fix/vocal_fix.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

constexpr double kRate = 48000;
constexpr size_t kFrames = 10 * 60 * 48000;

const std::vector<double>& vocal() {
  static const std::vector<double> x = [] {
    std::vector<double> out(kFrames);
    std::mt19937 random(11);
    std::normal_distribution<double> noise(0, 1);
    double phase = 0, breath = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      const double t = double(i) / kRate, inPhrase = std::fmod(t, 3.0);
      const bool singing = inPhrase < 2.5;
      phase += 2 * M_PI * (180 + 40 * std::sin(0.3 * t)) / kRate;
      double v = 0;
      if (singing) {
        for (int h = 1; h <= 8; ++h) v += std::sin(h * phase) / h;
        v *= 0.35;
      } else {
        breath = 0.9 * breath + 0.1 * noise(random);
        v = 0.02 * breath * std::sin(M_PI * (inPhrase - 2.5) / 0.5);
      }
      out[i] = std::clamp(v + 1e-3 * noise(random), -0.5, 0.5);
    }
    for (size_t i = 7001; i < kFrames; i += 48000 * 7 + 331) out[i] += 0.3;
    return out;
  }();
  return x;
}

void BM_Phase(benchmark::State& state) {
  VocalFixSettings settings;
  switch (state.range(0)) {
    case 0: settings.declip = true; break;
    case 1: settings.clicks = true; break;
    case 2: settings.mouth = true; break;
    case 3: settings.plosives = true; break;
    case 4: settings.breaths = true; break;
    default: settings = {true, true, true, 50, true, true, 10};
  }
  setJobThreadOverride(int32_t(state.range(1)));
  vocal();
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::vector<double>> channels = {vocal()};
    state.ResumeTiming();
    VocalFixCounts counts;
    fixVocal(counts, channels, settings, [](double) {}, kRate);
    benchmark::DoNotOptimize(channels[0].data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(double(kFrames) / kRate * double(state.iterations()), benchmark::Counter::kIsRate);
  setJobThreadOverride(0);
}
// Phases: 0 declip, 1 clicks, 2 mouth noise, 3 plosives, 4 breaths, 5 all.
BENCHMARK(BM_Phase)->ArgsProduct({{0, 1, 2, 3, 4, 5}, {1, 8}})->Unit(benchmark::kMillisecond)->Iterations(1)
    ->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix

BENCHMARK_MAIN();
