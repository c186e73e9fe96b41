/*
 * Turns a frame's power into one object's mask. The constructor fixes the crossovers per bin,
 * advance slides the windows over time, and masks reads their medians while sliding another window
 * across the frame's bins. The time windows must therefore be advanced before masks is called; the
 * frequency window is refilled on each call.
 */
#include "engine/jobs/stemvane/object_masks.h"

#include <algorithm>

#include "engine/foundations/maths/maths.h"

namespace zent::engine::jobs {

namespace {
constexpr double kPi = 3.141592653589793;
}

double raisedCosineStep(double f, double a, double b) {
  if (f <= a) return 0.0;
  if (f >= b) return 1.0;
  return 0.5 - 0.5 * maths::cos(kPi * (f - a) / (b - a));
}

double softThreshold(double x) {
  // Continuous at both ends: 0.325 gives y = 0.5 and returns 0.1625.
  const double y = (x - 0.15) / 0.35;
  if (y <= 0) return 0.0;
  return y < 1 ? x * y : x;
}

// Before the thresholds the four shares add up to 1 when S is above 0; otherwise all masks are 0.
BinMasks binMasks(double H, double Q, double z, double low, double mid) {
  const double S = H + Q;
  const double h = S > 0 ? H / S : 0.0;
  const double q = S > 0 ? Q / S : 0.0;
  const double v = z * z * z * z * mid;
  BinMasks m;
  m.mask[0] = softThreshold(q);
  m.mask[1] = softThreshold(h * low);
  m.mask[2] = softThreshold(v * (1 - low) * h);
  m.mask[3] = softThreshold((1 - v) * (1 - low) * h);
  m.mask[4] = m.mask[0] + m.mask[1] + m.mask[2] + m.mask[3];
  return m;
}

ObjectMasks::ObjectMasks(int frameSize, double rate)
    : bins_(frameSize / 2 + 1), time_(static_cast<size_t>(bins_)), low_(bins_), low400_(bins_), mid_(bins_) {
  for (int k = 0; k < bins_; ++k) {
    const double f = k * rate / frameSize;
    low_[k] = 1 - raisedCosineStep(f, 120, 200);
    low400_[k] = 1 - raisedCosineStep(f, 200, 400);
    mid_[k] = raisedCosineStep(f, 100, 200) * (1 - raisedCosineStep(f, 5000, 9000));
  }
}

void ObjectMasks::advance(const double* outgoing, const double* incoming) {
  for (int k = 0; k < bins_; ++k)
    if (outgoing[k] != incoming[k]) time_[k].replace(outgoing[k], incoming[k]);
}

void ObjectMasks::masks(int object, const double* P, const double* re0, const double* im0, const double* re1,
                        const double* im1, double* mask) {
  const int half = bins_ - 1;
  // The window around bin 0 has zeros for the eight places below it.
  double start[MedianWindow::kSize] = {};
  for (int i = 0; i <= 8; ++i) start[8 + i] = P[i];
  frequency_.assign(start);
  for (int k = 0; k <= half; ++k) {
    if (k > 0) {
      // Bin k's window covers k - 8 to k + 8, with zeros beyond either end.
      const double outgoing = k >= 9 ? P[k - 9] : 0.0;
      const double incoming = k + 8 <= half ? P[k + 8] : 0.0;
      if (outgoing != incoming) frequency_.replace(outgoing, incoming);
    }
    const double H = time_[k].median();
    const double Q = std::max((P[k] - H) * low400_[k], frequency_.median());
    double z = 0.0;
    // Identical channels give 1; opposite ones are held at 0.
    if (re1 && P[k] > 0) z = std::max(0.0, 2 * (re0[k] * re1[k] + im0[k] * im1[k]) / P[k]);
    mask[k] = binMasks(H, Q, z, low_[k], mid_[k]).mask[object];
  }
}

}  // namespace zent::engine::jobs
