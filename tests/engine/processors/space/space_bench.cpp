// Cost of the scope, the master output and level, the master preview, the
// sample delay, the utility, the stereo width, the imager, the generator, the
// reverb and the echo at 48 kHz in 128-frame blocks (time_per_sample_ch: per
// sample and channel).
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

void ScopeStereo(benchmark::State& state) { run(state, "zent-scope", {{"lra", 1}, {"hold", 1}}); }
BENCHMARK(ScopeStereo);

void ScopeBed12(benchmark::State& state) {
  run(state, "zent-scope", {{"lra", 1}, {"hold", 1}, {"bedChannels", 12}}, Feed{12, false});
}
BENCHMARK(ScopeBed12);

void ScopeSettledSilence(benchmark::State& state) { run(state, "zent-scope", {{"lra", 1}}, Feed{2, true}); }
BENCHMARK(ScopeSettledSilence);

// A new gain every block keeps a 128-sample ramp running throughout.
void MasterOutGainRamp(benchmark::State& state) {
  run(state, "zent-master-out", {}, Feed{},
      [](zent::dsp::Processor& p, long block) { p.setParameter(0, block % 2 ? -6.0 : 3.0); });
}
BENCHMARK(MasterOutGainRamp);

void MasterOutDither(benchmark::State& state) {
  run(state, "zent-master-out", {{"dither", static_cast<double>(state.range(0))}});
}
BENCHMARK(MasterOutDither)->ArgNames({"mode"})->DenseRange(1, 2);

void MasterLevel(benchmark::State& state) { run(state, "zent-master-level", {}); }
BENCHMARK(MasterLevel);

// Acting: the noise (about -12 LUFS) is steered toward -18 LUFS.
void MasterPreviewActing(benchmark::State& state) {
  run(state, "zent-master-preview", {{"on", 1}, {"turns", 2}, {"lufs", -18}, {"peak", -1}});
}
BENCHMARK(MasterPreviewActing);

void SampleDelay(benchmark::State& state) { run(state, "zent-sample-delay", {{"link", 0}, {"smpL", 480}, {"smpR", 4800}}); }
BENCHMARK(SampleDelay);

// A new delay every block keeps a crossfade running throughout.
void SampleDelayCrossfading(benchmark::State& state) {
  run(state, "zent-sample-delay", {}, Feed{},
      [](zent::dsp::Processor& p, long block) { p.setParameter(2, block % 2 ? 480.0 : 96.0); });
}
BENCHMARK(SampleDelayCrossfading);

void UtilPlain(benchmark::State& state) { run(state, "zent-util", {{"gain", -3}, {"pan", 0.3}, {"width", 1.5}}); }
BENCHMARK(UtilPlain);

void UtilAllPassAndDc(benchmark::State& state) {
  run(state, "zent-util", {{"gain", -3}, {"pan", 0.3}, {"width", 1.5}, {"dc", 1}, {"ph", 3}, {"phHz", 300}});
}
BENCHMARK(UtilAllPassAndDc);

void WidthPlain(benchmark::State& state) { run(state, "zent-width", {{"width", 1.5}, {"mid", -2}, {"rotate", 0.2}}); }
BENCHMARK(WidthPlain);

void WidthSplitAndPseudoStereo(benchmark::State& state) {
  run(state, "zent-width", {{"width", 1.5}, {"bass", 120}, {"stz", 0.5}, {"stzTime", 12}});
}
BENCHMARK(WidthSplitAndPseudoStereo);

void ImagerSteady(benchmark::State& state) {
  run(state, "zent-imager", {{"w1", 0.5}, {"w3", 1.4}, {"w4", 1.8}, {"monoOn", 1}});
}
BENCHMARK(ImagerSteady);

// A new f1 and mono frequency every block keep both glides redesigning every
// 16 samples.
void ImagerGliding(benchmark::State& state) {
  run(state, "zent-imager", {{"w1", 0.5}, {"w3", 1.4}, {"w4", 1.8}, {"monoOn", 1}}, Feed{},
      [](zent::dsp::Processor& p, long block) {
        p.setParameter(0, block % 2 ? 120.0 : 240.0);
        p.setParameter(8, block % 2 ? 100.0 : 200.0);
      });
}
BENCHMARK(ImagerGliding);

// Each wave (sine, square, sawtooth, white, pink, sweep) at 1 kHz.
void Generator(benchmark::State& state) { run(state, "zent-generator", {{"wave", static_cast<double>(state.range(0))}}); }
BENCHMARK(Generator)->ArgNames({"wave"})->DenseRange(0, 5);

// The reverb's network classes at their defaults (engine 1, 2, 3).
void Verb(benchmark::State& state) { run(state, "zent-verb", {{"engine", static_cast<double>(state.range(0))}}); }
BENCHMARK(Verb)->ArgNames({"engine"})->DenseRange(1, 3);

// Class 3 with the three-band decay and the splice-searching shimmer.
void VerbThreeBandShimmer(benchmark::State& state) { run(state, "zent-verb", {{"engine", 5}, {"shimmer", 0.5}}); }
BENCHMARK(VerbThreeBandShimmer);

// A settled reverb on digital silence: the idle path.
void VerbIdle(benchmark::State& state) { run(state, "zent-verb", {}, Feed{2, true}); }
BENCHMARK(VerbIdle);

void EchoDefaults(benchmark::State& state) { run(state, "zent-echo", {}); }
BENCHMARK(EchoDefaults);

// Tape character with saturation oversampled eight times.
void EchoTapeEightTimes(benchmark::State& state) {
  run(state, "zent-echo", {{"mode", 2}, {"sat", 0.5}, {"engine", 3}});
}
BENCHMARK(EchoTapeEightTimes);

// Pitch voices with splice searching.
void EchoPitchSpliced(benchmark::State& state) { run(state, "zent-echo", {{"pitch", 12}, {"engine", 4}}); }
BENCHMARK(EchoPitchSpliced);

void EchoReverse(benchmark::State& state) { run(state, "zent-echo", {{"rev", 1}}); }
BENCHMARK(EchoReverse);

}  // namespace

BENCHMARK_MAIN();
