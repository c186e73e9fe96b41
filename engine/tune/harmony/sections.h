// Cascades of the tune biquad sections for the harmoniser: each section run
// in transposed direct form II with its states flushed in pairs below 1e-30,
// designed as Butterworth low- or high-pass filters. Real-time safe.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>

#include "engine/tune/processor/tune_biquad.h"

namespace zent::tune {

// Divisors (twice each section's Q) of the fourth- and eighth-order
// Butterworth filters, first section first.
inline constexpr std::array<double, 2> kHarmonyButterworth4 = {1.0823922002923938, 2.6131259297527527};
inline constexpr std::array<double, 4> kHarmonyButterworth8 = {1.0195911582083184, 1.2026897738700906,
                                                               1.7999524462728311, 5.125830895483011};

enum class SectionShape { LowPass, HighPass };

template <size_t N>
struct SectionCascade {
  // All coefficients 0 until designed (a cleared voice filter passes nothing).
  std::array<BiquadCoeffs, N> sections = zeroSections();
  std::array<double, 2 * N> states{};  // s1, s2 of each section

  void design(SectionShape shape, double frequency, double rate, const std::array<double, N>& divisors) {
    for (size_t k = 0; k < N; ++k) {
      sections[k] = shape == SectionShape::LowPass ? tuneLowpass(frequency, rate, divisors[k])
                                                   : tuneHighpass(frequency, rate, divisors[k]);
    }
  }

  // The tune sections' step (runSection, then flushSection) written out on
  // the cascade's own states: called through the state pointer, this loop
  // ran about a fifth slower.
  double run(double x) {
    for (size_t k = 0; k < N; ++k) {
      const BiquadCoeffs& c = sections[k];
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

 private:
  static std::array<BiquadCoeffs, N> zeroSections() {
    std::array<BiquadCoeffs, N> zero;
    zero.fill(BiquadCoeffs{0, 0, 0, 0, 0});
    return zero;
  }
};

}  // namespace zent::tune
