// Ten minutes of stereo converted 44100 -> 48000 and 96000 -> 44100 by our
// converter and by libsoxr at its very-high-quality setting, single-threaded:
// once into fresh output (what convertAll does) and once into output that
// already exists (the conversion alone).
#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/foundations/resample/resample.h"

namespace {

constexpr double kSeconds = 600;

// A stereo signal of a few tones and some noise.
const std::vector<std::vector<float>>& signal(int rate) {
  static std::vector<std::vector<float>> cache44, cache96;
  std::vector<std::vector<float>>& s = rate == 44100 ? cache44 : cache96;
  if (s.empty()) {
    const size_t frames = static_cast<size_t>(kSeconds * rate);
    uint32_t seed = 12345;
    for (int c = 0; c < 2; ++c) {
      std::vector<float> ch(frames);
      for (size_t n = 0; n < frames; ++n) {
        seed = seed * 1664525u + 1013904223u;
        const double t = static_cast<double>(n) / rate;
        ch[n] = static_cast<float>(0.3 * std::sin(6.283185307179586 * (440.0 + 110 * c) * t) +
                                   0.2 * std::sin(6.283185307179586 * 9000.0 * t) +
                                   0.05 * (static_cast<int32_t>(seed) / 2147483648.0));
      }
      s.push_back(std::move(ch));
    }
  }
  return s;
}

void zentConvert(benchmark::State& state, int from, int to) {
  const auto& in = signal(from);
  const std::vector<zent::engine::src::FloatSpan> spans = {{in[0].data(), in[0].size()}, {in[1].data(), in[1].size()}};
  zent::engine::src::bankFor(from, to);  // the design is made once per process; keep it out of the timing
  for (auto _ : state) {
    std::vector<std::vector<float>> out;
    if (!zent::engine::src::convertAll(spans, out, from, to)) state.SkipWithError("conversion failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(in[0].size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// The same conversion written into output that already exists, so that the
// page faults of fresh output memory stay out of the figure.
void zentConvertInto(benchmark::State& state, int from, int to) {
  const auto& in = signal(from);
  const zent::engine::src::RateBank* bank = zent::engine::src::bankFor(from, to);
  const uint64_t outFrames = zent::engine::src::outputFrames(in[0].size(), from, to);
  std::vector<std::vector<float>> out(2, std::vector<float>(outFrames));
  for (auto _ : state) {
    for (int c = 0; c < 2; ++c)
      zent::engine::src::convolveBank(*bank, in[c].data(), in[c].size(), out[c].data(), 0, outFrames, 0);
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(in[0].size()) * state.iterations(), benchmark::Counter::kIsRate);
}

// soxr into a fresh or a reused output buffer.
void soxrRun(benchmark::State& state, int from, int to, bool reuse) {
  const auto& in = signal(from);
  const size_t inFrames = in[0].size();
  const size_t outFrames = zent::engine::src::outputFrames(inFrames, from, to);
  std::vector<std::vector<float>> kept(2, std::vector<float>(outFrames + 64));
  for (auto _ : state) {
    std::vector<std::vector<float>> fresh;
    if (!reuse) fresh.assign(2, std::vector<float>(outFrames + 64));
    std::vector<std::vector<float>>& out = reuse ? kept : fresh;
    soxr_error_t error = nullptr;
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_t soxr = soxr_create(from, to, 2, &error, &io, &quality, &runtime);
    if (!soxr || error) {
      state.SkipWithError("soxr_create failed");
      break;
    }
    // Fed in blocks, as a streaming caller would.
    constexpr size_t kBlock = 65536;
    size_t total = 0;
    for (size_t at = 0;; at += kBlock) {
      const size_t frames = at < inFrames ? std::min(kBlock, inFrames - at) : 0;
      const float* inputs[2] = {in[0].data() + std::min(at, inFrames), in[1].data() + std::min(at, inFrames)};
      float* outputs[2] = {out[0].data() + total, out[1].data() + total};
      size_t done = 0;
      // A null input marks the end, so soxr flushes its tail.
      soxr_process(soxr, frames ? inputs : nullptr, frames, nullptr, outputs, out[0].size() - total, &done);
      total += done;
      if (frames == 0 && (done == 0 || total >= out[0].size())) break;
    }
    soxr_delete(soxr);
    if (total + 64 < outFrames) state.SkipWithError("soxr gave too few frames");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(inFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void soxrConvert(benchmark::State& state, int from, int to) { soxrRun(state, from, to, false); }
void soxrConvertInto(benchmark::State& state, int from, int to) { soxrRun(state, from, to, true); }

#define ZENT_RESAMPLE_PAIR(name, from, to)                                                         \
  BENCHMARK_CAPTURE(zentConvert, name, from, to)->Unit(benchmark::kMillisecond)->UseRealTime();     \
  BENCHMARK_CAPTURE(soxrConvert, name, from, to)->Unit(benchmark::kMillisecond)->UseRealTime();     \
  BENCHMARK_CAPTURE(zentConvertInto, name, from, to)->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(soxrConvertInto, name, from, to)->Unit(benchmark::kMillisecond)->UseRealTime();

ZENT_RESAMPLE_PAIR(44100_to_48000, 44100, 48000)
ZENT_RESAMPLE_PAIR(96000_to_44100, 96000, 44100)

}  // namespace

BENCHMARK_MAIN();
