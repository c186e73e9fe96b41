// What a pure delay through the air enhancers' single-precision rings gives:
// the input lag samples late, each sample rounded to float, times gain.
#pragma once

#include <cstddef>
#include <vector>

namespace zent::test {

inline std::vector<double> delayedFloat(const std::vector<double>& x, int lag, double gain = 1.0) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = static_cast<size_t>(lag); n < x.size(); ++n)
    y[n] = static_cast<double>(static_cast<float>(x[n - static_cast<size_t>(lag)])) * gain;
  return y;
}

}  // namespace zent::test
