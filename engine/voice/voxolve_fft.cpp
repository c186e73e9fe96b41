/*
 * Computes the 960-point transform by recursion: each level transforms p interleaved subsequences,
 * then combines them in place in out.
 */
#include "engine/voice/voxolve_fft.h"

#include <cmath>

namespace zent::engine::jobs::voxolve {

namespace {

// The product is 960, so n reaches 1 before depth could pass the last radix.
constexpr int kRadices[5] = {4, 4, 4, 3, 5};
constexpr double kPi = 3.14159265358979323846;

}  // namespace

Twiddles makeTwiddles() {
  Twiddles twiddles(kFftSize);
  for (int k = 0; k < kFftSize; ++k) {
    const double angle = -2.0 * kPi * k / kFftSize;
    twiddles[k] = {std::cos(angle), std::sin(angle)};
  }
  return twiddles;
}

void mixedRadixFft(const Twiddles& twiddles, const std::complex<double>* in, std::complex<double>* out, int n,
                   int stride, int depth) {
  if (n == 1) {
    out[0] = in[0];
    return;
  }
  const int p = kRadices[depth];
  const int m = n / p;
  for (int q = 0; q < p; ++q) mixedRadixFft(twiddles, in + q * stride, out + q * m, m, stride * p, depth + 1);
  // Steps through the 960-entry table as if it were made for n: at n = 240, s is 4.
  const int s = kFftSize / n;
  const int r = kFftSize / p;
  std::complex<double> t[5];
  for (int k = 0; k < m; ++k) {
    // All p inputs are copied first, because the sums below overwrite the same slots.
    for (int u = 0; u < p; ++u) t[u] = out[k + u * m] * twiddles[(u * k * s) % kFftSize];
    for (int q = 0; q < p; ++q) {
      std::complex<double> sum = 0.0;
      for (int u = 0; u < p; ++u) sum += t[u] * twiddles[((u * q) % p) * r];
      out[k + q * m] = sum;
    }
  }
}

}  // namespace zent::engine::jobs::voxolve
