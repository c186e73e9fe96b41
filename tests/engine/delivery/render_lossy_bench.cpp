// The lossy deliveries in process, on 60 s of 48 kHz stereo (tones and
// noise): MP3 at 320 kb/s (encode with its read-back, and the read-back
// alone) and AAC at 256 kb/s (the priming probe, the encode, the read-back,
// and the whole delivery). The whole-process comparison with lame and
// ffmpeg is scripts/peer-bench.sh.
#include <benchmark/benchmark.h>

#include <cmath>

#include "engine/delivery/aac_encoder.h"
#include "engine/delivery/lossy.h"
#include "engine/delivery/lossy_branches.h"

namespace zent::engine {
namespace {

const Audio& minute() {
  // Built on the first call and shared from then on, so every benchmark that calls minute() works
  // on the same samples.
  static const Audio audio = [] {
    Audio a;
    a.rate = 48000;
    const size_t frames = 60 * 48000;
    a.channels.assign(2, std::vector<double>(frames));
    uint32_t x = 1;
    for (size_t i = 0; i < frames; ++i) {
      x = x * 1664525u + 1013904223u;
      // x / 2^32 lies in [0, 1), so the noise stays within 0.05 either way. Both channels get the
      // same noise under different tones, which makes them related but not equal.
      const double noise = 0.1 * (x / 4294967296.0 - 0.5);
      a.channels[0][i] = 0.3 * std::sin(2 * M_PI * 220.0 * i / 48000) + noise;
      a.channels[1][i] = 0.3 * std::sin(2 * M_PI * 331.0 * i / 48000) + noise;
    }
    return a;
  }();
  return audio;
}

// SkipWithError only marks the run as failed and does not leave the function, so callers return
// straight after it.
void fail(benchmark::State& state, const std::string& error) { state.SkipWithError(error.c_str()); }

void BM_Mp3Write320(benchmark::State& state) {
  for (auto _ : state) {
    LossyFile f;
    std::string error;
    if (!writeLossy(minute(), kMp3, 320, -1, TagSet(), "", f, error)) return fail(state, error);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(f.bytes.data());
  }
}

void BM_Mp3ReadBack320(benchmark::State& state) {
  LossyFile f;
  std::string error;
  // One encode before the timed loop supplies the file, so the loop times the read-back alone.
  if (!writeLossy(minute(), kMp3, 320, -1, TagSet(), "", f, error)) return fail(state, error);
  for (auto _ : state)
    if (!readBackMp3(minute(), f, error)) return fail(state, error);
}

void BM_AacPrimingProbe256(benchmark::State& state) {
  for (auto _ : state) {
    int64_t priming = 0;
    std::string error;
    if (!measureAacPriming(48000, 256, priming, error)) return fail(state, error);
    // Each pass overwrites the counter, so the report shows the last measured priming beside the
    // time.
    state.counters["priming"] = static_cast<double>(priming);
  }
}

void BM_AacEncode256(benchmark::State& state) {
  std::vector<float> left, right;
  // The conversion to float happens outside the loop and is not part of the encode time.
  toStereoFloat(minute(), left, right);
  for (auto _ : state) {
    AacPackets packets;
    std::string error;
    if (!encodeAac(left.data(), right.data(), left.size(), 48000, 256, packets, error, true))
      return fail(state, error);
    benchmark::DoNotOptimize(packets.data());
  }
}

void BM_AacReadBack256(benchmark::State& state) {
  LossyFile f;
  std::string error;
  // As for MP3, the file is made once and only its read-back is timed.
  if (!writeLossy(minute(), kAac, 256, -1, TagSet(), "", f, error)) return fail(state, error);
  for (auto _ : state)
    if (!readBackAac(minute(), f, error)) return fail(state, error);
}

void BM_AacWrite256(benchmark::State& state) {
  for (auto _ : state) {
    LossyFile f;
    std::string error;
    if (!writeLossy(minute(), kAac, 256, -1, TagSet(), "", f, error)) return fail(state, error);
    benchmark::DoNotOptimize(f.bytes.data());
  }
}

// UseRealTime bases the figures on wall-clock time instead of the main thread's CPU time, so work
// done on other threads, or waiting for them, is counted.
BENCHMARK(BM_Mp3Write320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Mp3ReadBack320)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacPrimingProbe256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacEncode256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacReadBack256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AacWrite256)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
