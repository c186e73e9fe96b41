/*
 * Integrates a signal into core flux one sample at a time and returns the scaled change of flux.
 * coreSaturation solves each step with one linearised correction and carries flux and play states
 * in CoreState; coreResidual runs it for one sample beside a linear integrator and returns the
 * difference.
 */
#include "engine/processors/colour/core_saturation.h"

#include <algorithm>
#include <cmath>

namespace zent::dsp {

namespace {

// Value and slope of u / (1 - u^2) at u = 0.985, where the linear
// continuation takes over.
constexpr double kEdge = 0.985;
constexpr double kEdgeSlope = 2222.349118528906;
constexpr double kEdgeValue = 33.08144416456759;

}  // namespace

void coreSaturation(CoreState& s, double* samples, int n) {
  const double d = s.weight1 + s.weight2 + s.weight3;
  const double k = s.leak;
  for (int i = 0; i < n; ++i) {
    const double u = s.fluxOffset + s.flux;
    const double h =
        samples[i] * s.inputGain - k * (s.weight1 * s.play1 + s.weight2 * s.play2 + s.weight3 * s.play3 - s.reference);
    const double u2 = u * u;
    double l;
    if (u2 < 0.04) {
      // Below |u| = 0.2, power series replace the curve and its slope, and 1 - m + m^2 replaces 1
      // / (1 + m), so no division is needed.
      const double m = (5 * k * u2 + 3 * k) * u2 + (1 + d) * k;
      const double f = u * (u2 * u2 * u2 * u2 + (u2 * u2 + 1) * (u2 + 1));
      l = (h - k * f) * (1 - (1 - m) * m);
    } else {
      double f, slope;
      if (u > kEdge) {
        f = (u - kEdge) * kEdgeSlope + kEdgeValue;
        slope = kEdgeSlope;
      } else if (u < -kEdge) {
        f = (u + kEdge) * kEdgeSlope - kEdgeValue;
        slope = kEdgeSlope;
      } else {
        const double w = 1 - u2;
        f = u / w;
        slope = (1 + u2) / (w * w);
      }
      l = (h - k * f) / (k * (slope + d) + 1);
    }
    s.flux += l;
    // Each play state follows the flux up to its limit, then stays there until the flux turns
    // back.
    s.play1 = std::clamp(s.play1 + l, -0.004, 0.004);
    s.play2 = std::clamp(s.play2 + l, -0.02, 0.02);
    s.play3 = std::clamp(s.play3 + l, -0.1, 0.1);
    samples[i] = l * s.outputGain;
  }
  if (std::fabs(s.flux) < 1e-30) s.flux = 0.0;
}

double coreResidual(CoreState& s, double* linear, double o, double drive) {
  const double leak = (1 + s.weight1 + s.weight2 + s.weight3) * s.leak;
  // Approximates 1 / (1 + leak), as the small-signal branch above does.
  const double gain = 1 - (1 - leak) * leak;
  const double dc = std::min(drive, 16.0);
  double shaped = o * dc;
  coreSaturation(s, &shaped, 1);
  const double l = (o * dc * s.inputGain - leak * *linear) * gain;
  *linear = *linear + l;
  if (std::fabs(*linear) < 1e-30) *linear = 0.0;
  return dc > 1e-9 ? (shaped - l * s.outputGain) / dc : 0.0;
}

}  // namespace zent::dsp
