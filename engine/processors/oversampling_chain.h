// One channel's chain of half-band stages for a non-linear stage run at 2, 4,
// 8 or 16 times the base rate.
//
// Stage 0 (the 80-tap design) steps between the base rate and 2x; every
// further stage uses the 18-tap design. up() brings a block of base-rate
// samples to the top rate, the caller shapes that buffer in place, and down()
// brings it back. On the way down the top stage's output is re-split with a
// one-sample shift (its carried sample first), which makes every round trip
// of two or more stages a whole number of base-rate samples: 79 at 2x, 88 at
// 4x, 92 at 8x, 94 at 16x.
//
// A processor may run fewer stages than it built (the lower ones); the
// unused stages keep their histories.
//
// Threads: one at a time. Real time: prepare allocates; up, down and reset
// neither allocate nor lock.
#pragma once

#include <array>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"

namespace zent::dsp {

class OversamplingChain {
 public:
  static constexpr int kMostStages = 4;

  // Builds `stages` (1..4) zeroed stages for blocks of up to maxBlock
  // base-rate samples. May throw std::bad_alloc; the owner catches it.
  void prepare(int stages, int maxBlock);
  // The heap bytes prepare(stages, maxBlock) holds.
  static size_t bytesFor(int stages, int maxBlock);

  // Upsamples n base-rate samples through the lowest `stages` stages and
  // returns the top-rate buffer (n << stages samples), which the caller may
  // change in place before down().
  double* up(const double* x, int n, int stages);
  // Brings the top-rate buffer of the last up() back to n samples in y.
  void down(int n, int stages, double* y);

  // Clears every history and carried sample.
  void reset();

 private:
  std::vector<HalfbandStage> stages_;
  std::vector<HalfbandStage> fresh_;  // zeroed copies that reset() assigns from
  std::array<std::vector<double>, kMostStages + 1> levels_;  // level k: maxBlock << k samples
  std::vector<double> filtered_;
  std::vector<double> delayed_;
  std::vector<double> scratchIn_;
  std::vector<double> scratchOut_;
};

}  // namespace zent::dsp
