/*
 * Builds the low-pass and high-pass sections from one shared formula, in which a sign of +1 or -1
 * flips the cosine and the middle coefficient.
 */
#include "engine/tune/processor/tune_biquad.h"

#include <numbers>

#include "engine/foundations/maths/maths.h"

namespace zent::tune {

namespace {

BiquadCoeffs section(double frequency, double rate, double divisor, double sign) {
  const double w = 2 * std::numbers::pi * frequency / rate;
  const double c = maths::cos(w);
  const double alpha = maths::sin(w) / divisor;
  const double a0 = 1 + alpha;
  BiquadCoeffs out;
  // At zero frequency the low-pass numerator sums to 2 (1 - c) / a0, as does 1 + a1 + a2, so the
  // gain there is 1.
  out.b0 = (1 - sign * c) / 2 / a0;
  out.b1 = sign * (1 - sign * c) / a0;
  out.b2 = out.b0;
  out.a1 = -2 * c / a0;
  out.a2 = (1 - alpha) / a0;
  return out;
}

}  // namespace

BiquadCoeffs tuneLowpass(double frequency, double rate, double divisor) {
  return section(frequency, rate, divisor, 1);
}

BiquadCoeffs tuneHighpass(double frequency, double rate, double divisor) {
  return section(frequency, rate, divisor, -1);
}

}  // namespace zent::tune
