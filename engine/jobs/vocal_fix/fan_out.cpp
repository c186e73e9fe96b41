/*
 * Splits a range of work into contiguous chunks, runs them on the caller and on started threads,
 * and reports a failure only once all of them have finished.
 */
#include "engine/jobs/vocal_fix/fan_out.h"

#include <algorithm>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs::vocal_fix {

void fanOutRanges(int64_t work, int64_t minRange, const std::function<void(int64_t, int64_t)>& body) {
  int64_t threads = std::clamp<int64_t>(jobThreadCount(), 1, 8);
  if (minRange > 0) threads = std::min(threads, work / minRange);
  if (threads <= 1) {
    body(0, work);
    return;
  }
  // Rounding up can leave fewer chunks than threads: 9 items over 8 threads give chunks of 2, so
  // only indices 0 to 4 have work.
  const int64_t chunk = (work - 1 + threads) / threads;
  std::vector<std::exception_ptr> failures(static_cast<size_t>(threads));
  auto run = [&](int64_t index) {
    try {
      body(index * chunk, std::min((index + 1) * chunk, work));
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept for the
      // caller.
      failures[size_t(index)] = std::current_exception();
    }
  };
  std::vector<std::thread> started;
  started.reserve(size_t(threads));
  std::vector<int64_t> leftOver;
  for (int64_t i = 1; i < threads && i * chunk < work; ++i) {
    try {
      started.push_back(startJobThread([&run, i] { run(i); }));
    } catch (const std::system_error&) {
      leftOver.push_back(i);
    }
  }
  run(0);
  for (int64_t i : leftOver) run(i);
  // The threads use run and failures on this stack frame, so joining must come before any rethrow.
  for (std::thread& thread : started) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace zent::engine::jobs::vocal_fix
