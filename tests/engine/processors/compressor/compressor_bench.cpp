// Cost of the compressor's models and of the de-esser at 48 kHz stereo in
// 128-frame blocks, as time per sample (time_per_sample, one stereo frame).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "engine/processors/registry.h"

namespace {

constexpr int kBlock = 128;
// Gives 8192 frames of input, so the timed loop does not repeat a single block.
constexpr int kBlocks = 64;

struct Setting {
  const char* name;
  double value;
};

// Creation, settings, prepare and the noise all come before the timed loop, which leaves only the
// processing and a little index arithmetic in the measurement.
void run(benchmark::State& state, const std::string& key, const std::vector<Setting>& settings) {
  auto p = zent::dsp::createProcessor(key.data(), key.size());
  if (!p) {
    state.SkipWithError("not in this engine");
    return;
  }
  for (const Setting& s : settings) p->setParameter(p->parameterIndex(s.name, std::string(s.name).size()), s.value);
  p->prepare(kBlock, 48000.0);
  // A fixed seed gives each setting the same noise, so their times can be compared.
  std::mt19937 gen(3);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> signal(2, std::vector<double>(kBlock * kBlocks));
  for (auto& channel : signal) {
    for (double& v : channel) v = dist(gen);
  }
  std::vector<double> left(kBlock), right(kBlock);
  double* outputs[2] = {left.data(), right.data()};
  int block = 0;
  for (auto _ : state) {
    const double* in[2] = {signal[0].data() + block * kBlock, signal[1].data() + block * kBlock};
    const zent::dsp::InputBus bus{in, 2};
    p->process(&bus, 1, outputs, 2, kBlock);
    // Makes the compiler treat the output as used, so that the work behind it cannot be dropped.
    benchmark::DoNotOptimize(left.data());
    block = (block + 1) % kBlocks;
  }
  // The rate flag divides the frames by the elapsed time and the invert flag turns that over,
  // giving seconds per stereo frame.
  state.counters["time_per_sample"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kBlock,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void CompModel(benchmark::State& state) {
  const double model = static_cast<double>(state.range(0));
  const double engine = static_cast<double>(state.range(1));
  run(state, "zent-comp", {{"model", model}, {"engine", engine}, {"thresh", -20}, {"drive", 0.5}});
}
// Runs each of the four models with each of the three engines, twelve runs in all; range(0) is the
// model and range(1) the engine.
BENCHMARK(CompModel)->ArgNames({"model", "engine"})->ArgsProduct({{0, 1, 2, 4}, {1, 3, 5}});

void CompCharacter(benchmark::State& state) {
  run(state, "zent-comp", {{"char", static_cast<double>(state.range(0))}, {"drive", 0.5}, {"thresh", -20},
                           {"engine", 3}});
}
// Both ends of the range are included, so this makes three runs.
BENCHMARK(CompCharacter)->ArgNames({"char"})->DenseRange(0, 2);

void DeEsser(benchmark::State& state) {
  run(state, "zent-deess", {{"on2", static_cast<double>(state.range(0))}, {"thresh", -40}, {"engine", 2}});
}
BENCHMARK(DeEsser)->ArgNames({"on2"})->DenseRange(0, 1);

}  // namespace

// Supplies main, which runs the benchmarks that the BENCHMARK lines registered at start-up.
BENCHMARK_MAIN();
