// A biquad section whose coefficients glide linearly to new ones over 128
// samples, for the tape processors' speed- and setting-dependent filters.
// Transposed direct form II; each state below 1e-30 is stored as 0 on its
// own. Real-time safe.
#pragma once

#include <array>

#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

using SectionCoefficients = std::array<double, 5>;  // b0, b1, b2, a1, a2

struct RampedBiquad : Section {
  static constexpr int kSteps = 128;
  SectionCoefficients target{1.0, 0.0, 0.0, 0.0, 0.0};
  SectionCoefficients step{};
  int remaining = 0;

  // Takes next at once on the owner's first parameter read; otherwise glides
  // to it, restarting from where it stands when next differs from the
  // target or a glide is under way.
  void retarget(const SectionCoefficients& next, bool firstRead) {
    if (firstRead) {
      c = target = next;
      remaining = 0;
      return;
    }
    const bool restart = next != target || remaining != 0;
    target = next;
    if (!restart) return;
    for (int k = 0; k < 5; ++k) step[k] = (target[k] - c[k]) / kSteps;
    remaining = kSteps;
  }

  // Filters n samples (in and out may be the same buffer), advancing the
  // glide one step before each.
  void process(const double* in, double* out, int n) {
    for (int i = 0; i < n; ++i) {
      if (remaining > 0) {
        if (--remaining == 0) {
          c = target;
        } else {
          for (int k = 0; k < 5; ++k) c[k] += step[k];
        }
      }
      out[i] = run(in[i]);
    }
  }

  bool gliding() const { return remaining > 0; }
};

}  // namespace zent::dsp
