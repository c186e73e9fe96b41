// The band analyser on 10 minutes of stereo at 48 kHz (items: input samples)
// and the codec lag search at its largest window (items: multiply-adds).
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>

#include "engine/jobs/analysis/band_spectrum.h"
#include "engine/jobs/analysis/lag_search.h"

namespace zent::engine::jobs {
namespace {

constexpr int kRate = 48000;

// Each iteration covers 2 * 28.8 million samples. The fixed seed gives every run the same noise.
void BM_PowerSpectrum(benchmark::State& state) {
  std::mt19937 rng(1);
  std::normal_distribution<double> dist(0.0, 0.2);
  std::vector<std::vector<double>> channels(2, std::vector<double>(10 * 60 * kRate));
  for (auto& channel : channels)
    for (double& x : channel) x = dist(rng);
  const ChannelList list = channelPointers(channels);
  for (auto _ : state) {
    PowerSpectrum s = measurePowerSpectrum(list, 16384, {}, kRate);
    // Keeps the compiler from dropping a result that nothing else reads.
    benchmark::DoNotOptimize(s.power.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(2 * channels[0].size()));
}
BENCHMARK(BM_PowerSpectrum)->Unit(benchmark::kMillisecond);

void BM_FindLag(benchmark::State& state) {
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> master(60000), codec(60000);
  for (float& x : master) x = dist(rng);
  // The codec signal is the master delayed by 312 samples with zeros in front, so the search has a
  // true match to find.
  for (size_t i = 0; i < codec.size(); ++i) codec[i] = i >= 312 ? master[i - 312] : 0.0f;
  for (auto _ : state) {
    const int64_t lag = findLag(master, codec, 24000, 16384, [](double) {});
    benchmark::DoNotOptimize(lag);
  }
  // Counts 8193 lags of 16384 products each, about 134 million multiply-adds per iteration.
  state.SetItemsProcessed(state.iterations() * int64_t{8193} * 16384);
}
BENCHMARK(BM_FindLag)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zent::engine::jobs

BENCHMARK_MAIN();
