// Cost of the multitap delay and the modulation effects at 48 kHz in
// 128-frame blocks (time_per_sample_ch: per sample and channel), with their
// idle paths on digital silence.
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Feed;
using zent::dsp::bench::Setting;

void run(benchmark::State& state, const std::string& key, const std::vector<Setting>& settings, Feed feed = {},
         const std::function<void(zent::dsp::Processor&, long)>& beforeBlock = {}) {
  auto p = zent::dsp::bench::makePrepared(state, key, settings);
  if (p) zent::dsp::bench::runBlocks(state, *p, feed, beforeBlock);
}

void MultitapDefaults(benchmark::State& state) { run(state, "zent-multitap", {}); }
BENCHMARK(MultitapDefaults);

// New times for all four taps every 64 blocks: the linear ramps and the
// one-pole glides never settle.
void MultitapTapsMoving(benchmark::State& state) {
  run(state, "zent-multitap", {}, Feed{}, [](zent::dsp::Processor& p, long block) {
    if (block % 64 != 0) return;
    const double scale = (block / 64) % 2 ? 0.8 : 1.2;
    for (int j = 0; j < 4; ++j) p.setParameter(4 * j, 250.0 * (j + 1) * scale);
  });
}
BENCHMARK(MultitapTapsMoving);

// Silent input over a clean line: the idle path.
void MultitapIdle(benchmark::State& state) { run(state, "zent-multitap", {}, Feed{2, true}); }
BENCHMARK(MultitapIdle);

// Each mode of the modulation effects (0 two-voice chorus, 1 four-voice
// chorus, 2 flanger, 3 phaser, 4 tremolo, 5 vibrato, 6 auto-pan, 7 detune).
void Motion(benchmark::State& state) {
  run(state, "zent-motion", {{"mode", static_cast<double>(state.range(0))}, {"feedback", 0.5}});
}
BENCHMARK(Motion)->ArgNames({"mode"})->DenseRange(0, 7);

void MotionRotary(benchmark::State& state) { run(state, "zent-motion", {{"rotary", 1}, {"depth", 1}}); }
BENCHMARK(MotionRotary);

// The rotor speed switched every 256 blocks: the speeds keep gliding.
void MotionRotaryGliding(benchmark::State& state) {
  run(state, "zent-motion", {{"rotary", 1}, {"depth", 1}}, Feed{},
      [](zent::dsp::Processor& p, long block) {
        if (block % 256 == 0) p.setParameter(13, (block / 256) % 2 ? 1.0 : 0.0);
      });
}
BENCHMARK(MotionRotaryGliding);

// A new delay every 16 blocks keeps the crossfade running most of the time.
void MotionChorusCrossfading(benchmark::State& state) {
  run(state, "zent-motion", {}, Feed{}, [](zent::dsp::Processor& p, long block) {
    if (block % 16 == 0) p.setParameter(4, (block / 16) % 2 ? 8.0 : 16.0);
  });
}
BENCHMARK(MotionChorusCrossfading);

// Silent input with settled state: only the phases advance.
void MotionIdle(benchmark::State& state) { run(state, "zent-motion", {{"rotary", 1}}, Feed{2, true}); }
BENCHMARK(MotionIdle);

}  // namespace

BENCHMARK_MAIN();
