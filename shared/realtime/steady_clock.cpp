/*
 * Reads and waits on CLOCK_MONOTONIC in nanoseconds, and holds one process-wide deadline in a
 * relaxed atomic that reads 0 until the first publish.
 */
#include "shared/realtime/steady_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace zent::engine::live {
namespace {
std::atomic<int64_t> blockDeadline{0};
}  // namespace

void publishLiveBlockDeadline(int64_t deadlineNs) { blockDeadline.store(deadlineNs, std::memory_order_relaxed); }
int64_t liveBlockDeadline() { return blockDeadline.load(std::memory_order_relaxed); }

int64_t steadyNowNs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepUntilNs(int64_t deadlineNs) {
  timespec due{};
  due.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  due.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  // The due time is absolute, so a wait cut short by a signal restarts with the same value.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
  }
}

}  // namespace zent::engine::live
