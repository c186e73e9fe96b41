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
#pragma once

#include <cstdint>

namespace zent::engine::detail {

void interpolateGroups(const double* x, const double* coefficients, int phases, const uint8_t* want,
                       int groups, double* out, int stride);

void interpolateGroupsGeneric(const double* x, const double* coefficients, int phases,
                              const uint8_t* want, int groups, double* out, int stride);
void interpolateGroupsAvx2(const double* x, const double* coefficients, int phases,
                           const uint8_t* want, int groups, double* out, int stride);

}  // namespace zent::engine::detail
