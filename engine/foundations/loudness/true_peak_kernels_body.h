// The bodies of the true-peak kernels, compiled once per instruction set by
// true_peak_kernels_generic.cpp and true_peak_kernels_avx2.cpp, each of which
// defines its kernel set from them. Not a public header.
#pragma once

#include <cfloat>
#include <cstdint>
#include <cstring>

#include "engine/foundations/loudness/local_maximum.h"

namespace zent::engine::detail {
namespace {

typedef double Lanes __attribute__((vector_size(32)));
// The same lanes at any double's alignment, for loads and stores in place.
typedef double UnalignedLanes __attribute__((vector_size(32), aligned(8), may_alias));
typedef long long LaneBits __attribute__((vector_size(32)));

constexpr LaneBits kMagnitudeBits = {0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll, 0x7FFFFFFFFFFFFFFFll,
                                     0x7FFFFFFFFFFFFFFFll};

inline __attribute__((always_inline)) double prepareSamplesBody(const double* in, int n, double* out) {
  const Lanes zero = {0.0, 0.0, 0.0, 0.0};
  const Lanes largestFinite = {DBL_MAX, DBL_MAX, DBL_MAX, DBL_MAX};
  Lanes largestLanes = zero;
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const Lanes x = *reinterpret_cast<const UnalignedLanes*>(in + j);
    const Lanes magnitude = (Lanes)((LaneBits)x & kMagnitudeBits);
    const LaneBits finite = magnitude <= largestFinite;
    *reinterpret_cast<UnalignedLanes*>(out + j) = finite ? x : zero;
    const Lanes counted = finite ? magnitude : zero;
    largestLanes = largestLanes < counted ? counted : largestLanes;
  }
  double largest = 0.0;
  for (int i = 0; i < 4; ++i) largest = largest < largestLanes[i] ? largestLanes[i] : largest;
  for (; j < n; ++j) {
    const double magnitude = __builtin_fabs(in[j]);
    const bool finite = magnitude <= DBL_MAX;
    out[j] = finite ? in[j] : 0.0;
    largest = finite && largest < magnitude ? magnitude : largest;
  }
  return largest;
}

inline __attribute__((always_inline)) void markActiveBody(const double* d, int n, double quarter,
                                                          uint8_t* active, uint8_t* want) {
  const Lanes q = {quarter, quarter, quarter, quarter};
  int j = 0;
  for (; j + 4 <= n; j += 4) {
    const Lanes here = *reinterpret_cast<const UnalignedLanes*>(d + j);
    const Lanes next = *reinterpret_cast<const UnalignedLanes*>(d + j + 1);
    const LaneBits quiet = ((Lanes)((LaneBits)here & kMagnitudeBits) < q) &
                           ((Lanes)((LaneBits)next & kMagnitudeBits) < q);
    for (int i = 0; i < 4; ++i) active[j + i] = quiet[i] == 0;
    want[j / 4] = (quiet[0] & quiet[1] & quiet[2] & quiet[3]) == 0;
  }
  if (j < n) want[j / 4] = 0;
  for (; j < n; ++j) {
    active[j] = !(__builtin_fabs(d[j]) < quarter && __builtin_fabs(d[j + 1]) < quarter);
    want[j / 4] |= active[j];
  }
}

// Two wanted groups at a time keep more independent sums in flight; the sums
// are named one by one so that they stay in registers.
template <int Phases>
inline __attribute__((always_inline)) void interpolateBody(const double* x, const double* coefficients,
                                                           const uint8_t* want, int groups, double* out,
                                                           int stride) {
  static_assert(Phases == 1 || Phases == 3);
  constexpr int kTaps = 48;
  const double* c0 = coefficients;
  const double* c1 = coefficients + (Phases == 3 ? kTaps : 0);
  const double* c2 = coefficients + (Phases == 3 ? 2 * kTaps : 0);
  int pending = -1;
  for (int g = 0; g <= groups; ++g) {
    if (g < groups && !want[g]) continue;
    if (g < groups && pending < 0) {
      pending = g;
      continue;
    }
    if (pending < 0) break;
    const bool pair = g < groups;
    const double* xa = x + 4 * pending;
    const double* xb = x + 4 * (pair ? g : pending);
    Lanes a0 = {0.0, 0.0, 0.0, 0.0}, a1 = a0, a2 = a0, b0 = a0, b1 = a0, b2 = a0;
    for (int m = 0; m < kTaps; ++m) {
      const Lanes va = *reinterpret_cast<const UnalignedLanes*>(xa + m);
      const Lanes vb = *reinterpret_cast<const UnalignedLanes*>(xb + m);
      a0 = a0 + va * c0[m];
      b0 = b0 + vb * c0[m];
      if constexpr (Phases == 3) {
        a1 = a1 + va * c1[m];
        b1 = b1 + vb * c1[m];
        a2 = a2 + va * c2[m];
        b2 = b2 + vb * c2[m];
      }
    }
    *reinterpret_cast<UnalignedLanes*>(out + 4 * pending) = a0;
    if (pair) *reinterpret_cast<UnalignedLanes*>(out + 4 * g) = b0;
    if constexpr (Phases == 3) {
      *reinterpret_cast<UnalignedLanes*>(out + stride + 4 * pending) = a1;
      *reinterpret_cast<UnalignedLanes*>(out + 2 * stride + 4 * pending) = a2;
      if (pair) {
        *reinterpret_cast<UnalignedLanes*>(out + stride + 4 * g) = b1;
        *reinterpret_cast<UnalignedLanes*>(out + 2 * stride + 4 * g) = b2;
      }
    }
    pending = -1;
  }
}

inline __attribute__((always_inline)) void interpolateDispatch(const double* x, const double* coefficients,
                                                               int phases, const uint8_t* want, int groups,
                                                               double* out, int stride) {
  if (phases == 3) {
    interpolateBody<3>(x, coefficients, want, groups, out, stride);
  } else {
    for (int i = 0; i < phases; ++i) {
      interpolateBody<1>(x, coefficients + i * 48, want, groups, out + i * stride, stride);
    }
  }
}

inline __attribute__((always_inline)) double largestLocalPeakBody(const double* p, int count) {
  double best = 0.0;
  int t = 1;
  if (count >= 6) {
    const Lanes zero = {0.0, 0.0, 0.0, 0.0};
    Lanes bestLanes = zero;
    for (; t + 4 <= count - 1; t += 4) {
      const Lanes a = *reinterpret_cast<const UnalignedLanes*>(p + t - 1);
      const Lanes u = *reinterpret_cast<const UnalignedLanes*>(p + t);
      const Lanes b = *reinterpret_cast<const UnalignedLanes*>(p + t + 1);
      const LaneBits negative = u < zero;
      const Lanes g = negative ? -a : a;
      const Lanes n = negative ? -b : b;
      const Lanes mag = (Lanes)((LaneBits)u & kMagnitudeBits);
      const LaneBits peakHere = (mag >= g) & (mag >= n);
      const Lanes curv = g - 2.0 * mag + n;
      const Lanes raised = mag + (n - g) * (n - g) / (-8.0 * curv);
      const Lanes value = curv < zero ? raised : mag;
      const Lanes candidate = peakHere ? value : zero;
      bestLanes = bestLanes < candidate ? candidate : bestLanes;
    }
    for (int i = 0; i < 4; ++i) best = best < bestLanes[i] ? bestLanes[i] : best;
  }
  for (; t <= count - 2; ++t) {
    double candidate = 0.0;
    if (localMaximum(p[t - 1], p[t], p[t + 1], candidate)) best = best < candidate ? candidate : best;
  }
  return best;
}

}  // namespace
}  // namespace zent::engine::detail
