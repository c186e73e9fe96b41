// Cost of each processor at 48 kHz stereo in 128-frame blocks, reported as
// time per sample per channel (time_per_sample_ch).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/processors/registry.h"

namespace {

// Registers one benchmark per labelled set of settings and runs each through the same loop. The
// loop cycles over 64 blocks of noise prepared beforehand, so generating the signal is not timed.
// Every iteration processes one block and empties the meters.
constexpr int kBlock = 128;
constexpr int kBlocks = 64;
constexpr double kRate = 48000.0;

struct Setting {
  const char* name;
  double value;
};

void runProcessor(benchmark::State& state, const std::string& key, std::vector<Setting> settings) {
  auto p = zent::dsp::createProcessor(key.data(), key.size());
  if (!p) {
    state.SkipWithError("not in this engine");
    // SkipWithError only marks the run as failed; the return keeps the null pointer from being
    // used.
    return;
  }
  for (const Setting& s : settings) p->setParameter(p->parameterIndex(s.name, std::char_traits<char>::length(s.name)), s.value);
  p->prepare(kBlock, kRate);

  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> signal(4, std::vector<double>(kBlock * kBlocks));
  for (auto& channel : signal) {
    for (double& v : channel) v = dist(gen);
  }
  std::vector<double> left(kBlock), right(kBlock);
  double* outputs[2] = {left.data(), right.data()};

  int block = 0;
  for (auto _ : state) {
    const size_t at = static_cast<size_t>(block) * kBlock;
    const double* dry[2] = {signal[0].data() + at, signal[1].data() + at};
    const double* wet[2] = {signal[2].data() + at, signal[3].data() + at};
    const zent::dsp::InputBus inputs[2] = {{dry, 2}, {wet, 2}};
    p->process(inputs, 2, outputs, 2, kBlock);
    double meters[32];
    // Reading the meters is part of the measured cost; the values are dropped.
    while (p->readMeters(meters, 32) > 0) {
    }
    // Keeps the compiler from removing output writes that nothing reads.
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
    block = (block + 1) % kBlocks;
  }
  // The inverted rate is time divided by samples: 1000 iterations are 256000 samples, so 0.256 s
  // gives one microsecond each.
  state.counters["time_per_sample_ch"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock * 2,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void registerAll() {
  const std::vector<std::pair<std::string, std::vector<Setting>>> cases = {
      {"zent-align", {{"samples", 100}}},
      {"zent-tuner", {}},
      {"zent-shell", {}},
      {"zent-shell/fractional-match", {{"latency", 10.5}, {"amount", 0.8}, {"match", 1}}},
      {"zent-desk", {}},
      {"zent-desk/model3-drive12-leak", {{"model", 3}, {"drive", 12}, {"leak", 0.01}, {"noise", 1}}},
  };
  for (const auto& [label, settings] : cases) {
    // The part after the slash only tells variants apart. Without a slash, find returns npos and
    // the whole label is the key.
    const std::string key = label.substr(0, label.find('/'));
    // Captures copies, since the list is gone by the time the benchmarks run.
    benchmark::RegisterBenchmark(label.c_str(), [key, settings](benchmark::State& state) {
      runProcessor(state, key, settings);
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
