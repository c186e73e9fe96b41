// Grain geometry and timing: a case worked through by hand, the edges of the
// region, and the rate of grains at the density floor.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/instruments/origin/grain_plan.h"

namespace zent::instruments::origin {
namespace {

constexpr double kRate = 48000.0;

LayerState cloud(int64_t last) {
  LayerState layer;
  layer.mode = 2;
  layer.first = 0;
  layer.last = last;
  layer.position = 0.5;
  layer.spray = 0.2;
  layer.spread = 0.5;
  layer.jitter = 8;
  layer.grain = 0.08;
  layer.density = 20;
  return layer;
}

TEST(OriginGrains, WorkedCase) {
  // Draws of the state 0x0255b237: j = −0.57464…, r = 0.52422…, q = 0.77212…
  uint32_t random = 0x0255b237u;
  GrainModulation m;
  m.semitones = 12;
  const GrainPlan plan = planGrain(cloud(48000), m, random, kRate);
  EXPECT_DOUBLE_EQ(plan.ratio, 1.994696204851031);  // 2 · 2^(j · 8 / 1200)
  EXPECT_EQ(plan.frames, 3840);
  EXPECT_EQ(plan.start, 20400);
  EXPECT_EQ(plan.end, 28064);
  EXPECT_DOUBLE_EQ(plan.left, 0.5184519614460021);  // overlap 1.6
  EXPECT_DOUBLE_EQ(plan.right, 0.9905592176507133);
}

TEST(OriginGrains, SpansStayInTheRegion) {
  struct Case {
    int64_t last;
    double position, spray, grain;
    int64_t start, end;
  };
  const Case cases[] = {
      {48000, 1.0, 0.0, 0.08, 44156, 48000},  // 3844 frames before the end
      {48000, 0.0, 0.0, 0.08, 0, 3844},
      {100, 0.5, 0.0, 0.08, 0, 100},          // longer than the region
      {48000, 0.5, 0.0, 0.0001, 23966, 24034},  // at least 64 frames (+4)
  };
  for (const Case& c : cases) {
    LayerState layer = cloud(c.last);
    layer.position = c.position;
    layer.spray = c.spray;
    layer.grain = c.grain;
    layer.jitter = 0;
    layer.spread = 0;
    uint32_t random = 1;
    GrainModulation m;
    const GrainPlan plan = planGrain(layer, m, random, kRate);
    EXPECT_EQ(plan.start, c.start) << c.position << " " << c.last;
    EXPECT_EQ(plan.end, c.end) << c.position << " " << c.last;
    EXPECT_DOUBLE_EQ(plan.left, plan.right);  // centred without spread
  }
}

TEST(OriginGrains, ScanMovesThePosition) {
  LayerState layer = cloud(48000);
  layer.spray = 0;
  layer.jitter = 0;
  GrainModulation m;
  m.scanPhase = 0.75;  // 0.5 + 0.75 wraps to 0.25
  uint32_t random = 1;
  const GrainPlan plan = planGrain(layer, m, random, kRate);
  EXPECT_EQ(plan.start, 12000 - 1922);
}

TEST(OriginGrains, IntervalAtTheDensityFloor) {
  LayerState layer = cloud(48000);
  layer.density = 1;
  // Texture 0, density 1: 0.6 grains per second on average, each wait within ±15 %.
  uint32_t random = 12345;
  double sum = 0.0;
  const int n = 20000;
  for (int i = 0; i < n; ++i) {
    const double wait = grainInterval(layer, 0.0, 1.0, random, kRate);
    ASSERT_GE(wait, 0.85 * kRate / 0.6);
    ASSERT_LT(wait, 1.15 * kRate / 0.6);
    sum += wait;
  }
  EXPECT_NEAR(sum / n, kRate / 0.6, 0.005 * kRate / 0.6);
  // Below 0.5 grains per second the floor holds.
  random = 7;
  const double floor = grainInterval(layer, 0.0, 0.25, random, kRate);
  EXPECT_GE(floor, 0.85 * kRate / 0.5);
  EXPECT_LT(floor, 1.15 * kRate / 0.5);
}

}  // namespace
}  // namespace zent::instruments::origin
