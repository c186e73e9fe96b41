// One half-band rate step of one channel for the analog-model kit: doubles a
// block's rate, or halves it from two phases the caller loads first.
//
// A stage takes at most kMaxStageBlock new samples per call. Construction
// allocates (std::bad_alloc reaches the caller); every other operation is
// real-time safe and filters through firSymmetric.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"

namespace zent::dsp {

constexpr int kMaxStageBlock = 256;

// The kit's own design for the step from 4x to 8x: half 5, beta 11 (10 taps),
// built once on first use.
const HalfbandDesign& halfbandDesign5();

class ModelStage {
 public:
  // The design must outlive the stage.
  explicit ModelStage(const HalfbandDesign& design);
  // The heap bytes a stage of this design holds beside its own record.
  static size_t bytesFor(const HalfbandDesign& design) {
    const size_t n = static_cast<size_t>(design.n);
    return (5 * n - 2 + 2 * n + 6 * static_cast<size_t>(kMaxStageBlock)) * sizeof(double);
  }

  // n samples in, 2n out. Even outputs are the filtered phase (doubled), odd
  // outputs the input delayed by half - 1: the stage delays by 2 half - 1
  // samples of the doubled rate. in and out may not alias.
  void upsample(const double* in, int n, double* out);
  // The same, with the filtered phase in evenOut and the direct phase in
  // oddOut, n samples each.
  void upsampleSplit(const double* in, int n, double* evenOut, double* oddOut);

  // Loads the two phases of a high-rate block for downsample: the filtered
  // branch and the direct branch, n samples each.
  void loadDecimator(const double* firBranch, const double* directBranch, int n);
  // Loads 2n high-rate samples z split into the phases. Plain split
  // (carry null): filtered z[2k], direct z[2k + 1]. Shifted split: filtered
  // z[2k - 1] with z[-1] = *carry, direct z[2k]; *carry becomes z[2n - 1],
  // one more high-rate sample of delay.
  void loadSplit(const double* z, int n, double* carry);
  // After a load of n samples: n samples at the halved rate. A plain split
  // delays by 2 half - 1 high-rate samples with unity gain at DC.
  void downsample(int n, double* out);

  // Zeroes the histories, delay ring and carry.
  void clear();

  int half() const { return half_; }

  // One high-rate sample of this stage's output that a shifted split of the
  // stage below carries from block to block.
  double carry = 0.0;

 private:
  HalfbandStage stage_;
  int half_;
  std::vector<double> scratchIn_, scratchOut_, fir_, direct_, interleaved_;
};

// Work buffers of one chain of stages (2x, 4x, 8x) for blocks of up to
// maxFrames base-rate frames (at most kMaxStageBlock / 4 at 8x).
struct ChainBuffers {
  std::vector<double> up2, up4, up8, down4, down2;
  void size(int maxFrames);
  // The heap bytes size(maxFrames) holds.
  static size_t bytesFor(int maxFrames) { return 20 * static_cast<size_t>(std::max(maxFrames, 0)) * sizeof(double); }
};

// Raises n base-rate frames through st[0 .. exponent - 1] (exponent 1 to 3)
// and returns the 2^exponent n high-rate samples (in b's buffers).
double* raiseThrough(ModelStage* st, int exponent, const double* in, int n, ChainBuffers& b);

// Brings the phases loaded into the top stage st[exponent - 1]
// (2^(exponent - 1) n of each) down to n frames in out: the stage below the
// top loads a shifted split carried in the top stage's carry, lower ones a
// plain split.
void lowerThrough(ModelStage* st, int exponent, int n, ChainBuffers& b, double* out);

}  // namespace zent::dsp
