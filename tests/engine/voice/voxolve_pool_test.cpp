// The Voxolve work pool: how it splits items over threads, a thread that
// cannot be started, and bodies that throw while other ranges still run.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {
namespace {

using Ranges = std::vector<std::pair<int, int>>;

// What the body saw during one pool call. Threads finish in no fixed order, so ranges is sorted
// before it is compared, while onCaller keeps its order because one thread alone appends to it.
struct Call {
  Ranges ranges;        // every body call, sorted
  Ranges onCaller;      // the calls made on the calling thread, in order
  std::vector<int> hits;  // per item of [0, n)
};

// Runs one pool call with a body that notes its range. The mutex is needed because bodies on
// several threads push to the same vectors; the sort afterwards takes no lock and so relies on the
// pool returning only once its bodies have ended.
Call record(const Pool& pool, int n) {
  Call call;
  // A negative n gives no counters; the body then gets (0, -3), its loop does not run and no index
  // is touched.
  call.hits.assign(n > 0 ? n : 0, 0);
  std::mutex mutex;
  const std::thread::id caller = std::this_thread::get_id();
  pool(n, [&](int begin, int end) {
    std::lock_guard<std::mutex> lock(mutex);
    call.ranges.emplace_back(begin, end);
    if (std::this_thread::get_id() == caller) call.onCaller.emplace_back(begin, end);
    for (int i = begin; i < end; ++i) ++call.hits[i];
  });
  std::sort(call.ranges.begin(), call.ranges.end());
  return call;
}

struct SplitCase {
  int threads;
  int n;
  Ranges expected;
};

// The step is n over the range count, rounded up. 100 items on 8 threads give steps of 13 and a
// last range of 9. 130 on 16 give steps of 9: fourteen cover 126 and a fifteenth takes the
// remaining 4, so the last range may be short and one thread goes unused. 15 items stay whole, and
// n of 0 or below still makes one body call.
TEST(VoxolvePool, SplitsIntoContiguousRangesOfAtLeastEightItems) {
  const SplitCase cases[] = {
      {8, 15, {{0, 15}}},
      {8, 16, {{0, 8}, {8, 16}}},
      {8, 100, {{0, 13}, {13, 26}, {26, 39}, {39, 52}, {52, 65}, {65, 78}, {78, 91}, {91, 100}}},
      {8, 0, {{0, 0}}},
      {8, -3, {{0, -3}}},
      {1, 100, {{0, 100}}},
      {0, 100, {{0, 100}}},
      {2, 512, {{0, 256}, {256, 512}}},
      {16, 130, {{0, 9}, {9, 18}, {18, 27}, {27, 36}, {36, 45}, {45, 54}, {54, 63}, {63, 72},
                 {72, 81}, {81, 90}, {90, 99}, {99, 108}, {108, 117}, {117, 126}, {126, 130}}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE("T " + std::to_string(c.threads) + ", n " + std::to_string(c.n));
    const Call call = record(makePool(c.threads), c.n);
    EXPECT_EQ(call.ranges, c.expected);
    EXPECT_EQ(call.onCaller, Ranges{c.expected.front()});  // range 0 alone is the caller's
    for (int hits : call.hits) EXPECT_EQ(hits, 1);
  }
}

// Fails the second start of each call made with it.
std::atomic<int> starts{0};
// fetch_add returns the count before this start, so 1 means the second. The count must be set to 0
// before the pool call, or no later start fails.
std::thread secondStartFails(std::function<void()> body) {
  if (starts.fetch_add(1) == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  return std::thread(std::move(body));
}
// Throws another type than secondStartFails does, so the pool has to survive both.
std::thread everyStartFails(std::function<void()>) { throw std::bad_alloc(); }

TEST(VoxolvePool, ARangeWhoseThreadCannotStartRunsOnTheCallerAfterRangeZero) {
  starts = 0;
  const Call call = record(makePool(8, secondStartFails), 100);
  const Call plain = record(makePool(8), 100);
  EXPECT_EQ(call.ranges, plain.ranges);
  // Range 0 needs no thread, so the second start belongs to range 2, {26, 39}.
  EXPECT_EQ(call.onCaller, (Ranges{{0, 13}, {26, 39}}));
  for (int hits : call.hits) EXPECT_EQ(hits, 1);

  const Call none = record(makePool(8, everyStartFails), 100);
  EXPECT_EQ(none.ranges, plain.ranges);
  // onCaller is unsorted, so this also shows the caller taking the ranges in ascending order.
  EXPECT_EQ(none.onCaller, plain.ranges);
}

TEST(VoxolvePool, RethrowsTheFirstRangesExceptionAfterEveryRangeHasEnded) {
  struct ThrowCase {
    std::vector<int> throwing;  // ranges that throw
    std::string expected;
  };
  for (const ThrowCase& c : {ThrowCase{{1, 2}, "range 1"}, ThrowCase{{3, 0}, "range 0"}, ThrowCase{{7}, "range 7"}}) {
    SCOPED_TRACE(c.expected);
    std::atomic<int> ended{0};
    const Pool pool = makePool(8);
    try {
      pool(100, [&](int begin, int) {
        // 100 items on 8 threads begin at multiples of 13, so begin 91 is range 7.
        const int range = begin / 13;
        for (int t : c.throwing)
          if (t == range) {
            // Range 1 throws last, after the others had time to throw first.
            if (range == 1) std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw std::runtime_error("range " + std::to_string(range));
          }
        // Ranges that do not throw count themselves late, so a pool that rethrew without waiting
        // would leave ended too low in the handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ended.fetch_add(1);
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), c.expected);
      EXPECT_EQ(ended.load(), 8 - static_cast<int>(c.throwing.size()));
    }
  }
}

TEST(VoxolvePool, OnePoolServesSeveralCallersAtOnce) {
  const Pool pool = makePool(4);
  std::vector<std::vector<int>> rows(3, std::vector<int>(512, 0));
  std::vector<std::thread> callers;
  for (int k = 0; k < 3; ++k)
    callers.emplace_back([&, k] {
      pool(512, [&](int begin, int end) {
        for (int i = begin; i < end; ++i) rows[k][i] += i + k;
      });
    });
  // The joins come before the checks: a failed ASSERT returns, and destroying a joinable thread
  // ends the process.
  for (std::thread& t : callers) t.join();
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 512; ++i) ASSERT_EQ(rows[k][i], i + k);
}

// The job count follows the hardware count within 1 to 8; the decoder takes half, rounded down,
// within 1 to 4, so 7 gives 3.
TEST(VoxolvePool, ThreadCountsFromTheHardware) {
  const std::pair<int, int> job[] = {{0, 1}, {1, 1}, {2, 2}, {3, 3}, {8, 8}, {9, 8}, {64, 8}};
  for (auto [hardware, threads] : job) EXPECT_EQ(jobPoolThreads(hardware), threads) << hardware;
  const std::pair<int, int> decoder[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {7, 3}, {8, 4}, {64, 4}};
  for (auto [hardware, threads] : decoder) EXPECT_EQ(decoderPoolThreads(hardware), threads) << hardware;
}

}  // namespace
}  // namespace zent::engine::jobs::voxolve
