// Correctly rounded asin and atan2.
//
// Both reduce to atan(A / B) with 0 < A <= B, evaluated in double-double
// arithmetic: atan(A / B) = atan(c) + atan(t) with c = i / 256 nearest to A / B
// and t = (A - c B) / (B + c A), |t| <= 1/512, atan(c) from a table and atan(t)
// from its Taylor series. A bound on the error of the double-double result
// decides whether its rounding to double is certain; when it is not (about one
// call in 2^20 for ordinary arguments, up to one in 2^14 for ratios near
// 2^-9), or for results near the subnormal range, MPFR computes the value at
// 53 bits with the exponent range of double.
#include <mpfr.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "engine/foundations/maths/atan_table.h"
#include "engine/foundations/maths/fma_forms.h"
#include "engine/foundations/maths/kernel_choice.h"
#include "engine/foundations/maths/maths.h"

namespace zent::maths {

namespace {

namespace table = atan_table;

// A value hi + lo.
struct DD {
  double hi;
  double lo;
};

// Error-free transformations; fma is only ever called explicitly.
[[gnu::always_inline]] inline DD twoSum(double a, double b) {
  const double s = a + b;
  const double bb = s - a;
  return {s, (a - (s - bb)) + (b - bb)};
}

// Needs |a| >= |b| (or a == 0).
[[gnu::always_inline]] inline DD fastTwoSum(double a, double b) {
  const double s = a + b;
  return {s, b - (s - a)};
}

[[gnu::always_inline]] inline DD twoProd(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

uint64_t bitsOf(double x) {
  uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

double fromBits(uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

// The result's magnitude is k + sign * atan(A / B); which k and sign follow from
// the signs and the order of |y| and |x|.
struct Octant {
  double hi;
  double lo;
  double sign;
};

enum OctantIndex { kFirst = 0, kHalfPiMinus = 1, kHalfPiPlus = 2, kPiMinus = 3 };

constexpr Octant kOctants[4] = {
    {0.0, 0.0, 1.0},
    {table::kHalfPiHi, table::kHalfPiLo, -1.0},
    {table::kHalfPiHi, table::kHalfPiLo, 1.0},
    {table::kPiHi, table::kPiLo, -1.0},
};

// Smallest A / B the fast path takes; below it the reduction's residuals could
// leave the normal range.
constexpr double kSmallestRatio = 0x1p-900;

// Error bound of the result: a part proportional to |t|^3 from the series'
// rounding, and one proportional to the result from everything else (the
// table, the constants, the divisions and the additions, each exact to about
// 2^-100). See the notes in atanRatio.
constexpr double kCubeError = 0x1p-49;
constexpr double kRelativeError = 0x1p-90;

// Sets result to the magnitude k + sign * atan(a / b), correctly rounded, and
// returns true; returns false when the rounding is not certain.
// Needs a.hi <= b.hi (1 + 2^-50), b.hi in [2^-60, 4], a / b >= kSmallestRatio.
[[gnu::always_inline]] inline bool atanRatio(DD a, DD b, OctantIndex octant, double& result) {
  int i = static_cast<int>(a.hi / b.hi * table::kSteps + 0.5);
  if (i > table::kSteps) i = table::kSteps;
  const double c = static_cast<double>(i) / table::kSteps;  // exact

  // t = (a - c b) / (b + c a); c b and c a are exact pairs, so the numerator
  // keeps its absolute accuracy (about 2^-102 b) even when it cancels.
  const DD cb = twoProd(c, b.hi);
  DD n = twoSum(a.hi, -cb.hi);
  n = twoSum(n.hi, n.lo + ((a.lo - cb.lo) - c * b.lo));
  const DD ca = twoProd(c, a.hi);
  DD d = twoSum(b.hi, ca.hi);
  d = fastTwoSum(d.hi, d.lo + ((b.lo + ca.lo) + c * a.lo));
  const double th = n.hi / d.hi;
  const double dInverse = 1.0 / d.hi;
  const double remainder = std::fma(-th, d.hi, n.hi);  // exact
  const double tl = (remainder + (n.lo - th * d.lo)) * dInverse;

  // atan(t) = t + t u, u = -s/3 + s^2/5 - s^3/7 + s^4/9 with s = t^2 <= 2^-18;
  // the next term is below 2^-93 of t. |tl| <= 3 2^-53 |t|. The error is
  // below 5.2 2^-53 |t|^3 (kCubeError leaves a margin of 3) from: dropping
  // tl u (1), taking u at th instead of th + tl (2), u's own rounding with the
  // rounded -1/3 (1.17), the fma (0.33) and the two additions of the low part
  // (0.67); all else lies within kRelativeError of the result.
  const double s = th * th;
  const double u =
      s * (-0x1.5555555555555p-2 + s * (0x1.999999999999ap-3 + s * (-0x1.2492492492492p-3 + s * 0x1.c71c71c71c71cp-4)));
  const double* entry = table::kValues[i];
  const DD sum = twoSum(entry[0], th);
  const DD atanValue = fastTwoSum(sum.hi, (entry[1] + std::fma(th, u, tl)) + sum.lo);

  const Octant& k = kOctants[octant];
  const DD turned = twoSum(k.hi, k.sign * atanValue.hi);
  const DD r = fastTwoSum(turned.hi, (k.lo + k.sign * atanValue.lo) + turned.lo);

  // r.hi is hi + lo rounded; r.lo is what the rounding dropped. The rounding
  // is certain when |r.lo| plus the error bound stays below half the gap to
  // the neighbour on r.lo's side (a quarter of an ulp below a power of two).
  const double err = kCubeError * std::fabs(s * th) + kRelativeError * r.hi;
  const uint64_t exponent = bitsOf(r.hi) >> 52;  // r.hi >= 2^-901, positive
  const bool powerOfTwo = (bitsOf(r.hi) & ((uint64_t{1} << 52) - 1)) == 0;
  const uint64_t gapShift = (powerOfTwo && r.lo <= 0) ? 54 : 53;
  const double halfGap = fromBits((exponent - gapShift) << 52);
  // 2 err absorbs the rounding of this subtraction (err >= 2^-37 halfGap).
  if (!(std::fabs(r.lo) < halfGap - 2.0 * err)) return false;
  result = r.hi;
  return true;
}

// MPFR at double's precision and exponent range, with subnormal rounding;
// saves and restores the thread's exponent range and flags. The operands live
// on the stack; MPFR itself allocates a little while it computes.
class MpfrDouble {
 public:
  MpfrDouble() {
    emin_ = mpfr_get_emin();
    emax_ = mpfr_get_emax();
    flags_ = mpfr_flags_save();
    mpfr_set_emin(-1073);
    mpfr_set_emax(1024);
  }
  ~MpfrDouble() {
    // MPFR keeps constants such as pi per thread; free them so that threads
    // ending later leave nothing behind.
    mpfr_free_cache2(MPFR_FREE_LOCAL_CACHE);
    mpfr_set_emin(emin_);
    mpfr_set_emax(emax_);
    mpfr_flags_restore(flags_, MPFR_FLAGS_ALL);
  }
  MpfrDouble(const MpfrDouble&) = delete;
  MpfrDouble& operator=(const MpfrDouble&) = delete;

  // Value holder with its significand in a member array.
  class Value {
   public:
    explicit Value(double v) {
      mpfr_custom_init(limbs_, kPrecision);
      mpfr_custom_init_set(value_, MPFR_ZERO_KIND, 0, kPrecision, limbs_);
      mpfr_set_d(value_, v, MPFR_RNDN);
    }
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    mpfr_ptr get() { return value_; }

   private:
    static constexpr mpfr_prec_t kPrecision = 53;
    mp_limb_t limbs_[(kPrecision + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS];
    mpfr_t value_;
  };

  // Rounds an MPFR result (with its ternary value) to the double it names.
  static double finish(Value& r, int inexact) {
    inexact = mpfr_check_range(r.get(), inexact, MPFR_RNDN);
    mpfr_subnormalize(r.get(), inexact, MPFR_RNDN);
    return mpfr_get_d(r.get(), MPFR_RNDN);
  }

 private:
  mpfr_exp_t emin_;
  mpfr_exp_t emax_;
  mpfr_flags_t flags_;
};

double slowAtan2(double y, double x) {
  MpfrDouble scope;
  MpfrDouble::Value vy(y), vx(x), r(0.0);
  return MpfrDouble::finish(r, mpfr_atan2(r.get(), vy.get(), vx.get(), MPFR_RNDN));
}

double slowAsin(double x) {
  MpfrDouble scope;
  MpfrDouble::Value vx(x), r(0.0);
  return MpfrDouble::finish(r, mpfr_asin(r.get(), vx.get(), MPFR_RNDN));
}

// The fast paths; false when the caller must use MPFR. Each is compiled twice,
// with and without hardware fma; the kernel choice picks.
[[gnu::always_inline]] inline bool fastAtan2(double ay, double ax, bool xNegative, double& result) {
  // Chosen without branches: the octants of FFT bins are random.
  static constexpr OctantIndex kBySteepAndSign[4] = {kFirst, kPiMinus, kHalfPiMinus, kHalfPiPlus};
  const OctantIndex octant = kBySteepAndSign[(ay > ax ? 2 : 0) + (xNegative ? 1 : 0)];
  double a = std::min(ax, ay);
  double b = std::max(ax, ay);
  // Bring b to [1, 2): first a coarse power of two that is exact for b (and
  // for a unless a / b is far below kSmallestRatio), then b's own exponent.
  if (b < 0x1p-1000) {
    a *= 0x1p200;
    b *= 0x1p200;
  } else if (b >= 0x1p1000) {
    a *= 0x1p-200;
    b *= 0x1p-200;
  }
  const double scale = fromBits((uint64_t{2046} - (bitsOf(b) >> 52)) << 52);
  a *= scale;
  b *= scale;
  if (a < kSmallestRatio) {
    if (octant == kFirst) return false;  // a tiny result: MPFR
    // pi/2 or pi moved by less than 2^-900: their nearest doubles, whose
    // remainders lie far from half an ulp.
    result = kOctants[octant].hi;
    return true;
  }
  return atanRatio({a, 0.0}, {b, 0.0}, octant, result);
}

// |x| in [2^-27, 1).
[[gnu::always_inline]] inline bool fastAsin(double ax, double& result) {
  // asin(x) = atan(x / sqrt(1 - x^2)), the radicand and its root in
  // double-double.
  const DD square = twoProd(ax, ax);
  const DD oneMinus = twoSum(1.0, -square.hi);
  const DD radicand = fastTwoSum(oneMinus.hi, oneMinus.lo - square.lo);  // oneMinus.hi >= 2^-52
  const double rootHi = std::sqrt(radicand.hi);
  const double rootLo = (std::fma(-rootHi, rootHi, radicand.hi) + radicand.lo) / (2.0 * rootHi);
  const DD root = {rootHi, rootLo};
  const DD x = {ax, 0.0};
  if (ax <= rootHi) return atanRatio(x, root, kFirst, result);
  return atanRatio(root, x, kHalfPiMinus, result);
}

bool fastAtan2Plain(double ay, double ax, bool xNegative, double& result) {
  return fastAtan2(ay, ax, xNegative, result);
}
bool fastAsinPlain(double ax, double& result) { return fastAsin(ax, result); }

ZENT_TARGET_FMA bool fastAtan2Fma(double ay, double ax, bool xNegative, double& result) {
  return fastAtan2(ay, ax, xNegative, result);
}
ZENT_TARGET_FMA bool fastAsinFma(double ax, double& result) { return fastAsin(ax, result); }

template <bool (*Fast)(double, double, bool, double&)>
double atan2With(double y, double x) {
  if (std::isnan(x) || std::isnan(y)) return x + y;
  const double ay = std::fabs(y);
  const double ax = std::fabs(x);
  const bool xNegative = std::signbit(x);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  double magnitude;
  if (ay == 0.0) {
    magnitude = xNegative ? table::kPiHi : 0.0;
  } else if (ax == 0.0 || (ay == kInf && ax != kInf)) {
    magnitude = table::kHalfPiHi;
  } else if (ax == kInf) {
    if (ay == kInf) {
      magnitude = xNegative ? table::kThreeQuarterPiHi : table::kValues[table::kSteps][0];
    } else {
      magnitude = xNegative ? table::kPiHi : 0.0;
    }
  } else if (!Fast(ay, ax, xNegative, magnitude)) {
    return slowAtan2(y, x);
  }
  return std::copysign(magnitude, y);
}

template <bool (*Fast)(double, double&)>
double asinWith(double x) {
  const double ax = std::fabs(x);
  if (!(ax <= 1.0)) return std::isnan(x) ? x + x : std::numeric_limits<double>::quiet_NaN();
  // Below 2^-27, x^3 / 6 is under half an ulp of x, so x is the nearest double
  // (also for zeros and subnormals).
  if (ax < 0x1p-27) return x;
  if (ax == 1.0) return std::copysign(table::kHalfPiHi, x);
  double magnitude;
  if (!Fast(ax, magnitude)) return slowAsin(x);
  return std::copysign(magnitude, x);
}

}  // namespace

double atan2Portable(double y, double x) { return atan2With<fastAtan2Plain>(y, x); }
double atan2Fma(double y, double x) { return atan2With<fastAtan2Fma>(y, x); }
double asinPortable(double x) { return asinWith<fastAsinPlain>(x); }
double asinFma(double x) { return asinWith<fastAsinFma>(x); }

double atan2(double y, double x) {
  return dsp::kernelsUse(dsp::kFeatureFma) ? atan2Fma(y, x) : atan2Portable(y, x);
}

double asin(double x) { return dsp::kernelsUse(dsp::kFeatureFma) ? asinFma(x) : asinPortable(x); }

}  // namespace zent::maths
