// The vocal fix's worker rule: ranges, thread counts, refused thread starts
// and the exception that comes back.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include "engine/jobs/jobs.h"
#include "engine/jobs/vocal_fix/fan_out.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

class FanOut : public ::testing::Test {
 protected:
  void TearDown() override {
    // The overrides outlive a test body, so they are reset here even when an assertion ends the
    // test early.
    setJobThreadOverride(0);
    setJobThreadStartFailure(false);
  }

  // The ranges body saw and whether each ran on the calling thread.
  std::set<std::pair<std::pair<int64_t, int64_t>, bool>> run(int64_t work, int64_t minRange) {
    // The body can run on several threads at once, so the insertions into the set are serialised.
    std::mutex lock;
    std::set<std::pair<std::pair<int64_t, int64_t>, bool>> seen;
    const std::thread::id caller = std::this_thread::get_id();
    fanOutRanges(work, minRange, [&](int64_t begin, int64_t end) {
      std::lock_guard<std::mutex> hold(lock);
      seen.insert({{begin, end}, std::this_thread::get_id() == caller});
    });
    // Read without the lock, which relies on fanOutRanges returning only after its last range has
    // finished.
    return seen;
  }
};

TEST_F(FanOut, RangesAndWhereTheyRun) {
  setJobThreadOverride(8);
  using Seen = std::set<std::pair<std::pair<int64_t, int64_t>, bool>>;
  // 100 / 32 allows three ranges, fewer than the 8 threads. Rounded up, 100 / 3 is 34, and the
  // last range takes the remaining 32. The caller runs the first one itself.
  EXPECT_EQ(run(100, 32), (Seen{{{0, 34}, true}, {{34, 68}, false}, {{68, 100}, false}}));
  EXPECT_EQ(run(63, 32), (Seen{{{0, 63}, true}}));
  // Without work the body is still called once, with an empty range.
  EXPECT_EQ(run(0, 32), (Seen{{{0, 0}, true}}));
  setJobThreadOverride(1);
  EXPECT_EQ(run(1000, 32), (Seen{{{0, 1000}, true}}));
  setJobThreadOverride(64);
  // Neither the 80 units nor the 64 threads would stop at 8 ranges, so this pins an upper limit of
  // 8.
  EXPECT_EQ(run(80, 1).size(), 8u);
  setJobThreadOverride(8);
  setJobThreadStartFailure(true);
  // When threads can't start, the split stays the same and the caller runs each range.
  EXPECT_EQ(run(100, 32), (Seen{{{0, 34}, true}, {{34, 68}, true}, {{68, 100}, true}}));
}

TEST_F(FanOut, TheLowestRangesExceptionAfterEveryRangeRan) {
  setJobThreadOverride(4);
  std::atomic<int> ran{0};
  try {
    fanOutRanges(400, 100, [&](int64_t begin, int64_t) {
      ++ran;
      // Both the second and the fourth range throw. A logic_error is no runtime_error, so the
      // handler below would not catch it if the fourth one's came back.
      if (begin == 100) throw std::runtime_error("second");
      if (begin == 300) throw std::logic_error("fourth");
    });
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  // The counter rises before the throws, so 4 shows that a failing range doesn't cancel the
  // others.
  EXPECT_EQ(ran.load(), 4);
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
