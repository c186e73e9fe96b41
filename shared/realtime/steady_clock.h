// The time base of the live path: steady-clock nanoseconds (CLOCK_MONOTONIC)
// and absolute waits on the same clock. Both are safe on a real-time thread:
// no allocation, no lock; the wait is the one system call a device loop
// makes.
#pragma once

#include <cstdint>

namespace zent::engine::live {

int64_t steadyNowNs();

// Sleeps until the steady clock reaches `deadlineNs` (an absolute time), so
// wake-up delays never accumulate over a run of periods. Returns at once
// when the deadline has passed.
void sleepUntilNs(int64_t deadlineNs);

// The process-wide deadline of the live block in progress (steady-clock ns,
// the block's start plus half its period): a hint for inserts that wait on
// another process. Relaxed atomics; any thread.
void publishLiveBlockDeadline(int64_t deadlineNs);
int64_t liveBlockDeadline();

}  // namespace zent::engine::live
