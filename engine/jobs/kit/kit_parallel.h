// The drum kit split's threads: a step cuts its n items into T ranges (or
// runs them all on the calling thread when T < 2 or n < 2T), runs the first
// on the calling thread and the others on threads of their own, and joins
// them all. A body that throws, or a thread that cannot be started, is
// rethrown on the calling thread after every started thread is joined.
#pragma once

#include <cstddef>
#include <functional>

namespace zent::engine::jobs {

void kitParallelFor(size_t n, unsigned threads, const std::function<void(size_t from, size_t to)>& body);

// Runs chunk(0..3) in batches of T, the calling thread taking the first of
// each batch.
void kitChunkBatches(unsigned threads, const std::function<void(int chunk)>& chunk);

}  // namespace zent::engine::jobs
