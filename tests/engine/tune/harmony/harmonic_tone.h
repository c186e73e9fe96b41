// A sung-like steady tone for the harmoniser's tests and benchmark: eight
// harmonics falling as 1/k, faded in over 20 ms.
#pragma once

#include <cmath>
#include <numbers>
#include <vector>

namespace zent::test {

inline std::vector<double> harmonicTone(double f0, int frames, double level = 0.3, double rate = 48000) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  const double fade = 0.02 * rate;
  for (int n = 0; n < frames; ++n) {
    double v = 0;
    for (int k = 1; k <= 8; ++k) v += std::sin(2 * std::numbers::pi * k * f0 * n / rate) / k;
    x[static_cast<size_t>(n)] = level * v * std::min(1.0, n / fade);
  }
  return x;
}

}  // namespace zent::test
