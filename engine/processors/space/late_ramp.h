// A linear glide whose step is added before the value is used and which
// lands on its target after the last sample of the glide, so that sample
// still uses the stepped value (the mix and width of the reverb and the
// echo). Real-time safe.
#pragma once

namespace zent::dsp {

struct LateRamp {
  double now = 0;
  double target = 0;
  double step = 0;
  int count = 0;

  void jump(double v) { now = target = v, step = 0, count = 0; }
  // Glides from the value in use to v over `samples` samples.
  void glide(double v, int samples) {
    target = v;
    step = (target - now) / samples;
    count = samples;
  }
  // The value of the next sample.
  double next() {
    if (count == 0) return now;
    now += step;
    if (--count > 0) return now;
    const double used = now;
    now = target;
    return used;
  }
};

}  // namespace zent::dsp
