/*
 * Turns a corner frequency into normalised low- or high-pass biquad coefficients in two steps, so
 * one angle can serve several sections that differ in q.
 */
#include "engine/tune/harmony/sections.h"

#include "engine/foundations/maths/maths.h"

namespace zent::tune {

SectionAngle sectionAngle(double frequency, double rate) {
  constexpr double kTwoPi = 6.283185307179586;
  const double w = kTwoPi * frequency / rate;
  return {maths::cos(w), maths::sin(w)};
}

HarmonySection designSection(SectionShape shape, SectionAngle angle, double q) {
  const double c = angle.cos;
  // The usual design divides by 2Q, so q is twice the section's Q: 1.414 means Q = 0.707.
  const double alpha = angle.sin / q;
  const double a0 = 1.0 + alpha;
  HarmonySection s;
  if (shape == SectionShape::LowPass) {
    s.b0 = s.b2 = (1.0 - c) / 2.0 / a0;
    s.b1 = (1.0 - c) / a0;
  } else {
    s.b0 = s.b2 = (1.0 + c) / 2.0 / a0;
    s.b1 = -(1.0 + c) / a0;
  }
  s.a1 = -2.0 * c / a0;
  s.a2 = (1.0 - alpha) / a0;
  return s;
}

}  // namespace zent::tune
