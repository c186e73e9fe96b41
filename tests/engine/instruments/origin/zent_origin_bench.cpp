// zent-origin at 48 kHz: ns per voice-frame for region, slice, pulse and
// granular layers; a full patch (four layers, 12 notes, the three effects)
// as times real time on one core; and the first-use synthesis of the tones.
#include <benchmark/benchmark.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/instruments/origin/tone_source.h"
#include "engine/instruments/origin/zent_origin.h"

namespace zent::instruments {
namespace {

using origin::synthesizeTone;

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

struct Playing {
  std::unique_ptr<ZentOrigin> engine = std::make_unique<ZentOrigin>();
  std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);
  std::vector<NoteEvent> on, off;
  int every = 0;  // blocks between restarts of the notes, 0 for never
  int block = 0;

  Playing(const std::vector<EngineParameter>& params, int notes, int restartEvery = 0) : every(restartEvery) {
    std::string error;
    if (!engine->prepare(kBlock, params, error, kRate)) throw std::runtime_error(error);
    for (int n = 0; n < notes; ++n) {
      NoteEvent e;
      e.type = NoteOn;
      e.key = 60 + n;
      e.noteId = n + 1;
      e.value = 0.8;
      on.push_back(e);
      e.type = NoteOff;
      off.push_back(e);
    }
    engine->render(on.data(), static_cast<int>(on.size()), left.data(), right.data(), kBlock);
    for (int i = 0; i < 40; ++i) render();
  }
  void render() {
    if (every > 0 && ++block % every == 0) {
      engine->render(off.data(), static_cast<int>(off.size()), left.data(), right.data(), 0);
      engine->render(on.data(), static_cast<int>(on.size()), left.data(), right.data(), kBlock);
    } else {
      engine->render(nullptr, 0, left.data(), right.data(), kBlock);
    }
    benchmark::DoNotOptimize(left[0]);
  }
  int sounding() const {
    int n = 0;
    for (const OriginVoice& v : engine->voiceSlots()) n += v.active;
    return n;
  }
};

// Sixteen held voices of one layer: 0 region (looped tone), 1 slices
// (restarted every 8192 frames), 2 pulse steps, 3 granular.
void VoiceFrame(benchmark::State& state) {
  std::vector<EngineParameter> params = {{"polyphony", 16}, {"body.sustain", 100}, {"body.cutoff", 6000}};
  int restart = 0;
  switch (state.range(0)) {
    case 1:
      params.push_back({"body.mode", 1});
      restart = 32;
      break;
    case 2: params.push_back({"body.pulse", 1}); break;
    case 3: params.push_back({"body.mode", 2}); break;
    default: break;
  }
  Playing p(params, 16, restart);
  const int voices = p.sounding();
  state.counters["voices"] = voices;
  for (auto _ : state) p.render();
  state.counters["ns_per_voice_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * voices,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(VoiceFrame)->ArgName("layer")->DenseRange(0, 3);

// Four layers, 12 notes (48 voices), space, echo and motion.
void FullPatch(benchmark::State& state) {
  const std::vector<EngineParameter> params = {{"detail.on", 1}, {"texture.on", 1}, {"pulse.on", 1},
                                               {"space", 40},    {"echo", 30},       {"motion", 30},
                                               {"body.cutoff", 5000}};
  Playing p(params, 12);
  state.counters["voices"] = p.sounding();
  for (auto _ : state) p.render();
  // Seconds of audio per second of CPU: times real time on one core.
  state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(FullPatch);

void ToneSynthesis(benchmark::State& state) {
  const int tone = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<double> samples = synthesizeTone(tone, 48000.0);
    benchmark::DoNotOptimize(samples.data());
  }
}
BENCHMARK(ToneSynthesis)->DenseRange(0, 15)->Unit(benchmark::kMillisecond);

void AllTonesSynthesis(benchmark::State& state) {
  for (auto _ : state)
    for (int tone = 0; tone < 16; ++tone) {
      std::vector<double> samples = synthesizeTone(tone, 48000.0);
      benchmark::DoNotOptimize(samples.data());
    }
}
BENCHMARK(AllTonesSynthesis)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::instruments

BENCHMARK_MAIN();
