// Cost of the preamps and the air enhancers at 48 kHz stereo in 128-frame blocks
// (time_per_sample_ch: per sample and channel).
#include <string>
#include <vector>

#include "tests/engine/processors/bench_runner.h"

namespace {

using zent::dsp::bench::Feed;
using zent::dsp::bench::Setting;

// Preparation happens before the measured loop, so its cost stays out of the result. When
// makePrepared returns null nothing is run, which keeps the dereference valid.
void run(benchmark::State& state, const std::string& key, const std::vector<Setting>& settings, Feed feed = {}) {
  auto p = zent::dsp::bench::makePrepared(state, key, settings);
  if (p) zent::dsp::bench::runBlocks(state, *p, feed);
}

void PreModel0(benchmark::State& state) { run(state, "zent-pre", {{"engine", double(state.range(0))}}); }
// DenseRange(1, 3) registers three runs, and state.range(0) hands 1, 2 and 3 in turn to the engine
// setting.
BENCHMARK(PreModel0)->ArgNames({"engine"})->DenseRange(1, 3);

void PreModel3Gain20(benchmark::State& state) {
  run(state, "zent-pre", {{"engine", double(state.range(0))}, {"model", 3}, {"gain", 20}});
}
BENCHMARK(PreModel3Gain20)->ArgNames({"engine"})->DenseRange(1, 3);

void PrePrimeDefaults(benchmark::State& state) { run(state, "zent-pre-prime", {}); }
BENCHMARK(PrePrimeDefaults);

void PrePrimeSingleRateMicOn(benchmark::State& state) {
  run(state, "zent-pre-prime", {{"quality", 0}, {"micOn", 1}, {"mic", 3}});
}
BENCHMARK(PrePrimeSingleRateMicOn);

// Digital silence after warmUp blocks of it, by when the processor has
// settled and stopped.
void runSilent(benchmark::State& state, const std::string& key, const std::vector<Setting>& settings, int warmUp) {
  // The warm-up and the measurement must use this same instance, since the settled state lives in
  // it.
  auto p = zent::dsp::bench::makePrepared(state, key, settings);
  if (!p) return;
  // Each output gets its own copy of the zeros, so processing never writes into the buffer that
  // both input channels share.
  std::vector<double> zeros(zent::dsp::bench::kBlock, 0.0), out[2] = {zeros, zeros};
  const double* in[2] = {zeros.data(), zeros.data()};
  double* outputs[2] = {out[0].data(), out[1].data()};
  const zent::dsp::InputBus bus{in, 2};
  // These blocks run outside the measured loop, so the cost of settling is not counted.
  for (int block = 0; block < warmUp; ++block) p->process(&bus, 1, outputs, 2, zent::dsp::bench::kBlock);
  // The measured blocks have to stay silent too: signal would set the processor working again and
  // the figure would show its active cost.
  zent::dsp::bench::runBlocks(state, *p, Feed{2, true});
}

// Past the half second after which the channels stop.
void PreSilentAfterHalfASecond(benchmark::State& state) { runSilent(state, "zent-pre", {{"engine", 3}}, 200); }
BENCHMARK(PreSilentAfterHalfASecond);

void AirDefaults(benchmark::State& state) { run(state, "zent-air", {{"engine", double(state.range(0))}}); }
BENCHMARK(AirDefaults)->ArgNames({"engine"})->DenseRange(1, 3);

void AirWithDepth(benchmark::State& state) {
  run(state, "zent-air", {{"engine", double(state.range(0))}, {"depth", 0.5}});
}
BENCHMARK(AirWithDepth)->ArgNames({"engine"})->DenseRange(1, 3);

void AirSilent(benchmark::State& state) {
  // 1000 blocks are 128000 frames, about 2.7 s, a far longer warm-up than the other silent cases
  // use.
  runSilent(state, "zent-air", {{"engine", double(state.range(0))}, {"depth", 0.5}}, 1000);
}
BENCHMARK(AirSilent)->ArgNames({"engine"})->DenseRange(1, 3);

void VocalAirDefaults(benchmark::State& state) { run(state, "zent-vocal-air", {}); }
BENCHMARK(VocalAirDefaults);

void VocalAirHarmonics(benchmark::State& state) {
  run(state, "zent-vocal-air", {{"harmonics", 1}, {"excite", 0.5}, {"smooth", 3}});
}
BENCHMARK(VocalAirHarmonics);

void VocalAirSilent(benchmark::State& state) {
  // The settings match VocalAirHarmonics, so the two results compare silence with signal for one
  // configuration.
  runSilent(state, "zent-vocal-air", {{"harmonics", 1}, {"excite", 0.5}, {"smooth", 3}}, 100);
}
BENCHMARK(VocalAirSilent);

void AirPrimeDefaults(benchmark::State& state) { run(state, "zent-air-prime", {}); }
BENCHMARK(AirPrimeDefaults);

void AirPrimeEverything(benchmark::State& state) {
  run(state, "zent-air-prime", {{"smooth", 0.7}, {"glint", 3}, {"wide", 0.5}, {"tape", 0.8}});
}
BENCHMARK(AirPrimeEverything);

void AirPrimeSilent(benchmark::State& state) { runSilent(state, "zent-air-prime", {}, 100); }
BENCHMARK(AirPrimeSilent);

}  // namespace

// Supplies main, which runs what the BENCHMARK lines registered during static initialization.
BENCHMARK_MAIN();
