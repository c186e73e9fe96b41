// The eight-lane Ops of the vector cores and kernels (exp_log_core.h,
// vector_explog_kernels.h) for AVX-512F. Include it after those headers,
// under an AVX-512F target (#pragma GCC target, as vector_explog_avx512.cpp
// does), and the standard headers before the target: it sits in an anonymous
// namespace, so that each file that includes it instantiates the cores for
// itself, with its own target.
#pragma once

#include <immintrin.h>

#include <array>
#include <cstdint>

namespace zent::maths {

namespace {

using V8 = double __attribute__((vector_size(64)));
using U8 = uint64_t __attribute__((vector_size(64)));

struct Avx512Ops {
  using V = V8;
  using I = U8;
  [[gnu::always_inline]] static V fma(V a, V b, V c) { return _mm512_fmadd_pd(a, b, c); }
  [[gnu::always_inline]] static I bits(V v) { return __builtin_bit_cast(I, v); }
  [[gnu::always_inline]] static V fromBits(I i) { return __builtin_bit_cast(V, i); }
  [[gnu::always_inline]] static V splat(double c) { return V{c, c, c, c, c, c, c, c}; }
  [[gnu::always_inline]] static I splatBits(uint64_t c) { return I{c, c, c, c, c, c, c, c}; }
  static constexpr int kLanes = 8;
  [[gnu::always_inline]] static V load(const double* p) { return _mm512_loadu_pd(p); }
  [[gnu::always_inline]] static void store(double* p, V v) { _mm512_storeu_pd(p, v); }
  [[gnu::always_inline]] static V abs(V v) { return fromBits(bits(v) & splatBits(~(uint64_t{1} << 63))); }
  [[gnu::always_inline]] static V signOf(V v) { return fromBits(bits(v) & splatBits(uint64_t{1} << 63)); }
  [[gnu::always_inline]] static V orBits(V a, V b) { return fromBits(bits(a) | bits(b)); }
  [[gnu::always_inline]] static V minimum(V v, V bound) { return v < bound ? v : bound; }
  // A mask is one bit per lane.
  using M = __mmask8;
  [[gnu::always_inline]] static M lessOrEqual(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
  [[gnu::always_inline]] static M less(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
  [[gnu::always_inline]] static M equal(V a, V b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
  [[gnu::always_inline]] static M both(M a, M b) { return a & b; }
  [[gnu::always_inline]] static M either(M a, M b) { return a | b; }
  [[gnu::always_inline]] static M notOf(M a) { return static_cast<M>(~a); }
  [[gnu::always_inline]] static unsigned bitsOf(M m) { return m; }
  [[gnu::always_inline]] static bool all(M m) { return m == 0xFF; }
  [[gnu::always_inline]] static bool none(M m) { return m == 0; }
  [[gnu::always_inline]] static V select(M m, V yes, V no) { return _mm512_mask_blend_pd(m, no, yes); }
  // Eight rows by scalar loads: lanes 0, 2, 4, 6 and 1, 3, 5, 7 in two
  // registers, whose unpacking gives the columns in lane order. (Vector
  // shuffles: GCC 12's AVX-512 shuffle intrinsics warn of an undefined
  // value.)
  template <int Columns>
  [[gnu::always_inline]] static std::array<V, Columns> row(const double* table, I index) {
    const double* p[8];
    for (int l = 0; l < 8; ++l) p[l] = table + Columns * index[l];
    const auto pairs = [&](int first) {
      const __m256d low = _mm256_set_m128d(_mm_loadu_pd(p[first + 2]), _mm_loadu_pd(p[first]));
      const __m256d high = _mm256_set_m128d(_mm_loadu_pd(p[first + 6]), _mm_loadu_pd(p[first + 4]));
      return V(__builtin_shufflevector(low, high, 0, 1, 2, 3, 4, 5, 6, 7));
    };
    const V even = pairs(0), odd = pairs(1);
    const V hi = __builtin_shufflevector(even, odd, 0, 8, 2, 10, 4, 12, 6, 14);
    const V lo = __builtin_shufflevector(even, odd, 1, 9, 3, 11, 5, 13, 7, 15);
    if constexpr (Columns == 2) {
      return {hi, lo};
    } else {
      return {hi, lo, V{p[0][2], p[1][2], p[2][2], p[3][2], p[4][2], p[5][2], p[6][2], p[7][2]}};
    }
  }
};

}  // namespace

}  // namespace zent::maths
