// The head of a recording: when it first sounds (a 5 ms block holding a
// sample at -50 dBFS) and when it first leaves digital silence (-60 dBFS).
#pragma once

#include <cstddef>
#include <vector>

namespace zent::engine::analysis {

// Start of the first block of `step` samples holding |x| >= threshold; the
// signal's length when none does (0 for an empty signal).
size_t firstBlockAbove(const std::vector<float>& mono, double threshold, size_t step);

struct Head {
  double firstSound = 0.0;  // seconds
  double silentHead = 0.0;  // seconds
};
Head readHead(const std::vector<float>& mono, double rate);

}  // namespace zent::engine::analysis
