// A biquad section (transposed direct form II, states flushed) whose
// coefficients glide linearly to a new design: each sample of a running
// ramp adds the per-coefficient step, and the last one lands exactly on the
// design. Real-time safe.
#pragma once

#include <array>

#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

struct RampedSection {
  Section section;                 // coefficients in use and states
  std::array<double, 5> target{1.0, 0.0, 0.0, 0.0, 0.0};
  std::array<double, 5> step{};
  int count = 0;

  // Takes the target at once.
  void snap() {
    section.c = target;
    count = 0;
  }
  // Starts a glide from the coefficients in use to the target.
  void start(int samples) {
    for (int i = 0; i < 5; ++i) step[i] = (target[i] - section.c[i]) / samples;
    count = samples;
  }
  // One sample of the glide, without running the section.
  void advance() {
    if (count > 0) {
      if (--count == 0) {
        section.c = target;
      } else {
        for (int i = 0; i < 5; ++i) section.c[i] += step[i];
      }
    }
  }
  double run(double x) {
    advance();
    return section.run(x);
  }
};

}  // namespace zent::dsp
