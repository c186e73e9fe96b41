// Scene blends, LFO shapes and the morph glide.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/instruments/origin/origin_parameters.h"
#include "engine/instruments/origin/scenes.h"

namespace zent::instruments::origin {
namespace {

// Checks how scenes are blended, the LFO curves and the glide of the morph position. `prepared`
// turns a short list of settings into the value table that sceneValue reads, so a case names just
// what it changes. The glide test calls glideToward repeatedly on the same x and y, which it moves
// in place.
std::vector<double> prepared(const std::vector<EngineParameter>& given) {
  std::vector<double> values;
  applyPrepareValues(values, given);
  return values;
}

TEST(OriginScenes, Blends) {
  struct Case {
    const char* what;
    std::vector<EngineParameter> given;
    int entry;
    double x, y, value;
  };
  // Corner weights are (1−x)(1−y), x(1−y), (1−x)y and xy for s0 to s3. The echo case gives 0.75·20
  // + 0.25·80 = 35, while the cutoff blends by ratio: sqrt(200 · 20000) = 2000.
  const Case cases[] = {
      {"no scene set", {{"body.gain", -3}}, 0, 0.7, 0.4, -3},
      {"s1 alone at its corner", {{"s1.body.gain", -12}}, 0, 1, 0, -12},
      {"half way to s1", {{"s1.body.gain", -12}}, 0, 0.5, 0, -6},
      {"s1 seen from s2", {{"s1.body.gain", -12}}, 0, 0, 1, 0},
      {"geometric cutoff", {{"s0.detail.cutoff", 200}, {"s1.detail.cutoff", 20000}}, 5, 0.5, 0, 2000},
      // 0.1875·10 + 0.0625·20 + 0.5625·30 + 0.1875·40 = 27.5
      {"four corners", {{"s0.space", 10}, {"s1.space", 20}, {"s2.space", 30}, {"s3.space", 40}}, 15, 0.25, 0.75, 27.5},
      // s1 unset takes the base 50: 0.25·0 + 0.25·50 + 0.25·100 + 0.25·50 = 50
      {"unset corner takes the base", {{"s0.tone", 0}, {"s2.tone", 100}, {"s3.tone", 50}}, 12, 0.5, 0.5, 50},
      {"pan of pulse at s3", {{"s3.pulse.pan", -1}}, 10, 1, 1, -1},
      {"echo", {{"echo", 20}, {"s2.echo", 80}}, 16, 0, 0.25, 35},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(sceneValue(prepared(c.given), c.entry, c.x, c.y), c.value, 1e-9) << c.what;
}

TEST(OriginScenes, LfoShapes) {
  struct Case {
    int shape;
    double phase, value;
  };
  // Shape 2 is already high at phase 0.5 exactly. Shape 5 ignores the phase and returns the third
  // argument, 0.42.
  const Case cases[] = {{0, 0.25, 1},   {0, 0.75, -1}, {1, 0, -1},    {1, 0.5, 1},    {1, 0.25, 0},
                        {2, 0.49, -1},  {2, 0.5, 1},   {3, 0, 1},     {3, 0.75, -0.5}, {4, 0, -1},
                        {4, 0.75, 0.5}, {5, 0.3, 0.42}};
  for (const Case& c : cases) EXPECT_NEAR(lfoShape(c.shape, c.phase, 0.42), c.value, 1e-12) << c.shape << " " << c.phase;
}

TEST(OriginScenes, GlideAlongTheLargerAxis) {
  // 120 ms at 48 kHz: 16 / 5760 per tick, so a full corner-to-corner move takes 360 ticks.
  const double step = 16.0 / (0.12 * 48000.0);
  double x = 0, y = 0;
  int ticks = 0;
  // The call that arrives returns true and skips the body, so the total is ticks + 1.
  while (!glideToward(x, y, 1.0, 0.5, step)) {
    ++ticks;
    EXPECT_NEAR(y, x / 2, 1e-12);  // a straight line
  }
  EXPECT_NEAR(ticks + 1, 360, 1);  // the last step may fall short by a rounding
  // Exact, because the last step must land on the target itself.
  EXPECT_EQ(x, 1.0);
  EXPECT_EQ(y, 0.5);
  EXPECT_TRUE(glideToward(x, y, 0.0, 0.0, 2.0));  // no glide time: at once
  EXPECT_EQ(x, 0.0);
}

}  // namespace
}  // namespace zent::instruments::origin
