#include "engine/foundations/maths/kernels.h"

#include <immintrin.h>

#include <algorithm>

#include "engine/foundations/maths/halfband_runs.h"

namespace zent::dsp {

namespace {

using W = __m256d;
using namespace runs;

// Filters over up to kSpan outputs (a multiple of 16), as four interleaved
// runs (halfband_runs.h): the 4 x 4 block of outputs m..m+3 then loads two
// new window vectors per tap instead of eight unaligned ones. The window (at
// most 9 KB) is on the stack.
__attribute__((target("avx2"), noinline)) void firInterleaved(const double* h, int taps, const double* x,
                                                              int count, double* out) {
  const int pairs = taps / 2;
  const int last = taps - 1;
  const int s = count / 4;
  alignas(32) double window[4 * (kSpan / 4 + kLongestTaps)];
  W* v = reinterpret_cast<W*>(window);
  buildWindow<1>(x, s, s + last, v);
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

// Stage A's sums for runs of s land, doubled, straight in stage B's window
// for runs of 2s: B's input z is B's history then A's output u, and lane q of
// B's window vector m is z[m + 2 s q], so u[2t] (lane q: t + s q) is A's
// block sum for t doubled and u[2t + 1] is A's window vector t + tapsA / 2.
// Below the history length lane 0 is history and lanes 1-3 are lanes 0-2 of
// the vector 2s further on. va: room for A's window.
__attribute__((target("avx2"), always_inline)) inline void upIntoWindowB(const double* hA, int tapsA, const double* x,
                                                                         int keptB, double* historyB, int s, W* va,
                                                                         W* vb) {
  buildWindow<1>(x, s, s + tapsA - 1, va);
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
  frontOfRuns<1>(vb, historyB, keptB, 2 * s);
  // The last keptB samples of z, lane 3 of the vectors from 2s on.
  lastLanes<1>(vb, 2 * s, keptB, historyB);
}

// Stage B of both channels from their windows: output k = m + r + sB q of
// channel c is 4x samples 2k (a_r doubled) and 2k + 1 (the centre), both
// scaled by pair (k + 1) / 2 (for m and sB even: m / 2 + (r + 1) / 2 +
// sB q / 2), so one column of four lands at y + 4k. then is scale where not
// given, its products unused.
template <bool Then>
__attribute__((target("avx2"), always_inline)) inline void upBothFromWindowsB(const double* hB, int tapsB, const W* vb0,
                                                                              const W* vb1, int sB, const double* scale,
                                                                              const double* then, double* y) {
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

bool halfbandUpTwiceFits(int tapsA, int tapsB, int n) {
  return n % 16 == 0 && n <= kSpan / 2 && tapsB - 1 <= n / 2 && tapsA >= 2 && tapsA <= kLongestTaps && tapsB >= 2 &&
         tapsB <= kLongestTaps;
}

// Stage A's outputs go straight into stage B's window (upIntoWindowB); B's
// outputs and centre branch leave as columns of eight, already interleaved.
__attribute__((target("avx2"))) bool halfbandUpTwiceAvx2(const double* hA, int tapsA, const double* x,
                                                          const double* hB, int tapsB, double* historyB, int n,
                                                          double* y) {
  if (!halfbandUpTwiceFits(tapsA, tapsB, n)) return false;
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

namespace {

// halfbandUpTwiceBothAvx2 for shapes that fit, with the tap counts compiled
// in where TapsA and TapsB are not 0: the short stage's tap loop, its rest
// and the history loops then unroll.
template <int TapsA, int TapsB>
__attribute__((target("avx2"), always_inline)) inline void upTwiceBoth(const double* hA, int tapsA,
                                                                       const double* const x[2], const double* hB,
                                                                       int tapsB, double* const historyB[2], int n,
                                                                       const double* scale, const double* then,
                                                                       double* y) {
  if (TapsA != 0) tapsA = TapsA;
  if (TapsB != 0) tapsB = TapsB;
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
}

}  // namespace

__attribute__((target("avx2"))) bool halfbandUpTwiceBothAvx2(const double* hA, int tapsA, const double* const x[2],
                                                             const double* hB, int tapsB, double* const historyB[2],
                                                             int n, const double* scale, const double* then,
                                                             double* y) {
  if (!halfbandUpTwiceFits(tapsA, tapsB, n)) return false;
  // The shared designs (80 and 18 taps) with their counts compiled in.
  if (tapsA == 80 && tapsB == 18) {
    upTwiceBoth<80, 18>(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
  } else {
    upTwiceBoth<0, 0>(hA, tapsA, x, hB, tapsB, historyB, n, scale, then, y);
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
  frontOfRuns<1>(vb, b.history, keptB, sB);
  frontOfRuns<1>(db, b.delay, halfB, sB);
  lastLanes<1>(vb, sB, keptB, b.history);
  lastLanes<1>(db, sB, halfB, b.delay);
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
  frontOfRuns<1>(va + keptA, &carry, 1, sA);
  frontOfRuns<1>(va, a.history, keptA, sA);
  frontOfRuns<1>(da, a.delay, halfA, sA);
  lastLanes<1>(va, sA, keptA, a.history);
  lastLanes<1>(da, sA, halfA, a.delay);
  lastLanes<1>(va, sA + keptA, 1, &carry);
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
