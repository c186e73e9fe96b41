#include "engine/foundations/loudness/interpolate.h"

#include <cstdint>
#include <cstring>

// Shared inline code comes in before the target switch, so that it keeps
// one portable definition across the program.
#include "engine/foundations/loudness/local_maximum.h"

#pragma GCC push_options
#pragma GCC target("avx2")
#include "engine/foundations/loudness/interpolate_body.h"

namespace zent::engine::detail {

// Compiled for AVX2; called only when the processor has it.
__attribute__((target("avx2"))) void interpolateGroupsAvx2(const double* x, const double* coefficients,
                                                           int phases, const uint8_t* want, int groups,
                                                           double* out, int stride) {
  interpolateDispatch(x, coefficients, phases, want, groups, out, stride);
}

__attribute__((target("avx2"))) double largestLocalPeakAvx2(const double* p, int count) {
  return largestLocalPeakBody(p, count);
}

}  // namespace zent::engine::detail
#pragma GCC pop_options
