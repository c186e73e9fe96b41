// A frequency that glides geometrically to a new target over 128 samples,
// the last step landing exactly on the target. Real-time safe.
#pragma once

#include <cmath>

namespace zent::dsp {

struct GeometricGlide {
  static constexpr int kSteps = 128;
  double current = 0, target = 0, ratio = 1;
  int count = 0;

  void jump(double value) {
    current = target = value;
    ratio = 1;
    count = 0;
  }
  // Starts a glide when value differs from the target (NaN counts as
  // different).
  void glide(double value) {
    if (value == target) return;
    target = value;
    ratio = std::pow(target / current, 1.0 / kSteps);
    count = kSteps;
  }
  void settle() { jump(target); }
  double advance() {
    if (count > 0) current = --count == 0 ? target : current * ratio;
    return current;
  }
};

}  // namespace zent::dsp
