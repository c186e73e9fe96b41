// Row sums shared by the converter and the varispeed read (internal).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/foundations/resample/resample.h"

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

// out[i] = interpolatedTap(bank, in, frames, position(i)) as a float, for
// i < count. Runs of four outputs whose taps all lie inside the channel are
// summed side by side, eight independent sums in flight, each still in
// increasing tap order; an output on a whole row keeps its first sum. The
// results are the same as one output at a time.
template <class Position>
void interpolatedRun(const Bank& bank, const float* in, uint64_t frames, uint64_t count, Position position,
                     float* out) {
  constexpr int kRun = 4;
  const int32_t taps = bank.taps;
  uint64_t i = 0;
  for (; i + kRun <= count; i += kRun) {
    int64_t first[kRun];
    const double* rowA[kRun];
    double d[kRun];
    bool inside = true;
    for (int q = 0; q < kRun; ++q) {
      const double x = position(i + q);
      const double whole = std::floor(x);
      const double at = whole - bank.lead;
      const double f = bank.phases * (x - whole);
      const double row = std::min(static_cast<double>(bank.phases - 1), std::floor(f));
      d[q] = f - row;
      inside = inside && at >= 0 && at + taps <= static_cast<double>(frames);
      if (!inside) break;
      first[q] = static_cast<int64_t>(at);
      rowA[q] = bank.coefficients.data() + static_cast<int64_t>(row) * taps;
    }
    if (!inside) {
      for (int q = 0; q < kRun; ++q) out[i + q] = static_cast<float>(interpolatedTap(bank, in, frames, position(i + q)));
      continue;
    }
    const float *in0 = in + first[0], *in1 = in + first[1], *in2 = in + first[2], *in3 = in + first[3];
    const double *a0 = rowA[0], *a1 = rowA[1], *a2 = rowA[2], *a3 = rowA[3];
    const double *b0 = a0 + taps, *b1 = a1 + taps, *b2 = a2 + taps, *b3 = a3 + taps;
    double sa0 = 0, sa1 = 0, sa2 = 0, sa3 = 0, sb0 = 0, sb1 = 0, sb2 = 0, sb3 = 0;
    for (int32_t k = 0; k < taps; ++k) {
      const double v0 = in0[k], v1 = in1[k], v2 = in2[k], v3 = in3[k];
      sa0 = sa0 + v0 * a0[k];
      sb0 = sb0 + v0 * b0[k];
      sa1 = sa1 + v1 * a1[k];
      sb1 = sb1 + v1 * b1[k];
      sa2 = sa2 + v2 * a2[k];
      sb2 = sb2 + v2 * b2[k];
      sa3 = sa3 + v3 * a3[k];
      sb3 = sb3 + v3 * b3[k];
    }
    out[i] = static_cast<float>(d[0] == 0 ? sa0 : sa0 + d[0] * (sb0 - sa0));
    out[i + 1] = static_cast<float>(d[1] == 0 ? sa1 : sa1 + d[1] * (sb1 - sa1));
    out[i + 2] = static_cast<float>(d[2] == 0 ? sa2 : sa2 + d[2] * (sb2 - sa2));
    out[i + 3] = static_cast<float>(d[3] == 0 ? sa3 : sa3 + d[3] * (sb3 - sa3));
  }
  for (; i < count; ++i) out[i] = static_cast<float>(interpolatedTap(bank, in, frames, position(i)));
}

}  // namespace zent::engine::src::rows
