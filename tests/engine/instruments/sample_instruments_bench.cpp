// The sample voice at three kinds of read, and the two sample-playing note
// engines fully loaded, at 48 kHz: ns per output frame and times real time.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/drums/zent_drums.h"
#include "engine/instruments/loops/zent_loops.h"
#include "engine/instruments/sample_voice.h"
#include "tests/engine/instruments/engine_run.h"
#include "tests/engine/instruments/test_sources.h"

namespace zent::instruments::test {
namespace {

// Times three loads by rendering 256-frame calls inside the benchmark loop and handing the total
// frame count to one shared reporting function. The single-voice benchmark drives a sample voice
// directly, while the other two build an engine, giving it samples, then parameters, then sources
// before the first render. Sources, parameters and note lists are made ahead of the loop, so their
// cost stays out of the timing. The looping benchmark starts its notes before timing begins, and
// the drum benchmark sends its hits inside the timed loop.
constexpr double kRate = 48000.0;
constexpr int kCall = 256;

void perFrame(benchmark::State& state, int64_t frames) {
  // The library divides a rate counter by the measured seconds, and the invert flag then flips the
  // quotient. A million frames in 0.01 s give 0.001 / 0.01 = 0.1, inverted to 10 ns per frame.
  state.counters["ns_per_frame"] =
      benchmark::Counter(static_cast<double>(frames) * 1e-9, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  // Seconds of audio per measured second: the same million frames last 20.8 s, so 0.01 s of work
  // reads as about 2083.
  state.counters["x_realtime"] = benchmark::Counter(static_cast<double>(frames) / kRate, benchmark::Counter::kIsRate);
}

// 0: step 1; 1: a fractional step; 2: a 512-frame loop crossfading over
// half of it.
void SampleVoiceRead(benchmark::State& state) {
  const engine::Source source = noiseSource(48000 * 10);
  EngineSample sample = whole(0, 48000 * 10);
  double step = 1.0;
  if (state.range(0) == 1) step = 0.7317;
  if (state.range(0) == 2) {
    sample.looped = 1;
    sample.loopStart = 1000;
    sample.loopEnd = 1512;
    sample.fade = 256;
  }
  SampleVoice voice;
  std::vector<float> left(kCall), right(kCall);
  int64_t frames = 0;
  for (auto _ : state) {
    // Restarting at 9 s of a 10 s source keeps reads clear of the sample's end, since a call moves
    // at most 256 frames on. The looped case stays below frame 1512, so it starts once and then
    // only loops.
    if (!voice.active || voice.position > 48000.0 * 9) voice.start(sample, false, {0.002, 0, 0, 1, 0.03}, step, 1, kRate);
    voice.render(&source, 1, left.data(), right.data(), kCall, 0.7, 0.7);
    benchmark::DoNotOptimize(left.data());
    frames += kCall;
  }
  perFrame(state, frames);
}
BENCHMARK(SampleVoiceRead)->Arg(0)->Arg(1)->Arg(2);

// 16 slots looping at once (modes 0 and 3, some transposed, half reversed).
void ZentLoopsSixteenVoices(benchmark::State& state) {
  std::vector<engine::Source> sources;
  sources.push_back(noiseSource(48000 * 8));
  ZentLoops engine;
  std::string error;
  std::vector<EngineParameter> parameters;
  for (int s = 0; s < 16; ++s) {
    const std::string slot = "s" + std::to_string(s) + ".";
    parameters.push_back({slot + "sample", 0.0});
    parameters.push_back({slot + "mode", s % 2 == 0 ? 0.0 : 3.0});
    parameters.push_back({slot + "tune", static_cast<double>(s % 5)});
    // Reverse and mode share their parity, so the odd slots are both mode 3 and reversed.
    parameters.push_back({slot + "reverse", static_cast<double>(s % 2)});
    parameters.push_back({slot + "pan", -1.0 + s / 8.0});
  }
  engine.setSamples({whole(0, 48000 * 8)}, error);
  engine.prepare(kCall, parameters, error, kRate);
  engine.bindSources(sources.data(), sources.size());
  std::vector<NoteEvent> notes;
  for (int s = 0; s < 16; ++s) notes.push_back(noteOn(60 + s, s));
  std::vector<float> left(kCall), right(kCall);
  engine.render(notes.data(), static_cast<int>(notes.size()), left.data(), right.data(), kCall);
  int64_t frames = 0;
  for (auto _ : state) {
    engine.render(nullptr, 0, left.data(), right.data(), kCall);
    benchmark::DoNotOptimize(left.data());
    frames += kCall;
  }
  // A slot set that fell silent would give a flatteringly low time, so the result is thrown out.
  if (!engine.isActive()) state.SkipWithError("the loops stopped");
  perFrame(state, frames);
}
BENCHMARK(ZentLoopsSixteenVoices);

// 32 drum voices with metal and claps, 16 sample voices, verb, echo and
// saturation; all 32 hits again every half second.
void ZentDrumsFullKit(benchmark::State& state) {
  std::vector<engine::Source> sources;
  sources.push_back(noiseSource(48000 * 10));
  ZentDrums engine;
  std::string error;
  std::vector<EngineParameter> parameters = {{"sat", 1.0}, {"satDrive", 9.0}};
  for (int p = 0; p < 16; ++p) {
    const std::string pad = "p" + std::to_string(p) + ".";
    for (const auto& [name, value] :
         {std::pair<const char*, double>{"metal", 0.7}, {"noise", 0.5}, {"claps", 2.0}, {"decay", 2.0},
          {"noiseDecay", 1.0}, {"hold", 0.5}, {"verbSend", 0.3}, {"echoSend", 0.2}, {"sample", 0.0},
          {"layer", 2.0}, {"drive", 0.3}, {"filter", static_cast<double>(p % 3)}}) {
      parameters.push_back({pad + name, value});
    }
  }
  engine.setSamples({whole(0, 48000 * 10)}, error);
  if (!engine.prepare(kCall, parameters, error, kRate)) state.SkipWithError(error.c_str());
  engine.bindSources(sources.data(), sources.size());
  std::vector<NoteEvent> hits;
  for (int i = 0; i < 32; ++i) {
    NoteEvent e = noteOn(36 + i % 16, i, 0.9);
    // The last hit lands on frame 31 * 7 = 217, inside the 256-frame call, and the list stays in
    // rising frame order. Each of the 16 pads is hit twice.
    e.frame = i * 7;
    hits.push_back(e);
  }
  std::vector<float> left(kCall), right(kCall);
  int64_t frames = 0;
  int call = 0;
  for (auto _ : state) {
    // 94 calls of 256 frames are 24064 frames, just over half a second. The first call also hits.
    const bool again = call++ % 94 == 0;
    engine.render(again ? hits.data() : nullptr, again ? 32 : 0, left.data(), right.data(), kCall);
    benchmark::DoNotOptimize(left.data());
    frames += kCall;
  }
  perFrame(state, frames);
}
BENCHMARK(ZentDrumsFullKit);

}  // namespace
}  // namespace zent::instruments::test

BENCHMARK_MAIN();
