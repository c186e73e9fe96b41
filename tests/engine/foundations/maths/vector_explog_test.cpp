// The block forms of exp, log and tanh against the scalar facade, bit for
// bit, on every lane of millions of arguments, with flush-to-zero and
// denormals-are-zero off and on.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"
#include "tests/support/allocation_counter.h"

namespace zent::maths::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using Block = void (*)(const double*, int, double*);
using FormBlock = int (*)(const double*, int, double*);

struct Function {
  const char* name;
  double (*scalar)(double);
  Block selected;
  FormBlock avx2;
  FormBlock avx512;
  std::vector<double> edges;                      // fixed arguments, each also negated
  std::function<double(Draw&, int)> argument;  // the k-th random argument
};

// Arguments of every kind: the k-th draws from one of several ranges.
double anyBits(Draw& d) { return fromBits(d.word()); }

// x (1 + j 2^-52) for a few j either side: the neighbours of x.
double near(Draw& d, double x) { return x + d.integer(-64, 64) * std::ldexp(1.0, std::ilogb(x) - 52); }

const Function kFunctions[] = {
    {"exp",
     exp,
     expBlock,
     expBlockAvx2,
     expBlockAvx512,
     {0.0, 0x1p-1074, 0x1p-1022, 1e-300, 0x1p-54, 0x1p-53, 1.0, 707.0, 709.0, 0x1.62e42fefa39efp9, 710.0, 745.1, 746.0,
      1e300, kInf, kNaN},
     [](Draw& d, int k) {
       switch (k % 6) {
         case 0:
           return anyBits(d);
         case 1:
           return d.uniform(-750.0, 712.0);
         case 2:
           return d.sign() * d.binades(-70, 9);
         case 3:
           return d.uniform(-2.0, 0.0);  // the compressor's gains
         case 4:
           return near(d, (k & 8) ? -707.0 : 709.0);  // the edges of the vector range
         default:
           // Where x / (ln2 / 256) is near a half-integer.
           return (d.integer(-260'000, 260'000) + 0.5) * 0x1.62e42fefa39efp-9 * (1.0 + d.integer(-64, 64) * 0x1p-52);
       }
     }},
    {"log",
     log,
     logBlock,
     logBlockAvx2,
     logBlockAvx512,
     {0.0, 0x1p-1074, 0x1p-1023, 0x1p-1022, 0x1.fffffffffffffp-1, 1.0, 0x1.0000000000001p0, 2.0, 0x1.fffffffffffffp1023,
      kInf, kNaN},
     [](Draw& d, int k) {
       switch (k % 6) {
         case 0:
           return anyBits(d);
         case 1:
           return std::fabs(d.anyFinite());
         case 2:
           return 1.0 + d.uniform(-0x1p-7, 0x1p-7);  // near 1
         case 3:
           return d.binades(-40, 2);  // the compressor's levels
         case 4:
           return near(d, (k & 8) ? 1.0 : 0x1p-1022);
         default:
           return d.uniform(0.7, 1.42) * std::ldexp(1.0, d.integer(-1022, 1023));
       }
     }},
    {"tanh",
     tanh,
     tanhBlock,
     tanhBlockAvx2,
     tanhBlockAvx512,
     {0.0, 0x1p-1074, 0x1p-1022, 0x1.fffffffffffffp-28, 0x1p-27, 0x1.0000000000001p-27, 0.5, 1.0, 19.0615, 19.0625,
      0x1.3100000000001p4, 20.0, 1e300, kInf, kNaN},
     [](Draw& d, int k) {
       // Sixteen arguments in a row of one kind, so that whole registers
       // (of four or eight) hold the small ones the series takes.
       switch ((k / 16) % 8) {
         case 0:
           return anyBits(d);
         case 1:
           return d.uniform(-20.0, 20.0);
         case 2:
           return d.sign() * d.binades(-30, 4);
         case 3:
           return d.uniform(-3.0, 3.0);  // the shapers' drives
         case 6:
           return d.sign() * d.binades(-28, -3);  // 2^-28 to 1/4, mostly at most 1/8
         case 7:
           return d.sign() * ((k & 1) ? d.uniform(0.0, 0x1p-3) : near(d, 0x1p-3));
         case 4:
           return d.sign() * near(d, (k & 64) ? 0x1p-27 : 19.0625);
         default:
           // Half-way between the table's points j / 64, the largest reduced
           // arguments, or near the facade's own steps of ln2 / 512.
           return d.sign() * ((k & 64) ? (d.integer(0, 1220) + 0.5) / 64.0 * (1.0 + d.integer(-64, 64) * 0x1p-52)
                                      : (d.integer(0, 14080) + 0.5) * 0x1.62e42fefa39efp-10 *
                                            (1.0 + d.integer(-64, 64) * 0x1p-52));
       }
     }},
};

bool hasAvx2AndFma() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  return false;
#endif
}

bool hasAvx512() {
#if defined(__x86_64__) || defined(__i386__)
  return hasAvx2AndFma() && __builtin_cpu_supports("avx512f");
#else
  return false;
#endif
}

// Runs block over args, in blocks of uneven lengths (so every lane and the
// scalar tail see every kind of argument), and compares with the scalar
// facade, both under the same MXCSR.
void compare(const Function& f, FormBlock form, const std::vector<double>& args, unsigned modes,
             const std::string& how) {
  std::vector<double> got(args.size()), want(args.size());
#if defined(__x86_64__)
  const unsigned saved = _mm_getcsr();
  _mm_setcsr((saved & ~0x8040u) | modes);
#endif
  for (size_t i = 0; i < args.size(); ++i) want[i] = f.scalar(args[i]);
  const int lengths[] = {256, 1, 7, 64, 3, 128, 4, 33};
  for (size_t at = 0, k = 0; at < args.size(); ++k) {
    const int n = static_cast<int>(std::min<size_t>(lengths[k % std::size(lengths)], args.size() - at));
    form(args.data() + at, n, got.data() + at);
    at += n;
  }
#if defined(__x86_64__)
  _mm_setcsr(saved);
#endif
  size_t wrong = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    if (bits(got[i]) == bits(want[i])) continue;
    if (++wrong <= 5) {
      ADD_FAILURE() << f.name << how << "(" << show(args[i]) << "): block " << show(got[i]) << ", facade "
                    << show(want[i]);
    }
  }
  EXPECT_EQ(wrong, 0u) << f.name << how << ": of " << args.size();
}

class VectorExpLog : public ::testing::TestWithParam<Function> {};

// The arguments of a function's comparisons: its edges and their
// neighbours, and millions drawn.
std::vector<double> argumentsOf(const Function& f) {
  Draw draw(std::strlen(f.name) * 1031 + static_cast<uint64_t>(f.name[0]));
  std::vector<double> args;
  for (const double x : f.edges) {
    for (const double s : {1.0, -1.0}) {
      for (int j = -2; j <= 2; ++j) args.push_back(std::isfinite(x) && x != 0.0 ? s * near(draw, x) : s * x);
      args.push_back(s * x);
    }
  }
  const int count = 3'000'000 / kSanitizerDivisor;
  for (int k = 0; k < count; ++k) args.push_back(f.argument(draw, k));
  return args;
}

void compareForm(const Function& f, FormBlock form, const std::string& name) {
  const std::vector<double> args = argumentsOf(f);
  compare(f, form, args, 0, name);
#if defined(__x86_64__)
  compare(f, form, args, 0x8040, name + " under flush-to-zero");
#endif
}

TEST_P(VectorExpLog, Avx2EqualsTheFacadeOnEveryLane) {
  if (!hasAvx2AndFma()) GTEST_SKIP() << "no AVX2 and FMA";
  compareForm(GetParam(), GetParam().avx2, "");
}

TEST_P(VectorExpLog, Avx512EqualsTheFacadeOnEveryLane) {
  if (!hasAvx512()) GTEST_SKIP() << "no AVX-512";
  compareForm(GetParam(), GetParam().avx512, " (AVX-512)");
}

// In place, through the chosen form, the AVX2 one and the AVX-512 one, and
// nothing allocated (the audio thread calls them).
TEST_P(VectorExpLog, InPlaceWithoutAllocating) {
  const Function& f = GetParam();
  Draw draw(3);
  std::vector<double> x(1001), want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    x[i] = f.argument(draw, static_cast<int>(i));
    want[i] = f.scalar(x[i]);
  }
  for (const int form : {0, 1, 2}) {
    if ((form == 1 && !hasAvx2AndFma()) || (form == 2 && !hasAvx512())) continue;
    std::vector<double> y = x;
    zent::test::CountAllocations allocations;
    if (form == 0) {
      f.selected(y.data(), static_cast<int>(y.size()), y.data());
    } else {
      (form == 1 ? f.avx2 : f.avx512)(y.data(), static_cast<int>(y.size()), y.data());
    }
    EXPECT_EQ(allocations.count(), 0);
    for (size_t i = 0; i < y.size(); ++i) ASSERT_EQ(bits(y[i]), bits(want[i])) << f.name << "(" << show(x[i]) << ")";
  }
}

INSTANTIATE_TEST_SUITE_P(Blocks, VectorExpLog, ::testing::ValuesIn(kFunctions),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zent::maths::test
