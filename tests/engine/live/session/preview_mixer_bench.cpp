// The preview mixer's device-thread cost in ns per voice-frame: six voices
// looping stereo buffers at speed 1 and at 0.5 (interpolating), and the
// strip rendering one stereo play, in 256-frame periods at 48 kHz.

#include <benchmark/benchmark.h>

#include <vector>

#include "engine/live/session/preview_mixer.h"

namespace zent::engine::live {
namespace {

// Both benchmarks hand this period length to setBlock and to each mix, and perVoiceFrame
// multiplies by it, so the reported cost stays per frame if it changes.
constexpr int32_t kFrames = 256;

// Borrows the vectors' storage through raw pointers, so both vectors must outlive the mixer calls
// that play them. The loop over the whole buffer keeps the voice playing however many iterations
// the library chooses.
PreviewCommand loopingStart(int32_t voice, const std::vector<float>& left, const std::vector<float>& right,
                            double speed) {
  PreviewCommand c;
  c.voice = voice;
  c.id = static_cast<uint32_t>(voice + 1);
  c.buffer = voice;
  c.left = left.data();
  c.right = right.data();
  c.channels = 2;
  c.frames = c.end = static_cast<int64_t>(left.size());
  c.loop = true;
  c.speed = speed;
  c.gain = 0.5f;
  return c;
}

void perVoiceFrame(benchmark::State& state, int32_t voices) {
  // The library multiplies the value by the iteration count, divides by the elapsed time and
  // inverts the result. With six voices a period is 1536 voice-frames, so a period taking 3072 ns
  // reads as 2.
  state.counters["ns_per_voice_frame"] = benchmark::Counter(
      static_cast<double>(kFrames) * voices * 1e-9, benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_Voices(benchmark::State& state) {
  const double speed = state.range(0) == 1 ? 1.0 : 0.5;
  std::vector<float> left(48000), right(48000);
  for (size_t i = 0; i < left.size(); ++i) {
    left[i] = 0.001f * static_cast<float>(i % 1000);
    right[i] = -left[i];
  }
  PreviewMixer mixer;
  mixer.setRate(48000);
  mixer.setBlock(kFrames);
  // Pushed ahead of the timed loop, so just the first mix has to take the starts up.
  for (int32_t v = 0; v < kPreviewVoices; ++v) mixer.commands.push(loopingStart(v, left, right, speed));
  std::vector<double> l(kFrames), r(kFrames);
  PreviewStats stats[kPreviewVoices + 1];
  int64_t period = 0;
  for (auto _ : state) {
    mixer.mix(l.data(), r.data(), kFrames, period++, stats);
    benchmark::DoNotOptimize(l.data());
  }
  perVoiceFrame(state, kPreviewVoices);
}

void BM_Strip(benchmark::State& state) {
  std::vector<float> left(48000, 0.25f), right(48000, -0.25f);
  PreviewMixer mixer;
  mixer.setRate(48000);
  mixer.setBlock(kFrames);
  mixer.commands.push(loopingStart(kStripVoice, left, right, 1.0));
  PreviewStats stats[kPreviewVoices + 1];
  std::vector<double> l(kFrames), r(kFrames);
  int64_t period = 0;
  for (auto _ : state) {
    // The strip goes first under the same period number as the mix after it; only the mix call
    // advances the number.
    mixer.renderStrip(kFrames, period, &stats[kPreviewVoices]);
    mixer.mix(l.data(), r.data(), kFrames, period++, stats);
    benchmark::DoNotOptimize(mixer.feed.left);
  }
  // Counted as one voice, although the timed loop also holds a mix call with no voice started.
  perVoiceFrame(state, 1);
}

BENCHMARK(BM_Voices)->Arg(1)->Arg(2)->ArgNames({"speed_1_or_half"});
BENCHMARK(BM_Strip);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
