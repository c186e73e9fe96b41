// The largest magnitude of a block of samples, for peak meters.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zent::maths {

// The largest of `most` and the magnitudes of x[0..n). Each step is
// m = v > m ? v : m, so a NaN among the values never wins (a NaN `most`
// stays), and without one the order does not matter (a magnitude is never
// -0): four running values share the work. Always inlined, so that in code
// compiled for AVX2 (run_wide.h) the four are one register. No allocation.
[[gnu::always_inline]] inline double largestMagnitude(double most, const double* x, size_t n) {
  using Four = double __attribute__((vector_size(32)));
  using Bits = int64_t __attribute__((vector_size(32)));
  const Bits magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
  Four lanes = {most, most, most, most};
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Four v;
    std::memcpy(&v, x + i, sizeof v);
    v = reinterpret_cast<Four>(reinterpret_cast<Bits>(v) & magnitude);
    lanes = v > lanes ? v : lanes;
  }
  for (int k = 1; k < 4; ++k) lanes[0] = lanes[k] > lanes[0] ? lanes[k] : lanes[0];
  most = lanes[0];
  for (; i < n; ++i) {
    const double v = std::fabs(x[i]);
    most = v > most ? v : most;
  }
  return most;
}

}  // namespace zent::maths
