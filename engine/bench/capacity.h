// The capacity search of `bench --dawbench`: per block size, the largest
// number of tracks (or of instances on one track) whose live trial keeps up.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine {

// What one capacity trial measured.
struct TrialResult {
  uint8_t ran = 0;
  uint64_t blocks = 0;  // timed blocks
  uint64_t late = 0, dropouts = 0, misses = 0;  // the engine's counts over the timed span
  // The periods a listener on a real device would lose: a block of t us
  // beyond the period P holds the output up for ceil(t / P) - 1 periods.
  uint64_t latePeriods = 0;
  uint64_t minorFaults = 0;  // the process's minor page faults over the timed span
  double meanUs = 0.0, p99Us = 0.0, maxUs = 0.0;
};

// The block figures from the timed blocks' times (us, any order): blocks,
// the mean (summed in ascending order), p99 (entry (n - 1) * 0.99 of the
// sorted times), the largest and latePeriods.
void summariseBlockTimes(std::vector<double> times, double periodUs, TrialResult& result);

// Neither late periods nor dropouts above max(1, blocks / 1000); the late
// block count and misses do not count.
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
