// Dynamic-programming beat tracking on a range of an onset curve at a known
// period: each frame scores its normalised strength plus the best
// predecessor half to twice a period earlier, less a squared-log-ratio
// penalty; the best chain ending in the last period is traced back.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::analysis {

// out: beat frames over curve[from, to), relative to from, ascending.
void trackBeats(std::vector<int64_t>& out, const std::vector<double>& curve, int64_t from, int64_t to,
                double period);

}  // namespace zent::engine::analysis
