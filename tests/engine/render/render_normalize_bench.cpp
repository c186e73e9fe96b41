// Loudness normalisation that needs the limiter: 60 s of 48 kHz stereo
// whose gain to -14 LUFS would put its true peak far above -1 dBTP, through
// deliverHeld (measure, limiter passes, 24-bit WAV, read-back measure). The
// passes the search ran are reported beside the time, with one bare
// limiter pass over the same audio for scale.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

#include "engine/render/limiter_pass.h"
#include "engine/render/pipeline.h"

namespace zent::engine {
namespace {

Audio punchy() {
  constexpr int32_t kRate = 48000, kFrames = kRate * 60;
  Audio a;
  a.rate = kRate;
  uint32_t noise = 4321;
  for (int32_t c = 0; c < 2; ++c) {
    a.channels.emplace_back(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      noise = noise * 1664525u + 1013904223u;
      const double beat = std::fmod(t * 2.0, 1.0);  // a hit every 0.5 s
      a.channels[c][i] = 0.06 * std::sin(2 * M_PI * (220.0 + 110.0 * c) * t) +
                         0.8 * std::exp(-beat * 40.0) * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    }
  }
  return a;
}

void BM_NormalizeLufsWithLimiter(benchmark::State& state) {
  const Audio source = punchy();
  DeliverySettings s;
  s.normalize = 1;
  s.target = -14.0;
  s.ceiling = -1.0;
  s.bits = 1;
  Delivery d;
  for (auto _ : state) {
    state.PauseTiming();
    Audio a = source;
    std::string error;
    state.ResumeTiming();
    if (!deliverHeld(a, s, d, error, nullptr)) state.SkipWithError(error.c_str());
  }
  state.counters["passes"] = d.passes;
  state.counters["driveDb"] = d.driveDb;
  state.counters["afterLufs"] = d.after.integrated;
  state.counters["afterDbtp"] = d.after.truePeak;
  state.counters["limited"] = d.limited ? 1 : 0;
}
BENCHMARK(BM_NormalizeLufsWithLimiter)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OneLimiterPass(benchmark::State& state) {
  const Audio source = punchy();
  for (auto _ : state) {
    Audio out;
    std::string error;
    if (!limitToCeiling(source, false, out, error, -1.01, 12.0)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(out.channels.data());
  }
}
BENCHMARK(BM_OneLimiterPass)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
