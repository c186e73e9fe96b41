// Cascades of biquad sections for the harmoniser: transposed direct form II,
// states below 1e-30 flushed to 0 in pairs, and the Butterworth low- and
// high-pass designs built from the maths facade. Real-time safe.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

namespace zent::tune {

struct HarmonySection {
  double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;  // a0 normalised to 1
};

// Divisors (twice each section's Q) of the fourth- and eighth-order
// Butterworth filters, first section first.
inline constexpr std::array<double, 2> kHarmonyButterworth4 = {1.0823922002923938, 2.6131259297527527};
inline constexpr std::array<double, 4> kHarmonyButterworth8 = {1.0195911582083184, 1.2026897738700906,
                                                        1.7999524462728311, 5.125830895483011};

enum class SectionShape { LowPass, HighPass };

// The cosine and sine of a corner frequency's angle 2 pi frequency / rate.
struct SectionAngle {
  double cos, sin;
};
SectionAngle sectionAngle(double frequency, double rate);

// One section at that angle with divisor q.
HarmonySection designSection(SectionShape shape, SectionAngle angle, double q);

template <size_t N>
struct SectionCascade {
  std::array<HarmonySection, N> sections{};
  std::array<double, 2 * N> states{};  // s1, s2 of each section

  void design(SectionShape shape, double frequency, double rate, const std::array<double, N>& divisors) {
    const SectionAngle angle = sectionAngle(frequency, rate);
    for (size_t k = 0; k < N; ++k) sections[k] = designSection(shape, angle, divisors[k]);
  }

  double run(double x) {
    for (size_t k = 0; k < N; ++k) {
      const HarmonySection& c = sections[k];
      double& s1 = states[2 * k];
      double& s2 = states[2 * k + 1];
      const double y = c.b0 * x + s1;
      s1 = c.b1 * x - c.a1 * y + s2;
      s2 = c.b2 * x - c.a2 * y;
      if (std::fabs(s1) < 1e-30 && std::fabs(s2) < 1e-30) s1 = s2 = 0.0;
      x = y;
    }
    return x;
  }

  bool quiet() const {
    for (double s : states) {
      if (s != 0.0) return false;
    }
    return true;
  }

  void clearStates() { states.fill(0.0); }
};

}  // namespace zent::tune
