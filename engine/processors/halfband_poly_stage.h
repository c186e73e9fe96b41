// One rate step of the preamp's oversampled path above 2x: a half-band
// stage that doubles a block's rate, or halves it from a block of
// interleaved samples, optionally with the phases shifted by one sample
// (even phase from the odd positions, the block's last sample carried).
//
// The three designs above 2x are process-wide constants built once on first
// use: 6 taps beta 10 (2x-4x), 4 taps beta 10 (4x-8x), 3 taps beta 8
// (8x-16x); the second console's oversampler uses them as well.
// Construction allocates; upsample, downsample and clear are real-time safe.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"

namespace zent::dsp {

// The designs, 0: 2x-4x, 1: 4x-8x, 2: 8x-16x.
const HalfbandDesign& preampHalfbandDesign(int step);

class HalfbandPolyStage {
 public:
  // largestBlock: the most samples handed to one call, at the lower rate.
  HalfbandPolyStage(const HalfbandDesign& design, int largestBlock);
  // The heap bytes such a stage holds beside its own record.
  static size_t bytesFor(const HalfbandDesign& design, int largestBlock) {
    const size_t n = static_cast<size_t>(design.n);
    const size_t block = static_cast<size_t>(std::max(largestBlock, 0));
    return (5 * n - 2 + block + 2 * n + 3 * block) * sizeof(double);
  }

  // n samples in, 2n out; n <= largestBlock.
  void upsample(const double* x, int n, double* y);
  // 2n samples in, n out; n <= largestBlock. y may not alias z.
  void downsample(const double* z, int n, double* y, bool shifted);
  void clear();

 private:
  HalfbandStage stage_;
  std::vector<double> scratchIn_, scratchOut_, even_, odd_;
  double carry_ = 0.0;
};

}  // namespace zent::dsp
