#include "engine/foundations/maths/kernels.h"

#include <immintrin.h>

namespace zent::dsp {

// Compiled for AVX2 on its own; called only when the processor has it.
__attribute__((target("avx2"))) void firSymmetricAvx2(const double* h, int taps, const double* x, int n,
                                                       double* out) {
  if (n <= 0) return;
  if (taps < 2) {
    for (int k = 0; k < n; ++k) out[k] = 0.0;
    return;
  }
  const int pairs = taps / 2;
  const int last = taps - 1;
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < pairs; ++j) {
      const __m256d c = _mm256_broadcast_sd(h + j);
      const double* lo = x + k + j;
      const double* hi = x + k + last - j;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(c, _mm256_add_pd(_mm256_loadu_pd(lo), _mm256_loadu_pd(hi))));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(c, _mm256_add_pd(_mm256_loadu_pd(lo + 4), _mm256_loadu_pd(hi + 4))));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(c, _mm256_add_pd(_mm256_loadu_pd(lo + 8), _mm256_loadu_pd(hi + 8))));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(c, _mm256_add_pd(_mm256_loadu_pd(lo + 12), _mm256_loadu_pd(hi + 12))));
    }
    _mm256_storeu_pd(out + k, a0);
    _mm256_storeu_pd(out + k + 4, a1);
    _mm256_storeu_pd(out + k + 8, a2);
    _mm256_storeu_pd(out + k + 12, a3);
  }
  for (; k + 4 <= n; k += 4) {
    __m256d a = _mm256_setzero_pd();
    for (int j = 0; j < pairs; ++j) {
      const __m256d c = _mm256_broadcast_sd(h + j);
      a = _mm256_add_pd(a, _mm256_mul_pd(c, _mm256_add_pd(_mm256_loadu_pd(x + k + j),
                                                          _mm256_loadu_pd(x + k + last - j))));
    }
    _mm256_storeu_pd(out + k, a);
  }
  for (; k < n; ++k) {
    const double* lo = x + k;
    const double* hi = x + k + last;
    double acc = 0.0;
    for (int j = 0; j < pairs; ++j) acc = acc + h[j] * (lo[j] + hi[-j]);
    out[k] = acc;
  }
}

}  // namespace zent::dsp
