/*
 * Measures the exp, log and tanh kernels against 300-bit MPFR and checks the tables and constants
 * in the same way. A Core row joins a kernel to its MPFR counterpart, its permitted relative error
 * and a generator of arguments; the parameterized test draws from the generator and tracks the
 * error. Exact adds the kernel's hi and lo at high precision, because rounding their sum to a
 * double would hide the error being measured.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "engine/foundations/maths/exp_log_core.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"

namespace zent::maths::test {
namespace {

using Ops = core::ScalarOps;

// hi + lo - exact, as a double, with MPFR at 300 bits.
struct Exact {
  // The variadic MPFR calls find the end of their list by a null pointer, which must have the type
  // mpfr_ptr to be passed correctly.
  Exact() { mpfr_inits2(300, value, scratch, static_cast<mpfr_ptr>(nullptr)); }
  ~Exact() { mpfr_clears(value, scratch, static_cast<mpfr_ptr>(nullptr)); }
  // An mpfr_t points to memory of its own, so a memberwise copy would be cleared twice.
  Exact(const Exact&) = delete;
  Exact& operator=(const Exact&) = delete;

  // Exact, since 300 bits hold any double's 53.
  void set(double v) { mpfr_set_d(value, v, MPFR_RNDN); }
  // The sum of parts, times scale, relative to value.
  double relativeError(std::initializer_list<double> parts, double scale = 1.0) {
    // Works in scratch, which it overwrites, and leaves value as it was. With value 2, parts 1 and
    // 0.5 and scale 1, the result is |1.5 - 2| / 2 = 0.25. Value must not be zero, as the last
    // step divides by it.
    mpfr_set_ui(scratch, 0, MPFR_RNDN);
    for (const double part : parts) mpfr_add_d(scratch, scratch, part, MPFR_RNDN);
    mpfr_mul_d(scratch, scratch, scale, MPFR_RNDN);
    mpfr_sub(scratch, scratch, value, MPFR_RNDN);
    mpfr_div(scratch, scratch, value, MPFR_RNDN);
    return std::fabs(mpfr_get_d(scratch, MPFR_RNDN));
  }

  mpfr_t value, scratch;
};

struct Core {
  const char* name;
  MpfrUnary mpfr;
  double bound;
  // The core's hi, lo and scale at x.
  std::function<void(double x, double& hi, double& lo, double& scale)> run;
  // The int is the iteration number, which the generators use to take turns between ranges of
  // arguments.
  std::function<double(Draw&, int)> argument;
};

// Where y / (ln2 / 256) is near a half-integer, the largest reduced arguments.
double nearHalfStep(Draw& d, int largestStep) {
  // The hex constant is ln2 / 256, about 0.0027, so 260,000 steps reach arguments near 704 in
  // size.
  return (d.integer(-largestStep, largestStep) + 0.5) * 0x1.62e42fefa39efp-9 * d.uniform(0.9999, 1.0001);
}

// A core whose hi + lo is its value.
template <core::DD<Ops> (*F)(double)>
void unscaled(double x, double& hi, double& lo, double& scale) {
  const core::DD<Ops> r = F(x);
  hi = r.hi;
  lo = r.lo;
  scale = 1.0;
}

const Core kCores[] = {
    {"exp", mpfr_exp, core::kExpError,
     [](double x, double& hi, double& lo, double& scale) {
       // The power of two comes back separately, so the error has to be taken on (hi + lo) * scale
       // and not on the pair alone.
       const core::ScaledExp<Ops> e = core::expCore<Ops>(x);
       hi = e.value.hi;
       lo = e.value.lo;
       scale = e.scale;
     },
     [](Draw& d, int k) {
       // The first range keeps exp(x) a finite, normal double: results turn subnormal below about
       // -708.4 and overflow above about 709.8.
       switch (k % 3) {
         case 0:
           return d.uniform(-707.0, 709.0);
         case 1:
           return d.sign() * d.binades(-60, 8);
         default:
           return nearHalfStep(d, 260'000);
       }
     }},
    {"log", mpfr_log, core::kLogError, unscaled<core::logCore<Ops>>,
     [](Draw& d, int k) {
       switch (k % 4) {
         case 0:
           // Adding the smallest normal double keeps the argument positive and out of the
           // subnormals, even if the draw is zero.
           return std::fabs(d.anyFinite(2046)) + 0x1p-1022;
         case 1:
           return 1.0 + d.uniform(-0x1p-8, 0x1p-8);  // near 1, and the intervals beside its own
         case 2:
           return d.uniform(0.7, 1.42);
         default:
           return d.binades(-1022, 1023);
       }
     }},
    {"tanh", mpfr_tanh, core::kTanhError, unscaled<core::tanhCore<Ops>>,
     [](Draw& d, int k) {
       switch (k % 3) {
         case 0:
           return d.binades(-27, 4) * 0.595;  // up to 19.04
         case 1:
           // The halving puts 2x, rather than x, near a half step.
           return std::fabs(nearHalfStep(d, 8)) * 0.5 + 0x1p-27;  // small multiples, where T - 1 cancels
         default:
           return d.uniform(0x1p-27, 1.0);
       }
     }},
    {"tanhTable", mpfr_tanh, core::kTanhTableError, unscaled<core::tanhTableCore<Ops>>,
     [](Draw& d, int k) {
       switch (k % 3) {
         case 0:
           return d.binades(-27, 4) * 0.595;  // up to 19.04
         case 1:
           // Lands midway between multiples of 1/64: an integer of 3 with a negative sign gives
           // 2.5 / 64.
           return (d.integer(1, 20) + d.sign() * 0.5) / 64.0 * d.uniform(0.9999, 1.0);  // largest r, small T
         default:
           return d.uniform(0x1p-27, 19.0625);
       }
     }},
    {"tanhSmall", mpfr_tanh, core::kTanhSmallError, unscaled<core::tanhSmallCore<Ops>>,
     [](Draw& d, int k) {
       switch (k % 3) {
         case 0:
           return d.binades(-27, -4);
         case 1:
           return 0x1p-3 * d.uniform(0.999, 1.0);  // the largest, where the series' tail is
         default:
           return d.uniform(0x1p-27, 0x1p-3);
       }
     }},
};

class ExpLogCore : public ::testing::TestWithParam<Core> {};

// Each core stays within the error its rounding test assumes.
TEST_P(ExpLogCore, WithinItsErrorBound) {
  const Core& c = GetParam();
  // The seed depends only on the name's length, so a failure repeats on the next run: "exp" gives
  // 3 * 7919 = 23757.
  Draw draw(std::string(c.name).size() * 7919);
  Exact exact;
  double worst = 0.0;
  double worstAt = 0.0;
  for (int k = 0; k < 150'000 / kSanitizerDivisor; ++k) {
    const double x = c.argument(draw, k);
    double hi = 0, lo = 0, scale = 0;
    c.run(x, hi, lo, scale);
    exact.set(x);
    // MPFR allows the result to replace its own operand, so value holds x before this call and
    // f(x) after it.
    c.mpfr(exact.value, exact.value, MPFR_RNDN);
    const double error = exact.relativeError({hi, lo}, scale);
    if (!(error <= worst)) {
      worst = error;
      worstAt = x;
    }
  }
  EXPECT_LT(worst, c.bound) << c.name << " at " << show(worstAt);
}

INSTANTIATE_TEST_SUITE_P(Cores, ExpLogCore, ::testing::ValuesIn(kCores),
                         [](const auto& info) { return std::string(info.param.name); });

// The generated tables and constants against MPFR.
TEST(ExpLogTables, MatchMpfr) {
  Exact exact;
  // Row j holds 2^(j / kSteps) as a pair of doubles. A pair carries roughly twice 53 bits, hence a
  // limit far below one double's rounding error.
  for (int j = 0; j < exp_table::kSteps; ++j) {
    exact.set(j);
    mpfr_div_ui(exact.value, exact.value, exp_table::kSteps, MPFR_RNDN);
    mpfr_exp2(exact.value, exact.value, MPFR_RNDN);
    EXPECT_LT(exact.relativeError({exp_table::kValues[j][0], exp_table::kValues[j][1]}), 0x1p-104) << j;
  }
  mpfr_const_log2(exact.value, MPFR_RNDN);
  mpfr_div_ui(exact.value, exact.value, exp_table::kSteps, MPFR_RNDN);
  EXPECT_LT(exact.relativeError({exp_table::kStep1, exp_table::kStep2, exp_table::kStep3}), 0x1p-120);
  for (const double step : {exp_table::kStep1, exp_table::kStep2}) {
    // 19 trailing zero bits leave room for an exact product with an integer of up to 19 bits, as
    // 34 + 19 = 53.
    EXPECT_EQ(bits(step) & ((uint64_t{1} << 19) - 1), 0u) << show(step);  // 34 significant bits
  }
  // ln 2 to 256 bits: the truncation leaves less than 2^-256.
  mpfr_const_log2(exact.value, MPFR_RNDN);
  mpfr_set_ui(exact.scratch, 0, MPFR_RNDN);
  // Index 3 is the most significant limb. Each pass shifts the sum up by 64 bits and adds the next
  // limb, building a 256-bit integer that fits in 300 bits without rounding.
  for (int i = 3; i >= 0; --i) {
    mpfr_mul_2ui(exact.scratch, exact.scratch, 64, MPFR_RNDN);
    mpfr_t limb;
    mpfr_init2(limb, 64);
    mpfr_set_uj(limb, exp_table::kLn2Fraction[i], MPFR_RNDN);
    mpfr_add(exact.scratch, exact.scratch, limb, MPFR_RNDN);
    mpfr_clear(limb);
  }
  mpfr_div_2ui(exact.scratch, exact.scratch, 256, MPFR_RNDN);
  mpfr_sub(exact.scratch, exact.value, exact.scratch, MPFR_RNDN);
  mpfr_mul_2ui(exact.scratch, exact.scratch, 256, MPFR_RNDN);
  const double below = mpfr_get_d(exact.scratch, MPFR_RNDN);
  // The gap is in units of 2^-256. Between 0 and 1 means the stored fraction is cut off below ln 2
  // and not rounded up.
  EXPECT_TRUE(below >= 0.0 && below < 1.0) << below;

  mpfr_const_log2(exact.value, MPFR_RNDN);
  EXPECT_LT(exact.relativeError({log_table::kLn2Hi, log_table::kLn2Lo}), 0x1p-94);
  // 11 spare bits make the product with a double's binary exponent exact, since that is at most
  // 1074 in size and so below 2^11.
  EXPECT_EQ(bits(log_table::kLn2Hi) & ((uint64_t{1} << 11) - 1), 0u);  // 42 significant bits
  for (int i = 0; i < log_table::kSteps; ++i) {
    const double c = log_table::kValues[i][0];
    exact.set(c);
    mpfr_log(exact.value, exact.value, MPFR_RNDN);
    // The table pairs c with -ln(c), so the reference is negated before the comparison.
    mpfr_neg(exact.value, exact.value, MPFR_RNDN);
    // ln(1) is 0 and a relative error would divide by it, so this row is checked for exact values
    // and for its position instead.
    if (c == 1.0) {
      EXPECT_EQ(i, log_table::kOne);
      EXPECT_EQ(log_table::kValues[i][1], 0.0);
      continue;
    }
    EXPECT_LT(exact.relativeError({log_table::kValues[i][1], log_table::kValues[i][2]}), 0x1p-104) << i;
    // c keeps z c within 2^-9 of 1 across its interval.
    const uint64_t start = log_table::kOffset + (static_cast<uint64_t>(i) << 44);
    // Interval i covers 2^44 consecutive bit patterns. z c grows steadily with z, so checking the
    // two ends bounds everything between them; the factor 1 + 2^-40 allows for rounding in the
    // product.
    for (const uint64_t end : {start, start + (uint64_t{1} << 44) - 1}) {
      EXPECT_LE(std::fabs(fromBits(end) * c - 1.0), 0x1p-9 * (1 + 0x1p-40)) << i;
    }
  }
  for (int j = 0; j < tanh_table::kRows; ++j) {
    // tanh(0) is 0, which again rules out a relative error.
    if (j == 0) {
      EXPECT_EQ(tanh_table::kValues[0][0], 0.0);
      continue;
    }
    exact.set(j);
    mpfr_div_ui(exact.value, exact.value, tanh_table::kSteps, MPFR_RNDN);
    mpfr_tanh(exact.value, exact.value, MPFR_RNDN);
    EXPECT_LT(exact.relativeError({tanh_table::kValues[j][0], tanh_table::kValues[j][1]}), 0x1p-104) << j;
  }
  // The interval of 1.0 reaches 2^-10 below it and 2^-9 above.
  EXPECT_EQ(log_table::kOffset + (static_cast<uint64_t>(log_table::kOne) << 44) + (uint64_t{1} << 43),
            bits(1.0));
}

}  // namespace
}  // namespace zent::maths::test
