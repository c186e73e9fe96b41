/*
 * score rates one offset, and findSpliceOffset runs it in two passes, the second only around the
 * winner of the first. The energy of the reference window is left out of the score: within a pass
 * it is the same for each offset and cannot change their order.
 */
#include "engine/processors/space/splice_offset.h"

#include <cmath>

namespace zent::dsp {
namespace {

constexpr double kEnergyFloor = 1e-24;

// Scores offset o over every step-th sample of the window; false when the
// candidate window carries no energy.
bool score(const DelayLine& line, int64_t reference, int64_t candidate, int o, int window, int step,
           double& out) {
  double sxy = 0.0;
  double syy = 0.0;
  for (int j = 0; j < window; j += step) {
    const double x = line.at(reference - j);
    const double y = line.at(candidate - o - j);
    sxy += x * y;
    syy += y * y;
  }
  // Negated so that a NaN energy is rejected too.
  if (!(syy > kEnergyFloor)) return false;
  out = sxy / std::sqrt(syy);
  return true;
}

}  // namespace

int findSpliceOffset(const DelayLine& line, int64_t reference, int64_t candidate, int radius,
                     int window) {
  if (radius < 0 || window <= 0) return 0;
  bool found = false;
  double best = 0.0;
  int coarse = 0;
  for (int o = -radius; o <= radius; o += 3) {
    double s = 0.0;
    if (score(line, reference, candidate, o, window, 3, s) && (!found || s > best)) {
      found = true;
      best = s;
      coarse = o;
    }
  }
  if (!found) return 0;

  // A winner at the edge of the range loses its outer neighbour, so the result stays within the
  // radius.
  const bool below = coarse > -radius && coarse - 1 <= radius;
  const bool centre = -radius <= coarse && coarse <= radius;
  const bool above = coarse + 1 >= -radius && coarse < radius;
  const int candidates[3] = {coarse - 1, coarse, coarse + 1};
  const bool allowed[3] = {below, centre, above};
  // The coarse scores summed a third of the samples and cannot be compared with full-window
  // scores, so the best is found afresh.
  found = false;
  int result = coarse;
  for (int k = 0; k < 3; ++k) {
    double s = 0.0;
    if (allowed[k] && score(line, reference, candidate, candidates[k], window, 1, s) &&
        (!found || s > best)) {
      found = true;
      best = s;
      result = candidates[k];
    }
  }
  return result;
}

}  // namespace zent::dsp
