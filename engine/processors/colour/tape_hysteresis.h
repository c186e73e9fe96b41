// zent-tape2's saturation: the curve g(f) = f / (f^4 + a f^2 + 1)^(1/4) of
// the driven input f = gain x, blended with a state that relaxes towards it
// and, while the input moves towards the curve, jumps part of the way (the
// hysteresis). Blend 1 is the plain curve. The drive gain and the blend glide
// per sample. Real-time safe.
#pragma once

#include <cmath>

#include "engine/processors/signal.h"

namespace zent::dsp {

struct HysteresisState {
  double driven = 0, state = 0, last = 0;
  double gain = 1, gainTarget = 1, gainStep = 0;
  double blend = 1, blendTarget = 1, blendStep = 0;
  int remaining = 0;
  double shape = 0;
  double k[2] = {0, 0};  // relaxation: normal, and for inputs below 1e-20

  // New drive gain, blend and curve shape: taken at once with snap, else
  // glided to over `steps` samples when they differ from the current values
  // or a glide is under way.
  void retarget(double gainNow, double blendNow, double shapeNow, bool snap, int steps) {
    gainTarget = gainNow;
    blendTarget = blendNow;
    shape = shapeNow;
    if (snap) {
      gain = gainNow;
      blend = blendNow;
      remaining = 0;
    } else if (gainNow != gain || blendNow != blend || remaining > 0) {
      gainStep = (gainTarget - gain) / steps;
      blendStep = (blendTarget - blend) / steps;
      remaining = steps;
    }
  }

  double curve(double f) const {
    const double f2 = f * f;
    return f / std::sqrt(std::sqrt(f2 * f2 + shape * f2 + 1));
  }

  // One sample.
  double step(double x) {
    if (remaining > 0) {
      if (--remaining == 0) {
        gain = gainTarget;
        blend = blendTarget;
      } else {
        gain += gainStep;
        blend += blendStep;
      }
    }
    const double f = gain * x, g = curve(f);
    const double d = f - driven, s = state;
    const double rate = std::fabs(x) < 1e-20 ? k[1] : k[0];
    double next;
    if (d * (g - s) > 0) {
      const double w = std::fabs(d) * 33.333333333333336;
      const double h = (s + w * g) / (w + 1);
      next = h + rate * (g - h);
    } else {
      next = s + rate * (g - s);
    }
    state = flushTiny(next);
    last = flushTiny((1 - blend) * state + blend * g);
    driven = f;
    return last;
  }

  // The pairs (fir[i], direct[i]) in time order, in place. With no glide
  // and blend exactly 1 this is the plain curve, after which the last driven
  // input and output stand as the driven input and the state.
  void process(double* fir, double* direct, int n) {
    if (remaining == 0 && blend == 1.0) {
      for (int i = 0; i < n; ++i) {
        fir[i] = curve(gain * fir[i]);
        driven = gain * direct[i];
        direct[i] = curve(driven);
      }
      if (n > 0) state = last = direct[n - 1];
      return;
    }
    for (int i = 0; i < n; ++i) {
      fir[i] = step(fir[i]);
      direct[i] = step(direct[i]);
    }
  }

  void clear() { driven = state = last = 0; }
};

}  // namespace zent::dsp
