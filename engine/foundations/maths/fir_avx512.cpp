// The two-channel half-band stages with AVX-512: the windows of both
// channels stand side by side (halfband_runs.h, Stride 2), so one eight-lane
// vector holds window vector m of both and every tap feeds both channels'
// sums at once, in the AVX2 kernels' order of operations. Called only when
// the processor has AVX-512F.
#include <immintrin.h>

#include "engine/foundations/maths/halfband_runs.h"
#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

namespace {

using W = __m256d;
using Z = __m512d;
using namespace runs;

// Channel c's vectors of four in a window of both.
__attribute__((target("avx512f"), always_inline)) inline W* channel(Z* v, int c) { return reinterpret_cast<W*>(v) + c; }
// The halves, as vector shuffles (GCC 12's cast and extract intrinsics warn
// of an undefined value).
__attribute__((target("avx512f"), always_inline)) inline W low(Z v) {
  return __builtin_shufflevector(v, v, 0, 1, 2, 3);
}
__attribute__((target("avx512f"), always_inline)) inline W high(Z v) {
  return __builtin_shufflevector(v, v, 4, 5, 6, 7);
}

// Both channels' stage A sums, doubled, into stage B's window, as
// upIntoWindowB of fir_avx2.cpp does for one.
__attribute__((target("avx512f"), always_inline)) inline void upIntoWindowsB(const double* hA, int tapsA,
                                                                             const double* const x[2], int keptB,
                                                                             double* const historyB[2], int s, Z* va,
                                                                             Z* vb) {
  for (int c = 0; c < 2; ++c) buildWindow<2>(x[c], s, s + tapsA - 1, channel(va, c));
  Z* u = vb + keptB;
  for (int m = 0; m < s; m += 4) {
    Z a0, a1, a2, a3;
    blockSums(hA, tapsA / 2, tapsA - 1, va, m, a0, a1, a2, a3);
    u[2 * m] = a0 + a0;
    u[2 * m + 2] = a1 + a1;
    u[2 * m + 4] = a2 + a2;
    u[2 * m + 6] = a3 + a3;
  }
  for (int t = 0; t < s; ++t) u[2 * t + 1] = va[t + tapsA / 2];
  for (int c = 0; c < 2; ++c) {
    frontOfRuns<2>(channel(vb, c), historyB[c], keptB, 2 * s);
    lastLanes<2>(channel(vb, c), 2 * s, keptB, historyB[c]);
  }
}

template <bool Then>
__attribute__((target("avx512f"))) void upBothFromWindowB(const double* hB, int tapsB, const Z* vb, int sB,
                                                          const double* scale, const double* then, double* y) {
  const int halfB = tapsB / 2, keptB = tapsB - 1, stride = 4 * sB;
  for (int m = 0; m < sB; m += 4) {
    Z a[4];
    blockSums(hB, halfB, keptB, vb, m, a[0], a[1], a[2], a[3]);
    const Z* centre = vb + m + halfB;
    for (int r = 0; r < 4; ++r) {
      const Z e = a[r] + a[r];
      // Output m + r + sB q: its ring pair is (m + r + 1) / 2 + sB q / 2.
      const int pair = 2 * ((m + r + 1) / 2);
      storeScaledColumns<Then>(low(e), high(e), low(centre[r]), high(centre[r]), y + 4 * (m + r), stride, scale + pair,
                               then + pair, sB);
    }
  }
}

}  // namespace

__attribute__((target("avx512f"))) bool halfbandUpTwiceBothAvx512(const double* hA, int tapsA, const double* const x[2],
                                                                  const double* hB, int tapsB,
                                                                  double* const historyB[2], int n, const double* scale,
                                                                  const double* then, double* y) {
  if (!halfbandUpTwiceFits(tapsA, tapsB, n)) return false;
  const int s = n / 4;
  alignas(64) Z windowA[kSpan / 8 + kLongestTaps];
  alignas(64) Z windowB[kSpan / 4 + kLongestTaps];
  upIntoWindowsB(hA, tapsA, x, tapsB - 1, historyB, s, windowA, windowB);
  if (then != nullptr) {
    upBothFromWindowB<true>(hB, tapsB, windowB, 2 * s, scale, then, y);
  } else {
    upBothFromWindowB<false>(hB, tapsB, windowB, 2 * s, scale, scale, y);
  }
  return true;
}

// halfbandDownTwiceAvx2 for both channels: stage B's windows (the caller's
// runs, side by side) give stage A's windows of both, each channel's
// histories, delays and carry kept as there.
__attribute__((target("avx512f"))) bool halfbandDownTwiceBothAvx512(const HalfbandDownState b[2],
                                                                    const HalfbandDownState a[2], double carry[2],
                                                                    double* filtered, double* delayed, int n,
                                                                    double* const y[2]) {
  if (!halfbandDownTwiceFits(b[0].taps, a[0].taps, n) || b[1].taps != b[0].taps || b[1].h != b[0].h ||
      a[1].taps != a[0].taps || a[1].h != a[0].h) {
    return false;
  }
  const int keptB = b[0].taps - 1, halfB = b[0].taps / 2, keptA = a[0].taps - 1, halfA = a[0].taps / 2;
  const int sB = n / 2, sA = n / 4;
  alignas(64) Z windowA[kSpan / 8 + kLongestTaps + 1];
  alignas(64) Z delayedA[kSpan / 8 + kLongestTaps / 2];
  Z* vb = reinterpret_cast<Z*>(filtered) - keptB;
  Z* db = reinterpret_cast<Z*>(delayed) - halfB;
  Z* va = windowA;
  Z* da = delayedA;
  for (int c = 0; c < 2; ++c) {
    frontOfRuns<2>(channel(vb, c), b[c].history, keptB, sB);
    frontOfRuns<2>(channel(db, c), b[c].delay, halfB, sB);
    lastLanes<2>(channel(vb, c), sB, keptB, b[c].history);
    lastLanes<2>(channel(db, c), sB, halfB, b[c].delay);
  }
  const Z half = _mm512_set1_pd(0.5);
  for (int t = 0; t < sB; t += 4) {
    Z a0, a1, a2, a3;
    blockSums(b[0].h, halfB, keptB, vb, t, a0, a1, a2, a3);
    da[halfA + t / 2] = db[t] * half + a0;
    va[keptA + 1 + t / 2] = db[t + 1] * half + a1;
    da[halfA + t / 2 + 1] = db[t + 2] * half + a2;
    va[keptA + 2 + t / 2] = db[t + 3] * half + a3;
  }
  // Stage A's filtered phase: its history, the carry, B's odd outputs.
  for (int c = 0; c < 2; ++c) {
    frontOfRuns<2>(channel(va + keptA, c), carry + c, 1, sA);
    frontOfRuns<2>(channel(va, c), a[c].history, keptA, sA);
    frontOfRuns<2>(channel(da, c), a[c].delay, halfA, sA);
    lastLanes<2>(channel(va, c), sA, keptA, a[c].history);
    lastLanes<2>(channel(da, c), sA, halfA, a[c].delay);
    lastLanes<2>(channel(va, c), sA + keptA, 1, carry + c);
  }
  for (int m = 0; m < sA; m += 4) {
    Z a0, a1, a2, a3;
    blockSums(a[0].h, halfA, keptA, va, m, a0, a1, a2, a3);
    const Z r0 = da[m] * half + a0, r1 = da[m + 1] * half + a1;
    const Z r2 = da[m + 2] * half + a2, r3 = da[m + 3] * half + a3;
    storeColumns(low(r0), low(r1), low(r2), low(r3), y[0] + m, sA);
    storeColumns(high(r0), high(r1), high(r2), high(r3), y[1] + m, sA);
  }
  return true;
}

}  // namespace zent::dsp
