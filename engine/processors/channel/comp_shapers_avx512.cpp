// The tanh of each register is the vector facade's kernel (the lanes its
// rounding test leaves open go to the scalar facade), worked out two
// registers ahead of the even-order memory, which runs from sample to sample
// in the two lanes of an SSE2 register: the memory's chain of dependent
// steps then overlaps the next registers' tanh.
#include "engine/processors/channel/comp_shapers_avx512.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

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

namespace zent::dsp {

namespace {

using O = maths::Avx512Ops;
using Z = O::V;
using V = __m128d;

// The lanes of t = tanh(v) that the kernel left to the scalar facade.
__attribute__((noinline)) Z mended(Z v, Z t, unsigned keep) {
  alignas(64) double args[8], values[8];
  O::store(args, v);
  O::store(values, t);
  for (int l = 0; l < 8; ++l) {
    if (!(keep & (1u << l))) values[l] = maths::tanh(args[l]);
  }
  return O::load(values);
}

[[gnu::always_inline]] inline Z tanhOf(const double* arg) {
  const Z v = O::load(arg);
  O::M keep;
  const Z t = maths::blocks::tanhKernel<O>(v, keep);
  if (!O::all(keep)) [[unlikely]] return mended(v, t, keep);
  return t;
}

// The drive of the register at pairs + 2 j: the pair of lanes 0-3 and that
// of lanes 4-7.
[[gnu::always_inline]] inline Z driveOf(const double* pair) {
  const __m256d two = _mm256_loadu_pd(pair);
  return __builtin_shufflevector(two, two, 0, 1, 0, 1, 2, 3, 2, 3);
}

// Lanes 2 s and 2 s + 1 of v.
template <int S>
[[gnu::always_inline]] inline V pairOf(Z v) {
  return __builtin_shufflevector(v, v, 2 * S, 2 * S + 1);
}

template <int S>
[[gnu::always_inline]] inline void memoryStep(Z qv, Z t, V pole, V& memory, double* y) {
  const V q = pairOf<S>(qv);
  memory = _mm_add_pd(memory, _mm_mul_pd(_mm_sub_pd(q, memory), pole));
  _mm_storeu_pd(y + 2 * S, _mm_add_pd(_mm_sub_pd(q, memory), pairOf<S>(t)));
}

template <bool Even>
void tanhShaper(const double* arg, const double* drive, int count, double alpha, double* h, double* y) {
  const int registers = count / 4;
  V memory = _mm_loadu_pd(h);
  const V pole = _mm_set1_pd(alpha);
  constexpr int kAhead = 2;
  Z ahead[kAhead];
  for (int j = 0; j < kAhead && j < registers; ++j) ahead[j] = tanhOf(arg + 8 * j);
  for (int j = 0; j < registers; ++j) {
    const Z th = ahead[j % kAhead];
    if (j + kAhead < registers) ahead[j % kAhead] = tanhOf(arg + 8 * (j + kAhead));
    const Z dr = driveOf(drive + 2 * j);
    const Z t = th / dr;
    if (Even) {
      const Z qv = dr * dr * t * t / 24.0;
      memoryStep<0>(qv, t, pole, memory, y + 8 * j);
      memoryStep<1>(qv, t, pole, memory, y + 8 * j);
      memoryStep<2>(qv, t, pole, memory, y + 8 * j);
      memoryStep<3>(qv, t, pole, memory, y + 8 * j);
    } else {
      O::store(y + 8 * j, t);
    }
  }
  _mm_storeu_pd(h, memory);
}

}  // namespace

void tanhShaperAvx512(const double* arg, const double* drive, int count, bool even, double alpha, double* h,
                      double* y) {
  if (even) {
    tanhShaper<true>(arg, drive, count, alpha, h, y);
  } else {
    tanhShaper<false>(arg, drive, count, alpha, h, y);
  }
}

}  // namespace zent::dsp

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
