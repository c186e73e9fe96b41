// The key analysis of 10 minutes of a 44.1 kHz chord progression: the
// decimation to 22050 Hz and the two passes of readKey. The "x_real_time"
// counter is the audio's length over the time taken.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/analysis/key/decimate.h"
#include "engine/analysis/key/key_reading.h"
#include "tests/engine/analysis/real_time_counter.h"

namespace zent::engine::analysis {
namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 600;

// Triads of harmonic tones changing every 2 s over a bass, with some noise.
const std::vector<float>& progression() {
  static const std::vector<float> x = [] {
    const size_t n = static_cast<size_t>(kSeconds * kRate);
    std::vector<float> out(n);
    const int roots[] = {0, 5, 7, 0, 9, 2, 7, 0};
    uint32_t seed = 1;
    for (size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      const int root = 51 + roots[static_cast<size_t>(t / 2) % 8];
      double v = 0.0;
      for (int step : {0, 4, 7, -12}) {
        const double f = 440 * std::exp2((root + step - 69) / 12.0);
        for (int h = 1; h <= 4; ++h) v += 0.05 / h * std::sin(2 * M_PI * f * h * t);
      }
      seed = seed * 1664525u + 1013904223u;
      out[i] = static_cast<float>(v + 0.01 * (static_cast<int32_t>(seed) / 4294967296.0));
    }
    return out;
  }();
  return x;
}

void BM_KeyDecimation(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(decimateForKey(progression(), 2).data());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_KeyDecimation)->Unit(benchmark::kMillisecond);

void BM_ReadKey(benchmark::State& state) {
  static const std::vector<float> y = decimateForKey(progression(), 2);
  for (auto _ : state) benchmark::DoNotOptimize(readKey(y, false, kRate / 2).chroma[0]);
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_ReadKey)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::analysis
