// Double-double cores of exp, log and tanh, written once for one value and
// for a register of values.
//
// Ops names the lane type V (double, or a vector of doubles), the 64-bit
// integer lanes I, and what the cores need beyond + - * / on V: fma, the bits
// of a value and back, a broadcast constant and a table row. Each core
// returns hi + lo within a stated relative error of the exact value; the
// caller then keeps hi + lo rounded where that rounding is certain
// (nearestIfCertain) and sends the other values to a slower, more accurate
// path. Every table and constant is generated with MPFR (make_exp_log_tables).
//
// The cores assume round to nearest. They stay inside the normal range for
// the arguments they accept, so flush-to-zero and denormals-are-zero do not
// change them.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>

#include "engine/foundations/maths/exp_table.h"
#include "engine/foundations/maths/log_table.h"
#include "engine/foundations/maths/tanh_table.h"

namespace zent::maths::core {

// One value per lane.
struct ScalarOps {
  using V = double;
  using I = uint64_t;
  [[gnu::always_inline]] static V fma(V a, V b, V c) { return std::fma(a, b, c); }
  [[gnu::always_inline]] static I bits(V v) { return std::bit_cast<I>(v); }
  [[gnu::always_inline]] static V fromBits(I i) { return std::bit_cast<V>(i); }
  [[gnu::always_inline]] static V splat(double c) { return c; }
  [[gnu::always_inline]] static I splatBits(uint64_t c) { return c; }
  // Row `index` of a table of Columns doubles a row (2 or 3).
  template <int Columns>
  [[gnu::always_inline]] static std::array<V, Columns> row(const double* table, I index) {
    std::array<V, Columns> r;
    for (int c = 0; c < Columns; ++c) r[c] = table[Columns * index + c];
    return r;
  }
};

template <class O>
struct DD {
  typename O::V hi;
  typename O::V lo;
};

// Error-free transformations (exact with round to nearest and no overflow).
template <class O>
[[gnu::always_inline]] inline DD<O> twoSum(typename O::V a, typename O::V b) {
  const auto s = a + b;
  const auto bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// Needs |a| >= |b| or a == 0.
template <class O>
[[gnu::always_inline]] inline DD<O> fastTwoSum(typename O::V a, typename O::V b) {
  const auto s = a + b;
  return {s, b - (s - a)};
}

template <class O>
[[gnu::always_inline]] inline DD<O> twoProd(typename O::V a, typename O::V b) {
  const auto p = a * b;
  return {p, O::fma(a, b, -p)};
}

// hi + lo rounded to nearest, when every value within err of hi + lo rounds
// to the same double: since rounding is monotonic, the ends
// hi + (lo +- err) rounding alike settles it. Every core returns
// |lo| <= 2^-28 |hi|, so that the rounding of lo +- err stays below 2^-81
// |hi|, which each core's bound leaves room for. The lanes where it is
// certain are those where `other` compares equal to `value`.
template <class O>
struct Rounded {
  typename O::V value;
  typename O::V other;  // equals value where the rounding is certain
};

template <class O>
[[gnu::always_inline]] inline Rounded<O> nearestIfCertain(DD<O> r, typename O::V err) {
  return {r.hi + (r.lo + err), r.hi + (r.lo - err)};
}

// Relative error bounds of the cores' hi + lo (see the notes of each).
inline constexpr double kExpError = 0x1p-78;
inline constexpr double kLogError = 0x1p-68;
inline constexpr double kTanhError = 0x1p-69;
inline constexpr double kTanhTableError = 0x1p-64;
inline constexpr double kTanhSmallError = 0x1p-63;

inline constexpr double kShifter = 0x1.8p52;  // adding it rounds |v| < 2^51 to an integer

// tanh's series coefficients, rounded: of a^3, a^5, ..., a^19 (-1/3, 2/15,
// -17/315, ...).
inline constexpr double kTanhSeries[9] = {
    -0x1.5555555555555p-2, 0x1.1111111111111p-3,  -0x1.ba1ba1ba1ba1cp-5, 0x1.664f4882c10fap-6, -0x1.226e355e6c23dp-7,
    0x1.d6d3d0e157de0p-9,  -0x1.7da36452b75e3p-10, 0x1.3558248036744p-11, -0x1.f57d7734d1664p-13};

// y = k ln2 / 256 + r for |y| < 2^19 ln2 / 256 (about 1419): k the integer
// nearest y 256 / ln2 (as kf, and in the low bits of I), r = hi + lo with
// |r| <= ln2 / 512 (1 + 2^-38).
//
// y - kf kStep1 is exact: kf kStep1 (19 + 34 bits) is, and the difference is
// a multiple of min(ulp(y), 2^-42) below 2^-9.4, which fits 53 bits (for
// k != 0, |y| >= 2^-10). kf kStep2 is exact too, twoSum adds it without
// error, and kf kStep3 (below 2^-58) and the constants' remainder leave r
// within 2^-110 of y - k ln2 / 256. |lo| <= 2^-53 |hi| + 2^-58.
template <class O>
struct Reduced {
  typename O::I k;
  typename O::V kf;
  DD<O> r;
};

template <class O>
[[gnu::always_inline]] inline Reduced<O> reduce(typename O::V y) {
  namespace t = exp_table;
  const auto shifted = O::fma(y, O::splat(t::kInvStep), O::splat(kShifter));
  const auto kf = shifted - O::splat(kShifter);
  const auto k = O::bits(shifted) - O::bits(O::splat(kShifter));
  const auto r1 = O::fma(-kf, O::splat(t::kStep1), y);
  DD<O> r = twoSum<O>(r1, -(kf * O::splat(t::kStep2)));
  r.lo = O::fma(-kf, O::splat(t::kStep3), r.lo);
  return {k, kf, r};
}

// q = e^r - 1 for r = hi + lo from reduce, as q.hi + q.lo with |q.lo| < 2^-30
// and a relative error below 2^-72:
// e^r - 1 = (e^hi - 1) + e^hi (e^lo - 1), and
// e^hi - 1 = hi + hi^2 / 2 + hi^3 (1/6 + hi/24 + ... + hi^4/5040) + R with
// |R| <= |r|^8 / 8! (1.002), below 2^-82 |r|; hi + hi^2 / 2 is exact as
// q.hi plus the low parts. The cubic tail t (below |r|^3 / 6 (1.001), 2^-30)
// takes at most 4.5 roundings (of hi^2, hi hi^2, 1/6, the polynomial's last
// step and the fused product that joins it to the low parts) and one more
// for the sum of the low parts;
// e^hi (e^lo - 1) is lo + lo q.hi within 2^-110 |r|. The error is below
// 5.5 2^-53 |r|^3 / 6 + 2^-82 |r| <= 2^-72.1 |r| <= 2^-72 |q|.
template <class O>
[[gnu::always_inline]] inline DD<O> expm1Reduced(DD<O> r) {
  const auto h = r.hi;
  const DD<O> square = twoProd<O>(h, h);
  const DD<O> q = fastTwoSum<O>(h, square.hi * O::splat(0.5));
  auto poly = O::fma(h, O::splat(0x1.a01a01a01a01ap-13), O::splat(0x1.6c16c16c16c17p-10));
  poly = O::fma(h, poly, O::splat(0x1.1111111111111p-7));
  poly = O::fma(h, poly, O::splat(0x1.5555555555555p-5));
  poly = O::fma(h, poly, O::splat(0x1.5555555555555p-3));
  const auto low = q.lo + O::fma(square.lo, O::splat(0.5), O::fma(r.lo, q.hi, r.lo));
  return {q.hi, O::fma(h * square.hi, poly, low)};
}

// 2^(j / 256) from the table, j = k mod 256.
template <class O>
[[gnu::always_inline]] inline DD<O> exp2Step(typename O::I k) {
  const auto r = O::template row<2>(&exp_table::kValues[0][0], k & O::splatBits(exp_table::kSteps - 1));
  return {r[0], r[1]};
}

// e^x = scale (hi + lo) for x in [-707.7, 709]: hi + lo in [0.998, 2.003]
// and scale = 2^m a normal power of two, so that the product of scale and
// hi + lo rounded is exact and normal.
//
// e^x = 2^m T (1 + q) with k = 256 m + j, T = 2^(j/256) (to 2^-106) and q
// from expm1Reduced: T + T q is summed from the exact products with errors
// below 2^-104; q's own error (2^-72 |q| <= 2^-81.5) and r's (2^-110) bring
// the total below 2^-80.5, under kExpError.
template <class O>
struct ScaledExp {
  DD<O> value;
  typename O::V scale;
};

template <class O>
[[gnu::always_inline]] inline ScaledExp<O> expCore(typename O::V x) {
  const Reduced<O> red = reduce<O>(x);
  const DD<O> q = expm1Reduced<O>(red.r);
  const DD<O> t = exp2Step<O>(red.k);
  const DD<O> b = twoProd<O>(t.hi, q.hi);
  const DD<O> sum = fastTwoSum<O>(t.hi, b.hi);
  const auto lo = sum.lo + (b.lo + (t.lo + O::fma(t.hi, q.lo, t.lo * q.hi)));
  // 2^m from (k + 1023 256) / 256 in the exponent field (k > -1023 256).
  const auto biased = (red.k + O::splatBits(1023 * exp_table::kSteps)) >> 8;
  return {{sum.hi, lo}, O::fromBits(biased << 52)};
}

// log x for positive normal finite x, as hi + lo within kLogError.
//
// x = 2^e z, z = c^-1 (1 + r) with c from the table of z's interval:
// log x = e ln2 + (-log c) + log1p(r). r = z c - 1 is exact as p - 1 plus
// fma's remainder (p = z c lies within 2^-8 of 1, so p - 1 is exact), with
// |r| <= 2^-9 (1 + 2^-40). log1p(r) = r - r^2/2 + r^3 (1/3 - r/4 + ... + r^6/9)
// + R, |R| <= |r|^10 / 10 (1.002); the cubic tail (below 2^-25.6) takes at
// most 4.5 roundings as in expm1Reduced, and two more in the sums of the low
// parts; with the dropped -lo^2/2 and lo r^3 terms the error is below
// 6.5 2^-53 |r|^3 / 3 + 2^-84 |r| <= 2^-69.9 |r|. Where c = 1 (z within 2^-9
// of 1, e = 0) the result is log1p(r) itself; elsewhere |log x| >= |r|
// (e = 0) or >= 0.34 (e != 0), and the table (2^-106), e kLn2Lo (2^-85
// absolute) and the additions (2^-104) keep the total below 2^-69.8 of the
// result, under kLogError.
template <class O>
[[gnu::always_inline]] inline DD<O> logCore(typename O::V x) {
  namespace t = log_table;
  const auto ix = O::bits(x);
  // e + 1023 = (ix - kOffset + 1023 2^52) >> 52, never negative for normal x.
  const auto biased = (ix - O::splatBits(t::kOffset) + O::splatBits(uint64_t{1023} << 52)) >> 52;
  const auto z = O::fromBits(ix - (biased << 52) + O::splatBits(uint64_t{1023} << 52));
  const auto index = ((ix - O::splatBits(t::kOffset)) >> 44) & O::splatBits(t::kSteps - 1);
  const auto entry = O::template row<3>(&t::kValues[0][0], index);
  const auto c = entry[0];
  const DD<O> minusLogC = {entry[1], entry[2]};
  // e as a double: 2^52 + biased, less 2^52 + 1023.
  const auto e = O::fromBits(biased | O::splatBits(0x4330000000000000u)) - O::splat(0x1p52 + 1023.0);

  const DD<O> p = twoProd<O>(z, c);
  const DD<O> r = fastTwoSum<O>(p.hi - O::splat(1.0), p.lo);
  const auto h = r.hi;
  const DD<O> square = twoProd<O>(h, h);
  const DD<O> q = fastTwoSum<O>(h, square.hi * O::splat(-0.5));
  auto poly = O::fma(h, O::splat(0x1.c71c71c71c71cp-4), O::splat(-0x1p-3));
  poly = O::fma(h, poly, O::splat(0x1.2492492492492p-3));
  poly = O::fma(h, poly, O::splat(-0x1.5555555555555p-3));
  poly = O::fma(h, poly, O::splat(0x1.999999999999ap-3));
  poly = O::fma(h, poly, O::splat(-0x1p-2));
  poly = O::fma(h, poly, O::splat(0x1.5555555555555p-2));
  // lo / (1 + h) to the order that matters: lo (1 - h + h^2).
  const auto low = q.lo + O::fma(square.lo, O::splat(-0.5), O::fma(-r.lo, h - square.hi, r.lo));
  const auto qLo = O::fma(h * square.hi, poly, low);

  const DD<O> whole = twoSum<O>(e * O::splat(t::kLn2Hi), minusLogC.hi);
  const DD<O> sum = twoSum<O>(whole.hi, q.hi);
  // Normalised: the low parts can reach 2^-19 of the result.
  return fastTwoSum<O>(sum.hi, ((whole.lo + sum.lo) + (minusLogC.lo + e * O::splat(t::kLn2Lo))) + qLo);
}

// tanh a for a in [2^-27, 19.0625], as hi + lo within kTanhError.
//
// With e^(2a) = 2^m T (1 + q) as in expCore (m in [0, 55]),
// tanh a = E / (E + 2^(1-m)) with E = 2^-m (e^(2a) - 1) = (T - 2^-m) + T q.
// T - 2^-m is exact (twoSum of T.hi, then T.lo), also where it cancels
// (m = 0, where T.hi - 1 is exact and k = 0 gives 0), and T q comes from an
// exact product, so E's error is q's (2^-72 |T q|) plus roundings of terms
// below 2^-30 (at most 4 2^-53 |T| |r|^3 / 6, 2^-72.7 E) and T's and r's
// errors (2^-96 E): with |T q| <= 1.0014 E (the worst case, k = 1) E is
// within 2^-71.05 of e^(2a) - 1 scaled. The quotient's error is at most E's
// (it falls by (E + 2^(1-m))^-1 2^(1-m)); the division of the pairs adds
// below 2^-94.
template <class O>
[[gnu::always_inline]] inline DD<O> tanhCore(typename O::V a) {
  const Reduced<O> red = reduce<O>(a + a);
  const DD<O> q = expm1Reduced<O>(red.r);
  const DD<O> t = exp2Step<O>(red.k);
  const auto unit = O::fromBits((O::splatBits(1023) - (red.k >> 8)) << 52);  // 2^-m
  // T.hi >= 1 >= 2^-m, and T - 2^-m >= |T q| unless it is 0 (k = 0).
  const DD<O> head = fastTwoSum<O>(t.hi, -unit);
  const DD<O> b = twoProd<O>(t.hi, q.hi);
  const DD<O> sum = fastTwoSum<O>(head.hi, b.hi);
  // Normalised, so that D's low part (and the division's error) stays small.
  const DD<O> e = fastTwoSum<O>(sum.hi, sum.lo + ((head.lo + t.lo) + (b.lo + O::fma(t.hi, q.lo, t.lo * q.hi))));
  const DD<O> d = twoSum<O>(e.hi, unit + unit);
  const auto eLo = e.lo;
  const auto dLo = d.lo + eLo;
  const auto hi = e.hi / d.hi;
  const auto remainder = O::fma(-hi, d.hi, e.hi);  // exact
  return {hi, (remainder + (eLo - hi * dLo)) / d.hi};
}

// tanh a for a in [2^-27, 19.0625], as hi + lo within kTanhTableError: a
// shorter form than tanhCore, for the vector kernel (its wider bound hands
// about one value in 1100 to the facade).
//
// With c = j / 64 nearest a and r = a - c (exact; |r| <= 2^-7) and
// T = tanh(c) from the table (to 2^-105),
// tanh a = N / M, N = T + tanh r, M = 1 + T tanh r, and
// tanh r = r + r^3 (-1/3 + 2/15 r^2 - ... - 1382/155925 r^8) + R with
// |R| <= 0.0036 |r|^13, below 2^-92 |r|. The tail r^3 (...) (below
// |r|^3 / 3) takes 5.5 roundings (r^2, r^3, -1/3, the polynomial's two
// steps near -1/3, as it sums its terms in pairs so that its chain is short,
// and the product) and two more in N's low part: N is within 2.5 2^-53 |r|^3,
// which is below 2^-65.6 of N (N >= 2^-7.0003 for j >= 1, and N is tanh r
// itself for j = 0). M is within 2^-74 and the division of the pairs (its
// low part through the divisor's rounded reciprocal, worked out beside the
// high part's quotient) adds below 2^-99, so the total stays below 2^-65.5.
template <class O>
[[gnu::always_inline]] inline DD<O> tanhTableCore(typename O::V a) {
  namespace t = tanh_table;
  const auto shifted = O::fma(a, O::splat(t::kSteps), O::splat(kShifter));
  const auto j = O::bits(shifted) - O::bits(O::splat(kShifter));
  const auto r = O::fma(shifted - O::splat(kShifter), O::splat(-1.0 / t::kSteps), a);  // exact
  const auto row = O::template row<2>(&t::kValues[0][0], j);
  const auto s = r * r;
  const auto s2 = s * s;
  const double* c = kTanhSeries;
  const auto high = O::fma(s, O::splat(c[3]), O::splat(c[2]));
  const auto low = O::fma(s, O::splat(c[1]), O::splat(c[0]));
  const auto poly = O::fma(s2, O::fma(s2, O::splat(c[4]), high), low);
  const auto tail = (r * s) * poly;  // tanh r = r + tail
  // N = T + r + tail and M = 1 + T r + T tail, each normalised.
  const DD<O> n = twoSum<O>(row[0], r);
  const DD<O> numerator = fastTwoSum<O>(n.hi, n.lo + (row[1] + tail));
  const DD<O> p = twoProd<O>(row[0], r);
  const DD<O> m = fastTwoSum<O>(O::splat(1.0), p.hi);
  const DD<O> denominator = fastTwoSum<O>(m.hi, m.lo + (p.lo + O::fma(row[0], tail, row[1] * r)));
  const auto hi = numerator.hi / denominator.hi;
  const auto inverse = O::splat(1.0) / denominator.hi;
  const auto remainder = O::fma(-hi, denominator.hi, numerator.hi);  // exact
  return {hi, (remainder + (numerator.lo - hi * denominator.lo)) * inverse};
}

// tanh a for a in [2^-27, 1/8], as hi + lo within kTanhSmallError: the
// series, with neither table nor quotient, for the vector kernel.
//
// tanh a = a - a^3 / 3 + a^5 Q(a^2) + R with Q(s) = c2 + c3 s + ... + c9 s^7,
// c_n the series' coefficients (2/15, -17/315, ...). They alternate in sign
// and |c_(n+1) / c_n| rises to 4 / pi^2 < 0.4053, so with a^2 <= 2^-6 the
// terms fall and |R| <= |c10| a^21 < 2^-73.3 a. a^3 / 3 is summed from exact
// products (a^2 and s.hi a by twoProd, a^3 times the pair 1/3 = third +
// thirdLo) within 2^-102 of itself, below 2^-109 a. Q's Horner steps add
// S q (S = a^2 rounded, |S q| < 0.0064 |c_k|) to each rounded c_k: q is
// within 2.05 2^-53 of Q(a^2), a^5 = (S S) a within 4.01 2^-53, and their
// product within 7.07 2^-53 of a^5 Q, which is at most 2/15 a^5 <= 2^-14.9 a:
// 2^-65.09 a. The two sums of the low parts add 2^-67.9 a each, so the total
// is below 2^-64.7 a, and tanh a >= 0.9948 a. a >= 2^-27 keeps every partial
// product normal.
template <class O>
[[gnu::always_inline]] inline DD<O> tanhSmallCore(typename O::V a) {
  const DD<O> square = twoProd<O>(a, a);
  const DD<O> p = twoProd<O>(square.hi, a);
  const auto cubeLo = O::fma(square.lo, a, p.lo);  // a^3 = p.hi + cubeLo
  const auto thirdHi = O::splat(-kTanhSeries[0]), thirdLo = O::splat(0x1.5555555555555p-56);
  const DD<O> t = twoProd<O>(p.hi, thirdHi);
  const auto tLo = O::fma(cubeLo, thirdHi, O::fma(p.hi, thirdLo, t.lo));  // a^3 / 3 = t.hi + tLo
  const auto s = square.hi;
  auto q = O::splat(kTanhSeries[8]);
  for (int k = 7; k >= 1; --k) q = O::fma(s, q, O::splat(kTanhSeries[k]));
  const auto fifth = (s * s) * a;
  const DD<O> head = fastTwoSum<O>(a, -t.hi);
  return fastTwoSum<O>(head.hi, head.lo + (fifth * q - tLo));
}

}  // namespace zent::maths::core
