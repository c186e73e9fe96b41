/*
 * Builds the interpolation kernel and the peak scan for the baseline instruction set and chooses
 * between them and their AVX2 forms. The choice is made again at each call from the name of the
 * selected kernels, and a name other than "avx2" leads to the generic form.
 */
#include "engine/foundations/loudness/interpolate.h"
#include "engine/foundations/loudness/interpolate_body.h"
#include "engine/foundations/maths/kernels.h"

#include <cstring>

namespace zent::engine::detail {

void interpolateGroupsGeneric(const double* x, const double* coefficients, int phases, const uint8_t* want,
                              int groups, double* out, int stride) {
  interpolateDispatch(x, coefficients, phases, want, groups, out, stride);
}

void interpolateGroups(const double* x, const double* coefficients, int phases, const uint8_t* want,
                       int groups, double* out, int stride) {
  // Relies on the kernel selection to report "avx2" only where the processor can run it.
  if (std::strcmp(zent::dsp::kernelsName(), "avx2") == 0) {
    interpolateGroupsAvx2(x, coefficients, phases, want, groups, out, stride);
  } else {
    interpolateGroupsGeneric(x, coefficients, phases, want, groups, out, stride);
  }
}

double largestLocalPeakGeneric(const double* p, int count) {
  return largestLocalPeakBody(p, count);
}

double largestLocalPeak(const double* p, int count) {
  if (std::strcmp(zent::dsp::kernelsName(), "avx2") == 0) return largestLocalPeakAvx2(p, count);
  return largestLocalPeakGeneric(p, count);
}

}  // namespace zent::engine::detail
