// Row sums shared by the converter and the varispeed read (internal).
#pragma once

#include <algorithm>
#include <cstdint>

namespace zent::engine::src::rows {

// True when a filter whose first tap reads input position `first` (taps
// positions in all) touches no sample of a channel of `frames` samples. Decided
// in doubles, so far-out positions never reach an integer index.
inline bool outsideChannel(double first, int32_t taps, uint64_t frames) {
  return !(first < static_cast<double>(frames)) || !(first + taps > 0);
}

// Sum over k < taps of in[first + k] * row[k], from 0 in increasing k, with the
// samples outside the channel left out. Only for positions that are not
// outsideChannel.
inline double rowSum(const double* row, int32_t taps, const float* in, uint64_t frames, int64_t first) {
  const int64_t begin = std::max<int64_t>(0, -first);
  const int64_t end = std::min<int64_t>(taps, static_cast<int64_t>(frames) - first);
  double acc = 0;
  for (int64_t k = begin; k < end; ++k) acc = acc + static_cast<double>(in[first + k]) * row[k];
  return acc;
}

// The sums of two rows over the same inputs, in one pass.
inline void rowSums(const double* rowA, const double* rowB, int32_t taps, const float* in, uint64_t frames,
                    int64_t first, double& a, double& b) {
  const int64_t begin = std::max<int64_t>(0, -first);
  const int64_t end = std::min<int64_t>(taps, static_cast<int64_t>(frames) - first);
  double accA = 0, accB = 0;
  for (int64_t k = begin; k < end; ++k) {
    const double v = in[first + k];
    accA = accA + v * rowA[k];
    accB = accB + v * rowB[k];
  }
  a = accA;
  b = accB;
}

}  // namespace zent::engine::src::rows
