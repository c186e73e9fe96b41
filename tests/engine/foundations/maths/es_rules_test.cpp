/*
 * Pins powEs, hypotEs and toUint32 at NaN, infinities, signed zeros and extreme magnitudes, next
 * to a few ordinary values. The tests walk tables of inputs and wanted results. The floating-point
 * ones compare with sameDouble rather than ==, because a wanted NaN has to match a returned NaN.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/foundations/maths/maths.h"
#include "tests/engine/foundations/maths/mpfr_reference.h"

namespace zent::maths::test {
namespace {

struct BinaryCase {
  double a, b, want;
};

TEST(EsRules, PowEs) {
  // A base of 1 or -1 with an infinite exponent gives NaN, as does 1 to the power NaN, where the C
  // library's pow returns 1. An exponent of 0 still gives 1 for a NaN base.
  const BinaryCase cases[] = {{1.0, kInf, kNaN},  {-1.0, -kInf, kNaN},     {1.0, -kInf, kNaN}, {-1.0, kInf, kNaN},
                              {1.0, kNaN, kNaN},  {2.0, kNaN, kNaN},       {kNaN, 0.0, 1.0},   {kNaN, 2.0, kNaN},
                              {-0.0, 0.5, 0.0},   {-kInf, 0.5, kInf},      {kInf, 0.5, kInf},  {-4.0, 0.5, kNaN},
                              {4.0, 0.5, 2.0},    {0.0, 0.5, 0.0},         {3.0, 2.0, 9.0},    {-3.0, 2.0, 9.0},
                              {1e200, 2.0, kInf}, {2.0, 10.0, 1024.0},     {2.0, -1.0, 0.5},   {0.5, kInf, 0.0},
                              {2.0, kInf, kInf},  {-8.0, 1.0 / 3.0, kNaN}, {0.0, -1.0, kInf},  {-0.0, -1.0, -kInf}};
  for (const BinaryCase& c : cases) {
    EXPECT_TRUE(sameDouble(powEs(c.a, c.b), c.want))
        << "powEs(" << show(c.a) << ", " << show(c.b) << ") = " << show(powEs(c.a, c.b));
  }
  // Taking a square root for the exponent 0.5 would return -0 here, so the sign is checked on its
  // own.
  EXPECT_FALSE(std::signbit(powEs(-0.0, 0.5)));
}

TEST(EsRules, HypotEs) {
  // An infinite argument wins over NaN in either position. Two zeros give +0 whatever their signs,
  // and the smallest subnormal must come through unchanged.
  const BinaryCase cases[] = {{kInf, kNaN, kInf}, {kNaN, -kInf, kInf}, {-kInf, 1.0, kInf}, {2.0, kInf, kInf},
                              {kNaN, 0.0, kNaN},  {0.0, kNaN, kNaN},   {0.0, -0.0, 0.0},   {-0.0, -0.0, 0.0},
                              {3.0, 4.0, 5.0},    {-3.0, -4.0, 5.0},   {0.0, -7.0, 7.0},   {5e-324, 0.0, 5e-324}};
  for (const BinaryCase& c : cases) {
    EXPECT_TRUE(sameDouble(hypotEs(c.a, c.b), c.want))
        << "hypotEs(" << show(c.a) << ", " << show(c.b) << ") = " << show(hypotEs(c.a, c.b));
  }
  // Squaring 1e300 directly would overflow to infinity, and squaring 1e-300 would underflow to 0,
  // so both results depend on scaling. Each should be the argument times the square root of 2.
  const double big = hypotEs(1e300, 1e300);
  EXPECT_TRUE(std::isfinite(big));
  EXPECT_NEAR(big / 1e300, 1.4142135623730951, 1e-15);
  EXPECT_NEAR(hypotEs(1e-300, 1e-300) / 1e-300, 1.4142135623730951, 1e-15);
}

TEST(EsRules, ToUint32) {
  struct Case {
    double x;
    uint32_t want;
  };
  // The value is truncated towards zero, then reduced modulo 2^32: -2.9 becomes -2 and then
  // 4294967294, and 4294967297.5 becomes 1. NaN and infinities give 0. A plain cast would be
  // undefined in C++ for inputs outside the range.
  const Case cases[] = {{kNaN, 0u},
                        {kInf, 0u},
                        {-kInf, 0u},
                        {-0.5, 0u},
                        {-0.0, 0u},
                        {0.0, 0u},
                        {-1.0, 4294967295u},
                        {2.9, 2u},
                        {-2.9, 4294967294u},
                        {4294967296.7, 0u},
                        {4294967295.0, 4294967295u},
                        {4294967297.5, 1u},
                        {-4294967296.0, 0u},
                        {-4294967297.0, 4294967295u},
                        {1e300, 0u},
                        {0x1p53 + 2.0, 2u}};
  for (const Case& c : cases) EXPECT_EQ(toUint32(c.x), c.want) << show(c.x);
}

}  // namespace
}  // namespace zent::maths::test
