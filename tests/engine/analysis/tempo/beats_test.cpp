// Beat tracking, the octave fold and the quarter shift, the period
// candidates and their families.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/tempo/aligned_beats.h"
#include "engine/analysis/tempo/beat_tracker.h"
#include "engine/analysis/tempo/period_candidates.h"

namespace zent::engine::analysis {
namespace {

TEST(TrackBeats, EdgeCases) {
  std::vector<int64_t> beats = {7};
  const std::vector<double> zeros(50, 0.0);
  trackBeats(beats, zeros, 10, 10, 4);
  EXPECT_TRUE(beats.empty());
  // Nothing positive to continue: every frame restarts; the end frame only.
  trackBeats(beats, zeros, 0, 50, 4);
  EXPECT_EQ(beats, std::vector<int64_t>{49});
  // A flat curve (sd floored at 1e-6): every frame is worth 1e6, which
  // outweighs any penalty, so the chain takes short gaps (2 and 3 at period
  // 4) and ends on the last frame.
  const std::vector<double> flat(50, 1.0);
  trackBeats(beats, flat, 0, 50, 4);
  ASSERT_GT(beats.size(), 16u);
  EXPECT_EQ(beats.back(), 49);
  for (size_t i = 1; i < beats.size(); ++i) {
    EXPECT_GE(beats[i] - beats[i - 1], 2) << i;
    EXPECT_LE(beats[i] - beats[i - 1], 3) << i;
  }
}

TEST(TrackBeats, FollowsPulsesAtThePeriod) {
  std::vector<double> curve(200, 0.0);
  for (size_t k = 3; k < curve.size(); k += 20) curve[k] = 1;
  std::vector<int64_t> beats;
  trackBeats(beats, curve, 0, 200, 20);
  ASSERT_EQ(beats.size(), 10u);
  for (size_t i = 0; i < beats.size(); ++i) EXPECT_EQ(beats[i], static_cast<int64_t>(3 + 20 * i));
  // The same range given from frame 50 is relative to 50.
  trackBeats(beats, curve, 50, 200, 20);
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(beats[0], 13);
}

TEST(AlignedBeats, OctaveFoldAndQuarterShift) {
  const double fpm = 110 * 40.0;  // hi = 40 sqrt 2, lo = 40 / sqrt 2
  const double hi = 40 * 1.4142135623730951;
  EXPECT_EQ(foldBeatLag(hi, fpm), hi);
  EXPECT_EQ(foldBeatLag(2 * hi, fpm), hi);
  EXPECT_EQ(foldBeatLag(100, fpm), 50);
  EXPECT_EQ(foldBeatLag(20, fpm), 40);
  EXPECT_TRUE(std::isnan(foldBeatLag(NAN, fpm)));
  const double a[4] = {10, 10.9, 12, 13.1};
  EXPECT_EQ(chooseQuarterShift(a), 2);
  const double b[4] = {10, 11.1, 12.3, 0};
  EXPECT_EQ(chooseQuarterShift(b), 2);
  const double c[4] = {10, 11.1, 12.2, 0};
  EXPECT_EQ(chooseQuarterShift(c), 1);
}

TEST(PeriodCandidates, LagsFamiliesAndMargin) {
  const std::vector<double> lags = candidateLags({{40, 1}}, 25, 110);
  ASSERT_EQ(lags.size(), 5u);
  const double expected[] = {40, 60, 53.333333333333336, 30, 26.666666666666668};
  for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(lags[i], expected[i]) << i;
  EXPECT_EQ(candidateLags({{40, 1}}, 35, 55).size(), 2u);  // 60, 30, 26.7 outside

  EXPECT_EQ(lagFamilies({{40, 1}, {80.8, 0.5}}).size(), 1u);  // ratio 2.02
  EXPECT_EQ(lagFamilies({{40, 1}, {84, 0.5}}).size(), 2u);    // ratio 2.1
  EXPECT_EQ(lagFamilies({{40, 1}, {10.2, 0.5}, {41, 0.4}}).size(), 1u);
  EXPECT_EQ(familyMarginOf({{40, 1}}), 100);
  EXPECT_DOUBLE_EQ(familyMarginOf({{40, 1}, {84, 0.9}}), 1 / 0.9);
  EXPECT_EQ(familyMarginOf({{40, 1}, {84, 0}}), 100);
}

}  // namespace
}  // namespace zent::engine::analysis
