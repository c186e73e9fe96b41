/*
 * Two atomics form the lock: audio callers raise `users` and then look at `exclusive`, while the
 * main side sets `exclusive` and then looks at `users`. With sequentially consistent order at
 * least one side sees the other.
 */
#include "host/session/processing_lock.h"

#include <sched.h>
#include <time.h>

#include "shared/realtime/steady_clock.h"

namespace zent::host {

namespace {

constexpr int kYieldingWaits = 64;

// The n-th wait between attempts.
void pause(int n) {
  if (n < kYieldingWaits) {
    sched_yield();
    return;
  }
  const timespec sleep{0, 100000};
  nanosleep(&sleep, nullptr);
}

}  // namespace

bool ProcessingLock::tryEnter() {
  if (exclusive.load(std::memory_order_seq_cst)) return false;
  users.fetch_add(1, std::memory_order_seq_cst);
  // The second look catches a main side that came in between; the count must then drop again or
  // lockExclusive would wait on it.
  if (!exclusive.load(std::memory_order_seq_cst)) return true;
  users.fetch_sub(1, std::memory_order_seq_cst);
  return false;
}

void ProcessingLock::enter() {
  for (int n = 0; !tryEnter(); ++n) pause(n);
}

void ProcessingLock::leave() { users.fetch_sub(1, std::memory_order_seq_cst); }

bool ProcessingLock::lockExclusive(int64_t limitNs) {
  exclusive.exchange(true, std::memory_order_seq_cst);
  const int64_t start = engine::live::steadyNowNs();
  for (int n = 0;; ++n) {
    if (users.load(std::memory_order_seq_cst) == 0) return true;
    // With limitNs 0 the elapsed time already meets the limit, so one look decides.
    if (limitNs >= 0 && engine::live::steadyNowNs() - start >= limitNs) break;
    pause(n);
  }
  exclusive.store(false, std::memory_order_seq_cst);
  return false;
}

void ProcessingLock::unlockExclusive() { exclusive.store(false, std::memory_order_seq_cst); }

}  // namespace zent::host
