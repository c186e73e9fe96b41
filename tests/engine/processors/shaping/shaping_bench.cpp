// Cost of the saturator and the filter at 48 kHz stereo in 128-frame blocks,
// as time per stereo sample frame (time_per_frame) and per sample and
// channel (time_per_sample_ch).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/processors/factories.h"

namespace {

constexpr int kBlock = 128;
// 64 blocks of 128 frames give 8192 frames of noise per channel, which the timed loop cycles
// through.
constexpr int kBlocks = 64;
constexpr double kRate = 48000.0;

struct Setting {
  const char* name;
  double value;
};

// Builds one processor, applies its settings by name before preparing it, then times process()
// alone; everything above the state loop stays outside the measurement.
void runProcessor(benchmark::State& state, zent::dsp::ProcessorFactory factory, const std::vector<Setting>& settings) {
  std::unique_ptr<zent::dsp::Processor> p;
  factory(p);
  for (const Setting& s : settings) p->setParameter(p->parameterIndex(s.name, std::string(s.name).size()), s.value);
  p->prepare(kBlock, kRate);

  // The fixed seed gives every case the same signal, so their times can be compared.
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> signal(2, std::vector<double>(kBlock * kBlocks));
  for (auto& channel : signal) {
    for (double& v : channel) v = dist(gen);
  }
  std::vector<double> left(kBlock), right(kBlock);
  double* outputs[2] = {left.data(), right.data()};
  int block = 0;
  for (auto _ : state) {
    // Block 3, for example, starts at frame 384. The index wraps after block 63, so a read never
    // passes the end of the signal.
    const size_t at = static_cast<size_t>(block) * kBlock;
    const double* in[2] = {signal[0].data() + at, signal[1].data() + at};
    const zent::dsp::InputBus bus{in, 2};
    p->process(&bus, 1, outputs, 2, kBlock);
    // Together these two calls keep the compiler from dropping output that nothing reads.
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
    block = (block + 1) % kBlocks;
  }
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  // The inverted rate is elapsed time divided by the count: 1000 iterations are 128000 frames, so
  // 1.28 ms would show as 10 ns per frame and 5 ns per sample and channel.
  state.counters["time_per_frame"] =
      benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["time_per_sample_ch"] =
      benchmark::Counter(frames * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

struct Case {
  const char* label;
  zent::dsp::ProcessorFactory factory;
  std::vector<Setting> settings;
};

void registerAll() {
  // Static because the lambdas below hold references to these cases and run after this function
  // has returned. Empty settings leave the defaults.
  static const std::vector<Case> cases = {
      {"zent-sat/os0", zent::dsp::makeSat, {{"os", 0}}},
      {"zent-sat/os1", zent::dsp::makeSat, {}},
      {"zent-sat/os2-focus-tone", zent::dsp::makeSat, {{"os", 2}, {"focus", 200}, {"tone", 0.4}, {"mix", 0.7}}},
      {"zent-sat/os2-model1", zent::dsp::makeSat, {{"os", 2}, {"model", 1}}},
      {"zent-filter/plain", zent::dsp::makeFilter, {{"cutoff", 2000}, {"res", 0.4}}},
      {"zent-filter/24dB-lfo-env", zent::dsp::makeFilter,
       {{"cutoff", 2000}, {"slope", 1}, {"lfoDepth", 0.5}, {"env", 0.5}, {"spread", 90}}},
      {"zent-filter/drive-base-rate", zent::dsp::makeFilter, {{"cutoff", 2000}, {"drive", 12}, {"hq", 0}}},
      {"zent-filter/drive-hq-16x", zent::dsp::makeFilter, {{"cutoff", 2000}, {"drive", 12}}},
  };
  for (const Case& c : cases) {
    benchmark::RegisterBenchmark(c.label, [&c](benchmark::State& state) { runProcessor(state, c.factory, c.settings); });
  }
}

}  // namespace

// Registration has to come before RunSpecifiedBenchmarks, which runs the cases known by then.
int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
