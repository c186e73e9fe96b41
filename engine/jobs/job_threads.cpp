// How many worker threads a job may start.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <string_view>
#include <system_error>
#include <thread>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

namespace {

constexpr int32_t kMaxThreads = 1024;

// 0 stands for no override.
std::atomic<int32_t> threadOverride{0};
std::atomic<bool> failThreadStarts{false};

// A whole number from 1 to 1024 written in decimal digits, else 0.
int32_t parseThreads(std::string_view text) {
  // At most four digits keep the value at 9999 or less, so it cannot overflow. Leading zeros count
  // as digits: "0008" gives 8, "00008" gives 0.
  if (text.empty() || text.size() > 4) return 0;
  int32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= kMaxThreads ? value : 0;
}

// Shares the parser with jobThreadCount, so the check and the use agree on which texts are valid.
bool takesThreads(std::string_view text) { return parseThreads(text) > 0; }

// The affinity mask comes first: a process pinned to 4 of 16 cores gets 4. hardware_concurrency
// may return 0 when it cannot tell, hence the final 1.
int32_t usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return count;
  }
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? static_cast<int32_t>(hardware) : 1;
}

}  // namespace

const EnvironmentVariable kJobThreadsVariable{"ZENT_ENGINE_JOB_THREADS", "a whole number from 1 to 1024",
                                              takesThreads};

// The override beats the environment, which beats the core count.
int32_t jobThreadCount() {
  const int32_t forced = threadOverride.load(std::memory_order_acquire);
  if (forced > 0) return forced;
  const char* text = environmentValue(kJobThreadsVariable);
  const int32_t fromEnvironment = text ? parseThreads(text) : 0;
  return fromEnvironment > 0 ? fromEnvironment : usableCores();
}

// Larger counts are cut to 1024 here, whereas the environment's text is rejected above it.
void setJobThreadOverride(int32_t threads) {
  threadOverride.store(threads > 0 ? std::min(threads, kMaxThreads) : 0, std::memory_order_release);
}

// The caller must join the returned thread: destroying a joinable std::thread ends the process.
std::thread startJobThread(std::function<void()> body) {
  if (failThreadStarts.load(std::memory_order_acquire))
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread start refused");
  return std::thread(std::move(body));
}

void setJobThreadStartFailure(bool fail) { failThreadStarts.store(fail, std::memory_order_release); }

}  // namespace zent::engine::jobs
