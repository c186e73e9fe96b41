#include "tests/engine/processors/bench_runner.h"

#include <random>

#include "engine/processors/registry.h"

namespace zent::dsp::bench {

namespace {

constexpr int kBlocks = 64;

}  // namespace

void applySettings(Processor& p, const std::vector<Setting>& settings) {
  for (const Setting& s : settings) p.setParameter(p.parameterIndex(s.name, std::string(s.name).size()), s.value);
}

std::unique_ptr<Processor> makePrepared(benchmark::State& state, const std::string& key,
                                        const std::vector<Setting>& settings) {
  auto p = createProcessor(key.data(), key.size());
  if (!p) {
    state.SkipWithError("not in this engine");
    return nullptr;
  }
  applySettings(*p, settings);
  p->prepare(kBlock, kRate);
  return p;
}

void runBlocks(benchmark::State& state, Processor& p, int inputBuses,
               const std::function<void(Processor&, long)>& beforeBlock) {
  std::mt19937 gen(7);
  std::uniform_real_distribution<double> dist(-0.5, 0.5);
  std::vector<std::vector<double>> signal(4, std::vector<double>(kBlock * kBlocks));
  for (auto& channel : signal) {
    for (double& v : channel) v = dist(gen);
  }
  std::vector<double> left(kBlock), right(kBlock);
  double* outputs[2] = {left.data(), right.data()};
  long step = 0;
  for (auto _ : state) {
    if (beforeBlock) beforeBlock(p, step);
    const size_t at = static_cast<size_t>(step % kBlocks) * kBlock;
    const double* main[2] = {signal[0].data() + at, signal[1].data() + at};
    const double* second[2] = {signal[2].data() + at, signal[3].data() + at};
    const InputBus inputs[2] = {{main, 2}, {second, 2}};
    p.process(inputs, inputBuses, outputs, 2, kBlock);
    double meters[32];
    while (p.readMeters(meters, 32) > 0) {
    }
    benchmark::DoNotOptimize(left.data());
    benchmark::ClobberMemory();
    ++step;
  }
  const double frames = static_cast<double>(state.iterations()) * kBlock;
  state.counters["time_per_frame"] = benchmark::Counter(frames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["time_per_sample_ch"] =
      benchmark::Counter(frames * 2, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace zent::dsp::bench
