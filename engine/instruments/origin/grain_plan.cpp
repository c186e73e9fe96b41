// Grain geometry and timing.
#include "engine/instruments/origin/grain_plan.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/origin/origin_random.h"

namespace zent::instruments::origin {

GrainPlan planGrain(const LayerState& layer, const GrainModulation& m, uint32_t& random, double rate) {
  GrainPlan plan;
  const double j = signedOf(xorshift32(random));
  plan.ratio = std::exp2(m.semitones / 12.0) * std::exp2(j * layer.jitter / 1200.0);

  double p = layer.position;
  // Wrapping is limited to scanning layers: otherwise a still position of exactly 1.0 would jump
  // from the region's end to its start.
  if (m.scanPhase != 0.0 || layer.scan != 0.0) {
    p += m.scanPhase;
    p -= std::floor(p);
  }
  const double w = std::clamp(layer.spray + m.sprayOffset + (m.texture - 0.5) * 0.4, 0.0, 1.0);
  const double c = std::clamp(p + m.positionOffset, 0.0, 1.0);
  const double r = unitOf(xorshift32(random));
  const double first = static_cast<double>(layer.first), length = static_cast<double>(layer.last - layer.first);
  double centre = (w * (r - 0.5) + c) * length + first;

  plan.frames = std::max(layer.grain * m.lengthFactor * rate, 64.0);
  // The source frames the grain reads, with four spare, but no more than the region holds. The
  // following lines turn centre into a start and pull it inside the region, first at the low end
  // and then at the high end.
  const double span = std::min(plan.ratio * plan.frames + 4.0, length);
  centre = std::max(centre - span / 2.0, first);
  plan.start = static_cast<int64_t>(std::floor(std::min(centre, static_cast<double>(layer.last) - span)));
  plan.end = std::min(plan.start + static_cast<int64_t>(std::ceil(span)), layer.last);

  const double q = signedOf(xorshift32(random));
  const double angle = (q * layer.spread + 1.0) * std::numbers::pi / 4.0;
  const double overlap = layer.density * m.densityFactor * (0.8 * m.texture + 0.6) * layer.grain * m.lengthFactor;
  // Overlap estimates how many grains sound at once, and the level falls with its root: an overlap
  // of 4 halves the gain. The factor sqrt2 gives a lone centred grain a gain of 1 per side.
  const double scale = std::numbers::sqrt2 / std::sqrt(std::max(overlap, 1.0));
  plan.left = std::cos(angle) * scale;
  plan.right = std::sin(angle) * scale;
  return plan;
}

double grainInterval(const LayerState& layer, double texture, double densityFactor, uint32_t& random, double rate) {
  const double r = unitOf(xorshift32(random));
  // At texture 0.5 the density factor is 1, so density 10 and r = 0.5 wait a tenth of a second.
  // The floor of 0.5 prevents division by zero.
  return (0.85 + 0.3 * r) * rate / std::max((0.8 * texture + 0.6) * layer.density * densityFactor, 0.5);
}

}  // namespace zent::instruments::origin
