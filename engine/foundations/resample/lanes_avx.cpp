#include <immintrin.h>

#include "engine/foundations/resample/lanes.h"

namespace zent::engine::src::lanes {

static_assert(kLanes == 16, "the wide kernels are written for 16 lanes");

// Two outputs at a time, 4 x 4 lanes each: eight independent sums.
__attribute__((target("avx2"))) void laneAvx2(const double* x, const double* const* rows, const int64_t* offsets,
                                              int64_t count, int32_t taps, double* result) {
  int64_t j = 0;
  for (; j + 2 <= count; j += 2) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, b0 = a0, b1 = a0, b2 = a0, b3 = a0;
    const double* ra = rows[j];
    const double* rb = rows[j + 1];
    const double* xa = x + offsets[j] * kLanes;
    const double* xb = x + offsets[j + 1] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const __m256d ca = _mm256_broadcast_sd(ra + k);
      const __m256d cb = _mm256_broadcast_sd(rb + k);
      const double* va = xa + static_cast<int64_t>(k) * kLanes;
      const double* vb = xb + static_cast<int64_t>(k) * kLanes;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(va), ca));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(va + 4), ca));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(va + 8), ca));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(va + 12), ca));
      b0 = _mm256_add_pd(b0, _mm256_mul_pd(_mm256_loadu_pd(vb), cb));
      b1 = _mm256_add_pd(b1, _mm256_mul_pd(_mm256_loadu_pd(vb + 4), cb));
      b2 = _mm256_add_pd(b2, _mm256_mul_pd(_mm256_loadu_pd(vb + 8), cb));
      b3 = _mm256_add_pd(b3, _mm256_mul_pd(_mm256_loadu_pd(vb + 12), cb));
    }
    double* out = result + j * kLanes;
    _mm256_storeu_pd(out, a0);
    _mm256_storeu_pd(out + 4, a1);
    _mm256_storeu_pd(out + 8, a2);
    _mm256_storeu_pd(out + 12, a3);
    _mm256_storeu_pd(out + 16, b0);
    _mm256_storeu_pd(out + 20, b1);
    _mm256_storeu_pd(out + 24, b2);
    _mm256_storeu_pd(out + 28, b3);
  }
  for (; j < count; ++j) {
    __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0;
    const double* ra = rows[j];
    const double* xa = x + offsets[j] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const __m256d ca = _mm256_broadcast_sd(ra + k);
      const double* va = xa + static_cast<int64_t>(k) * kLanes;
      a0 = _mm256_add_pd(a0, _mm256_mul_pd(_mm256_loadu_pd(va), ca));
      a1 = _mm256_add_pd(a1, _mm256_mul_pd(_mm256_loadu_pd(va + 4), ca));
      a2 = _mm256_add_pd(a2, _mm256_mul_pd(_mm256_loadu_pd(va + 8), ca));
      a3 = _mm256_add_pd(a3, _mm256_mul_pd(_mm256_loadu_pd(va + 12), ca));
    }
    double* out = result + j * kLanes;
    _mm256_storeu_pd(out, a0);
    _mm256_storeu_pd(out + 4, a1);
    _mm256_storeu_pd(out + 8, a2);
    _mm256_storeu_pd(out + 12, a3);
  }
}

// Four outputs at a time, 2 x 8 lanes each: eight independent sums.
__attribute__((target("avx512f"))) void laneAvx512(const double* x, const double* const* rows,
                                                   const int64_t* offsets, int64_t count, int32_t taps,
                                                   double* result) {
  int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m512d a0 = _mm512_setzero_pd(), a1 = a0, b0 = a0, b1 = a0, c0 = a0, c1 = a0, d0 = a0, d1 = a0;
    const double* ra = rows[j];
    const double* rb = rows[j + 1];
    const double* rc = rows[j + 2];
    const double* rd = rows[j + 3];
    const double* xa = x + offsets[j] * kLanes;
    const double* xb = x + offsets[j + 1] * kLanes;
    const double* xc = x + offsets[j + 2] * kLanes;
    const double* xd = x + offsets[j + 3] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const int64_t at = static_cast<int64_t>(k) * kLanes;
      const __m512d ca = _mm512_set1_pd(ra[k]);
      const __m512d cb = _mm512_set1_pd(rb[k]);
      const __m512d cc = _mm512_set1_pd(rc[k]);
      const __m512d cd = _mm512_set1_pd(rd[k]);
      a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_loadu_pd(xa + at), ca));
      a1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_loadu_pd(xa + at + 8), ca));
      b0 = _mm512_add_pd(b0, _mm512_mul_pd(_mm512_loadu_pd(xb + at), cb));
      b1 = _mm512_add_pd(b1, _mm512_mul_pd(_mm512_loadu_pd(xb + at + 8), cb));
      c0 = _mm512_add_pd(c0, _mm512_mul_pd(_mm512_loadu_pd(xc + at), cc));
      c1 = _mm512_add_pd(c1, _mm512_mul_pd(_mm512_loadu_pd(xc + at + 8), cc));
      d0 = _mm512_add_pd(d0, _mm512_mul_pd(_mm512_loadu_pd(xd + at), cd));
      d1 = _mm512_add_pd(d1, _mm512_mul_pd(_mm512_loadu_pd(xd + at + 8), cd));
    }
    double* out = result + j * kLanes;
    _mm512_storeu_pd(out, a0);
    _mm512_storeu_pd(out + 8, a1);
    _mm512_storeu_pd(out + 16, b0);
    _mm512_storeu_pd(out + 24, b1);
    _mm512_storeu_pd(out + 32, c0);
    _mm512_storeu_pd(out + 40, c1);
    _mm512_storeu_pd(out + 48, d0);
    _mm512_storeu_pd(out + 56, d1);
  }
  for (; j < count; ++j) {
    __m512d a0 = _mm512_setzero_pd(), a1 = a0;
    const double* ra = rows[j];
    const double* xa = x + offsets[j] * kLanes;
    for (int32_t k = 0; k < taps; ++k) {
      const int64_t at = static_cast<int64_t>(k) * kLanes;
      const __m512d ca = _mm512_set1_pd(ra[k]);
      a0 = _mm512_add_pd(a0, _mm512_mul_pd(_mm512_loadu_pd(xa + at), ca));
      a1 = _mm512_add_pd(a1, _mm512_mul_pd(_mm512_loadu_pd(xa + at + 8), ca));
    }
    double* out = result + j * kLanes;
    _mm512_storeu_pd(out, a0);
    _mm512_storeu_pd(out + 8, a1);
  }
}

}  // namespace zent::engine::src::lanes
