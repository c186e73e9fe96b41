// Oversampler round trips (up, pass-through, down) in base-rate samples per
// second, stereo, 128-sample blocks.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "engine/foundations/oversampler/oversampler.h"

namespace {

void roundTrip(benchmark::State& state) {
  const int factor = static_cast<int>(state.range(0));
  const int block = 128;
  zent::dsp::Oversampler o;
  std::string error;
  if (!o.prepare(factor, block, 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::vector<double> left(block), right(block);
  for (int i = 0; i < block; ++i) {
    left[i] = std::sin(0.05 * i);
    right[i] = std::cos(0.07 * i);
  }
  for (auto _ : state) {
    o.upsampleStereo(left.data(), right.data(), nullptr, nullptr, block);
    std::memcpy(o.downLeft(), o.upLeft(), factor * block * sizeof(double));
    std::memcpy(o.downRight(), o.upRight(), factor * block * sizeof(double));
    o.downsampleStereo(o.latency(), 0, block, left.data(), right.data());
    benchmark::ClobberMemory();
  }
  // Stereo frames per second at the base rate.
  state.SetItemsProcessed(state.iterations() * block);
}

BENCHMARK(roundTrip)->Arg(2)->Arg(4);

}  // namespace

BENCHMARK_MAIN();
