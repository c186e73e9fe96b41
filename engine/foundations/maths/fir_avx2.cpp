#include "engine/foundations/maths/kernels.h"

#include <immintrin.h>

#include <algorithm>

namespace zent::dsp {

namespace {

using W = __m256d;

// Filters over up to kSpan outputs (a multiple of 16), as four interleaved
// runs: lane q of window vector m holds x[m + q s] with s = count / 4, so
// the four outputs m + q s read the same window vectors, and the next tap's
// vectors are this tap's moved by one. The 4 x 4 block of outputs m..m+3
// then loads two new window vectors per tap instead of eight unaligned
// ones. Every output is still summed from 0.0 in increasing j. The window
// (at most 9 KB) is on the stack.
constexpr int kSpan = 512;
constexpr int kLongestTaps = 160;

// One tap of the 4 x 4 block: a_r += c * (lo_r + hi_r).
__attribute__((target("avx2"), always_inline)) inline void tap(const double* c, W& a0, W& a1, W& a2, W& a3, W lo0,
                                                               W lo1, W lo2, W lo3, W hi0, W hi1, W hi2, W hi3) {
  const W k = _mm256_broadcast_sd(c);
  a0 = _mm256_add_pd(a0, _mm256_mul_pd(k, _mm256_add_pd(lo0, hi0)));
  a1 = _mm256_add_pd(a1, _mm256_mul_pd(k, _mm256_add_pd(lo1, hi1)));
  a2 = _mm256_add_pd(a2, _mm256_mul_pd(k, _mm256_add_pd(lo2, hi2)));
  a3 = _mm256_add_pd(a3, _mm256_mul_pd(k, _mm256_add_pd(lo3, hi3)));
}

// Window vectors 0 .. length - 1 for runs of s: lane q of v[m] is x[m + q s].
__attribute__((target("avx2"), always_inline)) inline void buildWindow(const double* x, int s, int length, W* v) {
  int m = 0;
  for (; m + 4 <= length; m += 4) {
    // Rows x[m + q s .. m + q s + 3] to columns: the window vectors m..m+3.
    const W r0 = _mm256_loadu_pd(x + m), r1 = _mm256_loadu_pd(x + m + s);
    const W r2 = _mm256_loadu_pd(x + m + 2 * s), r3 = _mm256_loadu_pd(x + m + 3 * s);
    const W t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
    const W t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
    v[m] = _mm256_permute2f128_pd(t0, t2, 0x20);
    v[m + 1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    v[m + 2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    v[m + 3] = _mm256_permute2f128_pd(t1, t3, 0x31);
  }
  for (; m < length; ++m) v[m] = _mm256_setr_pd(x[m], x[m + s], x[m + 2 * s], x[m + 3 * s]);
}

// The sums of block m: a_r holds output m + r + q s in lane q. pairs and
// last (taps / 2, taps - 1) come from the caller, worked out once per call.
__attribute__((target("avx2"), always_inline)) inline void blockSums(const double* h, int pairs, int last, const W* v,
                                                                     int m, W& a0, W& a1, W& a2, W& a3) {
  a0 = _mm256_setzero_pd();
  a1 = a0;
  a2 = a0;
  a3 = a0;
  W lo0 = v[m], lo1 = v[m + 1], lo2 = v[m + 2], lo3 = v[m + 3];
  W hi0 = v[m + last], hi1 = v[m + last + 1], hi2 = v[m + last + 2], hi3 = v[m + last + 3];
  const W* up = v + m + 4;           // the next low vector
  const W* down = v + m + last - 1;  // the next high vector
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
__attribute__((target("avx2"), always_inline)) inline void storeColumns(W r0, W r1, W r2, W r3, double* p,
                                                                        int stride) {
  const W t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
  const W t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
  _mm256_storeu_pd(p, _mm256_permute2f128_pd(t0, t2, 0x20));
  _mm256_storeu_pd(p + stride, _mm256_permute2f128_pd(t1, t3, 0x20));
  _mm256_storeu_pd(p + 2 * stride, _mm256_permute2f128_pd(t0, t2, 0x31));
  _mm256_storeu_pd(p + 3 * stride, _mm256_permute2f128_pd(t1, t3, 0x31));
}

__attribute__((target("avx2"), noinline)) void firInterleaved(const double* h, int taps, const double* x,
                                                              int count, double* out) {
  const int pairs = taps / 2;
  const int last = taps - 1;
  const int s = count / 4;
  alignas(32) double window[4 * (kSpan / 4 + kLongestTaps)];
  W* v = reinterpret_cast<W*>(window);
  buildWindow(x, s, s + last, v);
  for (int m = 0; m < s; m += 4) {
    W a0, a1, a2, a3;
    blockSums(h, pairs, last, v, m, a0, a1, a2, a3);
    storeColumns(a0, a1, a2, a3, out + m, s);
  }
}

}  // namespace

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
  // The window pays off from 12 taps and 64 outputs on.
  if (taps >= 12 && taps <= kLongestTaps) {
    while (n - k >= 64) {
      const int count = std::min(kSpan, (n - k) / 16 * 16);
      firInterleaved(h, taps, x + k, count, out + k);
      k += count;
    }
  }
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

// The filter into scratch first, then the centre branch in a second pass:
// on Zen 3 that beats doing it in the filter's stores.
__attribute__((target("avx2"))) void halfbandUpAvx2(const double* h, int taps, const double* x, int n, double* y,
                                                     double* scratch) {
  firSymmetricAvx2(h, taps, x, n, scratch);
  const double* centre = x + taps / 2;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m256d f = _mm256_loadu_pd(scratch + k);
    const __m256d f2 = _mm256_add_pd(f, f);
    const __m256d d = _mm256_loadu_pd(centre + k);
    const __m256d even = _mm256_unpacklo_pd(f2, d), odd = _mm256_unpackhi_pd(f2, d);
    _mm256_storeu_pd(y + 2 * k, _mm256_permute2f128_pd(even, odd, 0x20));
    _mm256_storeu_pd(y + 2 * k + 4, _mm256_permute2f128_pd(even, odd, 0x31));
  }
  for (; k < n; ++k) {
    y[2 * k] = scratch[k] + scratch[k];
    y[2 * k + 1] = centre[k];
  }
}

namespace {

bool upTwiceFits(int tapsA, int tapsB, int n) {
  return n % 16 == 0 && n <= kSpan / 2 && tapsB - 1 <= n / 2 && tapsA >= 2 && tapsA <= kLongestTaps && tapsB >= 2 &&
         tapsB <= kLongestTaps;
}

// v[t] for t in [0, count), from the top down: lane 0 stored[t], lanes 1-3
// lanes 0-2 of v[t + s], read one double early instead of shuffled.
__attribute__((target("avx2"), always_inline)) inline void frontOfRuns(W* v, const double* stored, int count,
                                                                       int s) {
  for (int t = count - 1; t >= 0; --t) {
    const W later = _mm256_loadu_pd(reinterpret_cast<const double*>(v + t + s) - 1);
    v[t] = _mm256_blend_pd(later, _mm256_broadcast_sd(stored + t), 1);
  }
}

// to[i] = lane 3 of v[from + i] for i < count.
__attribute__((target("avx2"), always_inline)) inline void lastLanes(const W* v, int from, int count, double* to) {
  const W* x = v + from;
  int i = 0;
  for (; i + 4 <= count; i += 4) {
    const W odd01 = _mm256_unpackhi_pd(x[i], x[i + 1]), odd23 = _mm256_unpackhi_pd(x[i + 2], x[i + 3]);
    _mm256_storeu_pd(to + i, _mm256_permute2f128_pd(odd01, odd23, 0x31));
  }
  const double* lanes = reinterpret_cast<const double*>(x) + 3;
  for (; i < count; ++i) to[i] = lanes[4 * i];
}

// Stage A's sums for runs of s land, doubled, straight in stage B's window
// for runs of 2s: B's input z is B's history then A's output u, and lane q of
// B's window vector m is z[m + 2 s q], so u[2t] (lane q: t + s q) is A's
// block sum for t doubled and u[2t + 1] is A's window vector t + tapsA / 2.
// Below the history length lane 0 is history and lanes 1-3 are lanes 0-2 of
// the vector 2s further on. va: room for A's window.
__attribute__((target("avx2"), always_inline)) inline void upIntoWindowB(const double* hA, int tapsA, const double* x,
                                                                         int keptB, double* historyB, int s, W* va,
                                                                         W* vb) {
  buildWindow(x, s, s + tapsA - 1, va);
  W* u = vb + keptB;
  for (int m = 0; m < s; m += 4) {
    W a0, a1, a2, a3;
    blockSums(hA, tapsA / 2, tapsA - 1, va, m, a0, a1, a2, a3);
    u[2 * m] = _mm256_add_pd(a0, a0);
    u[2 * m + 2] = _mm256_add_pd(a1, a1);
    u[2 * m + 4] = _mm256_add_pd(a2, a2);
    u[2 * m + 6] = _mm256_add_pd(a3, a3);
  }
  for (int t = 0; t < s; ++t) u[2 * t + 1] = va[t + tapsA / 2];
  frontOfRuns(vb, historyB, keptB, 2 * s);
  // The last keptB samples of z, lane 3 of the vectors from 2s on.
  lastLanes(vb, 2 * s, keptB, historyB);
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

// Stage B of both channels from their windows: output k = m + r + sB q of
// channel c is 4x samples 2k (a_r doubled) and 2k + 1 (the centre), both
// scaled by pair (k + 1) / 2 (for m and sB even: m / 2 + (r + 1) / 2 +
// sB q / 2), so one column of four lands at y + 4k. then is scale where not
// given, its products unused.
template <bool Then>
__attribute__((target("avx2"))) void upBothFromWindowsB(const double* hB, int tapsB, const W* vb0, const W* vb1,
                                                        int sB, const double* scale, const double* then, double* y) {
  const int halfB = tapsB / 2, keptB = tapsB - 1, stride = 4 * sB;
  for (int m = 0; m < sB; m += 4) {
    W a0, a1, a2, a3, b0, b1, b2, b3;
    blockSums(hB, halfB, keptB, vb0, m, a0, a1, a2, a3);
    blockSums(hB, halfB, keptB, vb1, m, b0, b1, b2, b3);
    const W* c0 = vb0 + m + halfB;
    const W* c1 = vb1 + m + halfB;
    const double* g = scale + m;
    const double* t = then + m;
    double* p = y + 4 * m;
    storeScaledColumns<Then>(_mm256_add_pd(a0, a0), _mm256_add_pd(b0, b0), c0[0], c1[0], p, stride, g, t, sB);
    storeScaledColumns<Then>(_mm256_add_pd(a1, a1), _mm256_add_pd(b1, b1), c0[1], c1[1], p + 4, stride, g + 2,
                             t + 2, sB);
    storeScaledColumns<Then>(_mm256_add_pd(a2, a2), _mm256_add_pd(b2, b2), c0[2], c1[2], p + 8, stride, g + 2,
                             t + 2, sB);
    storeScaledColumns<Then>(_mm256_add_pd(a3, a3), _mm256_add_pd(b3, b3), c0[3], c1[3], p + 12, stride, g + 4,
                             t + 4, sB);
  }
}

}  // namespace

// Stage A's outputs go straight into stage B's window (upIntoWindowB); B's
// outputs and centre branch leave as columns of eight, already interleaved.
__attribute__((target("avx2"))) bool halfbandUpTwiceAvx2(const double* hA, int tapsA, const double* x,
                                                          const double* hB, int tapsB, double* historyB, int n,
                                                          double* y) {
  if (!upTwiceFits(tapsA, tapsB, n)) return false;
  const int s = n / 4;
  alignas(32) double windowA[4 * (kSpan / 8 + kLongestTaps)];
  alignas(32) double windowB[4 * (kSpan / 4 + kLongestTaps)];
  W* vb = reinterpret_cast<W*>(windowB);
  upIntoWindowB(hA, tapsA, x, tapsB - 1, historyB, s, reinterpret_cast<W*>(windowA), vb);
  const int sB = 2 * s;
  for (int m = 0; m < sB; m += 4) {
    W a0, a1, a2, a3;
    blockSums(hB, tapsB / 2, tapsB - 1, vb, m, a0, a1, a2, a3);
    // Output k = m + r + sB q: y[2k] = a_r + a_r, y[2k + 1] = z[k + tapsB / 2].
    const W* centre = vb + m + tapsB / 2;
    storeColumns(_mm256_add_pd(a0, a0), centre[0], _mm256_add_pd(a1, a1), centre[1], y + 2 * m, 2 * sB);
    storeColumns(_mm256_add_pd(a2, a2), centre[2], _mm256_add_pd(a3, a3), centre[3], y + 2 * m + 4, 2 * sB);
  }
  return true;
}

__attribute__((target("avx2"))) bool halfbandUpTwiceBothAvx2(const double* hA, int tapsA, const double* const x[2],
                                                              const double* hB, int tapsB, double* const historyB[2],
                                                              int n, const double* scale, const double* then,
                                                              double* y) {
  if (!upTwiceFits(tapsA, tapsB, n)) return false;
  const int s = n / 4;
  alignas(32) double windowA[4 * (kSpan / 8 + kLongestTaps)];
  alignas(32) double windowB[2][4 * (kSpan / 4 + kLongestTaps)];
  W* va = reinterpret_cast<W*>(windowA);
  W* vb0 = reinterpret_cast<W*>(windowB[0]);
  W* vb1 = reinterpret_cast<W*>(windowB[1]);
  upIntoWindowB(hA, tapsA, x[0], tapsB - 1, historyB[0], s, va, vb0);
  upIntoWindowB(hA, tapsA, x[1], tapsB - 1, historyB[1], s, va, vb1);
  if (then != nullptr) {
    upBothFromWindowsB<true>(hB, tapsB, vb0, vb1, 2 * s, scale, then, y);
  } else {
    upBothFromWindowsB<false>(hB, tapsB, vb0, vb1, 2 * s, scale, scale, y);
  }
  return true;
}

// The inverse of halfbandUpTwiceAvx2. Stage B's window (runs of sB = n / 2)
// and delayed phase come from the caller in runs; the vectors before them
// are the history and delay: below those lengths lane 0 is the stored
// sample and lanes 1-3 are lanes 0-2 of the vector sB further on, as for
// stage A below with sA = n / 4. B's output vector t (lane q: sample
// t + sB q) is, for odd t, stage A's window vector keptA + (t + 1) / 2 (its
// filtered phase is the carry, then B's odd samples) and, for even t, the
// delayed vector halfA + t / 2. The new histories and delays are lane 3 of
// the vectors sB (sA) on.
bool halfbandDownTwiceFits(int tapsB, int tapsA, int n) {
  const auto fits = [](int taps) { return taps >= 2 && taps <= kLongestTaps && taps % 2 == 0; };
  return n > 0 && n % 16 == 0 && n <= kSpan / 2 && fits(tapsB) && fits(tapsA);
}

__attribute__((target("avx2"))) bool halfbandDownTwiceAvx2(const HalfbandDownState& b, const HalfbandDownState& a,
                                                            double& carry, double* filtered, double* delayed, int n,
                                                            double* y) {
  if (!halfbandDownTwiceFits(b.taps, a.taps, n)) return false;
  const int keptB = b.taps - 1, halfB = b.taps / 2, keptA = a.taps - 1, halfA = a.taps / 2;
  const int sB = n / 2, sA = n / 4;
  alignas(32) double windowA[4 * (kSpan / 8 + kLongestTaps + 1)];
  alignas(32) double delayedA[4 * (kSpan / 8 + kLongestTaps / 2)];
  W* vb = reinterpret_cast<W*>(filtered) - keptB;
  W* db = reinterpret_cast<W*>(delayed) - halfB;
  W* va = reinterpret_cast<W*>(windowA);
  W* da = reinterpret_cast<W*>(delayedA);
  frontOfRuns(vb, b.history, keptB, sB);
  frontOfRuns(db, b.delay, halfB, sB);
  lastLanes(vb, sB, keptB, b.history);
  lastLanes(db, sB, halfB, b.delay);
  const W half = _mm256_set1_pd(0.5);
  for (int t = 0; t < sB; t += 4) {
    W a0, a1, a2, a3;
    blockSums(b.h, halfB, keptB, vb, t, a0, a1, a2, a3);
    da[halfA + t / 2] = _mm256_add_pd(_mm256_mul_pd(db[t], half), a0);
    va[keptA + 1 + t / 2] = _mm256_add_pd(_mm256_mul_pd(db[t + 1], half), a1);
    da[halfA + t / 2 + 1] = _mm256_add_pd(_mm256_mul_pd(db[t + 2], half), a2);
    va[keptA + 2 + t / 2] = _mm256_add_pd(_mm256_mul_pd(db[t + 3], half), a3);
  }
  // Stage A's filtered phase: its history, the carry, B's odd outputs.
  frontOfRuns(va + keptA, &carry, 1, sA);
  frontOfRuns(va, a.history, keptA, sA);
  frontOfRuns(da, a.delay, halfA, sA);
  lastLanes(va, sA, keptA, a.history);
  lastLanes(da, sA, halfA, a.delay);
  lastLanes(va, sA + keptA, 1, &carry);
  for (int m = 0; m < sA; m += 4) {
    W a0, a1, a2, a3;
    blockSums(a.h, halfA, keptA, va, m, a0, a1, a2, a3);
    storeColumns(_mm256_add_pd(_mm256_mul_pd(da[m], half), a0), _mm256_add_pd(_mm256_mul_pd(da[m + 1], half), a1),
                 _mm256_add_pd(_mm256_mul_pd(da[m + 2], half), a2), _mm256_add_pd(_mm256_mul_pd(da[m + 3], half), a3),
                 y + m, sA);
  }
  return true;
}

__attribute__((target("avx2"))) void halfbandDownAvx2(const double* h, int taps, const double* x, int n,
                                                       const double* head, int split, const double* tail, double* y,
                                                       double* scratch) {
  firSymmetricAvx2(h, taps, x, n, scratch);
  const int headCount = n < split ? n : split;
  int k = 0;
  for (; k < headCount; ++k) y[k] = head[k] * 0.5 + scratch[k];
  const __m256d half = _mm256_set1_pd(0.5);
  for (; k + 4 <= n; k += 4) {
    const __m256d d = _mm256_loadu_pd(tail + k - split);
    _mm256_storeu_pd(y + k, _mm256_add_pd(_mm256_mul_pd(d, half), _mm256_loadu_pd(scratch + k)));
  }
  for (; k < n; ++k) y[k] = tail[k - split] * 0.5 + scratch[k];
}

}  // namespace zent::dsp
