// The live engine's instrument work on the device thread: the metronome's
// render per 64-frame block (1.33 ms at 48 kHz) between beats, with the most
// beeps that overlap in steady playing (11 ms beats: four or five), and a
// catch-up jump that restarts eight beeps and renders them up to the
// block; and the hand-over of a track at a graph switch, for a zent-one keys
// engine holding notes and for 96 sounding built-in key voices.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/synth/click.h"
#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {
namespace {

constexpr double kRate = 48000.0;
constexpr int32_t kBlock = 64;

std::unique_ptr<Click> clickOf(double beat) {
  engine::ClickSettings s;
  s.enabled = s.on = true;
  s.beat = beat;
  s.numerator = 4;
  auto click = std::make_unique<Click>();
  std::string error;
  if (!click->configure(s, error, kRate)) return nullptr;
  return click;
}

// Blocks played on from `from`, back to `from` (a jump) every `span` frames.
void playBlocks(benchmark::State& state, Click& click, int64_t from, int64_t span) {
  std::vector<float> out(kBlock);
  int64_t position = from;
  double beeps = 0.0;
  for (auto _ : state) {
    click.render(position, kBlock, true, -1, out.data(), -1);
    benchmark::DoNotOptimize(out[0]);
    beeps += click.soundingCount();
    position += kBlock;
    if (position >= from + span) position = from;
  }
  state.counters["beeps"] = beeps / static_cast<double>(state.iterations());
}

void BM_ClickBlockBetweenBeats(benchmark::State& state) {
  std::unique_ptr<Click> click = clickOf(60.0);
  playBlocks(state, *click, 4096, 2'000'000);
}
BENCHMARK(BM_ClickBlockBetweenBeats);

void BM_ClickBlockOverlappingBeeps(benchmark::State& state) {
  std::unique_ptr<Click> click = clickOf(0.011);
  playBlocks(state, *click, 0, 2'000'000);
}
BENCHMARK(BM_ClickBlockOverlappingBeeps);

void BM_ClickCatchUpJump(benchmark::State& state) {
  std::unique_ptr<Click> click = clickOf(0.011);
  const uint8_t jump = 1;
  click->setCatchUp(&jump);
  std::vector<float> out(kBlock);
  int64_t position = 48000;
  int64_t started = 0;
  for (auto _ : state) {
    click->render(position, 0, true, -1, out.data(), -1);
    started += click->soundingCount();
    click->render(position, kBlock, true, -1, out.data(), -1);
    benchmark::DoNotOptimize(out[0]);
    position = position == 48000 ? 96000 : 48000;
  }
  state.counters["restarted"] = static_cast<double>(started) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ClickCatchUpJump);

std::unique_ptr<InstrumentTrack> keysTrack(const char* engineName) {
  engine::InstrumentSettings s;
  s.present = true;
  s.hasKeys = true;
  s.keysId = "k";
  s.engine = engineName;
  auto track = std::make_unique<InstrumentTrack>();
  std::string error;
  if (!track->load(s, error, kRate)) return nullptr;
  return track;
}

// The old track plays `notes` notes (held, or with lengths) from frame 0,
// and keeps `queued` messages it has not taken.
void handOver(benchmark::State& state, const char* engineName, int32_t notes, int64_t length, int32_t queued) {
  std::unique_ptr<InstrumentTrack> old = keysTrack(engineName), next = keysTrack(engineName);
  if (!old || !next) {
    state.SkipWithError("the instrument did not load");
    return;
  }
  float left[kBlock], right[kBlock];
  for (int64_t k = 0; k <= notes; k += kBlock) {
    for (int64_t i = k; i < std::min<int64_t>(k + kBlock, notes); ++i) {
      old->queueEvent(0x90 | static_cast<int32_t>(36 + i % 64) << 8 | 100 << 16, i, length, 0.0);
    }
    std::fill(left, left + kBlock, 0.0f);
    std::fill(right, right + kBlock, 0.0f);
    old->render(0, kBlock, false, -1, left, right, k);
  }
  for (int32_t i = 0; i < queued; ++i) old->queueEvent(0x90 | 60 << 8 | 90 << 16, 100000 + i, 0, 0.0);
  for (auto _ : state) {
    next->queueCount = 0;
    next->adoptStateFrom(*old);
    benchmark::DoNotOptimize(next->queueCount);
  }
  state.counters["voices"] = static_cast<double>(old->keyActive.size());
  state.counters["pendingOffs"] = static_cast<double>(old->keysPendingOffs.size());
}

// zent-one's keys sounding 96 notes with lengths (96 pending note-offs),
// 64 messages queued.
void BM_HandOverNoteEngine(benchmark::State& state) { handOver(state, "zent-one", 96, 48000, 64); }
BENCHMARK(BM_HandOverNoteEngine);

// 96 sounding built-in key voices and 64 queued messages.
void BM_HandOverKeyVoices96(benchmark::State& state) { handOver(state, "", InstrumentTrack::kKeyVoices, 48000, 64); }
BENCHMARK(BM_HandOverKeyVoices96);

}  // namespace
}  // namespace zent::instruments

BENCHMARK_MAIN();
