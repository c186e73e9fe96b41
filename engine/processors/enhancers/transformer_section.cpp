/*
 * Models a transformer as a saturating flux integrator whose output follows the change of flux per
 * sample. design turns the fields and seeded spreads into scales and coefficients and must run
 * before the other two methods. process carries flux and three limited memories from call to call,
 * while magnitude gives the response for small signals around the offset.
 */
#include "engine/processors/enhancers/transformer_section.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::dsp {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// 1 + q + q^2 + q^3 + q^4 for q = p^2: the series of 1 / (1 - p^2) near 0.
double series(double p2) { return 1.0 + p2 + p2 * p2 + p2 * p2 * p2 + p2 * p2 * p2 * p2; }

}  // namespace

void TransformerSection::design(const TransformerFields& fields, uint32_t seed, uint32_t salt, double tolerance,
                                double rate) {
  on = fields.on;
  const ComponentSpread spread(seed, salt);
  const double g = tolerance;
  const double level = maths::powEs(10.0, (fields.level + 0.6 * g * spread.draw(0x0BD794D6) - 22.0) / 20.0);
  outputScale = level * rate / (kTwoPi * fields.reference);
  inputScale = 1.0 / outputScale;
  omega = kTwoPi * fields.f0 * spread.factor(0.12, g, 0x85EBCA6B) / rate;
  // The limit of 0.6 keeps the resting point well away from the pole at 1.
  const double o = std::min(fields.offset * spread.factor(0.2, g, 0x91C35F41), 0.6);
  offset = o;
  // Uses the same series and the same 0.04 switch as process, so zero input at zero flux gives
  // zero output.
  offsetTerm = o * o < 0.04 ? o * series(o * o) : o / (1.0 - o * o);
  const double h = fields.loss * spread.factor(0.2, g, 0x17AF29AC);
  w1 = 0.008 * h;
  w2 = 0.005 * h;
  w3 = 0.002 * h;
  slope = (1.0 + o * o) / ((1.0 - o * o) * (1.0 - o * o)) + w1 + w2 + w3;
}

double TransformerSection::magnitude(double w) const {
  const double s = maths::sin(w);
  const double d = omega * slope + 1.0 - maths::cos(w);
  return 2.0 * maths::sin(w / 2.0) / std::sqrt(s * s + d * d);
}

void TransformerSection::process(double* x, int n) {
  const double d = w1 + w2 + w3;
  // Value and slope of p / (1 - p^2) at 0.985; beyond it the curve goes on as a straight line and
  // never meets the pole.
  constexpr double kEdge = 0.985, kEdgeValue = 33.08144416456759, kEdgeSlope = 2222.349118528906;
  for (int i = 0; i < n; ++i) {
    const double phi = offset + flux;
    const double h = x[i] * inputScale - (w3 * s3 + w2 * s2 + w1 * s1 - offsetTerm) * omega;
    const double p2 = phi * phi;
    double delta;
    if (p2 < 0.04) {
      // For small flux, 1 / (1 + m) is replaced by 1 - m + m^2, which avoids the division.
      const double m = omega * (5.0 * p2 * p2 + 3.0 * p2 + 1.0 + d);
      delta = (h - omega * phi * series(p2)) * (1.0 - m + m * m);
    } else {
      double core, slopeNow;
      if (phi > kEdge) {
        core = kEdgeValue + kEdgeSlope * (phi - kEdge);
        slopeNow = kEdgeSlope;
      } else if (phi < -kEdge) {
        core = -kEdgeValue + kEdgeSlope * (phi + kEdge);
        slopeNow = kEdgeSlope;
      } else {
        core = phi / (1.0 - p2);
        slopeNow = (1.0 + p2) / ((1.0 - p2) * (1.0 - p2));
      }
      // One Newton step of the implicit update; d is included because the memories move with
      // delta.
      delta = (h - omega * core) / (omega * (slopeNow + d) + 1.0);
    }
    x[i] = delta * outputScale;
    s3 = std::clamp(s3 + delta, -0.1, 0.1);
    flux += delta;
    s1 = std::clamp(s1 + delta, -0.004, 0.004);
    s2 = std::clamp(s2 + delta, -0.02, 0.02);
  }
  if (std::fabs(flux) < 1e-30) flux = 0.0;
}

}  // namespace zent::dsp
