// Counts the allocations of the engine's pool workers: armWorkers is the
// worker hook (setWorkerHook) that arms the allocation counter on each
// worker as it enters the worker loop and disarms it as it leaves.
#pragma once

#include <atomic>

#include "tests/support/allocation_counter.h"

namespace zent::engine::live::test {

inline std::atomic<long> workerAllocations{0};

inline void armWorkers(bool entering) {
  if (entering) {
    zent::test::armThread(workerAllocations);
  } else {
    zent::test::disarmThread();
  }
}

}  // namespace zent::engine::live::test
