// Cost of the equaliser with 8 active bands at 48 kHz stereo, in 128-frame
// blocks, reported as ns per stereo sample frame (ns_per_sample).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/processors/factories.h"

namespace {

constexpr int kBlock = 128;
// 64 blocks of 128 make 8192 frames of input, which the timed loop plays round and round.
constexpr int kBlocks = 64;
constexpr double kRate = 48000.0;

void set(zent::dsp::Processor& p, const std::string& name, double value) {
  // The name must be one the processor declares, since the index is passed straight on.
  p.setParameter(p.parameterIndex(name.data(), name.size()), value);
}

// dynamicBands of the 8 are dynamic; automate moves band 0's frequency
// every block.
void runEq(benchmark::State& state, bool linear, int dynamicBands, bool automate) {
  std::unique_ptr<zent::dsp::Processor> p;
  if (linear) {
    zent::dsp::makeEqLinear(p);
  } else {
    zent::dsp::makeEq(p);
  }
  const double shapes[8] = {3, 1, 0, 0, 5, 0, 2, 4};
  for (int b = 0; b < 8; ++b) {
    // Names are the band's prefix and a suffix, from b0on to b7d. The frequencies are 60 * (b +
    // 1)^2, so 60, 240, 540 and on to 3840 Hz; the gains alternate between -5 and 4.
    const std::string n = "b" + std::to_string(b);
    set(*p, n + "on", 1);
    set(*p, n + "s", shapes[b]);
    set(*p, n + "f", 60.0 * (b + 1) * (b + 1));
    set(*p, n + "g", b % 2 ? 4.0 : -5.0);
    set(*p, n + "q", 1.2);
    set(*p, n + "d", b < dynamicBands ? 1 : 0);
  }
  p->prepare(kBlock, kRate);
  // The fixed seed gives each benchmark the same noise, so their figures can be compared.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> signal(2, std::vector<double>(kBlock * kBlocks));
  for (auto& channel : signal) {
    for (double& v : channel) v = dist(gen);
  }
  std::vector<double> left(kBlock), right(kBlock);
  double* outputs[2] = {left.data(), right.data()};
  int block = 0;
  long step = 0;
  for (auto _ : state) {
    // Sweeps from 500 to 893.75 Hz in steps of 6.25, then jumps back. The call lies inside the
    // timed loop, so its cost is part of the result.
    if (automate) set(*p, "b2f", 500.0 + 400.0 * ((step++ % 64) / 64.0));
    const size_t at = static_cast<size_t>(block) * kBlock;
    const double* dry[2] = {signal[0].data() + at, signal[1].data() + at};
    const zent::dsp::InputBus inputs[1] = {{dry, 2}};
    p->process(inputs, 1, outputs, 2, kBlock);
    double meters[32];
    // Empties the meter queue after each block, as a host would; this is timed too.
    while (p->readMeters(meters, 32) > 0) {
    }
    // Keeps the compiler from dropping output that nothing reads.
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
    block = (block + 1) % kBlocks;
  }
  // The rate is frames per second, and inverting it gives time per frame: 1000 iterations in 1.28
  // ms are 128000 frames, so 10 ns each.
  state.counters["ns_per_sample"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBlock, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_EqMinimumPhase8(benchmark::State& s) { runEq(s, false, 0, false); }
void BM_EqMinimumPhase8Automated(benchmark::State& s) { runEq(s, false, 0, true); }
void BM_EqMinimumPhase8Dynamic(benchmark::State& s) { runEq(s, false, 8, false); }
void BM_EqLinearPhase8(benchmark::State& s) { runEq(s, true, 0, false); }
void BM_EqLinearPhase8Automated(benchmark::State& s) { runEq(s, true, 0, true); }

}  // namespace

BENCHMARK(BM_EqMinimumPhase8);
BENCHMARK(BM_EqMinimumPhase8Automated);
BENCHMARK(BM_EqMinimumPhase8Dynamic);
BENCHMARK(BM_EqLinearPhase8);
BENCHMARK(BM_EqLinearPhase8Automated);
BENCHMARK_MAIN();
