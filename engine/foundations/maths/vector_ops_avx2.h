// The four-lane Ops of the vector cores and kernels (exp_log_core.h,
// vector_explog_kernels.h) for AVX2 and FMA. Include it after those headers,
// under an AVX2 and FMA target (#pragma GCC target, as
// vector_explog_avx2.cpp does), and the standard headers before the target:
// it sits in an anonymous namespace, so that each file that includes it
// instantiates the cores for itself, with its own target.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace zent::maths {

namespace {

using V4 = double __attribute__((vector_size(32)));
using U4 = uint64_t __attribute__((vector_size(32)));

struct Avx2Ops {
  using V = V4;
  using I = U4;
  [[gnu::always_inline]] static V fma(V a, V b, V c) { return _mm256_fmadd_pd(a, b, c); }
  [[gnu::always_inline]] static I bits(V v) { return __builtin_bit_cast(I, v); }
  [[gnu::always_inline]] static V fromBits(I i) { return __builtin_bit_cast(V, i); }
  [[gnu::always_inline]] static V splat(double c) { return V{c, c, c, c}; }
  [[gnu::always_inline]] static I splatBits(uint64_t c) { return I{c, c, c, c}; }
  static constexpr int kLanes = 4;
  [[gnu::always_inline]] static V load(const double* p) { return _mm256_loadu_pd(p); }
  [[gnu::always_inline]] static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
  [[gnu::always_inline]] static V abs(V v) { return _mm256_andnot_pd(splat(-0.0), v); }
  [[gnu::always_inline]] static V signOf(V v) { return _mm256_and_pd(v, splat(-0.0)); }
  [[gnu::always_inline]] static V orBits(V a, V b) { return _mm256_or_pd(a, b); }
  [[gnu::always_inline]] static V minimum(V v, V bound) { return _mm256_min_pd(v, bound); }
  // A mask is a register whose lanes are all ones where it holds (as
  // comparisons give); _mm256_movemask_pd reads one bit per lane.
  using M = V4;
  [[gnu::always_inline]] static M lessOrEqual(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
  [[gnu::always_inline]] static M less(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
  [[gnu::always_inline]] static M equal(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
  [[gnu::always_inline]] static M both(M a, M b) { return _mm256_and_pd(a, b); }
  [[gnu::always_inline]] static M either(M a, M b) { return _mm256_or_pd(a, b); }
  [[gnu::always_inline]] static M notOf(M a) { return _mm256_andnot_pd(a, splat(-0.0)); }  // the sign bits
  [[gnu::always_inline]] static unsigned bitsOf(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
  [[gnu::always_inline]] static bool all(M m) { return bitsOf(m) == 15; }
  [[gnu::always_inline]] static bool none(M m) { return bitsOf(m) == 0; }
  [[gnu::always_inline]] static V select(M m, V yes, V no) { return _mm256_blendv_pd(no, yes, m); }
  // Four rows by scalar loads and a transposition (quicker on Zen 3 than
  // gathers).
  template <int Columns>
  [[gnu::always_inline]] static std::array<V, Columns> row(const double* table, I index) {
    const double* p[4];
    for (int l = 0; l < 4; ++l) p[l] = table + Columns * index[l];
    const __m256d a = _mm256_set_m128d(_mm_loadu_pd(p[2]), _mm_loadu_pd(p[0]));
    const __m256d b = _mm256_set_m128d(_mm_loadu_pd(p[3]), _mm_loadu_pd(p[1]));
    if constexpr (Columns == 2) {
      return {_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b)};
    } else {
      return {_mm256_unpacklo_pd(a, b), _mm256_unpackhi_pd(a, b), _mm256_setr_pd(p[0][2], p[1][2], p[2][2], p[3][2])};
    }
  }
};

}  // namespace

}  // namespace zent::maths
