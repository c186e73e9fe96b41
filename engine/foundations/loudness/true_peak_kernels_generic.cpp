/*
 * Builds the portable table of true-peak kernels by instantiating the shared bodies with template
 * argument 2, behind plain functions whose addresses the table can hold. truePeakKernels then
 * picks this table or the AVX2 one on each call, according to kernelsAvx2.
 */
#include "engine/foundations/loudness/true_peak_kernels.h"
#include "engine/foundations/maths/kernels.h"

#define ZENT_TRUE_PEAK_KERNEL inline __attribute__((always_inline))
#include "engine/foundations/loudness/true_peak_kernels_body.h"
#undef ZENT_TRUE_PEAK_KERNEL

namespace zent::engine::detail {

namespace {

double prepareSamples(const double* in, int n, double* out) { return prepareSamplesBody<2>(in, n, out); }

void markActive(const double* d, int n, double quarter, uint8_t* active, uint8_t* want) {
  markActiveBody<2>(d, n, quarter, active, want);
}

void interpolateGroups(const double* x, const double* coefficients, int phases, const uint8_t* want, int groups,
                       double* out, int stride) {
  interpolateDispatch<2>(x, coefficients, phases, want, groups, out, stride);
}

double largestLocalPeak(const double* p, int count) { return largestLocalPeakBody<2>(p, count); }

}  // namespace

// Filled by position, so the order here must follow the member order of TruePeakKernels.
const TruePeakKernels kTruePeakKernelsGeneric = {prepareSamples, markActive, interpolateGroups, largestLocalPeak};

const TruePeakKernels& truePeakKernels() {
  return zent::dsp::kernelsAvx2() ? kTruePeakKernelsAvx2 : kTruePeakKernelsGeneric;
}

}  // namespace zent::engine::detail
