// The "x_real_time" counter of the analysis benchmarks: seconds of audio
// handled per second of run time.
#pragma once

#include <benchmark/benchmark.h>

namespace zent::engine::analysis {

inline void countRealTime(benchmark::State& state, double seconds) {
  state.counters["x_real_time"] =
      benchmark::Counter(seconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace zent::engine::analysis
