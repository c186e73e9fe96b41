// The capacity search of `bench --dawbench`: per block size, the largest
// number of tracks (or of instances on one track) whose live trial keeps up.
#pragma once

#include <cstdint>
#include <functional>

namespace zent::engine {

// What one capacity trial measured.
struct TrialResult {
  uint8_t ran = 0;
  uint64_t blocks = 0;  // timed blocks
  uint64_t late = 0, dropouts = 0, misses = 0;
  double meanUs = 0.0, p99Us = 0.0, maxUs = 0.0;
};

// Neither late blocks nor dropouts above max(1, blocks / 1000); misses do
// not count.
bool keptUp(const TrialResult& result);

struct CapacityOutcome {
  int32_t lo = 0;      // the largest passing count, 0 when none passed
  bool capped = false;  // stopped at the instance limit
  TrialResult best;     // the trial of lo
};

// Doubling from 1 while trials pass (stopping, capped, once instances(k)
// reaches maxInstances), then halving between the last pass and the first
// failure. `trial` runs count k and returns false when it cannot run; the
// search then stops and returns false.
bool searchCapacity(const std::function<bool(int32_t k, TrialResult& result)>& trial,
                    const std::function<int64_t(int32_t k)>& instances, int64_t maxInstances,
                    CapacityOutcome& outcome);

}  // namespace zent::engine
