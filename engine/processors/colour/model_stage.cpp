/*
 * Doubles and halves the rate of one channel by half-band steps and chains up to three of them.
 * Each stage keeps its own filter history and work buffers; downsample reads the phases that
 * loadDecimator or loadSplit left there, so a load must come first. raiseThrough climbs from st[0]
 * upward and lowerThrough comes back down through the same stages.
 */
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
  // An empty shifted load would otherwise overwrite the carry with z[-1].
  if (n <= 0) return;
  if (carryIn == nullptr) {
    for (int k = 0; k < n; ++k) {
      fir_[k] = z[2 * k];
      direct_[k] = z[2 * k + 1];
    }
    return;
  }
  // With n = 2 the filtered phase gets the old carry and z[1], the direct phase z[0] and z[2], and
  // z[3] waits as the carry for the next block.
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

void ChainBuffers::size(int maxFrames) {
  const auto frames = static_cast<std::size_t>(maxFrames);
  up2.assign(2 * frames, 0.0);
  up4.assign(4 * frames, 0.0);
  up8.assign(8 * frames, 0.0);
  down4.assign(4 * frames, 0.0);
  down2.assign(2 * frames, 0.0);
}

double* raiseThrough(ModelStage* st, int exponent, const double* in, int n, ChainBuffers& b) {
  st[0].upsample(in, n, b.up2.data());
  if (exponent == 1) return b.up2.data();
  st[1].upsample(b.up2.data(), 2 * n, b.up4.data());
  if (exponent == 2) return b.up4.data();
  st[2].upsample(b.up4.data(), 4 * n, b.up8.data());
  return b.up8.data();
}

void lowerThrough(ModelStage* st, int exponent, int n, ChainBuffers& b, double* out) {
  // For exponent 3 and n = 64 the top stage turns 256 pairs into 256 samples in down4, the next
  // turns 128 into down2, and st[0] writes 64 to out.
  for (int k = exponent - 1; k >= 0; --k) {
    const int pairs = n << k;
    double* down = k == 0 ? out : (k == 2 ? b.down4.data() : b.down2.data());
    st[k].downsample(pairs, down);
    if (k > 0) st[k - 1].loadSplit(down, pairs / 2, k == exponent - 1 ? &st[k].carry : nullptr);
  }
}

}  // namespace zent::dsp
