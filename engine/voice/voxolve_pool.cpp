/*
 * Splits a count of items over threads started for that one call. The closure from makePool hands
 * its captured thread count and start function to runSplit, which sends each range through
 * runRange. The workers refer to the caller's body and to runSplit's own ranges, so all of them
 * must be joined before runSplit returns or throws.
 */
#include "engine/voice/voxolve_pool.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <vector>

namespace zent::engine::jobs::voxolve {

namespace {

std::thread plainStart(std::function<void()> body) { return std::thread(std::move(body)); }

struct Range {
  int begin = 0;
  int end = 0;
  bool started = false;
  std::exception_ptr failure;
};

void runRange(const PoolBody& body, Range& range) {
  try {
    body(range.begin, range.end);
  } catch (...) {
    // An exception that left a worker's function would end the process, and one that left range 0
    // would skip the joins.
    range.failure = std::current_exception();
  }
}

void runSplit(int n, int threads, ThreadStart start, const PoolBody& body) {
  const int count = std::min(n / 8, threads);
  if (count < 2) {
    body(0, n);
    return;
  }
  // Rounded up, so a late range can be short or empty: 81 items on 10 threads give chunks of 9,
  // and range 9 both begins and ends at 81. The 64-bit type keeps the sum and the products below
  // from overflowing.
  const int64_t chunk = (static_cast<int64_t>(n) + count - 1) / count;
  // Everything is allocated before the first thread starts, so nothing
  // between the first start and the last join can throw.
  std::vector<Range> ranges(static_cast<size_t>(count));
  std::vector<std::thread> workers;
  workers.reserve(static_cast<size_t>(count - 1));
  for (int i = 0; i < count; ++i) {
    ranges[i].begin = static_cast<int>(std::min<int64_t>(i * chunk, n));
    ranges[i].end = static_cast<int>(std::min<int64_t>(i * chunk + chunk, n));
  }
  for (int i = 1; i < count; ++i) {
    Range& range = ranges[i];
    if (range.begin >= range.end) continue;
    try {
      workers.push_back(start([&body, &range] { runRange(body, range); }));
      range.started = true;
    } catch (...) {
      // Run on the calling thread below.
    }
  }
  runRange(body, ranges[0]);
  for (int i = 1; i < count; ++i)
    if (!ranges[i].started && ranges[i].begin < ranges[i].end) runRange(body, ranges[i]);
  for (std::thread& worker : workers) worker.join();
  for (const Range& range : ranges)
    if (range.failure) std::rethrow_exception(range.failure);
}

}  // namespace

Pool makePool(int threads, ThreadStart start) {
  if (!start) start = plainStart;
  return [threads, start](int n, const PoolBody& body) { runSplit(n, threads, start, body); };
}

int jobPoolThreads(int hardwareThreads) { return std::clamp(hardwareThreads, 1, 8); }

// A job pool of 1 halves to 0, which max lifts back to 1.
int decoderPoolThreads(int hardwareThreads) { return std::max(1, jobPoolThreads(hardwareThreads) / 2); }

}  // namespace zent::engine::jobs::voxolve
