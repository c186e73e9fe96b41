// Transient picking on hand-made onset curves and signals: equal peaks, the
// median test, thinning and where the attack is placed.
#include "engine/analysis/transients.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

constexpr double kRate = 44100;
constexpr int kHop = 256;
constexpr int kSize = 1024;

// A silent signal with a step to 0.5 at each of `starts`, held for 300 samples.
std::vector<float> steps(size_t length, std::initializer_list<size_t> starts) {
  std::vector<float> x(length, 0.0f);
  for (size_t at : starts)
    for (size_t j = at; j < at + 300 && j < length; ++j) x[j] = 0.5f;
  return x;
}

TEST(Transients, EqualNeighbouringPeaksGiveTheEarlierFrame) {
  std::vector<double> curve(100, 0.0);
  curve[40] = curve[42] = 1;  // inside each other's 3-frame peak window
  const std::vector<float> x = steps(100 * kHop, {40 * kHop});
  const std::vector<Transient> found = pickTransients(curve, x, kRate, kHop, kSize);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].position, 40.0 * kHop);
  EXPECT_EQ(found[0].strength, 1.0);
}

TEST(Transients, APeakBelowItsNeighbourhoodMedianIsNoTransient) {
  // Frames 10..60 at 1, a peak of 1.5 at 35: 1.6 * 1 + 0.015 * 1.5 > 1.5.
  std::vector<double> curve(100, 0.0);
  for (size_t k = 10; k <= 60; ++k) curve[k] = 1;
  curve[35] = 1.5;
  EXPECT_TRUE(pickTransients(curve, steps(100 * kHop, {35 * kHop}), kRate, kHop, kSize).empty());
  curve[35] = 1.7;  // 1.6 + 0.0255 < 1.7
  EXPECT_EQ(pickTransients(curve, steps(100 * kHop, {35 * kHop}), kRate, kHop, kSize).size(), 1u);
}

TEST(Transients, CloseCandidatesKeepTheStronger) {
  // Frames 20 and 24 (1024 samples apart, under 30 ms) and 60.
  std::vector<double> curve(100, 0.0);
  curve[20] = 0.5;
  curve[24] = 1;
  curve[60] = 0.25;
  const std::vector<float> x = steps(100 * kHop, {20 * kHop, 24 * kHop, 60 * kHop});
  const std::vector<Transient> found = pickTransients(curve, x, kRate, kHop, kSize);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].position, 24.0 * kHop);
  EXPECT_EQ(found[1].position, 60.0 * kHop);
  EXPECT_EQ(found[1].strength, 0.25);
}

TEST(Transients, WeakCurvesAndSilentSpans) {
  std::vector<double> curve(100, 0.0);
  curve[50] = 0.0019;
  EXPECT_TRUE(pickTransients(curve, std::vector<float>(100 * kHop, 0.0f), kRate, kHop, kSize).empty());
  // Under 0.05 the strength is v / 0.05; an all-zero signal keeps the
  // search's position (the later of equal ratios: the last sample searched).
  curve[50] = 0.02;
  const std::vector<Transient> found =
      pickTransients(curve, std::vector<float>(100 * kHop, 0.0f), kRate, kHop, kSize);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found[0].strength, 0.4);
  EXPECT_EQ(found[0].position, 50.0 * kHop + kSize / 2);
}

TEST(Transients, AttackPlacedOnItsFirstSample) {
  // A 50-sample ramp from sample 10000, then a decay: the level walk goes
  // forward to a quarter of the peak, then back down the ramp to its foot.
  std::vector<float> x(40000, 0.0f);
  for (size_t j = 0; j < 50; ++j) x[10000 + j] = static_cast<float>(0.8 * (j + 1) / 50);
  for (size_t j = 0; j < 400; ++j) x[10050 + j] = static_cast<float>(0.8 * std::exp(-0.01 * j));
  std::vector<double> curve(x.size() / kHop + 1, 0.0);
  curve[39] = 1;  // the frame centred at 9984
  const std::vector<Transient> found = pickTransients(curve, x, kRate, kHop, kSize);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].position, 10000.0);
}

}  // namespace
}  // namespace zent::engine::analysis
