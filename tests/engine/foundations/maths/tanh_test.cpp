#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/tanh_accurate.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"
#include "tests/support/allocation_counter.h"

namespace zent::maths::test {
namespace {

// Where tanh reaches 1 - 2^-54, the midpoint below 1.
constexpr double kCut = 19.061547465398498;

void checkTanh(Mismatches& m, double x) { m.check(tanh(x), reference(mpfr_tanh, x), show(x)); }

// Arguments whose tanh lies so close to a midpoint between doubles (2^-22
// to 2^-28 of an ulp) that the double-double path hands them to the
// fixed-point one: the closest of 40 million random arguments.
constexpr double kHardTanh[] = {0x1.458851504b717p-9,  0x1.2e92e6680313p+2,   0x1.82ee0b6c958e2p+1,
                                0x1.5a958a7580e5bp-5,  0x1.5d0975c13b504p-6,  0x1.b08b4b43859ep+3,
                                0x1.30fc18f45222fp+4,  0x1.df6e3104d3f0ep-22};

TEST(Tanh, SpecialValues) {
  struct Case {
    double x, want;
  };
  const Case cases[] = {{0.0, 0.0},
                        {-0.0, -0.0},
                        {kInf, 1.0},
                        {-kInf, -1.0},
                        {0x1p-1074, 0x1p-1074},
                        {-0x1p-1022, -0x1p-1022},
                        {0x1p-28, 0x1p-28},
                        {0x1.fffffffffffffp-28, 0x1.fffffffffffffp-28},
                        {0x1p-27, 0x1p-27},
                        {0.5, 0x1.d9353d7568af3p-2},
                        {-1.0, -0x1.85efab514f394p-1},
                        {19.0625, 1.0},
                        {20.0, 1.0},
                        {-1e300, -1.0}};
  for (const Case& c : cases) {
    const double got = tanh(c.x);
    EXPECT_TRUE(sameDouble(got, c.want)) << "tanh(" << show(c.x) << ") = " << show(got);
    EXPECT_TRUE(sameDouble(got, reference(mpfr_tanh, c.x))) << show(c.x);
  }
  EXPECT_TRUE(std::isnan(tanh(kNaN)));
  EXPECT_TRUE(std::isnan(tanh(-kNaN)));
}

TEST(Tanh, MatchesMpfrOnRandomArguments) {
  Draw draw(0x74616e68);
  Mismatches m("tanh");
  const int part = 1'000'000 / kSanitizerDivisor / 6;
  for (int k = 0; k < part; ++k) checkTanh(m, draw.anyFinite());  // every binade
  for (int k = 0; k < part; ++k) checkTanh(m, draw.uniform(-20.0, 20.0));
  for (int k = 0; k < part; ++k) checkTanh(m, draw.uniform(-1.0, 1.0));  // audio drives
  for (int k = 0; k < part; ++k) checkTanh(m, draw.sign() * draw.binades(-28, 4));
  for (int k = 0; k < part; ++k) {
    // Where 2x / (ln2 / 256) is near a half-integer, at its largest
    // remainder, and for small multiples, where T - 1 cancels most.
    const int step = (k & 1) ? draw.integer(0, 14080) : draw.integer(0, 8);
    const double x = (step + 0.5) * 0x1.62e42fefa39efp-10 * (1.0 + draw.integer(-1000, 1000) * 0x1p-52);
    checkTanh(m, draw.sign() * x);
  }
  for (int k = 0; k < part; ++k) {
    // Within a few thousand ulps of the cuts at 2^-27 and 19.06.
    const double centre = (k & 1) ? kCut : 0x1p-27;
    checkTanh(m, draw.sign() * (centre + draw.integer(-4096, 4096) * std::ldexp(1.0, std::ilogb(centre) - 52)));
  }
}

TEST(Tanh, HardToRoundArguments) {
  Mismatches m("tanh");
  for (const double x : kHardTanh) {
    checkTanh(m, x);
    checkTanh(m, -x);
  }
}

// The fixed-point path on its own: every result settled and correct.
TEST(Tanh, AccuratePathMatchesMpfr) {
  Draw draw(0x61636375);
  Mismatches m("fixed-point tanh");
  int uncertain = 0;
  for (int k = 0; k < 40'000 / kSanitizerDivisor; ++k) {
    const double a = (k & 1) ? draw.uniform(0x1p-27, 19.0625) : draw.binades(-27, 4);
    if (a > 19.0625) continue;
    const accurate::Rounding r = accurate::tanhMagnitude(a);
    if (!r.certain) ++uncertain;
    m.check(r.value, reference(mpfr_tanh, a), show(a));
  }
  for (const double a : kHardTanh) m.check(accurate::tanhMagnitude(a).value, reference(mpfr_tanh, a), show(a));
  EXPECT_EQ(uncertain, 0);
}

#if defined(__x86_64__)
// Audio threads run with flush-to-zero and denormals-are-zero.
TEST(Tanh, CorrectUnderFlushToZero) {
  Draw draw(0x66747a);
  std::vector<double> args, want;
  for (int k = 0; k < 50'000 / kSanitizerDivisor; ++k) {
    const double x = (k & 1) ? draw.uniform(-4.0, 4.0) : draw.sign() * draw.binades(-1022, 5);
    args.push_back(x);
    want.push_back(reference(mpfr_tanh, x));
  }
  for (const double x : kHardTanh) {
    args.push_back(x);
    want.push_back(reference(mpfr_tanh, x));
  }
  std::vector<double> got(args.size());
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero
  for (size_t k = 0; k < args.size(); ++k) got[k] = tanh(args[k]);
  _mm_setcsr(saved);
  Mismatches m("tanh under flush-to-zero");
  for (size_t k = 0; k < args.size(); ++k) m.check(got[k], want[k], show(args[k]));
}
#endif

// It runs on the audio thread: neither path allocates.
TEST(Tanh, NeverAllocates) {
  Draw draw(5);
  double sum = 0.0;
  zent::test::CountAllocations allocations;
  for (int k = 0; k < 2000; ++k) sum += tanh(draw.uniform(-3.0, 3.0));
  for (const double x : kHardTanh) sum += tanh(x) + accurate::tanhMagnitude(x).value;
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_TRUE(std::isfinite(sum));
}

}  // namespace
}  // namespace zent::maths::test
