// exp, log and tanh four values at a time with AVX2 and FMA: the
// double-double cores of exp_log_core.h on a register and their rounding
// test lane by lane; the scalar facade takes the lanes the test cannot
// settle and the arguments the cores do not cover. Every result equals the
// facade's for the same argument and MXCSR: where the cores answer, both are
// correctly rounded in the normal range, and every other value is the
// facade's own call. Called only when the processor has AVX2 and FMA.
#include <immintrin.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/exp_table.h"
#include "engine/foundations/maths/log_table.h"
#include "engine/foundations/maths/tanh_table.h"
#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"

// Everything below is compiled for AVX2 and FMA, the cores' templates too;
// their instantiations here take this file's own Ops, so none is shared with
// the portable code. The standard headers come first, so that none of their
// inline functions takes the target.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "engine/foundations/maths/exp_log_core.h"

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

using Ops = Avx2Ops;

// Comparisons give all-ones lanes where they hold; _mm256_movemask_pd reads
// one bit per lane.
[[gnu::always_inline]] inline V4 lessOrEqual(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
[[gnu::always_inline]] inline V4 equal(V4 a, V4 b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
[[gnu::always_inline]] inline V4 both(V4 a, V4 b) { return _mm256_and_pd(a, b); }
[[gnu::always_inline]] inline V4 select(V4 mask, V4 yes, V4 no) { return _mm256_blendv_pd(no, yes, mask); }
[[gnu::always_inline]] inline V4 signOf(V4 v) { return _mm256_and_pd(v, Ops::splat(-0.0)); }

// The rounding of a core's hi + lo, with `certain` set where it is.
[[gnu::always_inline]] inline V4 rounded(core::DD<Ops> r, V4 error, V4& certain) {
  const core::Rounded<Ops> n = core::nearestIfCertain<Ops>(r, error);
  certain = equal(n.value, n.other);
  return n.value;
}

// The kernels: a register's results, and in keep the lanes to keep (the
// others are the scalar facade's).
[[gnu::always_inline]] inline V4 expKernel(V4 v, V4& keep) {
  const core::ScaledExp<Ops> e = core::expCore<Ops>(v);
  V4 certain;
  const V4 value = rounded(e.value, e.value.hi * Ops::splat(core::kExpError), certain);
  keep = both(certain, both(lessOrEqual(Ops::splat(-707.0), v), lessOrEqual(v, Ops::splat(709.0))));
  return value * e.scale;
}

[[gnu::always_inline]] inline V4 logKernel(V4 v, V4& keep) {
  const core::DD<Ops> r = core::logCore<Ops>(v);
  V4 certain;
  const V4 value = rounded(r, _mm256_andnot_pd(Ops::splat(-0.0), r.hi) * Ops::splat(core::kLogError), certain);
  keep = both(certain, both(lessOrEqual(Ops::splat(0x1p-1022), v), lessOrEqual(v, Ops::splat(0x1.fffffffffffffp1023))));
  return value;
}

[[gnu::always_inline]] inline V4 tanhKernel(V4 v, V4& keep) {
  const V4 a = _mm256_andnot_pd(Ops::splat(-0.0), v);
  // Every lane at most 1/8 (none NaN): the series, without the table's
  // quotient; below 2^-27 x itself, as the facade.
  if (_mm256_movemask_pd(lessOrEqual(a, Ops::splat(0x1p-3))) == 15) {
    const core::DD<Ops> t = core::tanhSmallCore<Ops>(a);
    V4 certain;
    const V4 value = _mm256_or_pd(rounded(t, t.hi * Ops::splat(core::kTanhSmallError), certain), signOf(v));
    const V4 tiny = _mm256_cmp_pd(a, Ops::splat(0x1p-27), _CMP_LT_OQ);
    if (_mm256_movemask_pd(tiny) == 0) [[likely]] {
      keep = certain;
      return value;
    }
    keep = _mm256_or_pd(certain, tiny);
    return select(tiny, v, value);
  }
  // Clamped (NaN too) to the table's range; the lanes beyond it are
  // replaced below.
  const core::DD<Ops> t = core::tanhTableCore<Ops>(_mm256_min_pd(a, Ops::splat(0x1.31p4)));
  V4 certain;
  const V4 value = _mm256_or_pd(rounded(t, t.hi * Ops::splat(core::kTanhTableError), certain), signOf(v));
  const V4 inside = both(lessOrEqual(Ops::splat(0x1p-27), a), lessOrEqual(a, Ops::splat(0x1.31p4)));
  if (_mm256_movemask_pd(inside) == 15) [[likely]] {
    keep = certain;
    return value;
  }
  // As the facade: x below 2^-27 (zeros and subnormals too), +-1 above
  // 19.0625 and NaN as x + x.
  const V4 small = _mm256_cmp_pd(a, Ops::splat(0x1p-27), _CMP_LT_OQ);
  const V4 one = select(equal(v, v), _mm256_or_pd(Ops::splat(1.0), signOf(v)), v + v);
  keep = _mm256_or_pd(certain, _mm256_andnot_pd(inside, Ops::splat(-0.0)));
  return select(inside, value, select(small, v, one));
}

// The results of Kernel on v into out, the lanes it does not keep (of the
// first `lanes`) through scalar. Returns how many those were.
template <V4 (*Kernel)(V4, V4&)>
[[gnu::always_inline]] inline int store(V4 v, V4 result, V4 keep, double* out, int lanes, double (*scalar)(double)) {
  const int redo = ~_mm256_movemask_pd(keep) & ((1 << lanes) - 1);
  _mm256_storeu_pd(out, result);
  if (redo == 0) [[likely]] return 0;
  for (int l = 0; l < lanes; ++l) {
    if (redo & (1 << l)) out[l] = scalar(v[l]);
  }
  return __builtin_popcount(static_cast<unsigned>(redo));
}

// The whole block, two registers at a time so that their long chains of
// dependent operations overlap, then one, then the last n mod 4 values
// through a padded copy; x may equal out. A pair with a lane the kernel
// leaves to the facade is stored and mended outside the inner loop, which so
// makes no call and keeps its constants in registers.
template <V4 (*Kernel)(V4, V4&)>
int overBlock(const double* x, int n, double* out, double (*scalar)(double)) {
  int handed = 0;
  int i = 0;
  while (i + 8 <= n) {
    V4 v0 = {}, v1 = {}, r0 = {}, r1 = {}, keep0 = {}, keep1 = {};
    for (; i + 8 <= n; i += 8) {
      v0 = _mm256_loadu_pd(x + i);
      v1 = _mm256_loadu_pd(x + i + 4);
      r0 = Kernel(v0, keep0);
      r1 = Kernel(v1, keep1);
      if ((_mm256_movemask_pd(keep0) & _mm256_movemask_pd(keep1)) != 15) [[unlikely]] break;
      _mm256_storeu_pd(out + i, r0);
      _mm256_storeu_pd(out + i + 4, r1);
    }
    if (i + 8 > n) break;
    handed += store<Kernel>(v0, r0, keep0, out + i, 4, scalar);
    handed += store<Kernel>(v1, r1, keep1, out + i + 4, 4, scalar);
    i += 8;
  }
  double padded[4] = {1.0, 1.0, 1.0, 1.0};
  for (; i < n; i += 4) {
    const int lanes = n - i < 4 ? n - i : 4;
    for (int j = 0; j < lanes; ++j) padded[j] = x[i + j];
    const V4 v = _mm256_loadu_pd(padded);
    V4 keep;
    const V4 r = Kernel(v, keep);
    handed += store<Kernel>(v, r, keep, padded, lanes, scalar);
    for (int j = 0; j < lanes; ++j) out[i + j] = padded[j];
  }
  return handed;
}

}  // namespace

int expBlockAvx2(const double* x, int n, double* out) { return overBlock<expKernel>(x, n, out, exp); }
int logBlockAvx2(const double* x, int n, double* out) { return overBlock<logKernel>(x, n, out, log); }
int tanhBlockAvx2(const double* x, int n, double* out) { return overBlock<tanhKernel>(x, n, out, tanh); }

}  // namespace zent::maths

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
