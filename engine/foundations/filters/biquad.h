// Biquad sections and the cookbook designers.
//
// A section is five doubles b0, b1, b2, a1, a2, normalised so that a0 = 1:
//   y[n] = b0 x[n] + b1 x[n-1] + b2 x[n-2] - a1 y[n-1] - a2 y[n-2].
// A first-order section has b2 = a2 = 0; the pass-through is (1, 0, 0, 0, 0).
// Designers write into caller-owned arrays of sections; a slot is the index of
// a section's first double (0, 5, 10, ...).
//
// The cookbook designers are bilinear-transform designs prewarped at their
// frequency. They take the output first, frequencies in Hz, gains in dB and
// the sample rate. Every designer first clamps its frequency with
// clampDesignFrequency. They never fail: a NaN frequency, gain or q gives NaN
// coefficients, so callers validate their parameters.
//
// All designers are pure and reentrant, allocate nothing and lock nothing. They
// use the platform maths library, so results may differ in the last bits
// between platforms.
#pragma once

namespace zent::dsp {

inline constexpr int kBiquadDoubles = 5;

struct BiquadCoeffs {
  double b0 = 1.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double a1 = 0.0;
  double a2 = 0.0;

  static BiquadCoeffs fromSection(const double* section);
  void toSection(double* section) const;
};

// Writes the pass-through section (1, 0, 0, 0, 0).
void writePassThrough(double* out);

// max(frequency, 5), then min(., 0.499 * rate); a NaN frequency stays NaN.
double clampDesignFrequency(double frequency, double rate);

void designHighPass(double* out, double rate, double frequency, double q);
void designLowPass(double* out, double rate, double frequency, double q);
// 0 dB at the centre frequency.
void designBandPass(double* out, double rate, double frequency, double q);
void designPeak(double* out, double rate, double frequency, double gainDb, double q);
// The shelves take q directly in their alpha; there is no slope parameter.
void designLowShelf(double* out, double rate, double frequency, double gainDb, double q);
void designHighShelf(double* out, double rate, double frequency, double gainDb, double q);

}  // namespace zent::dsp
