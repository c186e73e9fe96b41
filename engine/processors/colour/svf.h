// A topology-preserving state-variable filter with Butterworth damping
// (k = sqrt 2), run one sample at a time with its tangent
// g = tan(pi f / rate). Real-time safe.
#pragma once

#include <cmath>

namespace zent::dsp {

struct Svf {
  double s1 = 0, s2 = 0;

  struct Out {
    double high, band, low;
  };

  Out run(double x, double g) {
    constexpr double k = 1.4142135623730951;
    const double high = (x - (g + k) * s1 - s2) / (1 + k * g + g * g);
    const double band = s1 + g * high;
    const double low = s2 + g * band;
    s1 = band + g * high;
    s2 = low + g * band;
    return {high, band, low};
  }
  // Stores states below 1e-30 in magnitude as 0.
  void flush() {
    if (std::fabs(s1) < 1e-30) s1 = 0;
    if (std::fabs(s2) < 1e-30) s2 = 0;
  }
};

}  // namespace zent::dsp
