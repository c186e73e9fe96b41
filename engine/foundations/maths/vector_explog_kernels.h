// exp, log and tanh a register at a time, for any register width: the
// double-double cores of exp_log_core.h on a register and their rounding
// test lane by lane; the scalar facade takes the lanes the test cannot
// settle and the arguments the cores do not cover. Every result equals the
// facade's for the same argument and MXCSR: where the cores answer, both are
// correctly rounded in the normal range, and every other value is the
// facade's own call.
//
// Included by the files that compile it for a target (vector_explog_avx2.cpp,
// vector_explog_avx512.cpp) after exp_log_core.h, under that target. Ops
// (each file's own type, so that no instantiation is shared between the
// targets) adds to the cores' Ops: M, a mask of lanes, and
//   kLanes; load, store (unaligned); abs, signOf (the sign bit alone),
//   orBits, minimum (of a value and a bound: the bound where a lane is NaN);
//   lessOrEqual, less, equal (ordered, false where a lane is NaN); both,
//   either, notOf; all, none, bitsOf (lane l as bit l); select(mask, yes,
//   no).
#pragma once

#include <cstdint>

namespace zent::maths::blocks {

// The rounding of a core's hi + lo, with `certain` set where it is.
template <class O>
[[gnu::always_inline]] inline typename O::V rounded(core::DD<O> r, typename O::V error, typename O::M& certain) {
  const core::Rounded<O> n = core::nearestIfCertain<O>(r, error);
  certain = O::equal(n.value, n.other);
  return n.value;
}

// The kernels: a register's results, and in keep the lanes to keep (the
// others are the scalar facade's).
template <class O>
[[gnu::always_inline]] inline typename O::V expKernel(typename O::V v, typename O::M& keep) {
  const core::ScaledExp<O> e = core::expCore<O>(v);
  typename O::M certain;
  const typename O::V value = rounded<O>(e.value, e.value.hi * O::splat(core::kExpError), certain);
  keep = O::both(certain, O::both(O::lessOrEqual(O::splat(-707.0), v), O::lessOrEqual(v, O::splat(709.0))));
  return value * e.scale;
}

template <class O>
[[gnu::always_inline]] inline typename O::V logKernel(typename O::V v, typename O::M& keep) {
  const core::DD<O> r = core::logCore<O>(v);
  typename O::M certain;
  const typename O::V value = rounded<O>(r, O::abs(r.hi) * O::splat(core::kLogError), certain);
  keep = O::both(certain,
                 O::both(O::lessOrEqual(O::splat(0x1p-1022), v), O::lessOrEqual(v, O::splat(0x1.fffffffffffffp1023))));
  return value;
}

template <class O>
[[gnu::always_inline]] inline typename O::V tanhKernel(typename O::V v, typename O::M& keep) {
  using V = typename O::V;
  using M = typename O::M;
  const V a = O::abs(v);
  // Every lane at most 1/8 (none NaN): the series, without the table's
  // quotient; below 2^-27 x itself, as the facade.
  if (O::all(O::lessOrEqual(a, O::splat(0x1p-3)))) {
    const core::DD<O> t = core::tanhSmallCore<O>(a);
    M certain;
    const V value = O::orBits(rounded<O>(t, t.hi * O::splat(core::kTanhSmallError), certain), O::signOf(v));
    const M tiny = O::less(a, O::splat(0x1p-27));
    if (O::none(tiny)) [[likely]] {
      keep = certain;
      return value;
    }
    keep = O::either(certain, tiny);
    return O::select(tiny, v, value);
  }
  // Clamped (NaN too) to the table's range; the lanes beyond it are
  // replaced below.
  const core::DD<O> t = core::tanhTableCore<O>(O::minimum(a, O::splat(0x1.31p4)));
  M certain;
  const V value = O::orBits(rounded<O>(t, t.hi * O::splat(core::kTanhTableError), certain), O::signOf(v));
  const M inside = O::both(O::lessOrEqual(O::splat(0x1p-27), a), O::lessOrEqual(a, O::splat(0x1.31p4)));
  if (O::all(inside)) [[likely]] {
    keep = certain;
    return value;
  }
  // As the facade: x below 2^-27 (zeros and subnormals too), +-1 above
  // 19.0625 and NaN as x + x.
  const M small = O::less(a, O::splat(0x1p-27));
  const V one = O::select(O::equal(v, v), O::orBits(O::splat(1.0), O::signOf(v)), v + v);
  keep = O::either(certain, O::notOf(inside));
  return O::select(inside, value, O::select(small, v, one));
}

// The results of Kernel on v into out, the lanes it does not keep (of the
// first `lanes`) through scalar. Returns how many those were.
template <class O>
[[gnu::always_inline]] inline int store(typename O::V v, typename O::V result, typename O::M keep, double* out,
                                        int lanes, double (*scalar)(double)) {
  const unsigned redo = ~O::bitsOf(keep) & ((1u << lanes) - 1);
  O::store(out, result);
  if (redo == 0) [[likely]]
    return 0;
  for (int l = 0; l < lanes; ++l) {
    if (redo & (1u << l)) out[l] = scalar(v[l]);
  }
  return __builtin_popcount(redo);
}

// The whole block, two registers at a time so that their long chains of
// dependent operations overlap, then one, then the last values through a
// padded copy; x may equal out. A pair with a lane the kernel leaves to the
// facade is stored and mended outside the inner loop, which so makes no call
// and keeps its constants in registers.
template <class O, typename O::V (*Kernel)(typename O::V, typename O::M&)>
int overBlock(const double* x, int n, double* out, double (*scalar)(double)) {
  using V = typename O::V;
  using M = typename O::M;
  constexpr int kLanes = O::kLanes;
  constexpr unsigned kAll = (1u << kLanes) - 1;
  int handed = 0;
  int i = 0;
  while (i + 2 * kLanes <= n) {
    V v0 = {}, v1 = {}, r0 = {}, r1 = {};
    M keep0 = {}, keep1 = {};
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
      v0 = O::load(x + i);
      v1 = O::load(x + i + kLanes);
      r0 = Kernel(v0, keep0);
      r1 = Kernel(v1, keep1);
      if ((O::bitsOf(keep0) & O::bitsOf(keep1)) != kAll) [[unlikely]]
        break;
      O::store(out + i, r0);
      O::store(out + i + kLanes, r1);
    }
    if (i + 2 * kLanes > n) break;
    handed += store<O>(v0, r0, keep0, out + i, kLanes, scalar);
    handed += store<O>(v1, r1, keep1, out + i + kLanes, kLanes, scalar);
    i += 2 * kLanes;
  }
  double padded[kLanes];
  for (int j = 0; j < kLanes; ++j) padded[j] = 1.0;
  for (; i < n; i += kLanes) {
    const int lanes = n - i < kLanes ? n - i : kLanes;
    for (int j = 0; j < lanes; ++j) padded[j] = x[i + j];
    const V v = O::load(padded);
    M keep;
    const V r = Kernel(v, keep);
    handed += store<O>(v, r, keep, padded, lanes, scalar);
    for (int j = 0; j < lanes; ++j) out[i + j] = padded[j];
  }
  return handed;
}

}  // namespace zent::maths::blocks
