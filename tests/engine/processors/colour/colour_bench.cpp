// Cost of the analog-model kit alone and of the colour processors at 48 kHz
// stereo in 128-frame blocks (time per sample and channel).
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/processors/colour/analog_model.h"
#include "tests/engine/processors/bench_runner.h"

namespace {

// The kit at 2x, 4x and 8x: both channels, 128 frames in two 64-frame calls.
void kit(benchmark::State& state, int base, double rate) {
  auto m = std::make_unique<zent::dsp::OversampledModel>();
  m->prepare(base, rate);
  m->reset(0);
  std::vector<double> x(128), y(128), bias(64, 0.05);
  for (int i = 0; i < 128; ++i) x[i] = 0.5 * std::sin(0.07 * i) + 0.1 * std::sin(1.3 * i);
  for (auto _ : state) {
    for (int row = 0; row < 2; ++row) {
      m->process(row, x.data(), bias.data(), y.data(), 64);
      m->process(row, x.data() + 64, bias.data(), y.data() + 64, 64);
    }
    benchmark::DoNotOptimize(y.data());
  }
  state.counters["time_per_sample_ch"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * 256, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerAll() {
  benchmark::RegisterBenchmark("kit/2x", [](benchmark::State& s) { kit(s, 0, 96000); });
  benchmark::RegisterBenchmark("kit/4x", [](benchmark::State& s) { kit(s, 0, 48000); });
  benchmark::RegisterBenchmark("kit/8x", [](benchmark::State& s) { kit(s, 1, 48000); });
  for (int model = 0; model < 6; ++model) {
    for (int hq = 0; hq < 2; ++hq) {
      zent::dsp::bench::registerCase("zent-sat2/model" + std::to_string(model) + "-hq" + std::to_string(hq),
                                     "zent-sat2", {{"model", double(model)}, {"hq", double(hq)}});
    }
  }
  for (int aa = 0; aa < 4; ++aa) {
    zent::dsp::bench::registerCase("zent-color/aa" + std::to_string(aa), "zent-color", {{"on", 1}, {"aa", double(aa)}});
  }
  zent::dsp::bench::registerCase("zent-color-bands", "zent-color-bands", {{"on", 1}});
  zent::dsp::bench::registerCase("zent-crush/tone-on", "zent-crush", {{"tone", 8000}});
  for (int os = 0; os < 3; ++os) {
    zent::dsp::bench::registerCase("zent-console/os" + std::to_string(os), "zent-console", {{"os", double(os)}});
  }
  // Noise peaks at -20 dBFS keep the 16x path idle; +6 dB of drive takes
  // them over half the knee start (model 0), so it runs.
  zent::dsp::bench::registerCase("zent-console-2/16x-idle", "zent-console-2", {{"drive", 0.05}});
  zent::dsp::bench::registerCase("zent-console-2/16x-busy", "zent-console-2", {{"drive", 0.55}});
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
