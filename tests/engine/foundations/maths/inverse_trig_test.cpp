/*
 * Checks that atan2 and asin return the correctly rounded double, with MPFR as the reference. Two
 * small helpers evaluate a function and its reference at the same argument and record the pair in
 * a Mismatches object; the tests differ mainly in the arguments they choose. These range from
 * signed zeros and infinities, through random draws aimed at delicate regions, to results close to
 * a rounding midpoint. Further tests cover the arctangent table, concurrent calls and the
 * processor's flush-to-zero mode. The random draws use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/atan_table.h"
#include "engine/foundations/maths/maths.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"

namespace zent::maths::test {
namespace {

// Hex literals fix every bit of the expected results. Halving pi changes only the exponent, while
// three quarters of pi is rounded separately and has other digits.
constexpr double kPi = 0x1.921fb54442d18p+1;
constexpr double kHalfPi = 0x1.921fb54442d18p+0;
constexpr double kQuarterPi = 0x1.921fb54442d18p-1;
constexpr double kThreeQuarterPi = 0x1.2d97c7f3321d2p+1;
constexpr double kMinSubnormal = 0x1p-1074;

// At least this many random arguments per function in the normal build.
constexpr int kRandomCount = 1'000'000 / kSanitizerDivisor;

// Arguments go in the order y, x, as in atan2 itself, and the label shows them in that order.
void checkAtan2(Mismatches& m, double y, double x) {
  m.check(atan2(y, x), reference(mpfr_atan2, y, x), show(y) + ", " + show(x));
}

void checkAsin(Mismatches& m, double x) { m.check(asin(x), reference(mpfr_asin, x), show(x)); }

TEST(Atan2, SpecialValues) {
  struct Case {
    double y, x, want;
  };
  // The signs of zeros decide the result: with y = +0, x = +0 gives 0 but x = -0 gives pi. The
  // last two rows test tiny quotients: 2^-1022 / 2^1023 is 2^-2045, far below the smallest
  // subnormal, so it rounds to 0, while 2^-1022 / 2^-1 is 2^-1021 and stays normal.
  const Case cases[] = {{0.0, 1.0, 0.0},
                        {-0.0, 1.0, -0.0},
                        {0.0, 0.0, 0.0},
                        {-0.0, 0.0, -0.0},
                        {0.0, -0.0, kPi},
                        {-0.0, -0.0, -kPi},
                        {0.0, -1.0, kPi},
                        {-0.0, -1.0, -kPi},
                        {0.0, -kInf, kPi},
                        {-0.0, kInf, -0.0},
                        {1.0, 0.0, kHalfPi},
                        {1.0, -0.0, kHalfPi},
                        {-1.0, 0.0, -kHalfPi},
                        {-1.0, -0.0, -kHalfPi},
                        {kInf, 1.0, kHalfPi},
                        {-kInf, -1.0, -kHalfPi},
                        {kInf, 0.0, kHalfPi},
                        {1.0, kInf, 0.0},
                        {-1.0, kInf, -0.0},
                        {1.0, -kInf, kPi},
                        {-1.0, -kInf, -kPi},
                        {kInf, kInf, kQuarterPi},
                        {-kInf, kInf, -kQuarterPi},
                        {kInf, -kInf, kThreeQuarterPi},
                        {-kInf, -kInf, -kThreeQuarterPi},
                        {1.0, 1.0, kQuarterPi},
                        {-2.5, -2.5, -kThreeQuarterPi},
                        {kMinSubnormal, 1.0, kMinSubnormal},
                        {1e-300, -1.0, kPi},
                        {-1e-300, -1.0, -kPi},
                        {1.0, 1e-300, kHalfPi},
                        {1.0, -1e-300, kHalfPi},
                        {0x1p-1022, 0x1p+1023, 0.0},
                        {0x1p-1022, 0x1p-1, 0x1p-1021}};
  for (const Case& c : cases) {
    const double got = atan2(c.y, c.x);
    EXPECT_TRUE(sameDouble(got, c.want)) << "atan2(" << show(c.y) << ", " << show(c.x) << ") = " << show(got);
    // Comparing with MPFR as well guards the hand-written table itself against a mistake.
    EXPECT_TRUE(sameDouble(got, reference(mpfr_atan2, c.y, c.x))) << show(c.y) << ", " << show(c.x);
  }
  // NaN in either position must win, even over a zero or an infinity in the other.
  for (const double other : {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(atan2(kNaN, other)));
    EXPECT_TRUE(std::isnan(atan2(other, kNaN)));
  }
}

TEST(Asin, SpecialValues) {
  struct Case {
    double x, want;
  };
  // For tiny x the result is x itself: at 2^-28 the next term, x^3 / 6, is about 2^-86.6, well
  // under half an ulp, 2^-81.
  const Case cases[] = {{0.0, 0.0},
                        {-0.0, -0.0},
                        {1.0, kHalfPi},
                        {-1.0, -kHalfPi},
                        {kMinSubnormal, kMinSubnormal},
                        {-0x1p-1022, -0x1p-1022},
                        {0x1p-28, 0x1p-28},
                        {0.5, 0x1.0c152382d7366p-1},
                        {-0.5, -0x1.0c152382d7366p-1}};
  for (const Case& c : cases) {
    const double got = asin(c.x);
    EXPECT_TRUE(sameDouble(got, c.want)) << "asin(" << show(c.x) << ") = " << show(got);
    EXPECT_TRUE(sameDouble(got, reference(mpfr_asin, c.x))) << show(c.x);
  }
  // The first value is 1 + 2^-52, the closest double outside the domain, so the limit is tested
  // without any gap.
  for (const double outside : {std::nextafter(1.0, 2.0), -std::nextafter(1.0, 2.0), 2.0, -1e300, kInf, -kInf, kNaN}) {
    EXPECT_TRUE(std::isnan(asin(outside))) << show(outside);
  }
}

TEST(Asin, MatchesMpfrOnRandomArguments) {
  Draw draw(0x61736e);
  Mismatches m("asin");
  // The draws are split evenly between five regions, each with its own loop.
  const int part = kRandomCount / 5;
  for (int k = 0; k < part; ++k) checkAsin(m, draw.anyFinite(1022));  // every binade below 1, subnormals too
  for (int k = 0; k < part; ++k) checkAsin(m, draw.uniform(-1.0, 1.0));
  // Odd k steps back from 1 in units of 2^-53, the spacing of doubles just below 1, so each j
  // names a double exactly. Even k picks the distance by its exponent, which reaches further out.
  for (int k = 0; k < part; ++k) {
    // Near +-1: 1 - j ulp and 1 - a random power below 2^-20.
    const double below = (k & 1) ? 1.0 - draw.integer(1, 1 << 20) * 0x1p-53 : 1.0 - draw.binades(-53, -20);
    checkAsin(m, draw.sign() * below);
  }
  for (int k = 0; k < part; ++k) {
    // Around the switch at 1/sqrt(2) and around the small-argument cut at 2^-27.
    const double centre = (k & 1) ? 0x1.6a09e667f3bcdp-1 : 0x1p-27;
    // ldexp(1.0, ilogb(centre) - 52) is one ulp of the centre: 2^-53 at 1/sqrt(2) and 2^-79 at
    // 2^-27. The draws thus cover 4096 ulps to each side of the switch.
    checkAsin(m, draw.sign() * (centre + draw.integer(-4096, 4096) * std::ldexp(1.0, std::ilogb(centre) - 52)));
  }
  for (int k = 0; k < part; ++k) checkAsin(m, draw.sign() * draw.binades(-30, -1));
}

TEST(Atan2, MatchesMpfrOnRandomArguments) {
  Draw draw(0x61746e32);
  Mismatches m("atan2");
  const int part = kRandomCount / 6;
  // Random bit patterns: every exponent, subnormals, infinities and NaNs.
  for (int k = 0; k < part; ++k) checkAtan2(m, fromBits(draw.word()), fromBits(draw.word()));
  for (int k = 0; k < part; ++k) checkAtan2(m, draw.uniform(-1.0, 1.0), draw.uniform(-1.0, 1.0));
  for (int k = 0; k < part; ++k) {
    // Close exponents, and along the diagonals to within a few ulps.
    const double x = draw.sign() * draw.binades(-1074 + 60, 1000);
    // Odd k gives a ratio between 0.5 and 2, even k a y within 64 ulps of x in size. As x is at
    // least 2^-1014, its ulp is at least 2^-1066 and can still be represented.
    const double y =
        draw.sign() * ((k & 1) ? std::fabs(x) * draw.uniform(0.5, 2.0)
                               : std::fabs(x) + draw.integer(-64, 64) * std::ldexp(1.0, std::ilogb(x) - 52));
    checkAtan2(m, y, x);
  }
  for (int k = 0; k < part; ++k) {
    // Far exponents, either way round.
    const double a = draw.sign() * draw.anyFinite();
    // The scaling may overflow to infinity or underflow to 0; both are valid arguments, and the
    // reference receives the same value.
    const double b = draw.sign() * std::ldexp(std::fabs(a), draw.integer(-1200, 1200));
    if (k & 1)
      checkAtan2(m, a, b);
    else
      checkAtan2(m, b, a);
  }
  for (int k = 0; k < part; ++k) {
    // Near the axes: one coordinate 2^-70 .. 2^-1 of the other.
    const double x = draw.sign() * draw.binades(-20, 20);
    const double y = draw.sign() * std::fabs(x) * draw.binades(-70, -1);
    // Swapping the coordinates covers the y axis as well as the x axis.
    if (k & 1)
      checkAtan2(m, y, x);
    else
      checkAtan2(m, x, y);
  }
  for (int k = 0; k < part; ++k) {
    // Ratios at and near the table's steps i / 256, where the reduced argument
    // cancels.
    const double x = draw.sign() * draw.binades(-3, 3);
    // A step of 256 / 256 is the diagonal, the end of the table's range.
    const double step = draw.integer(1, 256) / 256.0;
    const double y = draw.sign() * (std::fabs(x) * step + draw.integer(-8, 8) * std::ldexp(1.0, std::ilogb(x) - 52));
    checkAtan2(m, y, x);
  }
}

TEST(InverseTrig, TableMatchesMpfr) {
  // The upper end is included, so the table has kSteps + 1 rows, from atan(0) to atan(1).
  for (int i = 0; i <= atan_table::kSteps; ++i) {
    mpfr_t v, rest;
    mpfr_inits2(300, v, rest, static_cast<mpfr_ptr>(nullptr));
    mpfr_set_ui(v, static_cast<unsigned>(i), MPFR_RNDN);
    mpfr_div_ui(v, v, atan_table::kSteps, MPFR_RNDN);
    mpfr_atan(v, v, MPFR_RNDN);
    const double hi = mpfr_get_d(v, MPFR_RNDN);
    // The second column is what remains after rounding to the first, itself rounded to a double.
    // Both columns are compared bit by bit, so even an error of one ulp fails.
    mpfr_sub_d(rest, v, hi, MPFR_RNDN);
    EXPECT_EQ(bits(atan_table::kValues[i][0]), bits(hi)) << i;
    EXPECT_EQ(bits(atan_table::kValues[i][1]), bits(mpfr_get_d(rest, MPFR_RNDN))) << i;
    mpfr_clears(v, rest, static_cast<mpfr_ptr>(nullptr));
  }
}

// Arguments whose results lie so close to a midpoint between doubles that the
// fast path hands them to MPFR.
constexpr double kHardAsin[] = {-0x1.e854e6ad0cp-8, 0x1.6a61fb057ap-9, -0x1.26dceaf33a48p-6, 0x1.cb13f81d342p-7,
                                0x1.bf955e8d552bcp-2};
constexpr double kHardAtan2[][2] = {{-0x1.95da5d37ba18bp-8, 0x1.26930fc646572p+0}};

TEST(InverseTrig, HardToRoundArguments) {
  Mismatches asinM("asin");
  for (const double x : kHardAsin) {
    // asin is odd and rounding to nearest is symmetric, so the negated argument is just as hard to
    // round.
    checkAsin(asinM, x);
    checkAsin(asinM, -x);
  }
  Mismatches atan2M("atan2");
  for (const auto& yx : kHardAtan2) {
    // Only y changes sign, which mirrors the result; changing the sign of x would add pi and move
    // it away from the midpoint.
    for (const double sy : {1.0, -1.0}) checkAtan2(atan2M, sy * yx[0], yx[1]);
  }
}

// The MPFR path (tiny results and hard cases) runs from several threads at
// once, and leaves the calling thread's MPFR exponent range as it found it.
TEST(InverseTrig, MpfrPathIsThreadSafeAndRestoresTheRange) {
  Draw draw(7);
  std::vector<double> ys(2000);
  std::vector<double> want(ys.size());
  // All reference values are computed before a thread starts, so the workers only read them. With
  // y below 2^-960 and x = 3, the quotients are tiny enough for the MPFR path.
  for (size_t k = 0; k < ys.size(); ++k) {
    ys[k] = draw.sign() * draw.binades(-1074 + 52, -960);
    want[k] = reference(mpfr_atan2, ys[k], 3.0);
  }
  std::vector<double> wantAsin;
  for (const double x : kHardAsin) wantAsin.push_back(reference(mpfr_asin, x));
  // Each thread counts in its own element and the vector is never resized, so no lock is needed.
  // The counts are read after all the joins.
  std::vector<int> wrong(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while threads are running; the rest is
    // captured by reference and outlives them, since they are joined below.
    threads.emplace_back([&, t] {
      for (int pass = 0; pass < 3; ++pass) {
        for (size_t k = 0; k < ys.size(); ++k) {
          if (!sameDouble(atan2(ys[k], 3.0), want[k])) ++wrong[t];
          // Mixes asin calls in with the atan2 calls, going round the hard arguments: k = 7 with 5
          // of them picks number 2.
          const size_t h = k % wantAsin.size();
          if (!sameDouble(asin(kHardAsin[h]), wantAsin[h])) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;

  // The exponent range is state that MPFR keeps for later calls, so the old limits are saved here
  // and put back at the end, or later tests would run with the narrow range.
  const mpfr_exp_t emin = mpfr_get_emin();
  const mpfr_exp_t emax = mpfr_get_emax();
  // An unusual range makes the check meaningful: with the defaults, a function that reset the
  // range instead of restoring it could go unnoticed.
  mpfr_set_emin(-5000);
  mpfr_set_emax(5000);
  EXPECT_TRUE(sameDouble(atan2(0x1p-1060, 1.0), 0x1p-1060));
  EXPECT_TRUE(sameDouble(atan2(0x1p-1000, 5.0), reference(mpfr_atan2, 0x1p-1000, 5.0)));
  EXPECT_EQ(mpfr_get_emin(), -5000);
  EXPECT_EQ(mpfr_get_emax(), 5000);
  mpfr_set_emin(emin);
  mpfr_set_emax(emax);
}

#if defined(__x86_64__)
// Audio threads run with flush-to-zero and denormals-are-zero: arguments and
// results in the normal range keep their correct rounding there too.
TEST(InverseTrig, CorrectUnderFlushToZero) {
  // Tests the bit pattern: an exponent field of 0 with something left once the sign is shifted
  // out. Zeros of either sign therefore do not count as subnormal.
  const auto subnormal = [](double v) { return ((bits(v) >> 52) & 0x7ff) == 0 && (bits(v) << 1) != 0; };
  Draw draw(0x66747a);
  struct Call {
    bool isAsin;
    double y, x, want;
  };
  // Arguments and references are collected first, so MPFR does its work in the normal
  // floating-point mode.
  std::vector<Call> calls;
  for (int k = 0; k < 100'000 / kSanitizerDivisor; ++k) {
    const double y = (k & 1) ? fromBits(draw.word()) : draw.uniform(-1.0, 1.0);
    const double x = (k & 1) ? fromBits(draw.word()) : draw.uniform(-1.0, 1.0);
    const double want = reference(mpfr_atan2, y, x);
    // Cases with a subnormal argument or result are left out, since this mode replaces such values
    // with zero and correct rounding cannot be expected.
    if (!subnormal(y) && !subnormal(x) && !subnormal(want)) calls.push_back({false, y, x, want});
    const double a = (k & 1) ? draw.anyFinite(1022) : draw.uniform(-1.0, 1.0);
    const double wantAsin = reference(mpfr_asin, a);
    // For asin the argument travels in y, and x is an unused 0.
    if (!subnormal(a) && !subnormal(wantAsin)) calls.push_back({true, a, 0.0, wantAsin});
  }
  // The control register belongs to the thread. The old value is kept so that the mode lasts only
  // for the calls under test.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero
  std::vector<double> got;
  // Reserving ahead keeps allocation out of the loop that runs in the changed mode.
  got.reserve(calls.size());
  for (const Call& c : calls) got.push_back(c.isAsin ? asin(c.y) : atan2(c.y, c.x));
  _mm_setcsr(saved);
  Mismatches m("asin or atan2 under flush-to-zero");
  // Results are compared only once the normal mode is back, so the checks and their messages are
  // not affected by flushing.
  for (size_t k = 0; k < calls.size(); ++k) m.check(got[k], calls[k].want, show(calls[k].y) + ", " + show(calls[k].x));
}
#endif

}  // namespace
}  // namespace zent::maths::test
