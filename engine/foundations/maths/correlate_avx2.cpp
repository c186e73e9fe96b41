/*
 * Correlates float samples with float taps in double precision: out[k] is the sum of x[k + j] *
 * h[j] over the taps. Sixteen outputs are built at once, and the rest one by one, so with n = 35
 * the blocks start at 0 and 16 and outputs 32 to 34 are scalar.
 */
#include <immintrin.h>

#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

// Compiled for AVX2 on its own; called only when the processor has it.
__attribute__((target("avx2"))) void correlateAvx2(const float* x, const float* h, int taps, int n, double* out) {
  int k = 0;
  for (; k + 16 <= n; k += 16) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    for (int j = 0; j < taps; ++j) {
      const __m256d c = _mm256_set1_pd(static_cast<double>(h[j]));
      const float* p = x + k + j;
      // A product of two floats is exact in double, so only the additions round, in the same tap
      // order as the scalar loop.
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p)), c));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p + 4)), c));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p + 8)), c));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(p + 12)), c));
    }
    _mm256_storeu_pd(out + k, a0);
    _mm256_storeu_pd(out + k + 4, a1);
    _mm256_storeu_pd(out + k + 8, a2);
    _mm256_storeu_pd(out + k + 12, a3);
  }
  for (; k < n; ++k) {
    double acc = 0.0;
    for (int j = 0; j < taps; ++j) acc = acc + static_cast<double>(x[k + j]) * static_cast<double>(h[j]);
    out[k] = acc;
  }
}

}  // namespace zent::dsp
