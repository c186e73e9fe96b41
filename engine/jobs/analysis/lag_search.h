// The codec delay search: the lag of one channel against another at which
// their cross-correlation over a window is greatest.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace zent::engine::jobs {

// For L = -4096 .. 4096, S(L) = sum over j < length of codec[start + j + L] *
// master[start + j] in double (indices outside either channel count 0).
// Returns the first L with the greatest S (ties go to the most negative lag).
// progress((L + 4096) / 8193) follows every L that is a multiple of 256 (33
// calls); it must be set. Sums are taken in a fixed order, so the result is
// the same on every run.
int64_t findLag(const std::vector<float>& master, const std::vector<float>& codec, int64_t start, int64_t length,
                const std::function<void(double)>& progress);

}  // namespace zent::engine::jobs
