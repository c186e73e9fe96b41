#include "engine/processors/colour/model_stage.h"

#include <cstddef>
#include <cstring>

namespace zent::dsp {

const HalfbandDesign& halfbandDesign5() {
  static const HalfbandDesign design = designHalfband(5, 11.0);
  return design;
}

ModelStage::ModelStage(const HalfbandDesign& design)
    : stage_(design),
      half_(design.n),
      scratchIn_(static_cast<std::size_t>(kMaxStageBlock + 2 * design.n)),
      scratchOut_(kMaxStageBlock),
      fir_(kMaxStageBlock),
      direct_(kMaxStageBlock),
      interleaved_(2 * kMaxStageBlock) {}

void ModelStage::upsample(const double* in, int n, double* out) {
  stage_.upsample(in, n, out, scratchIn_.data(), scratchOut_.data());
}

void ModelStage::upsampleSplit(const double* in, int n, double* evenOut, double* oddOut) {
  upsample(in, n, interleaved_.data());
  for (int k = 0; k < n; ++k) {
    evenOut[k] = interleaved_[2 * k];
    oddOut[k] = interleaved_[2 * k + 1];
  }
}

void ModelStage::loadDecimator(const double* firBranch, const double* directBranch, int n) {
  if (n <= 0) return;
  std::memcpy(fir_.data(), firBranch, static_cast<std::size_t>(n) * sizeof(double));
  std::memcpy(direct_.data(), directBranch, static_cast<std::size_t>(n) * sizeof(double));
}

void ModelStage::loadSplit(const double* z, int n, double* carryIn) {
  if (n <= 0) return;
  if (carryIn == nullptr) {
    for (int k = 0; k < n; ++k) {
      fir_[k] = z[2 * k];
      direct_[k] = z[2 * k + 1];
    }
    return;
  }
  fir_[0] = *carryIn;
  for (int k = 1; k < n; ++k) fir_[k] = z[2 * k - 1];
  for (int k = 0; k < n; ++k) direct_[k] = z[2 * k];
  *carryIn = z[2 * n - 1];
}

void ModelStage::downsample(int n, double* out) {
  stage_.downsample(fir_.data(), direct_.data(), n, out, scratchIn_.data(), scratchOut_.data());
}

void ModelStage::clear() {
  stage_.clear();
  carry = 0.0;
}

}  // namespace zent::dsp
