// An instrument track's cost: a minute of scheduled built-in voices, and the
// note-engine branch's event building with a do-nothing engine.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {
namespace {

// Both benchmarks count in frames at this rate: 60 s is 2,880,000 frames, or exactly 5,625 calls
// of 512.
constexpr double kRate = 48000.0;

// 1,000 voices over 60 s, kinds mixed, at most 32 overlapping.
void BM_BuiltInMinute(benchmark::State& state) {
  engine::InstrumentSettings settings;
  settings.present = true;
  for (int i = 0; i < 1000; ++i) {
    engine::InstrumentVoice v;
    v.kind = static_cast<uint8_t>(i % 7);
    // The last start is 0.06 * 999 = 59.94 s, so one pass over the minute reaches every voice.
    v.time = 0.06 * i;
    v.freq = 110.0 * (1 + i % 6);
    // Kind 0 alone is given a duration, from 0.5 to 0.9 s; the others pass 0.
    v.duration = v.kind == 0 ? 0.5 + 0.1 * (i % 5) : 0.0;
    v.velocity = 0.8;
    settings.voices.push_back(v);
  }
  std::vector<float> left(512), right(512);
  const int64_t total = static_cast<int64_t>(60 * kRate);
  for (auto _ : state) {
    // Loading stays out of the measured time, and a new track for each pass means none starts with
    // state left by the last.
    state.PauseTiming();
    auto track = std::make_unique<InstrumentTrack>();
    std::string error;
    track->load(settings, error, kRate);
    state.ResumeTiming();
    for (int64_t p = 0; p < total; p += 512) {
      std::fill(left.begin(), left.end(), 0.0f);
      track->render(p, 512, true, -1, left.data(), right.data(), -1);
    }
    benchmark::DoNotOptimize(left.data());
  }
  // Audio seconds divided by measured seconds: 10 passes in 2 s would show 300.
  state.counters["x_real_time"] =
      benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuiltInMinute)->Unit(benchmark::kMillisecond);

class QuietEngine : public NoteEngine {
 public:
  bool prepare(int, const std::vector<EngineParameter>&, std::string&, double) override { return true; }
  void render(const NoteEvent* events, int count, float*, float*, int) override {
    benchmark::DoNotOptimize(events);
    benchmark::DoNotOptimize(count);
  }
  void reset() override {}
  bool isActive() const override { return false; }
  double tailSeconds() const override { return 0.0; }
  void adoptStateFrom(const NoteEngine&) override {}
  uint64_t voiceOverflows() const override { return 0; }
  // Name lengths 1 to 4 give the indices 1, 2, 3 and 0, so each of the benchmark's four lanes
  // binds to its own parameter and none is dropped as unknown.
  int parameterIndex(const char*, size_t length) const override { return static_cast<int>(length % 4); }
  bool setSamples(const std::vector<EngineSample>&, std::string&) override { return true; }
  void bindSources(const engine::Source*, size_t) override {}
};

std::unique_ptr<NoteEngine> makeQuiet(const char*, size_t) { return std::make_unique<QuietEngine>(); }

// 4 lanes, bend, mod and 64 notes with curves, per 256-frame call.
void BM_NoteEvents(benchmark::State& state) {
  engine::InstrumentSettings settings;
  settings.present = true;
  settings.engine = "zent-one";
  // Points are flat time and value pairs. The steady rise matters, because a control value is sent
  // only when it has changed.
  for (const char* name : {"a", "bb", "ccc", "dddd"}) settings.lanes.push_back({name, {0.0, 0.0, 10.0, 1.0}});
  settings.bend = {0.0, -2.0, 10.0, 2.0};
  settings.mod = {0.0, 0.0, 10.0, 1.0};
  for (int i = 0; i < 64; ++i) {
    engine::InstrumentVoice v;
    v.kind = 7;
    v.key = 36 + i % 48;
    // The last note starts at 9.45 s and ends at 9.95 s, inside the 10 s that are replayed.
    v.time = 0.15 * i;
    v.duration = 0.5;
    v.velocity = 0.7;
    v.bendCurve = {0.0, 0.0, 0.5, 1.0};
    v.pressCurve = {0.0, 0.0, 0.5, 1.0};
    v.timbreCurve = {0.0, 0.5, 0.5, 0.0};
    settings.voices.push_back(v);
  }
  InstrumentTrack track;
  // Must be set before load, which makes the engine through it.
  track.makeEngine = &makeQuiet;
  std::string error;
  // After SkipWithError the loop below does not run its body.
  if (!track.load(settings, error, kRate)) state.SkipWithError(error.c_str());
  std::vector<float> left(256), right(256);
  const int64_t total = static_cast<int64_t>(10 * kRate);
  int64_t p = 0;
  for (auto _ : state) {
    track.render(p, 256, true, -1, left.data(), right.data(), -1);
    p += 256;
    if (p >= total) p = 0;  // a jump back: reset and resend
  }
}
BENCHMARK(BM_NoteEvents);

}  // namespace
}  // namespace zent::instruments

BENCHMARK_MAIN();
