// Process figures read for bench --hosts.
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/bench/hosts_bench.h"

namespace zent::engine::live {
namespace {

double processSeconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A millisecond of work must show as about a millisecond, not as nothing or
// as a whole 10 ms clock tick.
// A millisecond of processor time reads as at least that and well under the
// 10 ms of a tick count. The samples' own reading counts too, which a loaded
// machine (or a sanitizer) can stretch: one of five tries is enough, while a
// tick count could never read between the bounds.
TEST(ProcessUsage, CpuTimeKeepsMilliseconds) {
  double spent = 0.0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ProcessUsage before = sampleProcessUsage(getpid());
    const double start = processSeconds();
    volatile double sink = 0.0;
    while (processSeconds() - start < 0.001) sink = sink + 1.0;
    const ProcessUsage after = sampleProcessUsage(getpid());
    ASSERT_GE(before.cpuSeconds, 0.0);
    EXPECT_GT(before.rssMB, 0.0);
    spent = after.cpuSeconds - before.cpuSeconds;
    EXPECT_GE(spent, 0.001);
    if (spent < 0.0095) break;
  }
  EXPECT_LT(spent, 0.0095);
}

TEST(ProcessUsage, NoProcessGivesNothing) {
  const ProcessUsage u = sampleProcessUsage(0);
  EXPECT_EQ(u.cpuSeconds, -1.0);
  EXPECT_EQ(u.rssMB, -1.0);
}

}  // namespace
}  // namespace zent::engine::live
