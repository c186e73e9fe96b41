// Binaural renderer speed: processFrame per frame for stereo and 7.1.4 beds,
// room on and off, at 48 and 96 kHz; and a whole 60 s 7.1.4 delivery folded
// for headphones (fold, then 24-bit WAV encoding in memory).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/render/binaural_renderer.h"
#include "engine/render/pipeline.h"

namespace zent::engine {
namespace {

// Each channel gets its own sine, 37 Hz above the one before (100 Hz, 137 Hz, ...), plus noise
// within 0.01 of zero. The noise state runs on from channel to channel, so no two share the same
// stretch.
Audio bed(int32_t channels, int32_t rate, int32_t frames) {
  Audio a;
  a.rate = rate;
  uint32_t noise = 99;
  for (int32_t c = 0; c < channels; ++c) {
    a.channels.emplace_back(frames);
    for (int32_t i = 0; i < frames; ++i) {
      // Unsigned arithmetic wraps at 2^32 by definition, so the sequence repeats exactly on every
      // run. The shift drops the low 8 bits, the weakest of such a generator.
      noise = noise * 1664525u + 1013904223u;
      a.channels[c][i] = 0.2 * std::sin(2 * M_PI * (100.0 + 37.0 * c) * i / rate) +
                         0.02 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    }
  }
  return a;
}

// Args: channels, room (0 or 1), rate.
void BM_ProcessFrame(benchmark::State& state) {
  const int32_t channels = static_cast<int32_t>(state.range(0));
  const int32_t rate = static_cast<int32_t>(state.range(2));
  constexpr int32_t kFrames = 1 << 14;
  const Audio in = bed(channels, rate, kFrames);
  // processFrame takes a pointer to one frame's samples side by side. The reordering is done here
  // so that it stays out of the timed loop.
  std::vector<double> interleaved(static_cast<size_t>(kFrames) * channels);
  for (int32_t i = 0; i < kFrames; ++i)
    for (int32_t c = 0; c < channels; ++c) interleaved[static_cast<size_t>(i) * channels + c] = in.channels[c][i];
  BinauralRenderer r;
  // Set before prepare and reset, so the timing runs at a settled amount and not during a glide.
  r.roomAmount = static_cast<double>(state.range(1));
  r.prepare(rate);
  r.reset();
  double sum = 0.0;
  for (auto _ : state) {
    for (int32_t i = 0; i < kFrames; ++i) {
      double left, right;
      r.processFrame(&interleaved[static_cast<size_t>(i) * channels], channels, left, right);
      sum += left + right;
    }
  }
  // Uses the sum, so the compiler cannot drop the calls that feed it.
  benchmark::DoNotOptimize(sum);
  r.release();
  // Inverted rate, so it reads as time per frame: 16384 frames in 1.6384 ms show as 100 ns.
  state.counters["per_frame"] = benchmark::Counter(static_cast<double>(kFrames),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
  state.SetItemsProcessed(state.iterations() * kFrames);
}
BENCHMARK(BM_ProcessFrame)
    ->ArgNames({"channels", "room", "rate"})
    ->ArgsProduct({{2, 12}, {0, 1}, {48000, 96000}})
    ->Unit(benchmark::kMillisecond);

void BM_Fold714For60s(benchmark::State& state) {
  const Audio source = bed(12, 48000, 48000 * 60);
  DeliverySettings s;
  s.binaural = 1;
  s.bits = 1;
  for (auto _ : state) {
    // The copy of 12 x 2,880,000 doubles, about 276 MB, is kept out of the measured time.
    state.PauseTiming();
    Audio a = source;
    Delivery d;
    std::string error;
    state.ResumeTiming();
    if (!deliver(a, s, d, error, nullptr)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(d.bytes.data());
  }
  // Seconds of audio folded per second of work: an iteration of 2 s reads as 30.
  state.counters["audio_seconds_per_second"] =
      benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Fold714For60s)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
