// A value that glides to a new target over a fixed number of samples.
// Real-time safe.
#pragma once

#include <cmath>

namespace zent::dsp {

struct Smoothed {
  double current = 0.0;
  double target = 0.0;
  double step = 0.0;
  int count = 0;

  // Takes the value at once.
  void jump(double value) {
    current = target = value;
    step = 0.0;
    count = 0;
  }
  // Glides to value over `samples` samples when it differs from the target
  // (a NaN on either side counts as different); with `always` even when not.
  void glide(double value, int samples, bool always = false) {
    if (!always && value == target) return;
    target = value;
    step = (target - current) / samples;
    count = samples;
  }
  // Finishes any glide at once.
  void settle() { jump(target); }
  // One sample: the value to use for it.
  double advance() {
    if (count > 0) current = --count == 0 ? target : current + step;
    return current;
  }
};

}  // namespace zent::dsp
