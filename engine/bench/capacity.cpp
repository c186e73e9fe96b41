/*
 * Turns block times into trial figures, judges a trial by them and searches for the largest count
 * that passes. searchCapacity resets the outcome, then runs the given trial one count at a time
 * and lets keptUp decide where to go next.
 */
#include "engine/bench/capacity.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace zent::engine {

void summariseBlockTimes(std::vector<double> times, double periodUs, TrialResult& result) {
  std::sort(times.begin(), times.end());
  const size_t n = times.size();
  result.blocks = n;
  result.latePeriods = 0;
  result.meanUs = result.p99Us = result.maxUs = 0.0;
  if (n == 0) return;
  result.meanUs = std::accumulate(times.begin(), times.end(), 0.0) / static_cast<double>(n);
  result.p99Us = times[static_cast<size_t>((n - 1) * 0.99)];
  result.maxUs = times.back();
  // A block of 2.5 periods adds ceil(2.5) - 1 = 2; one of exactly a period adds nothing.
  for (const double t : times)
    if (t > periodUs) result.latePeriods += static_cast<uint64_t>(std::ceil(t / periodUs)) - 1;
}

bool keptUp(const TrialResult& result) {
  const uint64_t allowance = std::max<uint64_t>(1, result.blocks / 1000);
  return result.ran != 0 && result.latePeriods <= allowance && result.dropouts <= allowance;
}

bool searchCapacity(const std::function<bool(int32_t k, TrialResult& result)>& trial,
                    const std::function<int64_t(int32_t k)>& instances, int64_t maxInstances,
                    CapacityOutcome& outcome) {
  outcome = CapacityOutcome{};
  int32_t k = 1, hi = 0;
  for (;;) {
    TrialResult result;
    if (!trial(k, result)) return false;
    if (!keptUp(result)) {
      hi = k;
      break;
    }
    outcome.lo = k;
    outcome.best = result;
    if (instances(k) >= maxInstances) {
      outcome.capped = true;
      return true;
    }
    if (k > (1 << 29)) return true;  // no larger count to try
    k *= 2;
  }
  // Passes at 1, 2, 4 and 8 and a failure at 16 lead to 12, then to 14 or 10. A failure at 1
  // leaves lo at 0 and skips this loop.
  while (hi > 0 && hi - outcome.lo >= 2) {
    const int32_t mid = outcome.lo + (hi - outcome.lo) / 2;
    TrialResult result;
    if (!trial(mid, result)) return false;
    if (keptUp(result)) {
      outcome.lo = mid;
      outcome.best = result;
    } else {
      hi = mid;
    }
  }
  return true;
}

}  // namespace zent::engine
