// The Voxolve network's parallel-for: pool(n, body) splits [0, n) into
// contiguous ranges of at least 8 items, one per thread up to the pool's
// thread count, runs range 0 on the calling thread and the others on threads
// started for the call, and returns once every range is done. Below 16 items
// or with fewer than 2 threads the body runs inline as body(0, n).
//
// Failures never leave a thread behind: a range whose thread cannot be
// started runs on the calling thread after range 0; an exception thrown by
// the body is kept per range; every started thread is joined; then the first
// exception in range order is rethrown to the caller. One pool may be called
// from several threads at once. Not for the audio thread.
#pragma once

#include <functional>
#include <thread>

namespace zent::engine::jobs::voxolve {

using PoolBody = std::function<void(int begin, int end)>;
using Pool = std::function<void(int n, const PoolBody& body)>;

// Starts one worker thread; throws (as std::thread does) when it cannot.
using ThreadStart = std::thread (*)(std::function<void()> body);

// A pool of `threads` threads (the caller's included), started with `start`.
Pool makePool(int threads, ThreadStart start = nullptr);

// The job pool's thread count from the hardware threads the platform
// reports: 0 counts as 1, at most 8.
int jobPoolThreads(int hardwareThreads);
// The decoder pool's: half the job pool's (rounded down), at least 1.
int decoderPoolThreads(int hardwareThreads);

}  // namespace zent::engine::jobs::voxolve
