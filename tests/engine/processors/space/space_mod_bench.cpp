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

}  // namespace

BENCHMARK_MAIN();
