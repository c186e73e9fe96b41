// FLAC delivery encode speed and size on 60 s of 24-bit stereo music-like
// audio (tones, a slow sweep and quiet noise). With ZENT_BENCH_WAV set, the
// WAV is also written there so that `flac -8` can be timed on the same audio.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/render/flac_writer.h"

namespace zent::engine {
namespace {

// The seed is fixed, so each run encodes the same audio and the byte counts can be compared
// between runs. The generator carries on from the first channel into the second, which gives them
// different noise. The amplitudes add up to at most 0.405, well short of clipping.
std::vector<uint8_t> musicWav() {
  constexpr int32_t kRate = 48000, kFrames = kRate * 60;
  Audio a;
  a.rate = kRate;
  uint32_t noise = 12345;
  for (int32_t c = 0; c < 2; ++c) {
    a.channels.emplace_back(kFrames);
    for (int32_t i = 0; i < kFrames; ++i) {
      const double t = static_cast<double>(i) / kRate;
      // The unsigned arithmetic wraps modulo 2^32 by definition. The upper 24 bits, divided by
      // 2^24 and centred, give noise within 0.005 of zero.
      noise = noise * 1664525u + 1013904223u;
      a.channels[c][i] = 0.25 * std::sin(2 * M_PI * (110.0 + 55.0 * c) * t) +
                         0.15 * std::sin(2 * M_PI * (440.0 + 200.0 * std::sin(0.2 * t)) * t) *
                             (0.5 + 0.5 * std::sin(2 * M_PI * 2.0 * t)) +
                         0.01 * (static_cast<double>(noise >> 8) / 16777216.0 - 0.5);
    }
  }
  std::vector<uint8_t> wav;
  std::string error;
  encodeWav(a, kWavInt24, 1, 7, wav, error);
  if (const char* path = std::getenv("ZENT_BENCH_WAV"))
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(wav.data()), wav.size());
  return wav;
}

void BM_WriteFlac(benchmark::State& state) {
  // The audio is built before the loop, so its cost is not timed.
  const std::vector<uint8_t> wav = musicWav();
  std::vector<uint8_t> flac;
  std::string error;
  for (auto _ : state) {
    if (!writeFlac(wav, {{"ENCODER", "zent"}}, flac, error)) state.SkipWithError(error.c_str());
    benchmark::DoNotOptimize(flac.data());
  }
  state.counters["flacBytes"] = static_cast<double>(flac.size());
  state.counters["wavBytes"] = static_cast<double>(wav.size());
  // The benchmark library multiplies 60 by the iteration count and divides by the elapsed time: 3
  // iterations in 1.5 s would show 120 seconds of audio per second.
  state.counters["audioSecondsPerSecond"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WriteFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

// The FLAC file is encoded once before the loop, so only verification is timed.
void BM_VerifyFlac(benchmark::State& state) {
  const std::vector<uint8_t> wav = musicWav();
  std::vector<uint8_t> flac;
  std::string error;
  writeFlac(wav, {}, flac, error);
  for (auto _ : state)
    if (!verifyFlac(flac, wav, error)) state.SkipWithError(error.c_str());
  state.counters["audioSecondsPerSecond"] = benchmark::Counter(60.0, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VerifyFlac)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zent::engine

BENCHMARK_MAIN();
