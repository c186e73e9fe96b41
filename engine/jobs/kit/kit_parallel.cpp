/*
 * Turns a step into a list of tasks, runs them on the calling thread and on job threads, and
 * returns once all have ended. Both entry points only build the list; runAll handles the threads
 * and the exceptions.
 */
#include "engine/jobs/kit/kit_parallel.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/jobs/jobs.h"

namespace zent::engine::jobs {

namespace {

// Runs tasks[0] here and the others on started threads; joins every one.
void runAll(const std::vector<std::function<void()>>& tasks) {
  std::mutex mutex;
  std::exception_ptr failure;
  // An exception that left a thread's function would end the program, so each task's is caught
  // here and the first is kept.
  auto guarded = [&](const std::function<void()>& task) {
    try {
      task();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> started;
  bool couldStart = true;
  try {
    for (size_t i = 1; i < tasks.size(); ++i) started.push_back(startJobThread([&guarded, &tasks, i] { guarded(tasks[i]); }));
  } catch (...) {
    failure = std::current_exception();
    couldStart = false;
  }
  if (couldStart && !tasks.empty()) guarded(tasks[0]);
  // Joining comes before the rethrow because the tasks use this function's locals, and destroying
  // an unjoined thread ends the program.
  for (std::thread& t : started) t.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

void kitParallelFor(size_t n, unsigned threads, const std::function<void(size_t, size_t)>& body) {
  if (threads < 2 || n < 2 * static_cast<size_t>(threads)) {
    body(0, n);
    return;
  }
  // Rounded up: 10 items on 4 threads give 0-3, 3-6, 6-9 and 9-10. With 9 items the fourth range
  // is empty and is dropped below.
  const size_t c = (n + threads - 1) / threads;
  std::vector<std::function<void()>> tasks = {[&body, c, n] { body(0, std::min(c, n)); }};
  for (unsigned i = 1; i < threads; ++i) {
    const size_t from = c * i, to = std::min(c * i + c, n);
    if (from < to) tasks.push_back([&body, from, to] { body(from, to); });
  }
  runAll(tasks);
}

// With 3 threads the batches are 0, 1, 2 and then 3; a count of 0 is taken as 1.
void kitChunkBatches(unsigned threads, const std::function<void(int)>& chunk) {
  const int t = static_cast<int>(std::max(1u, threads));
  for (int k0 = 0; k0 < 4; k0 += t) {
    std::vector<std::function<void()>> tasks;
    for (int k = k0; k < std::min(k0 + t, 4); ++k) tasks.push_back([&chunk, k] { chunk(k); });
    runAll(tasks);
  }
}

}  // namespace zent::engine::jobs
