// Round-trip times gathered by a benchmark and reported as its p50_us and
// p99_us counters.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

namespace zent::test {

class RoundTrips {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RoundTrips(size_t expected) { micros.reserve(expected); }
  void add(Clock::duration d) { micros.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  void report(benchmark::State& state) {
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }

 private:
  std::vector<double> micros;
};

}  // namespace zent::test
