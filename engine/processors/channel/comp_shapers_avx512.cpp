// The anti-aliased tanh shaper eight values a register (comp_shapers_wide.h).
#include "engine/processors/channel/comp_shapers_avx512.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <utility>

#include "engine/foundations/maths/exp_table.h"
#include "engine/foundations/maths/log_table.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/tanh_table.h"

// Compiled for AVX-512F, the cores too, with this file's own instantiation
// of them (vector_ops_avx512.h).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx2,fma")
#endif

#include "engine/foundations/maths/exp_log_core.h"
#include "engine/foundations/maths/vector_explog_kernels.h"
#include "engine/foundations/maths/vector_ops_avx512.h"
#include "engine/processors/channel/comp_shapers_wide.h"

namespace zent::dsp {

namespace {

using O = maths::Avx512Ops;

// Register j holds 4x samples 4j to 4j + 3: lanes 0-3 take the ring pair j,
// lanes 4-7 the pair j + 1.
struct Lanes {
  [[gnu::always_inline]] static O::V drive(const double* pairs, int j) {
    const __m256d two = _mm256_loadu_pd(pairs + 2 * j);
    return __builtin_shufflevector(two, two, 0, 1, 0, 1, 2, 3, 2, 3);
  }
};

}  // namespace

void tanhShaperAvx512(const double* arg, const double* drive, int count, bool even, double alpha, double* h,
                      double* y) {
  if (even) {
    shapers::tanhShaper<O, Lanes, true>(arg, drive, count, alpha, h, y);
  } else {
    shapers::tanhShaper<O, Lanes, false>(arg, drive, count, alpha, h, y);
  }
}

}  // namespace zent::dsp

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
