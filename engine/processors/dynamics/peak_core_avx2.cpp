// The AVX2 forms of the true-peak block kernels. Each gives exactly the
// bits of the portable form: the same products and sums in the same order,
// no fused multiply-add.
#include <immintrin.h>

#include "engine/processors/dynamics/peak_core.h"

namespace zent::dsp {

namespace {

using W = __m256d;

// Rows first .. first + R - 1 for G groups of four outputs from i: every
// coefficient is broadcast once and used for all G groups, and the R x G
// sums stay in registers.
template <int R, int G>
__attribute__((target("avx2"), always_inline)) inline void interpolateBlock(const double* history, const double* table,
                                                                            int taps, int first, int i,
                                                                            double* phases) {
  W sum[R][G];
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) sum[r][g] = _mm256_setzero_pd();
  }
  const double* row = table + first * taps;
  for (int h = 0; h < taps; ++h) {
    W x[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) x[g] = _mm256_loadu_pd(history + i + 4 * g + h);
#pragma GCC unroll 4
    for (int r = 0; r < R; ++r) {
      const W c = _mm256_broadcast_sd(row + r * taps + h);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) sum[r][g] = _mm256_add_pd(sum[r][g], _mm256_mul_pd(x[g], c));
    }
  }
#pragma GCC unroll 4
  for (int r = 0; r < R; ++r) {
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) _mm256_storeu_pd(phases + (first + r) * kPeakPhaseStride + i + 4 * g, sum[r][g]);
  }
}

template <int R>
__attribute__((target("avx2"), always_inline)) inline void interpolateRows(const double* history, const double* table,
                                                                           int taps, int first, int rounded,
                                                                           double* phases) {
  int i = 0;
  for (; i + 8 <= rounded; i += 8) interpolateBlock<R, 2>(history, table, taps, first, i, phases);
  if (i < rounded) interpolateBlock<R, 1>(history, table, taps, first, i, phases);
}

// parabolicPeak on four lanes.
__attribute__((target("avx2"), always_inline)) inline W parabolicPeaks(W y0, W y1, W x) {
  const W zero = _mm256_setzero_pd();
  const W flip = _mm256_and_pd(_mm256_cmp_pd(y1, zero, _CMP_LT_OQ), _mm256_set1_pd(-0.0));
  const W m = _mm256_xor_pd(y1, flip);
  const W a = _mm256_xor_pd(y0, flip);
  const W b = _mm256_xor_pd(x, flip);
  const W peak = _mm256_and_pd(_mm256_cmp_pd(a, m, _CMP_LE_OQ), _mm256_cmp_pd(b, m, _CMP_LE_OQ));
  const W e = _mm256_add_pd(_mm256_sub_pd(a, _mm256_mul_pd(_mm256_set1_pd(2.0), m)), b);
  const W d = _mm256_sub_pd(b, a);
  const W raised = _mm256_add_pd(m, _mm256_div_pd(_mm256_mul_pd(d, d), _mm256_mul_pd(_mm256_set1_pd(-8.0), e)));
  return _mm256_and_pd(_mm256_blendv_pd(m, raised, _mm256_cmp_pd(e, zero, _CMP_LT_OQ)), peak);
}

// The larger of v and best, best when v is NaN (as best < v ? v : best).
__attribute__((target("avx2"), always_inline)) inline W larger(W best, W v) { return _mm256_max_pd(v, best); }

__attribute__((target("avx2"), always_inline)) inline W magnitude(W v) {
  return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v);
}

// Lanes moved up by one, lane 0 from lane 3 of the group before (held in
// lane 0 of before, which is that group's own rotation).
__attribute__((target("avx2"), always_inline)) inline W rotate(W v) { return _mm256_permute4x64_pd(v, 0x93); }

}  // namespace

__attribute__((target("avx2"))) void interpolatePeakPhasesAvx2(const double* history, const double* table, int taps,
                                                               int n, double* phases) {
  const int rounded = (n + 3) & ~3;
  interpolateRows<4>(history, table, taps, 0, rounded, phases);
  interpolateRows<3>(history, table, taps, 4, rounded, phases);
}

__attribute__((target("avx2"))) void truePeakBlockAvx2(const double* centre, const double* phases, int n,
                                                       double* points, double* peaks) {
  const int rounded = (n + 3) & ~3;
  W before5 = _mm256_set_pd(0.0, 0.0, 0.0, points[0]);
  W before6 = _mm256_set_pd(0.0, 0.0, 0.0, points[1]);
  for (int i = 0; i < rounded; i += 4) {
    W p[kPeakPhases];
#pragma GCC unroll 7
    for (int r = 0; r < kPeakPhases; ++r) p[r] = _mm256_loadu_pd(phases + r * kPeakPhaseStride + i);
    const W s = _mm256_loadu_pd(centre + i);
    const W turned5 = rotate(p[5]), turned6 = rotate(p[6]);
    const W y5 = _mm256_blend_pd(turned5, before5, 1);  // row 5 of the sample before
    const W y6 = _mm256_blend_pd(turned6, before6, 1);
    before5 = turned5;
    before6 = turned6;
    W best = magnitude(s);
    best = larger(best, parabolicPeaks(y5, y6, s));
    best = larger(best, parabolicPeaks(y6, s, p[0]));
    best = larger(best, magnitude(p[0]));
    best = larger(best, parabolicPeaks(s, p[0], p[1]));
#pragma GCC unroll 5
    for (int r = 1; r < kPeakPhases - 1; ++r) {
      best = larger(best, magnitude(p[r]));
      best = larger(best, parabolicPeaks(p[r - 1], p[r], p[r + 1]));
    }
    best = larger(best, magnitude(p[kPeakPhases - 1]));
    _mm256_storeu_pd(peaks + i, best);
  }
  points[0] = phases[5 * kPeakPhaseStride + n - 1];
  points[1] = phases[6 * kPeakPhaseStride + n - 1];
}

}  // namespace zent::dsp
