// The interpolated read in ns per output sample (steps 1, 1.37, 2), the
// stretch engine as a multiple of real time on 60 s of 48 kHz stereo (ratio
// 1.25, and pitch 2^(3/12) at the same length), and mix-clips of 64 clips
// over 60 s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>

#include "engine/jobs/stretch/interpolated_read.h"
#include "engine/jobs/stretch/stretch_engine.h"
#include "tests/engine/jobs/job_builder.h"

namespace zent::engine::jobs {
namespace {

constexpr int32_t kRate = 48000;
constexpr size_t kFrames = 60 * kRate;

// The decaying 90 Hz burst restarts every half second because beat wraps there; runStretch places
// its transients on those same instants, so the two spacings must change together. The channel
// index shifts both the tone and the slow level swing, so left and right differ.
double programme(int c, size_t i) {
  const double t = static_cast<double>(i) / kRate;
  const double beat = std::fmod(t, 0.5);
  return (0.3 + 0.2 * std::sin(0.1 * t + c)) * (std::sin(2 * M_PI * (220 + 30 * c) * t) + 0.3 * std::sin(2 * M_PI * 3100 * t)) +
         0.5 * std::exp(-beat * 40) * std::sin(2 * M_PI * 90 * beat);
}

// Built once, on the first call, then shared by reference. Callers fetch it before their timed
// loops, so synthesis stays out of the measurements.
const Audio& stereo() {
  static const Audio audio = test::makeAudio(kRate, 2, kFrames, programme);
  return audio;
}

void BM_ReadInterpolated(benchmark::State& state) {
  // Benchmark arguments are integers, so the step travels in hundredths: 137 becomes 1.37.
  const double step = static_cast<double>(state.range(0)) / 100;
  const std::vector<float> source(stereo().channels[0].begin(), stereo().channels[0].end());
  // Stopping 64 frames short keeps the last reads inside the source: at step 2 the kernel reaches
  // 32 frames to either side.
  const size_t count = static_cast<size_t>(static_cast<double>(source.size() - 64) / step);
  std::vector<float> out(count);
  // The table is built on first use, so this call keeps that cost out of the first timed
  // iteration.
  interpolationKernel();
  for (auto _ : state) {
    // Step 1 from a whole start measures the plain copy; the half-sample start puts the other
    // steps on the interpolating path.
    readInterpolated(source.data(), source.size(), count, out.data(), step, step == 1 ? 0.0 : 0.5);
    benchmark::DoNotOptimize(out.data());
  }
  // Seconds per 1e9 samples: ns per sample.
  state.counters["ns_per_sample"] = benchmark::Counter(static_cast<double>(count) * 1e-9 * static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runStretch(benchmark::State& state, double outLength, double pitch) {
  StretchRequest request;
  for (const std::vector<double>& channel : stereo().channels) request.channels.emplace_back(channel.begin(), channel.end());
  request.sampleRate = kRate;
  // Two anchors make one constant ratio over the whole input, outLength / kFrames.
  request.anchors = {{0, 0}, {static_cast<double>(kFrames), outLength}};
  request.outLength = outLength;
  request.pitch = pitch;
  // Gives 120 attacks, 24000 frames apart.
  for (double t = 0; t < 60; t += 0.5) request.transients.push_back(t * kRate);
  for (auto _ : state) {
    std::vector<std::vector<float>> out;
    std::string error;
    if (!stretchAudio(request, out, [](double) {}, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.data());
  }
  // The 60 s are input length, so the 1.25 ratio is not credited for its 75 s of output. Three
  // iterations taking 1.5 s in total would report 120.
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_StretchRatio125(benchmark::State& state) { runStretch(state, kFrames * 1.25, 1); }
void BM_StretchPitchThreeSemitones(benchmark::State& state) { runStretch(state, kFrames, std::pow(2.0, 3.0 / 12)); }

// 64 clips of 2.5 s, starting every 0.9 s, from two inputs (48 and 44.1
// kHz), at speeds 1, 1.37, 0.8 and -1, with fades and folds.
void BM_MixClips64(benchmark::State& state) {
  const Audio other = test::makeAudio(44100, 2, 60 * 44100, programme);
  std::vector<test::TestArray> arrays;
  // The order here must match the order of values below, since the two are paired by index.
  const char* names[] = {"source", "origin", "speed", "start", "duration", "gain", "fadeIn", "fadeOut",
                         "fadeInShape", "fadeOutShape", "fold"};
  for (const char* name : names) arrays.push_back({name, "f64", {}});
  const double speeds[] = {1, 1.37, 0.8, -1};
  // Source and speed both cycle with i, so input 0 gets speeds 1 and 0.8 while input 1 gets 1.37
  // and -1. The last clip starts at 56.7 s and ends at 59.2 s, inside the 60 s mix, and up to
  // three clips overlap.
  for (int i = 0; i < 64; ++i) {
    const double values[] = {double(i % 2), 5.0 + (i % 7), speeds[i % 4], 0.9 * i, 2.5, -6.0, 0.01, 0.2,
                             double(i % 5), double((i + 2) % 5), double(i % 3 == 0 ? 1 : 0)};
    for (size_t a = 0; a < std::size(names); ++a) arrays[a].values.push_back(values[a]);
  }
  const Job job = test::makeJob("mix-clips", kRate, R"({"start":0,"end":60})", arrays, {{stereo(), ""}, {other, ""}});
  for (auto _ : state) {
    JobOutput out;
    std::string error;
    if (!test::runHandler(job, out, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.audio.channels.data());
  }
  state.counters["x_realtime"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ReadInterpolated)->Arg(100)->Arg(137)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StretchRatio125)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_StretchPitchThreeSemitones)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MixClips64)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine::jobs

// Defines main, so it has to stand outside the namespaces.
BENCHMARK_MAIN();
