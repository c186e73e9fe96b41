#include "engine/bench/capacity.h"

#include <algorithm>

namespace zent::engine {

bool keptUp(const TrialResult& result) {
  const uint64_t allowance = std::max<uint64_t>(1, result.blocks / 1000);
  return result.ran != 0 && result.late <= allowance && result.dropouts <= allowance;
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
