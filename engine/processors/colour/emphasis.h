// A one-pole emphasis pair: a shelf that lifts the band above its corner by
// a gain G, and the exact inverse that takes the lift out again. In z:
// boost (A - B z^-1) / (1 - (1 - t) z^-1), with t the one-pole coefficient,
// A = G - (G - 1) t and B = (1 - t) G; cut is its reciprocal. Real-time
// safe.
#pragma once

#include <cmath>

#include "engine/processors/signal.h"

namespace zent::dsp {

struct Emphasis {
  double t = 0, gain = 1, a = 1, b = 1;

  // gainDb above hz at rate; no corner (hz <= 0) gives t = 0.
  static Emphasis design(double gainDb, double hz, double rate) {
    Emphasis e;
    e.gain = std::pow(10.0, gainDb / 20);
    e.t = hz > 0 ? 1 - std::exp(-2 * 3.141592653589793 * hz / rate) : 0.0;
    e.a = e.gain - (e.gain - 1) * e.t;
    e.b = (1 - e.t) * e.gain;
    return e;
  }
  // One sample through the lift; lowPass is its state.
  double boost(double x, double& lowPass) const {
    lowPass = flushTiny(lowPass + t * (x - lowPass));
    return x + (gain - 1) * (x - lowPass);
  }
  // One sample through the inverse; prevIn and prevOut are its memory.
  double cut(double y, double& prevIn, double& prevOut) const {
    const double v = (y - (1 - t) * prevIn + b * prevOut) / a;
    prevIn = flushTiny(y);
    prevOut = flushTiny(v);
    return v;
  }
};

}  // namespace zent::dsp
