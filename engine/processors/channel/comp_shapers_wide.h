// The body of the compressor's anti-aliased tanh shaper for a register width
// (comp_shapers_avx2.cpp, comp_shapers_avx512.cpp): the tanh of each
// register is the vector facade's kernel (the lanes its rounding test leaves
// open go to the scalar facade), worked out two registers ahead of the
// even-order memory, which runs from sample to sample in the two lanes of an
// SSE2 register: the memory's chain of dependent steps then overlaps the
// next registers' tanh, where a tanh pass over the whole chunk and then the
// memory's pass would leave the chain alone.
//
// Include it after the vector cores, kernels and the width's Ops, under the
// file's target. Lanes gives, for O's registers of interleaved values (two
// channels a sample, O::kLanes / 2 samples a register), the drive of
// register j (drive(pairs, j)).
#pragma once

#include <immintrin.h>

#include <utility>

#include "engine/foundations/maths/maths.h"

namespace zent::dsp::shapers {

// The lanes of t = tanh(v) that the kernel left to the scalar facade.
template <class O>
__attribute__((noinline)) typename O::V mended(typename O::V v, typename O::V t, unsigned keep) {
  alignas(64) double args[O::kLanes], values[O::kLanes];
  O::store(args, v);
  O::store(values, t);
  for (int l = 0; l < O::kLanes; ++l) {
    if (!(keep & (1u << l))) values[l] = maths::tanh(args[l]);
  }
  return O::load(values);
}

template <class O>
[[gnu::always_inline]] inline typename O::V tanhOf(const double* arg) {
  const typename O::V v = O::load(arg);
  typename O::M keep;
  const typename O::V t = maths::blocks::tanhKernel<O>(v, keep);
  if (!O::all(keep)) [[unlikely]]
    return mended<O>(v, t, O::bitsOf(keep));
  return t;
}

// Lanes 2 s and 2 s + 1 of v: sample s of the register.
template <int S, class Vector>
[[gnu::always_inline]] inline __m128d pairOf(Vector v) {
  return __builtin_shufflevector(v, v, 2 * S, 2 * S + 1);
}

template <int S, class Vector>
[[gnu::always_inline]] inline void memoryStep(Vector qv, Vector t, __m128d pole, __m128d& memory, double* y) {
  const __m128d q = pairOf<S>(qv);
  memory = _mm_add_pd(memory, _mm_mul_pd(_mm_sub_pd(q, memory), pole));
  _mm_storeu_pd(y + 2 * S, _mm_add_pd(_mm_sub_pd(q, memory), pairOf<S>(t)));
}

template <class O, class Vector, int... S>
[[gnu::always_inline]] inline void memorySteps(Vector qv, Vector t, __m128d pole, __m128d& memory, double* y,
                                               std::integer_sequence<int, S...>) {
  (memoryStep<S>(qv, t, pole, memory, y), ...);
}

template <class O, class Lanes, bool Even>
[[gnu::always_inline]] inline void tanhShaper(const double* arg, const double* drive, int count, double alpha,
                                              double* h, double* y) {
  using V = typename O::V;
  constexpr int kLanes = O::kLanes;
  const int registers = 2 * count / kLanes;
  __m128d memory = _mm_loadu_pd(h);
  const __m128d pole = _mm_set1_pd(alpha);
  constexpr int kAhead = 2;
  V ahead[kAhead];
  for (int j = 0; j < kAhead && j < registers; ++j) ahead[j] = tanhOf<O>(arg + kLanes * j);
  for (int j = 0; j < registers; ++j) {
    const V th = ahead[j % kAhead];
    if (j + kAhead < registers) ahead[j % kAhead] = tanhOf<O>(arg + kLanes * (j + kAhead));
    const V dr = Lanes::drive(drive, j);
    const V t = th / dr;
    if (Even) {
      const V qv = dr * dr * t * t / 24.0;
      memorySteps<O>(qv, t, pole, memory, y + kLanes * j, std::make_integer_sequence<int, kLanes / 2>{});
    } else {
      O::store(y + kLanes * j, t);
    }
  }
  _mm_storeu_pd(h, memory);
}

}  // namespace zent::dsp::shapers
