// A biquad section in transposed direct form II whose two states are zeroed
// together once both are below 1e-30 in magnitude. Flushing each state on
// its own lets a section whose |a1| exceeds 1 (a low-pass above about a
// tenth of the rate, for one) cycle at that level for ever, so silence never
// comes back as exact zeros. Real-time safe.
#pragma once

#include <cmath>

#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

struct SettlingSection : Section {
  double run(double x) {
    const double y = c[0] * x + z1;
    z1 = c[1] * x - c[3] * y + z2;
    z2 = c[2] * x - c[4] * y;
    if (std::fabs(z1) < 1e-30 && std::fabs(z2) < 1e-30) z1 = z2 = 0.0;
    return y;
  }
};

}  // namespace zent::dsp
