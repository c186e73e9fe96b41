// Loudness and true peak of 10 minutes of stereo 48 kHz audio, by either
// true-peak meter, next to libebur128 in its integrated + range + true-peak
// mode on the same samples.
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/foundations/loudness/loudness.h"

namespace zent::engine {
namespace {

constexpr int kRate = 48000;
constexpr size_t kFrames = static_cast<size_t>(kRate) * 600;

// Signal 0: low-passed noise with a slow swell and a few loud passages, so
// that the gates, the range and the true-peak skip test all see varied
// levels. Signal 1: a steady 997 Hz tone at -1 dBFS, the worst case for the
// skip test (almost every sample needs interpolating).
Audio makeProgramme(int kind) {
  Audio a;
  a.rate = kRate;
  a.channels.assign(2, std::vector<double>(kFrames));
  uint64_t state = 0x9E3779B97F4A7C15ull;
  double lowL = 0.0, lowR = 0.0;
  for (size_t n = 0; n < kFrames; ++n) {
    const double t = static_cast<double>(n) / kRate;
    if (kind == 1) {
      a.channels[0][n] = 0.891 * std::sin(2 * M_PI * 997.0 * t);
      a.channels[1][n] = 0.891 * std::sin(2 * M_PI * 997.0 * t + 0.5);
      continue;
    }
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double u = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const double v = static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    lowL += 0.2 * (u - lowL);
    lowR += 0.2 * (0.5 * u + 0.5 * v - lowR);
    const double swell = 0.35 + 0.3 * std::sin(2 * M_PI * t / 47.0) + 0.2 * std::sin(2 * M_PI * t / 3.1);
    a.channels[0][n] = 2.5 * swell * lowL;
    a.channels[1][n] = 2.5 * swell * lowR;
  }
  return a;
}

const Audio& programme(int kind) {
  static const Audio audio[2] = {makeProgramme(0), makeProgramme(1)};
  return audio[kind];
}

const std::vector<double>& interleaved(int kind) {
  static std::vector<double> frames[2];
  if (frames[kind].empty()) {
    const Audio& a = programme(kind);
    frames[kind].resize(2 * kFrames);
    for (size_t n = 0; n < kFrames; ++n) {
      frames[kind][2 * n] = a.channels[0][n];
      frames[kind][2 * n + 1] = a.channels[1][n];
    }
  }
  return frames[kind];
}

// Arg 1 of each: 0 for the standard true-peak meter, 1 for the fine one
// that deliveries use.
void BM_MeasureLoudness(benchmark::State& state) {
  const Audio& audio = programme(static_cast<int>(state.range(0)));
  const TruePeakMeter meter = state.range(1) ? TruePeakMeter::kFine : TruePeakMeter::kStandard;
  for (auto _ : state) {
    const LoudnessReport report = measureLoudness(audio, nullptr, meter);
    benchmark::DoNotOptimize(report);
    state.counters["integrated"] = report.integrated;
    state.counters["range"] = report.range;
    state.counters["truePeak"] = report.truePeak;
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_MeasureLoudness)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1});

void BM_Libebur128(benchmark::State& state) {
  const std::vector<double>& frames = interleaved(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ebur128_state* st = ebur128_init(2, kRate, EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    ebur128_add_frames_double(st, frames.data(), kFrames);
    double integrated = 0, range = 0, peak0 = 0, peak1 = 0;
    ebur128_loudness_global(st, &integrated);
    ebur128_loudness_range(st, &range);
    ebur128_true_peak(st, 0, &peak0);
    ebur128_true_peak(st, 1, &peak1);
    ebur128_destroy(&st);
    state.counters["integrated"] = integrated;
    state.counters["range"] = range;
    state.counters["truePeak"] = 20 * std::log10(std::max(peak0, peak1));
  }
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_Libebur128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3)->Arg(0)->Arg(1);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
