// The capacity search against fake trials whose verdicts the test sets.
#include "engine/bench/capacity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace zent::engine {
namespace {

TEST(KeptUp, AllowanceIsOnePerThousandBlocksAtLeastOne) {
  struct Case {
    uint64_t blocks, latePeriods, dropouts, late, misses;
    bool ran, want;
  };
  const Case cases[] = {
      {3000, 3, 3, 0, 99, true, true},  {3000, 4, 0, 0, 0, true, false}, {3000, 0, 4, 0, 0, true, false},
      {999, 1, 1, 0, 0, true, true},    {999, 2, 0, 0, 0, true, false},  {10, 0, 0, 0, 0, false, false},
      // Late blocks the engine counted are printed, not judged.
      {3000, 0, 0, 50, 0, true, true},
  };
  for (const Case& c : cases) {
    TrialResult r;
    r.ran = c.ran;
    r.blocks = c.blocks;
    r.latePeriods = c.latePeriods;
    r.dropouts = c.dropouts;
    r.late = c.late;
    r.misses = c.misses;
    EXPECT_EQ(keptUp(r), c.want) << c.blocks << " " << c.latePeriods << " " << c.dropouts;
  }
}

// One long block is heard as every period it held the device up: 750 blocks
// of a 5333 us period (256 frames at 48 kHz), all at half the period but
// one. The engine counts that one as one late block, which the allowance
// of max(1, 750 / 1000) = 1 lets pass; a listener loses ceil(5.5) - 1 = 5
// periods.
TEST(SummariseBlockTimes, ALongBlockCountsTheDevicePeriodsItHeldUp) {
  const double period = 256 * 1e6 / 48000;
  struct Case {
    double longBlock;  // in periods
    uint64_t latePeriods;
    bool passes;
  };
  const Case cases[] = {{5.5, 5, false}, {1.5, 1, true}, {2.0, 1, true}, {1.0, 0, true}, {0.5, 0, true}};
  for (const Case& c : cases) {
    std::vector<double> times(750, period / 2);
    times[300] = c.longBlock * period;
    TrialResult r;
    r.ran = 1;
    r.late = c.longBlock > 1.0 ? 1 : 0;  // what the engine's count would say
    summariseBlockTimes(times, period, r);
    EXPECT_EQ(r.blocks, 750u);
    EXPECT_EQ(r.latePeriods, c.latePeriods) << c.longBlock;
    EXPECT_LE(r.late, 1u);  // today's rule: late blocks within the allowance
    EXPECT_EQ(keptUp(r), c.passes) << c.longBlock;
    EXPECT_DOUBLE_EQ(r.maxUs, std::max(c.longBlock, 0.5) * period);
    EXPECT_DOUBLE_EQ(r.p99Us, period / 2);  // entry 741 of the sorted times
    EXPECT_NEAR(r.meanUs, (749 * period / 2 + c.longBlock * period) / 750, 1e-9);
  }
}

struct Search {
  std::vector<int32_t> tried;
  CapacityOutcome outcome;
  bool ok = false;
};

// Trials pass up to `limit` (inclusive); instances are k * perTrack.
Search run(int32_t limit, int64_t perTrack, int64_t maxInstances) {
  Search s;
  s.ok = searchCapacity(
      [&](int32_t k, TrialResult& r) {
        s.tried.push_back(k);
        r.ran = 1;
        r.blocks = 100;
        r.latePeriods = k <= limit ? 0 : 5;
        r.meanUs = k;
        return true;
      },
      [&](int32_t k) { return k * perTrack; }, maxInstances, s.outcome);
  return s;
}

TEST(SearchCapacity, DoublesThenHalves) {
  struct Case {
    int32_t limit;
    int64_t perTrack, maxInstances;
    std::vector<int32_t> tried;
    int32_t lo;
    bool capped;
  };
  const Case cases[] = {
      {4, 1, 4096, {1, 2, 4, 8, 6, 5}, 4, false},      // pass 1, 2, 4; fail 8
      {6, 1, 4096, {1, 2, 4, 8, 6, 7}, 6, false},
      {7, 1, 4096, {1, 2, 4, 8, 6, 7}, 7, false},
      {0, 8, 4096, {1}, 0, false},                     // the first trial fails
      {1000, 8, 16, {1, 2}, 2, true},                  // 16 instances reach the limit
      {1, 1, 4096, {1, 2}, 1, false},
  };
  for (const Case& c : cases) {
    const Search s = run(c.limit, c.perTrack, c.maxInstances);
    EXPECT_TRUE(s.ok);
    EXPECT_EQ(s.tried, c.tried) << c.limit;
    EXPECT_EQ(s.outcome.lo, c.lo) << c.limit;
    EXPECT_EQ(s.outcome.capped, c.capped) << c.limit;
    if (c.lo > 0) {
      EXPECT_EQ(s.outcome.best.meanUs, c.lo);
    }
  }
}

TEST(SearchCapacity, StopsWhenATrialCannotRun) {
  CapacityOutcome outcome;
  int calls = 0;
  EXPECT_FALSE(searchCapacity(
      [&](int32_t k, TrialResult& r) {
        ++calls;
        r.ran = 1;
        r.blocks = 100;
        return k < 4;
      },
      [](int32_t k) { return int64_t{k}; }, 4096, outcome));
  EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace zent::engine
