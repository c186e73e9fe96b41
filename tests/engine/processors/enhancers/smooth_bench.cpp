// Cost of the resonance smoother in 128-frame blocks (time_per_sample_ch:
// per sample and channel) at 48 and 96 kHz, with and without the key, and
// settled on digital silence.
#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::registerCase;

const bool registered = [] {
  registerCase("Smooth/48k", "zent-smooth", {});
  registerCase("Smooth/96k", "zent-smooth", {}, 96000);
  registerCase("SmoothKey/48k", "zent-smooth", {{"unmask", 0.5}, {"key", 1}}, 48000, 2);
  registerCase("SmoothKey/96k", "zent-smooth", {{"unmask", 0.5}, {"key", 1}}, 96000, 2);
  return true;
}();

void SmoothIdle(benchmark::State& state) {
  auto p = zent::dsp::bench::makePrepared(state, "zent-smooth", {});
  if (p) zent::dsp::bench::runBlocks(state, *p, zent::dsp::bench::Feed{2, true});
}
BENCHMARK(SmoothIdle);

}  // namespace

BENCHMARK_MAIN();
