// Scene blends, LFO shapes and the morph glide.
#include "engine/instruments/origin/scenes.h"

#include <cmath>
#include <numbers>

#include "engine/instruments/origin/origin_parameters.h"

namespace zent::instruments::origin {

// Turns morph positions, LFO phases and glide steps into numbers using the arguments alone, with
// no state between calls. A scene entry is stored as NaN while unset, which is why it is tested
// with isnan and replaced by the base value before blending.
double sceneValue(const std::vector<double>& values, int entry, double x, double y) {
  const double baseValue = values[static_cast<size_t>(sceneBaseIndex(entry))];
  double corner[4];
  bool any = false;
  for (int s = 0; s < 4; ++s) {
    const double v = values[static_cast<size_t>(kSceneBase + kSceneEntries * s + entry)];
    any = any || !std::isnan(v);
    corner[s] = std::isnan(v) ? baseValue : v;
  }
  if (!any) return baseValue;
  // Entries 2, 5, 8 and 11 are the layer cutoffs. Halfway between 100 and 10000 the log2 blend
  // gives 1000, where a linear one would give 5050.
  const bool logarithmic = entry < 12 && entry % 3 == 2;
  if (logarithmic)
    for (double& v : corner) v = std::log2(v);
  const double blend = (1 - x) * (1 - y) * corner[0] + x * (1 - y) * corner[1] + (1 - x) * y * corner[2] + x * y * corner[3];
  return logarithmic ? std::exp2(blend) : blend;
}

double lfoShape(int shape, double phase, double sampleHold) {
  switch (shape) {
    case 0: return std::sin(2.0 * std::numbers::pi * phase);
    case 1: return 1.0 - 4.0 * std::fabs(phase - 0.5);
    case 2: return phase < 0.5 ? -1.0 : 1.0;
    case 3: return 1.0 - 2.0 * phase;
    case 4: return 2.0 * phase - 1.0;
    default: return sampleHold;
  }
}

bool glideToward(double& x, double& y, double targetX, double targetY, double step) {
  const double m = std::max(std::fabs(targetX - x), std::fabs(targetY - y));
  // With a step of 0 or more this also catches m == 0, so the divisions below never divide by
  // zero.
  if (step >= m) {
    x = targetX;
    y = targetY;
    return true;
  }
  x += (targetX - x) * step / m;
  y += (targetY - y) * step / m;
  return false;
}

}  // namespace zent::instruments::origin
