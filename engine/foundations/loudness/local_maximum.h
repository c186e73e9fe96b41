// Internal to the true-peak meter: the test of one oversampled value u between
// its neighbours a and b.
#pragma once

#include <cmath>

namespace zent::engine::detail {

// True when |u| is at least its neighbours' values on u's side of zero; then
// magnitude receives |u| raised to the vertex of the parabola through the
// three points (when they curve downwards).
inline bool localMaximum(double a, double u, double b, double& magnitude) {
  double g = a;
  double n = b;
  if (u < 0) {
    g = -a;
    n = -b;
  }
  double mag = std::fabs(u);
  if (!(mag >= g && mag >= n)) return false;
  const double curv = g - 2.0 * mag + n;
  if (curv < 0) mag = mag + (n - g) * (n - g) / (-8.0 * curv);
  magnitude = mag;
  return true;
}

}  // namespace zent::engine::detail
