// Cost of the harmoniser at 48 kHz stereo in 128-frame blocks
// (time_per_sample_ch: per sample and channel): a sung-like C4 with the
// default two voices and with all four following a chord, noise (analysis
// only: nothing is voiced) and digital silence (the idle path).
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"
#include "tests/engine/tune/harmony/harmonic_tone.h"

namespace {

using zent::dsp::bench::Feed;
using zent::dsp::bench::Setting;

const std::vector<double>& tone() {
  static const std::vector<double> t = zent::test::harmonicTone(261.6255653005986, 4 * 48000);
  return t;
}

void run(benchmark::State& state, const std::vector<Setting>& settings, Feed feed) {
  auto p = zent::dsp::bench::makePrepared(state, "zent-tune-harmony", settings);
  if (p) zent::dsp::bench::runBlocks(state, *p, feed);
}

void HarmonyDefaults(benchmark::State& state) { run(state, {}, Feed{2, false, &tone()}); }
BENCHMARK(HarmonyDefaults);

void HarmonyFourVoicesChord(benchmark::State& state) {
  run(state, {{"hv3", 1}, {"hv4", 1}, {"hFollow", 1}, {"hChord", 529}}, Feed{2, false, &tone()});
}
BENCHMARK(HarmonyFourVoicesChord);

void HarmonyNoise(benchmark::State& state) { run(state, {}, Feed{}); }
BENCHMARK(HarmonyNoise);

void HarmonySilence(benchmark::State& state) { run(state, {}, Feed{2, true, nullptr}); }
BENCHMARK(HarmonySilence);

}  // namespace

BENCHMARK_MAIN();
