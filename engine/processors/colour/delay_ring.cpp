/*
 * Sizes and clears a power-of-two sample ring and reads it at a varying fractional delay, writing
 * each input before its read.
 */
#include "engine/processors/colour/delay_ring.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

void DelayRing::size(int minLength) {
  int length = 1;
  while (length < minLength) length <<= 1;
  samples_.assign(static_cast<unsigned>(length), 0.0f);
  mask_ = length - 1;
  index_ = 0;
}

void DelayRing::processModulated(const double* input, const double* delays, double* output, int n) {
  for (int i = 0; i < n; ++i) {
    write(input[i]);
    // Below 2, read(k - 2) would wrap to the oldest sample; 2.25 gives k = 2, t = 0.25 and reads
    // distances 0 to 3.
    const double d = std::max(2.0, delays[i]);
    const double whole = std::floor(d);
    const double t = d - whole;
    const int k = static_cast<int>(whole);
    const double p0 = read(k - 2), p1 = read(k - 1), p2 = read(k), p3 = read(k + 1);
    output[i] = p1 + t * (0.5 * (p2 - p0)) + t * t * (p0 - 2.5 * p1 + 2 * p2 - 0.5 * p3) +
                t * t * t * (1.5 * (p1 - p2) + 0.5 * (p3 - p0));
  }
}

void DelayRing::clear() {
  for (float& x : samples_) x = 0.0f;
  index_ = 0;
}

}  // namespace zent::dsp
