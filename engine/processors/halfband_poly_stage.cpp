/*
 * Wraps a HalfbandStage with its own work buffers, so callers pass just signals and a length.
 * Upsampling goes straight through, while downsampling first splits the interleaved input into two
 * phases.
 */
#include "engine/processors/halfband_poly_stage.h"

#include <cstddef>

namespace zent::dsp {

const HalfbandDesign& preampHalfbandDesign(int step) {
  static const HalfbandDesign designs[3] = {designHalfband(6, 10.0), designHalfband(4, 10.0), designHalfband(3, 8.0)};
  return designs[step];
}

HalfbandPolyStage::HalfbandPolyStage(const HalfbandDesign& design, int largestBlock)
    : stage_(design),
      scratchIn_(static_cast<std::size_t>(largestBlock + 2 * design.n)),
      scratchOut_(static_cast<std::size_t>(largestBlock)),
      even_(static_cast<std::size_t>(largestBlock)),
      odd_(static_cast<std::size_t>(largestBlock)) {}

void HalfbandPolyStage::upsample(const double* x, int n, double* y) {
  stage_.upsample(x, n, y, scratchIn_.data(), scratchOut_.data());
}

void HalfbandPolyStage::downsample(const double* z, int n, double* y, bool shifted) {
  if (n <= 0) return;
  // With n = 2 and input a, b, c, d, the even phase is the carried sample and b, the odd phase a
  // and c; d is carried into the next shifted call.
  if (shifted) {
    even_[0] = carry_;
    for (int k = 1; k < n; ++k) even_[k] = z[2 * k - 1];
    for (int k = 0; k < n; ++k) odd_[k] = z[2 * k];
    carry_ = z[2 * n - 1];
  } else {
    for (int k = 0; k < n; ++k) {
      even_[k] = z[2 * k];
      odd_[k] = z[2 * k + 1];
    }
  }
  stage_.downsample(even_.data(), odd_.data(), n, y, scratchIn_.data(), scratchOut_.data());
}

void HalfbandPolyStage::clear() {
  stage_.clear();
  carry_ = 0.0;
}

}  // namespace zent::dsp
