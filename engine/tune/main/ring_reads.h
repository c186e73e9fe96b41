// Reads of the correction core's sample rings (power-of-two length, mask =
// length - 1) at a running time held as a double.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::tune::main {

// The slot of time t.
inline std::size_t ringIndex(double t, unsigned mask) {
  return static_cast<std::size_t>(static_cast<int64_t>(t) & mask);
}

// The four-point cubic (Catmull-Rom) read at fractional time t.
inline double cubicRead(const std::vector<double>& ring, unsigned mask, double t) {
  const double f = std::floor(t), u = t - f;
  const double ym = ring[ringIndex(f - 1, mask)], y0 = ring[ringIndex(f, mask)], y1 = ring[ringIndex(f + 1, mask)],
               y2 = ring[ringIndex(f + 2, mask)];
  return y0 + 0.5 * u * ((y1 - ym) + u * ((2 * ym - 5 * y0 + 4 * y1 - y2) + u * (3 * (y0 - y1) + y2 - ym)));
}

// The linear read at fractional time t.
inline double linearRead(const std::vector<double>& ring, unsigned mask, double t) {
  const double f = std::floor(t), u = t - f;
  const double a = ring[ringIndex(f, mask)];
  return a + (ring[ringIndex(f + 1, mask)] - a) * u;
}

}  // namespace zent::tune::main
