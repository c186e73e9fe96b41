// ECMAScript rounding, maxima and minima on halves, NaN and signed zeros.
#include "engine/analysis/base/es_math.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

TEST(EsMath, RoundSendsHalvesUp) {
  // 0.49999999999999994 is the largest double below 0.5. Rounding it as floor(x + 0.5) would give
  // 1, because the sum itself rounds up to 1.0.
  const struct {
    double x, rounded;
  } cases[] = {{2.5, 3}, {-2.5, -2}, {0.49999999999999994, 0}, {-0.5, -0.0}, {1.4, 1}, {-1.6, -2}, {7, 7}};
  for (const auto& c : cases) EXPECT_EQ(esRound(c.x), c.rounded) << c.x;
  // EXPECT_EQ holds -0.0 equal to 0.0, so the table cannot check the sign of this zero.
  EXPECT_TRUE(std::signbit(esRound(-0.5)));
  EXPECT_TRUE(std::isnan(esRound(NAN)));
  EXPECT_EQ(esRound(INFINITY), INFINITY);
}

TEST(EsMath, MaxAndMinTakeNanAndOrderSignedZeros) {
  EXPECT_TRUE(std::isnan(esMax(NAN, 1)));
  EXPECT_TRUE(std::isnan(esMax(1, NAN)));
  EXPECT_TRUE(std::isnan(esMin(NAN, 1)));
  // Both orders are tried because -0.0 and 0.0 compare equal: a plain < would let argument order
  // decide.
  EXPECT_FALSE(std::signbit(esMax(-0.0, 0.0)));
  EXPECT_FALSE(std::signbit(esMax(0.0, -0.0)));
  EXPECT_TRUE(std::signbit(esMin(0.0, -0.0)));
  EXPECT_TRUE(std::signbit(esMin(-0.0, 0.0)));
  EXPECT_EQ(esMax(-3, 2), 2);
  EXPECT_EQ(esMin(-3, 2), -3);
  EXPECT_EQ(esClamp(5, 0, 1), 1);
  EXPECT_EQ(esClamp(-5, 0, 1), 0);
  EXPECT_TRUE(std::isnan(esClamp(NAN, 0, 1)));
}

}  // namespace
}  // namespace zent::engine::analysis
