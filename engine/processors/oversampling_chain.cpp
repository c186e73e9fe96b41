/*
 * Raises a block's rate by a power of two and brings it back through a chain of half-band stages.
 * prepare sizes the buffers, up doubles level by level and returns the top level's buffer, and
 * down reads that same buffer, so changes made there in between reach the output. Both calls need
 * the same n and stages, within what prepare was given.
 */
#include "engine/processors/oversampling_chain.h"

#include <algorithm>

namespace zent::dsp {

size_t OversamplingChain::bytesFor(int stages, int maxBlock) {
  stages = std::clamp(stages, 1, kMostStages);
  const size_t block = static_cast<size_t>(std::max(maxBlock, 1));
  size_t doubles = 0;
  for (int k = 0; k < stages; ++k) {
    const size_t n = static_cast<size_t>((k == 0 ? halfbandDesign40() : halfbandDesign9()).n);
    doubles += 2 * (2 * (2 * n - 1) + n);  // a stage and its fresh copy: two histories and a delay
  }
  for (int k = 0; k <= stages; ++k) doubles += block << k;
  // The four work buffers match the longest input of a stage: with 2 stages and a block of 64 that
  // is 128 samples, while the levels hold 64, 128 and 256.
  const size_t widest = block << (stages - 1);
  doubles += 4 * widest + 2 * 40;
  return 2 * static_cast<size_t>(stages) * sizeof(HalfbandStage) + doubles * sizeof(double);
}

void OversamplingChain::prepare(int stages, int maxBlock) {
  stages = std::clamp(stages, 1, kMostStages);
  maxBlock = std::max(maxBlock, 1);
  stages_.clear();
  fresh_.clear();
  for (int k = 0; k < stages; ++k) {
    // The first doubling needs the steepest filter; above it the signal fills at most half the
    // band, so a shorter one is enough.
    const HalfbandDesign& design = k == 0 ? halfbandDesign40() : halfbandDesign9();
    stages_.emplace_back(design);
    fresh_.emplace_back(design);
  }
  for (int k = 0; k <= kMostStages; ++k) {
    levels_[static_cast<size_t>(k)].assign(k <= stages ? static_cast<size_t>(maxBlock) << k : 0, 0.0);
  }
  const size_t widest = static_cast<size_t>(maxBlock) << (stages - 1);
  filtered_.assign(widest, 0.0);
  delayed_.assign(widest, 0.0);
  scratchIn_.assign(widest + 2 * 40, 0.0);
  scratchOut_.assign(widest, 0.0);
}

double* OversamplingChain::up(const double* x, int n, int stages) {
  const double* from = x;
  for (int k = 0; k < stages; ++k) {
    double* to = levels_[static_cast<size_t>(k) + 1].data();
    stages_[static_cast<size_t>(k)].upsample(from, n << k, to, scratchIn_.data(), scratchOut_.data());
    from = to;
  }
  return levels_[static_cast<size_t>(stages)].data();
}

void OversamplingChain::down(int n, int stages, double* y) {
  // Plain split of the top-rate signal into its two phases.
  const double* top = levels_[static_cast<size_t>(stages)].data();
  // Needs stages of at least 1, as the shift count would otherwise be negative.
  const int topHalf = n << (stages - 1);
  for (int i = 0; i < topHalf; ++i) {
    filtered_[static_cast<size_t>(i)] = top[2 * i];
    delayed_[static_cast<size_t>(i)] = top[2 * i + 1];
  }
  for (int k = stages - 1; k >= 0; --k) {
    HalfbandStage& stage = stages_[static_cast<size_t>(k)];
    const int length = n << k;
    double* out = k == 0 ? y : levels_[static_cast<size_t>(k)].data();
    stage.downsample(filtered_.data(), delayed_.data(), length, out, scratchIn_.data(), scratchOut_.data());
    if (k == 0) break;
    const int half = length / 2;
    // For an output a, b, c, d the phases become the carried sample with b, and a with c; d waits
    // for the next block.
    if (k == stages - 1) {
      // The top stage's output goes down shifted by one sample.
      filtered_[0] = stage.carry;
      for (int i = 1; i < half; ++i) filtered_[static_cast<size_t>(i)] = out[2 * i - 1];
      for (int i = 0; i < half; ++i) delayed_[static_cast<size_t>(i)] = out[2 * i];
      stage.carry = out[length - 1];
    } else {
      for (int i = 0; i < half; ++i) {
        filtered_[static_cast<size_t>(i)] = out[2 * i];
        delayed_[static_cast<size_t>(i)] = out[2 * i + 1];
      }
    }
  }
}

void OversamplingChain::reset() {
  // Copies the untouched stages made by prepare, which clears histories and carry without
  // designing again.
  for (size_t k = 0; k < stages_.size(); ++k) stages_[k] = fresh_[k];
}

}  // namespace zent::dsp
