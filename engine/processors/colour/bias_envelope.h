// The bias point that follows the driven signal's power: p^2 through two
// cascaded one-pole smoothers of coefficient c gives s, and the bias point
// is bias - depth s / (1 + s), taken on the frames the caller marks and held
// in between. Real-time safe.
#pragma once

#include "engine/processors/signal.h"

namespace zent::dsp {

struct BiasEnvelope {
  double power = 0;   // first smoother
  double smooth = 0;  // second smoother
  double held = 0;    // the bias point in force

  double next(double p, double c, double depth, double bias, bool take) {
    power = flushTiny(power + c * (p * p - power));
    smooth = flushTiny(smooth + c * (power - smooth));
    if (take) held = bias - depth * smooth / (1 + smooth);
    return held;
  }
};

}  // namespace zent::dsp
