// The vocal fix's worker rule: a range of work split into contiguous chunks
// over at most 8 threads.
#pragma once

#include <cstdint>
#include <functional>

namespace zent::engine::jobs::vocal_fix {

// Runs body(begin, end) over [0, work). T = min(the job's thread count, 8,
// work / minRange); T <= 1 runs body(0, work) on the caller. Otherwise chunks
// of ceil(work / T): the caller runs the first, started threads the others
// (a range whose thread cannot start runs on the caller after its own). All
// threads are joined; then the exception of the lowest range, if any, is
// rethrown. body must write only data of its own range.
void fanOutRanges(int64_t work, int64_t minRange, const std::function<void(int64_t, int64_t)>& body);

}  // namespace zent::engine::jobs::vocal_fix
