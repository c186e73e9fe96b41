// Single-precision delay rings and linear parameter glides for the colour
// processors. Sizing allocates (std::bad_alloc reaches the caller); every
// other operation is real-time safe.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <vector>

#include "engine/processors/smoothed.h"

namespace zent::dsp {

// A ring of float samples, its length a power of two. A write stores the
// sample rounded to float and advances; read(k) returns the sample written k
// writes before the latest (k below the length).
class DelayRing {
 public:
  // Sizes the ring to the smallest power of two of at least minLength
  // (at least 1) samples, all zero.
  void size(int minLength);
  // The heap bytes size(minLength) holds.
  static size_t bytesFor(int minLength) {
    return std::bit_ceil(static_cast<unsigned>(std::max(minLength, 1))) * sizeof(float);
  }
  void write(double x) {
    samples_[static_cast<unsigned>(index_)] = static_cast<float>(x);
    index_ = (index_ + 1) & mask_;
  }
  double read(int k) const { return samples_[static_cast<unsigned>((index_ - 1 - k) & mask_)]; }
  // Writes x and returns the sample written `delay` writes before it.
  double delay(double x, int delay) {
    write(x);
    return read(delay);
  }
  // For each sample: writes input[i], then reads at the fractional delay
  // d = max(2, delays[i]) by Catmull-Rom between the samples at distances
  // floor(d) - 1 and floor(d), an effective delay of d - 1 samples. input
  // and output may be the same buffer.
  void processModulated(const double* input, const double* delays, double* output, int n);
  void clear();
  int length() const { return mask_ + 1; }

 private:
  std::vector<float> samples_ = std::vector<float>(1, 0.0f);
  int mask_ = 0;
  int index_ = 0;
};

// The colour processors' linear parameter glide: Smoothed over 128 samples,
// the last step landing exactly on the target.
using ParamRamp = Smoothed;
constexpr int kRampSteps = 128;

}  // namespace zent::dsp
