// Small pieces of the block loop shared by the reverb and the echo.
// Real-time safe.
#pragma once

#include <cmath>

#include "engine/processors/signal.h"
#include "engine/processors/space/delay_line.h"

namespace zent::dsp {

// Raises peak to |v| when that is larger; a NaN wins and stays.
inline void raisePeak(double& peak, double v) {
  const double m = std::fabs(v);
  if (!std::isnan(peak) && !(m <= peak)) peak = m;
}

// One allpass diffuser section over n samples of x, in place: line holds
// its state, read delay samples back; gains[i] is the coefficient at sample
// i. Every value stored raises peak.
inline void runAllpass(DelayLine& line, int delay, const double* gains, double* x, int n, double& peak) {
  for (int i = 0; i < n; ++i) {
    const double g = gains[i];
    const double r = line.tap(delay);
    const double v = flushTiny(x[i] - g * r);
    line.write(v);
    raisePeak(peak, v);
    x[i] = g * v + r;
  }
}

}  // namespace zent::dsp
