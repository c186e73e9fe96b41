// The true-peak meter's interpolating products over runs of pushes.
//
// interpolateGroups forms, for every wanted group of four consecutive pushes
// j = 4g .. 4g + 3, the value of each phase i:
//   out[i * stride + j] = sum over m < 48 of x[j + m] * coefficients[i * 48 + m]
// summed from 0.0 in increasing m with no fused multiply-add, so every value
// has the bits of the plain loop in TruePeak::push. x must hold 4 * groups + 47
// values. A portable and an AVX2 variant exist; the AVX2 one is used when the
// selected kernels are "avx2" (see engine/foundations/maths/kernels.h).
// Neither allocates or locks.
//
// largestLocalPeak scans a run of produced values p[0 .. count - 1] and returns
// the largest magnitude the detector would take from any middle p[1 .. count - 2]
// (a local maximum of magnitude, raised to its parabola's vertex), or 0 when
// none is a local maximum; the same arithmetic as the detector, so the result
// tells exactly whether a run would raise a given peak.
#pragma once

#include <cstdint>

namespace zent::engine::detail {

void interpolateGroups(const double* x, const double* coefficients, int phases, const uint8_t* want,
                       int groups, double* out, int stride);

void interpolateGroupsGeneric(const double* x, const double* coefficients, int phases,
                              const uint8_t* want, int groups, double* out, int stride);
void interpolateGroupsAvx2(const double* x, const double* coefficients, int phases,
                           const uint8_t* want, int groups, double* out, int stride);

double largestLocalPeak(const double* p, int count);
double largestLocalPeakGeneric(const double* p, int count);
double largestLocalPeakAvx2(const double* p, int count);

}  // namespace zent::engine::detail
