#include "engine/tune/harmony/sections.h"

#include "engine/foundations/maths/maths.h"

namespace zent::tune {

HarmonySection designSection(SectionShape shape, double frequency, double rate, double q) {
  constexpr double kTwoPi = 6.283185307179586;
  const double w = kTwoPi * frequency / rate;
  const double c = maths::cos(w);
  const double alpha = maths::sin(w) / q;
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
