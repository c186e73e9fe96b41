// The wake word: a shared futex, or short sleeps and polls.
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "shared/lane/lane.h"

namespace zent::engine::live {

namespace {

constexpr int64_t kLongestPollSleepNs = 20000;
constexpr unsigned long kPollTimerSlackNs = 1000;

std::atomic<bool> addressWaits{true};

}  // namespace

void setLaneAddressWaits(bool enabled) { addressWaits.store(enabled, std::memory_order_relaxed); }

bool laneAddressWaits() { return addressWaits.load(std::memory_order_relaxed); }

void Lane::wake() {
  // The increment comes before the look at engineWaiting, both sequentially consistent: a waiter
  // that sets its flag after reading the word is either seen here or finds the word changed when
  // it goes to sleep.
  laneWord(head->wakeWord).fetch_add(1, std::memory_order_seq_cst);
  if (!laneAddressWaits()) return;
  if (laneWord(head->engineWaiting).load(std::memory_order_seq_cst) != 0) {
    syscall(SYS_futex, &head->wakeWord, FUTEX_WAKE, 1, nullptr, nullptr, 0);
  }
}

bool Lane::waitWake(uint32_t expected, int64_t timeoutNs) {
  if (timeoutNs <= 0) return true;
  if (laneAddressWaits()) {
    const timespec relative{static_cast<time_t>(timeoutNs / 1000000000), static_cast<long>(timeoutNs % 1000000000)};
    // The kernel sleeps only while the word still equals expected, so a wake that came first makes
    // this return at once. The result is dropped because wake, timeout and signal all lead to the
    // caller's re-check.
    syscall(SYS_futex, &head->wakeWord, FUTEX_WAIT, expected, &relative, nullptr, 0);
    return true;
  }
  // Timer slack belongs to a thread, so each polling thread sets it once.
  thread_local bool slackSet = false;
  if (!slackSet) {
    prctl(PR_SET_TIMERSLACK, kPollTimerSlackNs);
    slackSet = true;
  }
  const timespec pause{0, static_cast<long>(std::min(timeoutNs, kLongestPollSleepNs))};
  nanosleep(&pause, nullptr);
  return true;
}

}  // namespace zent::engine::live
