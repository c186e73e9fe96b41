// The bodies of the true-peak kernels, compiled once per instruction set by
// true_peak_kernels_generic.cpp (two lanes, SSE2) and
// true_peak_kernels_avx2.cpp (four lanes), each of which defines its kernel
// set from them. Not a public header. The including file defines
// ZENT_TRUE_PEAK_KERNEL, the attributes of every function here (always
// inlined, and compiled for its instruction set).
#pragma once

#ifndef ZENT_TRUE_PEAK_KERNEL
#error "define ZENT_TRUE_PEAK_KERNEL before including this file"
#endif

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "engine/foundations/loudness/local_maximum.h"

namespace zent::engine::detail {
namespace {

// Vector types for W doubles. Only widths 2 and 4 are defined, so another width does not compile.
template <int W>
struct Lanes;

template <>
struct Lanes<2> {
  typedef double V __attribute__((vector_size(16)));
  // The same lanes at any double's alignment, for loads and stores in place.
  typedef double U __attribute__((vector_size(16), aligned(8), may_alias));
  // The type that comparing two V gives: a lane is all ones for true and 0 for false.
  typedef long long Bits __attribute__((vector_size(16)));
};

template <>
struct Lanes<4> {
  typedef double V __attribute__((vector_size(32)));
  typedef double U __attribute__((vector_size(32), aligned(8), may_alias));
  typedef long long Bits __attribute__((vector_size(32)));
};

// Goes through U because the kernels load at every offset, such as p + t - 1 and p + t + 1, where
// V's own alignment would not hold.
template <int W>
ZENT_TRUE_PEAK_KERNEL typename Lanes<W>::V loadLanes(const double* p) {
  return *reinterpret_cast<const typename Lanes<W>::U*>(p);
}

template <int W>
ZENT_TRUE_PEAK_KERNEL void storeLanes(double* p, typename Lanes<W>::V v) {
  *reinterpret_cast<typename Lanes<W>::U*>(p) = v;
}

template <int W>
ZENT_TRUE_PEAK_KERNEL typename Lanes<W>::V magnitudeOf(typename Lanes<W>::V v) {
  typedef typename Lanes<W>::V V;
  typedef typename Lanes<W>::Bits Bits;
  // Clears the sign bit of each lane, so -0.0 becomes 0.0 and a NaN stays a NaN.
  return (V)((Bits)v & 0x7FFFFFFFFFFFFFFFll);
}

template <int W>
ZENT_TRUE_PEAK_KERNEL double largestLane(typename Lanes<W>::V v, double largest) {
  for (int i = 0; i < W; ++i) largest = largest < v[i] ? v[i] : largest;
  return largest;
}

template <int W>
ZENT_TRUE_PEAK_KERNEL double prepareSamplesBody(const double* in, int n, double* out) {
  typedef typename Lanes<W>::V V;
  typedef typename Lanes<W>::Bits Bits;
  const V zero = {};
  V largestLanes = zero;
  int j = 0;
  for (; j + W <= n; j += W) {
    const V x = loadLanes<W>(in + j);
    const V magnitude = magnitudeOf<W>(x);
    // An infinity exceeds DBL_MAX and a NaN fails the comparison, so one test catches both.
    const Bits finite = magnitude <= (zero + DBL_MAX);
    storeLanes<W>(out + j, finite ? x : zero);
    const V counted = finite ? magnitude : zero;
    largestLanes = largestLanes < counted ? counted : largestLanes;
  }
  double largest = largestLane<W>(largestLanes, 0.0);
  for (; j < n; ++j) {
    const double magnitude = __builtin_fabs(in[j]);
    const bool finite = magnitude <= DBL_MAX;
    out[j] = finite ? in[j] : 0.0;
    largest = finite && largest < magnitude ? magnitude : largest;
  }
  return largest;
}

// active must have room for n + 3 entries.
template <int W>
ZENT_TRUE_PEAK_KERNEL void markActiveBody(const double* d, int n, double quarter,
                                                          uint8_t* active, uint8_t* want) {
  typedef typename Lanes<W>::V V;
  typedef typename Lanes<W>::Bits Bits;
  const V q = V{} + quarter;
  int j = 0;
  for (; j + W <= n; j += W) {
    // The second load is shifted by one, so d is read up to d[n]. The comparisons are strict and
    // false for NaN: with quarter 0, as at the start from silence, or NaN, each push is active.
    const Bits quiet = (magnitudeOf<W>(loadLanes<W>(d + j)) < q) & (magnitudeOf<W>(loadLanes<W>(d + j + 1)) < q);
    for (int i = 0; i < W; ++i) active[j + i] = quiet[i] == 0;
  }
  for (; j < n; ++j) active[j] = !(__builtin_fabs(d[j]) < quarter && __builtin_fabs(d[j + 1]) < quarter);
  // The last group is read as four bytes even when n is no multiple of 4, and stale bytes would
  // mark it wanted. With n = 6, entries 6 to 8 are cleared and group 1 reads 4 to 7.
  for (; j < n + 3; ++j) active[j] = 0;
  for (int g = 0; 4 * g < n; ++g) {
    uint32_t four;
    std::memcpy(&four, active + 4 * g, sizeof four);
    want[g] = four != 0;
  }
}

// Runs of W pushes, two wanted runs at a time to keep more independent sums
// in flight; the sums are named one by one so that they stay in registers.
template <int W, int Phases>
ZENT_TRUE_PEAK_KERNEL void interpolateBody(const double* x, const double* coefficients,
                                                           const uint8_t* want, int groups, double* out,
                                                           int stride) {
  static_assert(Phases == 1 || Phases == 3);
  typedef typename Lanes<W>::V V;
  constexpr int kTaps = 48;
  // A group of four pushes is one run of four lanes or two runs of two, so run r belongs to group
  // r / kRunsPerGroup.
  constexpr int kRunsPerGroup = 4 / W;
  const double* c0 = coefficients;
  const double* c1 = coefficients + (Phases == 3 ? kTaps : 0);
  const double* c2 = coefficients + (Phases == 3 ? 2 * kTaps : 0);
  const int runs = groups * kRunsPerGroup;
  int pending = -1;
  // The extra turn at r == runs finishes a run left without a partner. With five runs, all wanted,
  // 0 goes with 1, 2 with 3, and run 4 is computed alone on the turn r = 5.
  for (int r = 0; r <= runs; ++r) {
    if (r < runs && !want[r / kRunsPerGroup]) continue;
    if (r < runs && pending < 0) {
      pending = r;
      continue;
    }
    if (pending < 0) break;
    const bool pair = r < runs;
    const double* xa = x + W * pending;
    // Without a partner xb repeats xa, so the loads stay inside x; the b sums are then computed
    // but not stored.
    const double* xb = x + W * (pair ? r : pending);
    V a0 = {}, a1 = {}, a2 = {}, b0 = {}, b1 = {}, b2 = {};
    // Lane l of a run sums push W * run + l. Taps are added in increasing m, as in the per-push
    // code, since another order could round differently.
    for (int m = 0; m < kTaps; ++m) {
      const V va = loadLanes<W>(xa + m);
      const V vb = loadLanes<W>(xb + m);
      a0 = a0 + va * c0[m];
      b0 = b0 + vb * c0[m];
      if constexpr (Phases == 3) {
        a1 = a1 + va * c1[m];
        b1 = b1 + vb * c1[m];
        a2 = a2 + va * c2[m];
        b2 = b2 + vb * c2[m];
      }
    }
    storeLanes<W>(out + W * pending, a0);
    if (pair) storeLanes<W>(out + W * r, b0);
    if constexpr (Phases == 3) {
      storeLanes<W>(out + stride + W * pending, a1);
      storeLanes<W>(out + 2 * stride + W * pending, a2);
      if (pair) {
        storeLanes<W>(out + stride + W * r, b1);
        storeLanes<W>(out + 2 * stride + W * r, b2);
      }
    }
    pending = -1;
  }
}

template <int W>
ZENT_TRUE_PEAK_KERNEL void interpolateDispatch(const double* x, const double* coefficients,
                                                               int phases, const uint8_t* want, int groups,
                                                               double* out, int stride) {
  if (phases == 3) {
    interpolateBody<W, 3>(x, coefficients, want, groups, out, stride);
  } else {
    // One phase at a time, each with its own 48 taps and its own stretch of out.
    for (int i = 0; i < phases; ++i) {
      interpolateBody<W, 1>(x, coefficients + i * 48, want, groups, out + i * stride, stride);
    }
  }
}

template <int W>
ZENT_TRUE_PEAK_KERNEL double largestLocalPeakBody(const double* p, int count) {
  typedef typename Lanes<W>::V V;
  typedef typename Lanes<W>::Bits Bits;
  const V zero = {};
  V bestLanes = zero;
  int t = 1;
  // t is the first middle value of the run, and the load at p + t + 1 ends at p[t + W], which must
  // not pass p[count - 1]. With count = 8 and W = 4, one run covers t = 1 to 4 and the tail takes
  // 5 and 6.
  for (; t + W <= count - 1; t += W) {
    const V a = loadLanes<W>(p + t - 1);
    const V u = loadLanes<W>(p + t);
    const V b = loadLanes<W>(p + t + 1);
    const Bits negative = u < zero;
    // Neighbours are flipped with the middle value's sign, so a trough is judged as a peak: -1,
    // -3, -2 becomes 1, 3, 2. Then curv is -3 and the vertex is 3 + 1 / 24, about 3.04.
    const V g = negative ? -a : a;
    const V n = negative ? -b : b;
    const V mag = magnitudeOf<W>(u);
    const Bits peakHere = (mag >= g) & (mag >= n);
    const V curv = g - 2.0 * mag + n;
    const V raised = mag + (n - g) * (n - g) / (-8.0 * curv);
    // On a plateau curv is 0 and raised is 0 / 0, a NaN. Each lane computes both values, and this
    // choice keeps the plain magnitude there.
    const V value = curv < zero ? raised : mag;
    const V candidate = peakHere ? value : zero;
    bestLanes = bestLanes < candidate ? candidate : bestLanes;
  }
  double best = largestLane<W>(bestLanes, 0.0);
  // The tail calls the same localMaximum that push() reaches through detect, so the lanes above
  // have to agree with it bit for bit; a change to one must be made in the other.
  for (; t <= count - 2; ++t) {
    double candidate = 0.0;
    if (localMaximum(p[t - 1], p[t], p[t + 1], candidate)) best = best < candidate ? candidate : best;
  }
  return best;
}

}  // namespace
}  // namespace zent::engine::detail
