/*
 * Builds the four-lane set of true-peak kernels from the shared bodies. Each wrapper has the plain
 * signature a table entry needs and passes its arguments on to the body at width 4.
 */
#include <cfloat>
#include <cstdint>
#include <cstring>

#include "engine/foundations/loudness/true_peak_kernels.h"

// Inlining needs the callee's target features in the caller, so the bodies carry the same avx2
// target as the wrappers below.
#define ZENT_TRUE_PEAK_KERNEL inline __attribute__((always_inline, target("avx2")))
#include "engine/foundations/loudness/true_peak_kernels_body.h"
#undef ZENT_TRUE_PEAK_KERNEL

namespace zent::engine::detail {

namespace {

// Compiled for AVX2; used only when the processor has it.
__attribute__((target("avx2"))) double prepareSamples(const double* in, int n, double* out) {
  return prepareSamplesBody<4>(in, n, out);
}

__attribute__((target("avx2"))) void markActive(const double* d, int n, double quarter, uint8_t* active,
                                                uint8_t* want) {
  markActiveBody<4>(d, n, quarter, active, want);
}

__attribute__((target("avx2"))) void interpolateGroups(const double* x, const double* coefficients, int phases,
                                                       const uint8_t* want, int groups, double* out, int stride) {
  interpolateDispatch<4>(x, coefficients, phases, want, groups, out, stride);
}

__attribute__((target("avx2"))) double largestLocalPeak(const double* p, int count) {
  return largestLocalPeakBody<4>(p, count);
}

}  // namespace

// Initialised by position, so the order must follow the members of TruePeakKernels. The extern
// declaration in the header gives this const object external linkage.
const TruePeakKernels kTruePeakKernelsAvx2 = {prepareSamples, markActive, interpolateGroups, largestLocalPeak};

}  // namespace zent::engine::detail
