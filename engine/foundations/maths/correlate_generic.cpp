/*
 * The same correlation in two-lane vector extensions, eight outputs per block and a scalar loop
 * for the remainder. With n > 0 and taps > 0, x must hold n + taps - 1 samples.
 */
#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

void correlateGeneric(const float* x, const float* h, int taps, int n, double* out) {
  typedef double Pair __attribute__((vector_size(16)));
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    Pair a0 = {0.0, 0.0}, a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < taps; ++j) {
      const Pair c = {static_cast<double>(h[j]), static_cast<double>(h[j])};
      const float* p = x + k + j;
      a0 = a0 + Pair{p[0], p[1]} * c;
      a1 = a1 + Pair{p[2], p[3]} * c;
      a2 = a2 + Pair{p[4], p[5]} * c;
      a3 = a3 + Pair{p[6], p[7]} * c;
    }
    // Each accumulator holds two neighbouring outputs, so a1[1] goes to out[k + 3].
    for (int i = 0; i < 2; ++i) {
      out[k + i] = a0[i];
      out[k + 2 + i] = a1[i];
      out[k + 4 + i] = a2[i];
      out[k + 6 + i] = a3[i];
    }
  }
  for (; k < n; ++k) {
    double acc = 0.0;
    for (int j = 0; j < taps; ++j) acc = acc + static_cast<double>(x[k + j]) * static_cast<double>(h[j]);
    out[k] = acc;
  }
}

}  // namespace zent::dsp
