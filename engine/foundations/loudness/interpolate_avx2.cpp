#include "engine/foundations/loudness/interpolate.h"

#include <cstdint>
#include <cstring>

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

}  // namespace zent::engine::detail
#pragma GCC pop_options
