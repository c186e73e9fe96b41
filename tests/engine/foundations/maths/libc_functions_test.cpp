/*
 * Checks eight elementary functions of zent::maths against MPFR's values, on seeded random
 * arguments and on special ones. One table pairs each function with its reference and its argument
 * generator, and the parameterised tests run over it, on x86-64 also with subnormals flushed to
 * zero. Two further tests compare sincos with the separate sin and cos, and confirm that the
 * platform's own sin has not been replaced.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/maths.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"

namespace zent::maths::test {
namespace {

constexpr int kCount = 200'000 / kSanitizerDivisor;

struct Function {
  const char* name;
  double (*ours)(double);
  MpfrUnary mpfr;
  // k selects the kind of argument, so consecutive values of k cycle through the kinds instead of
  // leaving the mix to chance.
  std::function<double(Draw&, int)> argument;  // the k-th random argument
};

double anyTrigArgument(Draw& d, int k) {
  switch (k % 4) {
    case 0:
      return d.anyFinite();  // every binade, huge ones included
    case 1:
      return d.uniform(-10.0, 10.0);
    case 2:
      return d.sign() * d.binades(20, 1023);  // large reductions
    default:
      return d.sign() * d.integer(1, 1 << 20) * 0x1.921fb54442d18p-1 *
             d.uniform(0.999, 1.001);  // near multiples of pi/4
  }
}

// Near 1 the logarithm is close to 0, where a small absolute error is a large relative one, so
// that range gets a third of the draws.
double logArgument(Draw& d, int k) {
  switch (k % 3) {
    case 0:
      return std::fabs(d.anyFinite());  // every binade, subnormals included
    case 1:
      return 1.0 + d.uniform(-0x1p-8, 0x1p-8);  // near 1
    default:
      return d.uniform(0.0, 1000.0);
  }
}

// The range for exp crosses both ends of the result: it overflows above about 709.8 and rounds to
// 0 below about -745.1.
const Function kFunctions[] = {
    {"sin", sin, mpfr_sin, anyTrigArgument},
    {"cos", cos, mpfr_cos, anyTrigArgument},
    {"tan", tan, mpfr_tan, anyTrigArgument},
    {"exp", exp, mpfr_exp,
     [](Draw& d, int k) { return (k & 1) ? d.uniform(-746.0, 710.0) : d.sign() * d.binades(-1074 + 52, 9); }},
    {"log", log, mpfr_log, logArgument},
    {"log2", log2, mpfr_log2, logArgument},
    {"log10", log10, mpfr_log10, logArgument},
    {"log1p", log1p, mpfr_log1p,
     [](Draw& d, int k) {
       // The domain ends at -1, so the large arguments are taken as positive only, while the other
       // two kinds have both signs.
       switch (k % 3) {
         case 0:
           return d.sign() * d.binades(-1074 + 52, -1);  // small of either sign
         case 1:
           return d.uniform(-1.0, 1.0);
         default:
           return std::fabs(d.anyFinite());
       }
     }},
};

class LibcFunction : public ::testing::TestWithParam<Function> {};

TEST_P(LibcFunction, MatchesMpfrOnRandomArguments) {
  const Function& f = GetParam();
  // Seeded from the name, so each run repeats the same arguments: "sin" gives 3 * 1000 + 115 * 7 +
  // 105 = 3910.
  Draw draw(std::strlen(f.name) * 1000 + static_cast<uint64_t>(f.name[0]) * 7 + static_cast<uint64_t>(f.name[1]));
  Mismatches m(f.name);
  for (int k = 0; k < kCount; ++k) {
    const double x = f.argument(draw, k);
    m.check(f.ours(x), reference(f.mpfr, x), show(x));
  }
  for (const double x : {0.0, -0.0, 1.0, -1.0, kInf, -kInf, kNaN, 0x1p-1074, -0x1p-1074, 1e300, -1e300}) {
    m.check(f.ours(x), reference(f.mpfr, x), show(x));
  }
}

#if defined(__x86_64__)
// Audio threads run with flush-to-zero and denormals-are-zero: arguments and
// results in the normal range keep their correct rounding there (log1p's top
// binade once read outside LLVM libc's tables there).
TEST_P(LibcFunction, CorrectUnderFlushToZero) {
  const Function& f = GetParam();
  // Subnormals have an exponent field of 0 and are left out, because these modes replace them with
  // zero. Zero itself passes, and so do infinities and NaN.
  const auto normal = [](double v) { return v == 0.0 || ((bits(v) >> 52) & 0x7ff) != 0; };
  Draw draw(99);
  std::vector<double> args, want;
  for (int k = 0; k < 20'000 / kSanitizerDivisor; ++k) {
    const double x = (k % 4 == 0) ? draw.binades(1023, 1023) : f.argument(draw, k);
    // The reference is computed before the modes are switched, so they cannot affect it.
    const double w = reference(f.mpfr, x);
    if (normal(x) && normal(w)) {
      args.push_back(x);
      want.push_back(w);
    }
  }
  std::vector<double> got(args.size());
  // Only the calls under test run with the modes on; the results are stored and compared after the
  // restore. The register belongs to the thread, so a changed value would carry over into later
  // tests.
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(saved | 0x8040);  // flush-to-zero and denormals-are-zero
  for (size_t k = 0; k < args.size(); ++k) got[k] = f.ours(args[k]);
  _mm_setcsr(saved);
  Mismatches m(std::string(f.name) + " under flush-to-zero");
  for (size_t k = 0; k < args.size(); ++k) m.check(got[k], want[k], show(args[k]));
}
#endif

INSTANTIATE_TEST_SUITE_P(Facade, LibcFunction, ::testing::ValuesIn(kFunctions),
                         [](const auto& info) { return std::string(info.param.name); });

// One reduction for both gives the bits of the separate calls, also under
// flush-to-zero, and MPFR's on a sample.
TEST(LibcFunctions, SincosGivesTheBitsOfSinAndCos) {
  Draw draw(7);
  std::vector<double> args = {0.0, -0.0, kInf, -kInf, kNaN, 0x1p-1074, -0x1p-1022, 0x1.921fb54442d18p+0, 1e22, 0x1p1023};
  for (int k = 0; k < kCount; ++k) args.push_back(anyTrigArgument(draw, k));
  const size_t n = args.size();
  for (const unsigned modes : {0u, 0x8040u}) {
    std::vector<double> s(n), c(n), wantSin(n), wantCos(n);
#if defined(__x86_64__)
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(saved | modes);
#endif
    // The separate calls run under the same modes as sincos, so any difference comes from the
    // functions and not from the modes.
    for (size_t k = 0; k < n; ++k) {
      sincos(args[k], &s[k], &c[k]);
      wantSin[k] = sin(args[k]);
      wantCos[k] = cos(args[k]);
    }
#if defined(__x86_64__)
    _mm_setcsr(saved);
#endif
    Mismatches ms(modes ? "sincos's sin, flush-to-zero" : "sincos's sin");
    Mismatches mc(modes ? "sincos's cos, flush-to-zero" : "sincos's cos");
    for (size_t k = 0; k < n; ++k) {
      ms.check(s[k], wantSin[k], args[k]);
      mc.check(c[k], wantCos[k], args[k]);
    }
  }
  Mismatches ms("sincos's sin against MPFR"), mc("sincos's cos against MPFR");
  // Every sixteenth argument is enough here, as the loop above has already tied sincos to sin and
  // cos on all of them.
  for (size_t k = 0; k < n; k += 16) {
    double s, c;
    sincos(args[k], &s, &c);
    ms.check(s, reference(mpfr_sin, args[k]), args[k]);
    mc.check(c, reference(mpfr_cos, args[k]), args[k]);
  }
}

// The facade's functions are their own symbols: the platform's sin stays the
// platform library's, and both agree where the answer is easy.
TEST(LibcFunctions, PlatformSymbolsStayThePlatformLibrarys) {
  // This lookup finds the first sin in the global search order, so one exported by the program
  // itself would turn up here in place of the platform's.
  void* platformSin = dlsym(RTLD_DEFAULT, "sin");
  ASSERT_NE(platformSin, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(platformSin, &info), 0);
  ASSERT_NE(info.dli_fname, nullptr);
  // dladdr names the object that holds the address, and its path must contain "libm".
  EXPECT_NE(std::strstr(info.dli_fname, "libm"), nullptr) << info.dli_fname;
  EXPECT_NE(reinterpret_cast<void*>(&zent::maths::sin), platformSin);
  auto* platform = reinterpret_cast<double (*)(double)>(platformSin);
  for (const double x : {0.0, 0.5, 1.0, -2.0}) EXPECT_EQ(platform(x), zent::maths::sin(x)) << x;
  EXPECT_EQ(::exp(1.0), zent::maths::exp(1.0));
  EXPECT_EQ(::log(10.0), zent::maths::log(10.0));
}

}  // namespace
}  // namespace zent::maths::test
