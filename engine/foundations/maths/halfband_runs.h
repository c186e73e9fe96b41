// The pieces of the one-pass half-band kernels (fir_avx2.cpp, fir_avx512.cpp)
// that work on signals laid out in runs: lane q of window vector m (four
// doubles) holds x[m + q s], so the four outputs m + q s of a filter read the
// same window vectors, and the next tap's vectors are this tap's moved by
// one. Every output is still summed from 0.0 in increasing j, each term
// (x[k + j] + x[k + taps - 1 - j]) * h[j], with no fused multiply-add.
//
// A window's vectors of four stand Stride vectors apart: 1 for one channel,
// 2 for two channels side by side (channel c's vector m at 2 m + c), which
// eight-lane code sums as one vector. The sums are written for any vector
// type (four or eight lanes) and compiled into the caller's target; the
// rest is AVX2 code that any AVX2 or AVX-512 caller inlines. No allocation.
#pragma once

#include <immintrin.h>

namespace zent::dsp::runs {

using W = __m256d;

// The most outputs one windowed pass takes, and the longest filter.
constexpr int kSpan = 512;
constexpr int kLongestTaps = 160;

// Window vectors 0 .. length - 1 for runs of s: lane q of v[m] is x[m + q s].
template <int Stride>
__attribute__((target("avx2"), always_inline)) inline void buildWindow(const double* x, int s, int length, W* v) {
  int m = 0;
  for (; m + 4 <= length; m += 4) {
    // Rows x[m + q s .. m + q s + 3] to columns: the window vectors m..m+3.
    const W r0 = _mm256_loadu_pd(x + m), r1 = _mm256_loadu_pd(x + m + s);
    const W r2 = _mm256_loadu_pd(x + m + 2 * s), r3 = _mm256_loadu_pd(x + m + 3 * s);
    const W t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const W t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    v[Stride * m] = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[Stride * (m + 1)] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[Stride * (m + 2)] = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[Stride * (m + 3)] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
  for (; m < length; ++m) v[Stride * m] = _mm256_setr_pd(x[m], x[m + s], x[m + 2 * s], x[m + 3 * s]);
}

// One tap of a block of four: a_r += c * (lo_r + hi_r). The vectors go by
// reference: this carries no target of its own, and by value they would
// change its calling convention (it is always inlined).
template <typename V>
[[gnu::always_inline]] inline void tap(const double* c, V& a0, V& a1, V& a2, V& a3, const V& lo0, const V& lo1,
                                       const V& lo2, const V& lo3, const V& hi0, const V& hi1, const V& hi2,
                                       const V& hi3) {
  const double k = *c;
  a0 = a0 + k * (lo0 + hi0);
  a1 = a1 + k * (lo1 + hi1);
  a2 = a2 + k * (lo2 + hi2);
  a3 = a3 + k * (lo3 + hi3);
}

// The sums of block m: a_r holds output m + r + q s in lane q (of each
// channel). pairs and last (taps / 2, taps - 1) come from the caller,
// worked out once per call.
template <typename V>
[[gnu::always_inline]] inline void blockSums(const double* h, int pairs, int last, const V* v, int m, V& a0, V& a1,
                                             V& a2, V& a3) {
  a0 = V{};
  a1 = a0;
  a2 = a0;
  a3 = a0;
  V lo0 = v[m], lo1 = v[m + 1], lo2 = v[m + 2], lo3 = v[m + 3];
  V hi0 = v[m + last], hi1 = v[m + last + 1], hi2 = v[m + last + 2], hi3 = v[m + last + 3];
  const V* up = v + m + 4;           // the next low vector
  const V* down = v + m + last - 1;  // the next high vector
  // Four taps per pass, the registers renamed instead of moved: after tap
  // j the oldest low vector and the newest high one are free for tap j + 1.
  int j = 0;
  for (; j + 4 <= pairs; j += 4) {
    tap(h + j, a0, a1, a2, a3, lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3);
    lo0 = up[0];
    hi3 = down[0];
    tap(h + j + 1, a0, a1, a2, a3, lo1, lo2, lo3, lo0, hi3, hi0, hi1, hi2);
    lo1 = up[1];
    hi2 = down[-1];
    tap(h + j + 2, a0, a1, a2, a3, lo2, lo3, lo0, lo1, hi2, hi3, hi0, hi1);
    lo2 = up[2];
    hi1 = down[-2];
    tap(h + j + 3, a0, a1, a2, a3, lo3, lo0, lo1, lo2, hi1, hi2, hi3, hi0);
    lo3 = up[3];
    hi0 = down[-3];
    up += 4;
    down -= 4;
  }
  const int rest = pairs - j;
  if (rest >= 1) tap(h + j, a0, a1, a2, a3, lo0, lo1, lo2, lo3, hi0, hi1, hi2, hi3);
  if (rest >= 2) tap(h + j + 1, a0, a1, a2, a3, lo1, lo2, lo3, up[0], down[0], hi0, hi1, hi2);
  if (rest >= 3) tap(h + j + 2, a0, a1, a2, a3, lo2, lo3, up[0], up[1], down[-1], down[0], hi0, hi1);
}

// Lane q of r0..r3, in that order, stored at p + q stride.
__attribute__((target("avx2"), always_inline)) inline void storeColumns(W r0, W r1, W r2, W r3, double* p, int stride) {
  const W t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const W t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(p, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(p + stride, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(p + 2 * stride, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(p + 3 * stride, _mm256_permute2f128_pd(t1, t3, 0x31));
}

// v[t] for t in [0, count), from the top down: lane 0 stored[t], lanes 1-3
// lanes 0-2 of v[t + s], read one double early instead of shuffled (the
// double before is the other channel's where two stand side by side).
template <int Stride>
__attribute__((target("avx2"), always_inline)) inline void frontOfRuns(W* v, const double* stored, int count, int s) {
  for (int t = count - 1; t >= 0; --t) {
    const W later = _mm256_loadu_pd(reinterpret_cast<const double*>(v + Stride * (t + s)) - 1);
    v[Stride * t] = _mm256_blend_pd(later, _mm256_broadcast_sd(stored + t), 1);
  }
}

// to[i] = lane 3 of v[from + i] for i < count.
template <int Stride>
__attribute__((target("avx2"), always_inline)) inline void lastLanes(const W* v, int from, int count, double* to) {
  const W* x = v + Stride * from;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const W odd01 = _mm256_unpackhi_pd(x[Stride * i], x[Stride * (i + 1)]);
    const W odd23 = _mm256_unpackhi_pd(x[Stride * (i + 2)], x[Stride * (i + 3)]);
    _mm256_storeu_pd(to + i, _mm256_permute2f128_pd(odd01, odd23, 0x31));
  }
  const double* lanes = reinterpret_cast<const double*>(x) + 3;
  for (; i < count; ++i) to[i] = lanes[4 * Stride * i];
}

// v times the pair at scale, then times the pair at then with Then.
template <bool Then>
__attribute__((target("avx2"), always_inline)) inline W scaled(W v, const double* scale, const double* then) {
  v = _mm256_mul_pd(v, _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(scale)));
  if (Then) v = _mm256_mul_pd(v, _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(then)));
  return v;
}

// Lane q of e0, e1, c0, c1, in that order, scaled by the pairs at scale + q
// step (and then + q step), stored at p + q stride.
template <bool Then>
__attribute__((target("avx2"), always_inline)) inline void storeScaledColumns(W e0, W e1, W c0, W c1, double* p,
                                                                              int stride, const double* scale,
                                                                              const double* then, int step) {
  const W t0 = _mm256_unpacklo_pd(e0, e1), t1 = _mm256_unpackhi_pd(e0, e1);
  const W t2 = _mm256_unpacklo_pd(c0, c1), t3 = _mm256_unpackhi_pd(c0, c1);
  _mm256_storeu_pd(p, scaled<Then>(_mm256_permute2f128_pd(t0, t2, 0x20), scale, then));
  _mm256_storeu_pd(p + stride, scaled<Then>(_mm256_permute2f128_pd(t1, t3, 0x20), scale + step, then + step));
  _mm256_storeu_pd(p + 2 * stride,
                   scaled<Then>(_mm256_permute2f128_pd(t0, t2, 0x31), scale + 2 * step, then + 2 * step));
  _mm256_storeu_pd(p + 3 * stride,
                   scaled<Then>(_mm256_permute2f128_pd(t1, t3, 0x31), scale + 3 * step, then + 3 * step));
}

}  // namespace zent::dsp::runs
