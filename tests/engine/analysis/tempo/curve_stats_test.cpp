// The tempo reading's shared routines on hand-worked values.
#include "engine/analysis/tempo/curve_stats.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/base/es_math.h"

namespace zent::engine::analysis {
namespace {

TEST(CurveStats, Median) {
  const struct {
    std::vector<double> values;
    double median;
  } cases[] = {{{3, 1, 2}, 2}, {{4, 1, 3, 2}, 2.5}, {{}, 0}, {{5}, 5}};
  for (const auto& c : cases) EXPECT_EQ(median(c.values), c.median);
}

TEST(CurveStats, RectifyAboveLocalMean) {
  const std::vector<double> v = {1, 4, 2, 8, 0};
  std::vector<double> out;
  rectifyAboveLocalMean(out, v.data(), v.data() + v.size(), 0);
  EXPECT_EQ(out, std::vector<double>(5, 0.0));
  rectifyAboveLocalMean(out, v.data(), v.data() + v.size(), 1);
  // Means: (1+4)/2, (1+4+2)/3, (4+2+8)/3, (2+8+0)/3, (8+0)/2.
  const double expected[] = {0, 4 - 7.0 / 3, 0, 8 - 10.0 / 3, 0};
  for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i;
  EXPECT_FALSE(std::signbit(out[2]));
  rectifyAboveLocalMean(out, v.data(), v.data(), 3);
  EXPECT_TRUE(out.empty());
}

TEST(CurveStats, HarmonicPeakSumDropsTermsOutside) {
  std::vector<double> r(40, 0.0);
  for (size_t k = 0; k < r.size(); ++k) r[k] = static_cast<double>(k);  // the peak of k-1..k+1 is k+1
  // lag 8: k = 2, 4, 8, 16, 32 all inside 1..38.
  EXPECT_EQ(harmonicPeakSum(r.data(), r.data() + r.size(), 8), 0.5 * 3 + 5 + 9 + 17 + 1.5 * 33);
  // lag 10: 4 x 10 = 40 lies past n - 2, so that term drops.
  EXPECT_EQ(harmonicPeakSum(r.data(), r.data() + r.size(), 10), 0.5 * 4 + 6 + 11 + 21);
  // lag 1.5: round(0.375) = 0 drops the quarter term; round(0.75) = 1 reads r[0].
  r[0] = 100;
  EXPECT_EQ(harmonicPeakSum(r.data(), r.data() + r.size(), 1.5), 100 + 3 + 4 + 1.5 * 7);
}

TEST(CurveStats, LagCorrelation) {
  const std::vector<double> x = {1, 2, 3, 4, 5, 6};
  double squares = 0;
  for (double v : x) squares += v * v;
  const LagWindow whole{&x, 0, 6, squares / 6};
  EXPECT_EQ(lagCorrelation(whole, 0.4), 0);  // L = 0
  EXPECT_EQ(lagCorrelation({&x, 0, 3, 1}, 2), 0);  // window of L + 1 frames
  // Lag 1: the largest of lags 0, 1, 2 each over its own count; lag 0 is
  // the mean square itself, so with that norm the result is at least 1.
  EXPECT_GE(lagCorrelation(whole, 1), 1);
  // Lag 2 on [1..6] with norm 1: lag 3 gives (1*4 + 2*5 + 3*6) / 3 = 32 / 3,
  // lag 2 (1*3 + 2*4 + 3*5 + 4*6) / 4 = 12.5, lag 1 70 / 5 = 14.
  EXPECT_DOUBLE_EQ(lagCorrelation({&x, 0, 6, 1}, 2), 14);
  // Frames 2..5, lag 1.6 (L = 2), norm 2: lag 1 gives 62 / 3, lag 2 39 / 2,
  // lag 3 18 / 1, each halved.
  EXPECT_DOUBLE_EQ(lagCorrelation({&x, 2, 6, 2}, 1.6), 62.0 / 3 / 2);
}

TEST(CurveStats, TimePredicatesIncludeTheLowerEndOnly) {
  const TimeRanges ranges = {{1, 2}, {3, 4}};
  const auto inside = insideRanges(&ranges);
  EXPECT_TRUE(inside(1));
  EXPECT_FALSE(inside(2));
  EXPECT_TRUE(inside(3.5));
  EXPECT_FALSE(inside(0.5));
  const TimeRanges none;
  EXPECT_FALSE(insideRanges(&none)(1));
  const auto span = insideSpan(1, 2);
  EXPECT_TRUE(span(1));
  EXPECT_FALSE(span(2));
}

TEST(EsMath, OrOne) {
  EXPECT_EQ(orOne(0), 1);
  EXPECT_EQ(orOne(-0.0), 1);
  EXPECT_EQ(orOne(NAN), 1);
  EXPECT_EQ(orOne(0.25), 0.25);
}

}  // namespace
}  // namespace zent::engine::analysis
