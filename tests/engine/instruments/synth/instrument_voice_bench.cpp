// The built-in voices at 48 kHz, per 128-frame block of one voice (a block
// lasts 2,666,667 ns: that figure over the time per block is the voices one
// core renders in real time), and the wavetable build with its memory.
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/instruments/synth/synth.h"

namespace zent::instruments {
namespace {

constexpr double kRate = 48000.0;

engine::InstrumentVoice voiceOf(uint8_t kind) {
  engine::InstrumentVoice v;
  v.kind = kind;
  v.freq = 220.0;
  v.duration = 1.0;
  v.velocity = 0.8;
  return v;
}

struct Bench {
  std::shared_ptr<const wa::Waves> waves = getWaves(kRate);
  std::shared_ptr<const std::vector<float>> noise = getNoise(kRate);
  engine::SynthSettings settings;
  std::unique_ptr<Synth> voice = std::make_unique<Synth>();
  std::unique_ptr<SynthScratch> scratch = std::make_unique<SynthScratch>();
  int64_t block = 0;

  void render() {
    voice->render(block, *scratch);
    benchmark::DoNotOptimize(voice->out[0]);
    block += 128;
  }
};

// A held synth-layers voice past its attack and decay: every param steady.
void BM_SynthLayersSteady(benchmark::State& state) {
  Bench b;
  b.voice->startHeld(voiceOf(0), b.settings, *b.waves, *b.noise, 1.0, 0.0, kRate);
  for (int i = 0; i < 200; ++i) b.render();
  for (auto _ : state) b.render();
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SynthLayersSteady);

// The same voice bent up and down every 8 blocks: both oscillators read
// their detune per frame through the glide.
void BM_SynthLayersBending(benchmark::State& state) {
  Bench b;
  b.voice->startHeld(voiceOf(0), b.settings, *b.waves, *b.noise, 1.0, 0.0, kRate);
  for (int i = 0; i < 200; ++i) b.render();
  int64_t n = 0;
  for (auto _ : state) {
    if (n++ % 8 == 0) b.voice->bend(n % 16 == 1 ? 2.0 : -2.0, static_cast<double>(b.block) / kRate);
    b.render();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_SynthLayersBending);

// A drum kind restarted whenever it is done: its whole life, on average.
void drumLife(benchmark::State& state, uint8_t kind) {
  Bench b;
  for (auto _ : state) {
    if (b.block == 0 || b.voice->done) {
      b.block = 0;
      b.voice->start(voiceOf(kind), b.settings, *b.waves, *b.noise, 1.0, 0.0, -1.0, kRate);
    }
    b.render();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
void BM_PitchedDrum(benchmark::State& state) { drumLife(state, 1); }
void BM_NoiseDrum(benchmark::State& state) { drumLife(state, 4); }
BENCHMARK(BM_PitchedDrum);
BENCHMARK(BM_NoiseDrum);

void BM_Click(benchmark::State& state) {
  Bench b;
  for (auto _ : state) {
    if (b.block == 0 || b.voice->done) {
      b.block = 0;
      b.voice->startClick(true, *b.waves, 0.0, kRate);
    }
    b.render();
  }
  state.SetItemsProcessed(state.iterations() * 128);
}
BENCHMARK(BM_Click);

// What getWaves builds on a miss: the four sets of a rate.
void BM_BuildWaves(benchmark::State& state) {
  const double rate = static_cast<double>(state.range(0));
  size_t bytes = 0;
  for (auto _ : state) {
    auto waves = std::make_unique<wa::Waves>();
    wa::buildWaveSet(waves->sine, 0, rate);
    wa::buildWaveSet(waves->square, 1, rate);
    wa::buildWaveSet(waves->sawtooth, 2, rate);
    wa::buildWaveSet(waves->triangle, 3, rate);
    bytes = 0;
    for (const wa::WaveSet* set : {&waves->sine, &waves->square, &waves->sawtooth, &waves->triangle}) {
      bytes += static_cast<size_t>(set->rangeCount) * static_cast<size_t>(set->tableSize) * sizeof(float);
    }
    benchmark::DoNotOptimize(waves.get());
  }
  state.counters["tableBytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BuildWaves)->Arg(48000)->Arg(96000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::instruments

BENCHMARK_MAIN();
