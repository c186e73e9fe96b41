// tanh a = E / (E + 2) with E = e^(2a) - 1, in fixed point with 256 fraction
// bits: 2a = m ln2 + r (0 <= r < ln2), e^(r / 2^16) - 1 from its series,
// then 16 squarings ((1 + u)^2 - 1 = 2u + u^2) give e^r - 1, and
// E = 2^m (1 + (e^r - 1)) - 1.
//
// Error, in units of 2^-256: r's is below 55 (ln2 truncated, times m <= 55),
// r / 2^16's below 1.001; the series' terms (at most 14 added before one
// becomes 0) are each within 2.0001 of x^n / n!, and the dropped rest is
// below 2.0002, so e^x - 1 is within 31. Each squaring multiplies the error by
// 2 (1 + u) and adds 1: over the 16 the factors' product is
// 2^16 e^(r (1 - 2^-16)) <= 2^17, so e^r - 1 is within 2^22 (2^-234). The
// quotient's error is at most 2 2^m 2^-234 / (E + 2)^2 <= 2^-234, plus
// the division's 8 units: tanh a is within 2^-233.
#include "engine/foundations/maths/tanh_accurate.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>

#include "engine/foundations/maths/exp_table.h"

namespace zent::maths::accurate {

namespace {

using Wide = unsigned __int128;

constexpr int kFraction = 4;  // 64-bit limbs after the point
constexpr int kLimbs = kFraction + 1;
constexpr int kHalvings = 16;

// value = sum of w[i] 2^(64 (i - kFraction)); w[kFraction] is the integer part.
struct Fixed {
  uint64_t w[kLimbs] = {};
};

Fixed add(const Fixed& a, const Fixed& b) {
  Fixed r;
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const Wide s = static_cast<Wide>(a.w[i]) + b.w[i] + carry;
    r.w[i] = static_cast<uint64_t>(s);
    carry = static_cast<uint64_t>(s >> 64);
  }
  return r;
}

// a - b, for a >= b.
Fixed sub(const Fixed& a, const Fixed& b) {
  Fixed r;
  uint64_t borrow = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const Wide d = static_cast<Wide>(a.w[i]) - b.w[i] - borrow;
    r.w[i] = static_cast<uint64_t>(d);
    borrow = static_cast<uint64_t>(d >> 64) & 1;
  }
  return r;
}

bool less(const Fixed& a, const Fixed& b) {
  for (int i = kLimbs - 1; i >= 0; --i) {
    if (a.w[i] != b.w[i]) return a.w[i] < b.w[i];
  }
  return false;
}

bool isZero(const Fixed& a) {
  uint64_t any = 0;
  for (const uint64_t w : a.w) any |= w;
  return any == 0;
}

// a b, truncated; the product must stay below 2^64. Most operands are
// fractions: a zero integer limb is skipped.
Fixed mul(const Fixed& a, const Fixed& b) {
  uint64_t p[2 * kLimbs] = {};
  const int rows = a.w[kFraction] == 0 ? kFraction : kLimbs;
  const int columns = b.w[kFraction] == 0 ? kFraction : kLimbs;
  for (int i = 0; i < rows; ++i) {
    uint64_t carry = 0;
    for (int j = 0; j < columns; ++j) {
      const Wide t = static_cast<Wide>(a.w[i]) * b.w[j] + p[i + j] + carry;
      p[i + j] = static_cast<uint64_t>(t);
      carry = static_cast<uint64_t>(t >> 64);
    }
    p[i + columns] = carry;
  }
  Fixed r;
  for (int i = 0; i < kLimbs; ++i) r.w[i] = p[i + kFraction];
  return r;
}

// a m, which must stay below 2^64.
Fixed mulSmall(const Fixed& a, uint64_t m) {
  Fixed r;
  uint64_t carry = 0;
  for (int i = 0; i < kLimbs; ++i) {
    const Wide t = static_cast<Wide>(a.w[i]) * m + carry;
    r.w[i] = static_cast<uint64_t>(t);
    carry = static_cast<uint64_t>(t >> 64);
  }
  return r;
}

// a / d for d in [1, 2^32), truncated: 32 bits at a time, so that each
// step is a 64-bit division.
Fixed divSmall(const Fixed& a, uint64_t d) {
  Fixed r;
  uint64_t rest = 0;
  for (int i = kLimbs - 1; i >= 0; --i) {
    uint64_t quotient = 0;
    for (const int shift : {32, 0}) {
      const uint64_t current = (rest << 32) | ((a.w[i] >> shift) & 0xffffffffu);
      quotient |= (current / d) << shift;
      rest = current % d;
    }
    r.w[i] = quotient;
  }
  return r;
}

// a 2^s for s in [0, 64), which must stay below 2^64.
Fixed shiftLeft(const Fixed& a, int s) {
  if (s == 0) return a;
  Fixed r;
  for (int i = kLimbs - 1; i > 0; --i) r.w[i] = (a.w[i] << s) | (a.w[i - 1] >> (64 - s));
  r.w[0] = a.w[0] << s;
  return r;
}

// a 2^-s for s in (0, 64), truncated.
Fixed shiftRight(const Fixed& a, int s) {
  Fixed r;
  for (int i = 0; i < kLimbs - 1; ++i) r.w[i] = (a.w[i] >> s) | (a.w[i + 1] << (64 - s));
  r.w[kLimbs - 1] = a.w[kLimbs - 1] >> s;
  return r;
}

// 2^(bit - 256): bit counts from the lowest fraction bit.
Fixed powerOfTwo(int bit) {
  Fixed r;
  r.w[bit / 64] = uint64_t{1} << (bit % 64);
  return r;
}

// A positive normal double below 2^64 whose bits all lie at 2^-256 or above.
Fixed fromDouble(double v) {
  const uint64_t b = std::bit_cast<uint64_t>(v);
  const uint64_t significand = (b & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
  const int bit = static_cast<int>(b >> 52) - 1075 + 64 * kFraction;  // of the significand's lowest bit
  Fixed r;
  r.w[bit / 64] = significand << (bit % 64);
  if (bit % 64 > 11) r.w[bit / 64 + 1] = significand >> (64 - bit % 64);
  return r;
}

// The `count` (at most 64) bits of a from bit `low` up.
uint64_t bitsFrom(const Fixed& a, int low, int count) {
  const int limb = low / 64;
  const int shift = low % 64;
  uint64_t v = a.w[limb] >> shift;
  if (shift > 0 && limb + 1 < kLimbs) v |= a.w[limb + 1] << (64 - shift);
  return count == 64 ? v : v & ((uint64_t{1} << count) - 1);
}

// The double nearest a fraction t in [2^-64, 1) (a tie, which the callers
// rule out, would round up).
double nearest(const Fixed& t) {
  const int top = 64 * (kFraction - 1) + 63 - std::countl_zero(t.w[kFraction - 1]);  // leading bit
  const uint64_t bits54 = bitsFrom(t, top - 53, 54);  // 53 bits and the rounding bit
  const uint64_t significand = (bits54 >> 1) + (bits54 & 1);
  return std::ldexp(static_cast<double>(significand), top - 52 - 64 * kFraction);
}

// e / d for d in [2, 2^63) and e < d: with d = 2^s d', d' in [1, 2), the
// reciprocal y of d' by Newton's steps y += y (1 - d' y) from the double
// nearest 1 / d' (each step squares y's error 1 / d' - y, times d' < 2, and
// adds below 3 units: 2^-52, 2^-103, 2^-205, then 3 units), then
// (e 2^-s) y. With the truncations of e 2^-s and d', the result is within 8
// units (2^-253) of e / d.
Fixed divide(const Fixed& e, const Fixed& d) {
  const int s = 63 - std::countl_zero(d.w[kFraction]);
  const Fixed unitD = s == 0 ? d : shiftRight(d, s);
  const Fixed scaledE = s == 0 ? e : shiftRight(e, s);
  Fixed one;
  one.w[kFraction] = 1;
  Fixed y = fromDouble(1.0 / (1.0 + std::ldexp(static_cast<double>(unitD.w[kFraction - 1]), -64)));
  for (int step = 0; step < 3; ++step) {
    const Fixed t = mul(unitD, y);
    y = less(t, one) ? add(y, mul(y, sub(one, t))) : sub(y, mul(y, sub(t, one)));
  }
  return mul(scaledE, y);
}

}  // namespace

Rounding tanhMagnitude(double a) {
  const double y = a + a;
  Fixed ln2;
  for (int i = 0; i < kFraction; ++i) ln2.w[i] = exp_table::kLn2Fraction[i];
  const Fixed wholeY = fromDouble(y);
  int m = static_cast<int>(y * 1.4426950408889634);  // y / ln2, perhaps one too many or few
  Fixed multiple = mulSmall(ln2, static_cast<uint64_t>(m));
  if (less(wholeY, multiple)) {
    --m;
    multiple = sub(multiple, ln2);
  }
  Fixed r = sub(wholeY, multiple);
  if (!less(r, ln2)) {
    ++m;
    r = sub(r, ln2);
  }

  const Fixed x = shiftRight(r, kHalvings);
  Fixed u = x;
  Fixed term = x;
  for (uint64_t n = 2;; ++n) {
    term = divSmall(mul(term, x), n);
    if (isZero(term)) break;
    u = add(u, term);
  }
  for (int i = 0; i < kHalvings; ++i) u = add(shiftLeft(u, 1), mul(u, u));

  Fixed one;
  one.w[kFraction] = 1;
  const Fixed e = sub(shiftLeft(add(u, one), m), one);
  const Fixed t = divide(e, add(e, add(one, one)));
  const Fixed margin = powerOfTwo(64 * kFraction - 224);
  return {nearest(t), nearest(sub(t, margin)) == nearest(add(t, margin))};
}

}  // namespace zent::maths::accurate
