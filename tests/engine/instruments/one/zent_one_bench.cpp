// zent-one at 48 kHz: ns per voice-frame for each oscillator engine, unison
// and filter; a full patch with the effects as times real time per core; and
// the wave set's build.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {
namespace {

constexpr double kRate = 48000.0;
constexpr int kBlock = 256;

struct Playing {
  std::unique_ptr<ZentOne> one = std::make_unique<ZentOne>();
  std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock);

  Playing(const std::vector<EngineParameter>& params, int notes) {
    std::string error;
    if (!one->prepare(kBlock, params, error, kRate)) throw std::runtime_error(error);
    std::vector<NoteEvent> events;
    for (int n = 0; n < notes; ++n) {
      NoteEvent e;
      e.type = NoteOn;
      e.key = 36 + n;
      e.noteId = n + 1;
      e.value = 0.8;
      events.push_back(e);
    }
    one->render(events.data(), static_cast<int>(events.size()), left.data(), right.data(), kBlock);
    for (int i = 0; i < 40; ++i) render();
  }
  void render() {
    one->render(nullptr, 0, left.data(), right.data(), kBlock);
    benchmark::DoNotOptimize(left[0]);
  }
  int sounding() const {
    int n = 0;
    for (const ZentOneVoice& v : one->voiceSlots()) n += v.active != 0;
    return n;
  }
};

// Sixteen held voices of layer a: engine, unison, filter (1 is 24 dB/octave, 4 off).
void BM_VoiceFrame(benchmark::State& state) {
  const std::vector<EngineParameter> params = {{"engine", static_cast<double>(state.range(0))},
                                               {"a.unison", static_cast<double>(state.range(1))},
                                               {"a.filter", static_cast<double>(state.range(2))},
                                               {"a.sustain", 1},
                                               {"a.lfoPitch", 0.2}};
  Playing p(params, 16);
  const int voices = p.sounding();
  for (auto _ : state) p.render();
  state.SetItemsProcessed(state.iterations() * kBlock * voices);
  state.counters["ns_per_voice_frame"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock * voices,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_VoiceFrame)
    ->ArgNames({"engine", "unison", "filter"})
    ->Args({1, 1, 4})
    ->Args({1, 1, 1})
    ->Args({1, 8, 4})
    ->Args({1, 8, 1})
    ->Args({2, 1, 4})
    ->Args({2, 1, 1})
    ->Args({2, 8, 4})
    ->Args({2, 8, 1});

// Four layers, 24 notes, the three effects: 96 voice starts, of which the
// polyphony limit (64) keeps 64 sounding.
void BM_FullPatchWithEffects(benchmark::State& state) {
  std::vector<EngineParameter> params = {{"voices", 64}, {"motion", 1}, {"echo", 1}, {"verb", 1},
                                         {"engine", static_cast<double>(state.range(0))}};
  for (const char* layer : {"a", "b", "c", "d"}) {
    params.push_back({std::string(layer) + ".on", 1});
    params.push_back({std::string(layer) + ".sustain", 1});
    params.push_back({std::string(layer) + ".unison", 2});
  }
  Playing p(params, 24);
  state.counters["voices"] = p.sounding();
  for (auto _ : state) p.render();
  state.SetItemsProcessed(state.iterations() * kBlock);
  // Seconds of audio per second of CPU: times real time on one core.
  state.counters["x_real_time"] = benchmark::Counter(static_cast<double>(state.iterations()) * kBlock / kRate,
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FullPatchWithEffects)->ArgName("engine")->Arg(1)->Arg(2);

void BM_WaveSetBuild(benchmark::State& state) {
  for (auto _ : state) {
    ZentOneWaveSet set = buildZentOneWaveSet();
    benchmark::DoNotOptimize(set.saw.data());
  }
}
BENCHMARK(BM_WaveSetBuild)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::instruments
BENCHMARK_MAIN();
