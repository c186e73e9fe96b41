// The biquad sections of the tune processors and the harmoniser: low-pass
// and high-pass sections designed through the maths facade (the same bits on
// every platform), run in transposed direct form II.
//
// A section at corner f for rate r with divisor d (twice its Q):
// w = 2 pi f / r, alpha = sin w / d, a0 = 1 + alpha, a1 = -2 cos w / a0,
// a2 = (1 - alpha) / a0; low-pass b0 = b2 = (1 - cos w) / 2 / a0,
// b1 = (1 - cos w) / a0; high-pass b0 = b2 = (1 + cos w) / 2 / a0,
// b1 = -(1 + cos w) / a0. The divisors kButterworth4 make a pair of sections
// a fourth-order Butterworth filter, kButterworth2 one section a
// second-order one.
//
// Pure and real-time safe.
#pragma once

#include "engine/foundations/filters/biquad.h"

namespace zent::tune {

using dsp::BiquadCoeffs;

inline constexpr double kButterworth4[2] = {1.0824, 2.6132};
inline constexpr double kButterworth2 = 1.4142135623730951;

BiquadCoeffs tuneLowpass(double frequency, double rate, double divisor);
BiquadCoeffs tuneHighpass(double frequency, double rate, double divisor);

// One sample through a section; s holds its two states (s1, s2).
inline double runSection(const BiquadCoeffs& c, double* s, double x) {
  const double y = c.b0 * x + s[0];
  s[0] = c.b1 * x - c.a1 * y + s[1];
  s[1] = c.b2 * x - c.a2 * y;
  return y;
}

// Both states to 0 when both are below 1e-30 in magnitude.
inline void flushSection(double* s) {
  if (s[0] < 1e-30 && s[0] > -1e-30 && s[1] < 1e-30 && s[1] > -1e-30) s[0] = s[1] = 0;
}

}  // namespace zent::tune
