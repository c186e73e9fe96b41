// The anti-aliased tanh shaper four values a register (comp_shapers_wide.h).
#include "engine/processors/channel/comp_shapers_avx2.h"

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

// Compiled for AVX2 and FMA, the cores too, with this file's own
// instantiation of them (vector_ops_avx2.h).
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "engine/foundations/maths/exp_log_core.h"
#include "engine/foundations/maths/vector_explog_kernels.h"
#include "engine/foundations/maths/vector_ops_avx2.h"
#include "engine/processors/channel/comp_shapers_wide.h"

namespace zent::dsp {

namespace {

using O = maths::Avx2Ops;

// Register j holds 4x samples 2j and 2j + 1, which both take the ring pair
// (j + 1) / 2.
struct Lanes {
  [[gnu::always_inline]] static O::V drive(const double* pairs, int j) {
    return _mm256_broadcast_pd(reinterpret_cast<const __m128d*>(pairs + 2 * ((j + 1) / 2)));
  }
};

}  // namespace

void tanhShaperAvx2(const double* arg, const double* drive, int count, bool even, double alpha, double* h, double* y) {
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
