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
TEST(ProcessUsage, CpuTimeKeepsMilliseconds) {
  const ProcessUsage before = sampleProcessUsage(getpid());
  const double start = processSeconds();
  volatile double sink = 0.0;
  while (processSeconds() - start < 0.001) sink = sink + 1.0;
  const ProcessUsage after = sampleProcessUsage(getpid());
  ASSERT_GE(before.cpuSeconds, 0.0);
  EXPECT_GE(after.cpuSeconds - before.cpuSeconds, 0.001);
  EXPECT_LT(after.cpuSeconds - before.cpuSeconds, 0.0095);
  EXPECT_GT(before.rssMB, 0.0);
}

TEST(ProcessUsage, NoProcessGivesNothing) {
  const ProcessUsage u = sampleProcessUsage(0);
  EXPECT_EQ(u.cpuSeconds, -1.0);
  EXPECT_EQ(u.rssMB, -1.0);
}

}  // namespace
}  // namespace zent::engine::live
