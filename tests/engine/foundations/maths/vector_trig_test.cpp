// The block forms of sin, cos and sincos against the scalar facade, bit for
// bit, on every lane, with flush-to-zero and denormals-are-zero off and on.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "engine/foundations/maths/maths.h"
#include "engine/foundations/maths/vector_maths.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"

namespace zent::maths::test {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kHalfPi = 1.5707963267948966;
constexpr int kRandom = 2'000'000 / kSanitizerDivisor;

// Neighbours of v: v itself and up to `steps` doubles either side.
void around(std::vector<double>& out, double v, int steps) {
  double up = v, down = v;
  out.push_back(v);
  for (int i = 0; i < steps; ++i) {
    up = std::nextafter(up, kInf);
    down = std::nextafter(down, -kInf);
    out.push_back(up);
    out.push_back(down);
  }
}

std::vector<double> specials() {
  std::vector<double> v = {0.0, -0.0, kInf, -kInf, std::numeric_limits<double>::quiet_NaN(),
                           -std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::max(),
                           -std::numeric_limits<double>::max(), 1e22, 0x1p1023};
  for (const double edge : {0x1p-1074, 0x1p-1050, 0x1p-1023, 0x1p-1022, 0x1p-500, 0x1p-27, 0x1p-26, 0x1p-25, 0x1p19,
                            0x1p20, 0x1p21, 1.0}) {
    around(v, edge, 3);
    around(v, -edge, 3);
  }
  return v;
}

// Near multiples of pi / 2 (results near 0 and +-1) up to the fast range's
// end and past it, and near the middles between multiples of pi / 128, where
// the nearest multiple changes.
std::vector<double> nearMultiples() {
  std::vector<double> v;
  for (int k = 1; k < 1 << 20; k = k * 5 / 4 + 1) {
    around(v, k * kHalfPi, 4);
    around(v, -k * kHalfPi, 4);
    around(v, (k + 0.5) * (kHalfPi / 64), 4);
  }
  return v;
}

// Arguments whose results lie close to a midpoint between two doubles: x
// solved from x^3/6 - x^5/120 = (m + 1/2) places of x for sin, and from
// x^2/2 - x^4/24 = (m + 1/2) 2^-53 for cos just below 1 (one step of
// refinement for the second term).
std::vector<double> nearMidpoints() {
  std::vector<double> v;
  for (int e = -25; e < -14; ++e) {
    const double place = std::ldexp(1.0, e - 52);
    const double first = std::floor(std::ldexp(1.0, 2 * e + 52) / 6.0);
    for (int m = 0; m < 4000; ++m) {
      const double target = place * (first + m + 0.5);
      double x = std::cbrt(6.0 * target);
      x = std::cbrt(6.0 * (target + std::pow(x, 5) / 120.0));
      if (x < std::ldexp(1.0, e + 1)) around(v, x, 1);
    }
  }
  for (int m = 0; m < 40000; ++m) {
    const double target = 0x1p-53 * (m + 0.5);
    double x = std::sqrt(2.0 * target);
    x = std::sqrt(2.0 * (target + std::pow(x, 4) / 24.0));
    around(v, x, 1);
  }
  return v;
}

// The pan laws' angles: float positions taken to (p + 1) pi / 2 at p <= 0
// and p pi / 2 above, and the mono law's (p + 1) / 2 pi / 2.
std::vector<double> panAngles(Draw& draw) {
  std::vector<double> v;
  for (int k = 0; k < kRandom / 4; ++k) {
    const float p = static_cast<float>(draw.uniform(-1.0, 1.0));
    const double d = static_cast<double>(p);
    v.push_back(p <= 0.0f ? (d + 1.0) * kHalfPi : d * kHalfPi);
    v.push_back((d + 1.0) * 0.5 * kHalfPi);
  }
  // A stride through every float of (0, 1].
  for (uint32_t bits = 0x3f800000u; bits > 0x30000000u; bits -= 4099) {
    float p;
    std::memcpy(&p, &bits, sizeof p);
    v.push_back(static_cast<double>(p) * kHalfPi);
    v.push_back((static_cast<double>(-p) + 1.0) * kHalfPi);
  }
  return v;
}

std::vector<double> randoms(Draw& draw) {
  std::vector<double> v;
  for (int k = 0; k < kRandom; ++k) {
    switch (k % 4) {
      case 0:
        v.push_back(draw.anyFinite());
        break;
      case 1:
        v.push_back(draw.uniform(-0x1p20, 0x1p20));
        break;
      case 2:
        v.push_back(draw.sign() * draw.binades(-30, 21));
        break;
      default:
        v.push_back(draw.uniform(-7.0, 7.0));
    }
  }
  return v;
}

#if defined(__x86_64__)
constexpr unsigned kFlushModes = 0x8040;  // MXCSR flush-to-zero, denormals-are-zero
#endif

// Runs f with the given MXCSR flush modes, then restores the caller's.
template <typename F>
void withModes(unsigned modes, F f) {
#if defined(__x86_64__)
  const unsigned saved = _mm_getcsr();
  _mm_setcsr((saved & ~kFlushModes) | modes);
  f();
  _mm_setcsr(saved);
#else
  (void)modes;
  f();
#endif
}

using SinCos = void (*)(const double*, int, double*, double*);
using Unary = void (*)(const double*, int, double*);

struct Forms {
  const char* name;
  SinCos sinCos;
  Unary sin, cos;
};

const Forms kForms[] = {
    {"dispatched", sinCosBlock, sinBlock, cosBlock},
    {"generic", sinCosBlockGeneric, sinBlockGeneric, cosBlockGeneric},
    {"avx2", [](const double* x, int n, double* s, double* c) { sinCosBlockAvx2(x, n, s, c); },
     [](const double* x, int n, double* o) { sinBlockAvx2(x, n, o); },
     [](const double* x, int n, double* o) { cosBlockAvx2(x, n, o); }},
};

// Block lengths in turn: every short length, and long ones that span
// several of the AVX2 form's passes with a partial group at the end.
constexpr size_t kLengths[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 64, 67, 131, 262};

// Every form over args in blocks of kLengths, the unary ones in place,
// against the scalar facade under the same modes.
void compare(const std::vector<double>& args, const std::string& label, unsigned modes) {
  const size_t n = args.size();
  std::vector<double> wantSin(n), wantCos(n);
  withModes(modes, [&] {
    for (size_t i = 0; i < n; ++i) {
      wantSin[i] = sin(args[i]);
      wantCos[i] = cos(args[i]);
    }
  });
  for (const Forms& form : kForms) {
    if (std::string(form.name) == "avx2" && !vectorMathsAvx2()) continue;
    std::vector<double> s(n), c(n), sinOnly(args), cosOnly(args);
    withModes(modes, [&] {
      for (size_t i = 0, turn = 0; i < n; i += kLengths[turn], turn = (turn + 1) % std::size(kLengths)) {
        const int count = static_cast<int>(std::min(kLengths[turn], n - i));
        form.sinCos(args.data() + i, count, s.data() + i, c.data() + i);
        form.sin(sinOnly.data() + i, count, sinOnly.data() + i);
        form.cos(cosOnly.data() + i, count, cosOnly.data() + i);
      }
    });
    const std::string where = label + ", " + form.name + (modes != 0 ? ", flush-to-zero" : "");
    Mismatches ms("sinCos's sin, " + where), mc("sinCos's cos, " + where), mu("sin, " + where), mv("cos, " + where);
    for (size_t i = 0; i < n; ++i) {
      ms.check(s[i], wantSin[i], args[i]);
      mc.check(c[i], wantCos[i], args[i]);
      mu.check(sinOnly[i], wantSin[i], args[i]);
      mv.check(cosOnly[i], wantCos[i], args[i]);
    }
  }
}

TEST(VectorTrig, EqualsTheScalarFacadeOnEveryLane) {
  Draw draw(2024);
  const struct {
    const char* label;
    std::vector<double> args;
  } sets[] = {
      {"special values", specials()},
      {"near multiples of pi / 2 and pi / 256", nearMultiples()},
      {"near rounding midpoints", nearMidpoints()},
      {"pan angles", panAngles(draw)},
      {"random", randoms(draw)},
  };
  for (const unsigned modes : {0u, 0x8040u}) {
    for (const auto& set : sets) compare(set.args, set.label, modes);
  }
}

}  // namespace
}  // namespace zent::maths::test
