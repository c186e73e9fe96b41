// The tempo analysis's stages on 10 minutes of a stereo drum loop at
// 44.1 kHz: the frame pass, the transient picking and the quick tempo. The
// "x_real_time" counter is the audio's length over the time taken.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/analysis/onset_frames.h"
#include "engine/analysis/quick_tempo.h"
#include "engine/analysis/transients.h"
#include "shared/audio/audio.h"
#include "tests/engine/analysis/real_time_counter.h"

namespace zent::engine::analysis {
namespace {

constexpr double kRate = 44100;
constexpr double kSeconds = 600;

// Kick, snare and hats at 124 per minute, mixed to one as the job does.
const std::vector<float>& drumLoop() {
  static const std::vector<float> mono = [] {
    std::mt19937 rng(4);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    const size_t n = static_cast<size_t>(kSeconds * kRate);
    std::vector<std::vector<float>> channels(2, std::vector<float>(n, 0.0f));
    const double eighth = 60.0 / 124 * kRate / 2;
    for (size_t k = 0; static_cast<double>(k) * eighth < static_cast<double>(n); ++k) {
      const size_t at = static_cast<size_t>(std::lround(static_cast<double>(k) * eighth));
      const size_t length = std::min<size_t>(8000, n - at);
      for (size_t j = 0; j < length; ++j) {
        const double t = static_cast<double>(j) / kRate;
        double v = 0.0;
        if (k % 4 == 0) v = 0.9 * std::sin(2 * M_PI * 55 * t) * std::exp(-t / 0.09);
        else if (k % 4 == 2) v = 0.5 * noise(rng) * std::exp(-t / 0.04);
        else v = 0.1 * noise(rng) * std::exp(-t / 0.01);
        channels[0][at + j] += static_cast<float>(v);
        channels[1][at + j] += static_cast<float>(0.8 * v);
      }
    }
    return meanOfChannels(channels);
  }();
  return mono;
}

const std::vector<double>& onsetCurve() {
  static const std::vector<double> curve = runFramePass(drumLoop(), kRate, nullptr, {});
  return curve;
}

void BM_TempoFramePass(benchmark::State& state) {
  const std::vector<float>& mono = drumLoop();
  for (auto _ : state) benchmark::DoNotOptimize(runFramePass(mono, kRate, nullptr, {}).data());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TempoFramePass)->Unit(benchmark::kMillisecond);

void BM_TransientPicking(benchmark::State& state) {
  const std::vector<float>& mono = drumLoop();
  const std::vector<double>& curve = onsetCurve();
  for (auto _ : state) benchmark::DoNotOptimize(pickTransients(curve, mono, kRate, 256, 1024).data());
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_TransientPicking)->Unit(benchmark::kMillisecond);

void BM_QuickTempo(benchmark::State& state) {
  const std::vector<double>& curve = onsetCurve();
  for (auto _ : state) benchmark::DoNotOptimize(autocorrelationTempo(curve, kRate, 256).bpm);
  countRealTime(state, kSeconds);
}
BENCHMARK(BM_QuickTempo)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::analysis
