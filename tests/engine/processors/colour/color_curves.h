// The colour curves written from their definitions, for the tests.
#pragma once

#include <cmath>

namespace zent::test {

inline double colorCurveRef(int model, double u, double b) {
  switch (model) {
    case 0: return std::tanh(u + 0.6 * b) - std::tanh(0.6 * b);
    case 1: return 1.06 * u / std::pow(1 + std::pow(std::fabs(u), 2.2), 1 / 2.2);
    case 2: return 1.25 * 2 / M_PI * std::atan(1.6 * (0.15 * b * u * u + u));
    case 3: return u >= 0 ? 1 - std::exp(-1.3 * u) : std::exp(0.91 * u) - 1;
    case 4: return std::sin(1.2 * u);
    default: return std::tanh(3 * u + b);
  }
}

}  // namespace zent::test
