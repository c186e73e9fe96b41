// The repair job's stages on 10 minutes of stereo at 48 kHz (noise, a 50 Hz
// hum with 8 harmonics drifting by 0.05 Hz, and tones), each reported as a
// multiple of real time ("realtime" = seconds of audio per second).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/voice/repair.h"

namespace zent::engine::jobs {
namespace {

// Builds one synthetic recording and times the noise and hum stages on it. The signal is made on
// first use and then shared read-only, so the benchmarks see the same samples in whatever order
// they run. Learning and reducing noise and removing hum take the stereo channels, while finding
// and tracking hum take their mono mix. Stages that work in place get a new copy per iteration.
constexpr double kRate = 48000;
constexpr double kSeconds = 600;
constexpr size_t kFrames = static_cast<size_t>(kSeconds * kRate);
const std::vector<int32_t> kHarmonics = {1, 2, 3, 4, 5, 6, 7, 8};

// The fixed seed repeats the same noise in each run. Hum and tone are equal in both channels; only
// the noise differs, as each sample draws its own value.
const std::vector<std::vector<double>>& stereo() {
  static const std::vector<std::vector<double>> channels = [] {
    std::vector<std::vector<double>> x(2, std::vector<double>(kFrames));
    std::mt19937 generator(1);
    std::normal_distribution<double> normal(0, 0.01);
    double phase = 0;
    for (size_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      double hum = 0;
      for (int h = 1; h <= 8; ++h) hum += 0.05 / h * std::sin(h * phase);
      // Summing the phase keeps the hum continuous while its frequency swings between 49.95 and
      // 50.05 Hz, five cycles in 600 s.
      phase += 2 * M_PI * (50 + 0.05 * std::sin(2 * M_PI * t / 120)) / kRate;
      // The tone sounds in even seconds only, so odd seconds hold just hum and noise.
      const double music = 0.1 * std::sin(2 * M_PI * 440 * t) * (std::fmod(t, 2) < 1);
      for (size_t c = 0; c < 2; ++c) x[c][i] = static_cast<float>(hum + music + normal(generator));
    }
    return x;
  }();
  return channels;
}

const std::vector<float>& mono() {
  static const std::vector<float> mix = [] {
    std::vector<float> m(kFrames);
    for (size_t i = 0; i < kFrames; ++i) m[i] = static_cast<float>(0.5 * (stereo()[0][i] + stereo()[1][i]));
    return m;
  }();
  return mix;
}

void realTime(benchmark::State& state) {
  // The counter is multiplied by the iterations and divided by the elapsed time: 10 iterations in
  // 5 s give 600 * 10 / 5 = 1200.
  state.counters["realtime"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_LearnNoiseProfile(benchmark::State& state) {
  // Builds the signal before the timed loop starts.
  stereo();
  for (auto _ : state) benchmark::DoNotOptimize(learnNoiseProfile(stereo(), false, kRate).profile.data());
  realTime(state);
}

void BM_ReduceNoise(benchmark::State& state) {
  const std::vector<double> profile = learnNoiseProfile(stereo(), false, kRate).profile;
  for (auto _ : state) {
    std::vector<std::vector<double>> work = stereo();
    reduceNoise(work, profile, [](double) {}, kRate, 12, 0);
    benchmark::DoNotOptimize(work[0].data());
  }
  realTime(state);
}

void BM_HumSpectrumAndFindHum(benchmark::State& state) {
  mono();
  for (auto _ : state) benchmark::DoNotOptimize(findHum(humSpectrum(mono(), kRate), 8, kRate).frequency);
  realTime(state);
}

void BM_TrackHum(benchmark::State& state) {
  mono();
  for (auto _ : state) benchmark::DoNotOptimize(trackHum(mono(), kHarmonics, kRate, 50).frequencies.data());
  realTime(state);
}

// Both channels, as the job notches each working channel.
void BM_RemoveHum(benchmark::State& state) {
  const HumTrack track = trackHum(mono(), kHarmonics, kRate, 50);
  for (auto _ : state) {
    // The timer stops for the copy, so only the notching counts.
    state.PauseTiming();
    std::vector<std::vector<double>> work = stereo();
    state.ResumeTiming();
    for (auto& channel : work) removeHum(channel, track, kHarmonics, kRate, 1);
    benchmark::DoNotOptimize(work[0].data());
  }
  realTime(state);
}

BENCHMARK(BM_LearnNoiseProfile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReduceNoise)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HumSpectrumAndFindHum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TrackHum)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RemoveHum)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
