// The compressor's static curve and ballistics laws, driven directly.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/processors/comp_gain.h"

namespace zent::dsp {
namespace {

TEST(CompTarget, CurvesMeetTheirCorners) {
  struct Case {
    const char* what;
    CompCurve curve;
    double over;
    double expected;
  };
  const Case cases[] = {
      {"below the knee", {0, 0.75, 6, 0, 0, false}, -3, 0},
      {"knee centre", {0, 0.75, 6, 0, 0, false}, 0, 0.5625},
      {"knee top", {0, 0.75, 6, 0, 0, false}, 3, 2.25},
      {"above the knee", {0, 0.75, 6, 0, 0, false}, 6, 4.5},
      {"hard knee below", {0, 0.75, 0, 0, 0, false}, -0.001, 0},
      {"hard knee above", {0, 0.75, 0, 0, 0, false}, 8, 6},
      {"soft curve, knee 0", {0, 0.75, 0, 0, 0, true}, 2, 0.75},
      {"soft curve, knee 6", {0, 0.75, 6, 0, 0, true}, 6, 0.75 * 36 / 12},
      {"soft curve below", {0, 0.75, 6, 0, 0, true}, -1, 0},
      {"range limits", {0, 1.0, 0, 3, 0, false}, 10, 3},
      {"range 0 unlimited", {0, 1.0, 0, 0, 0, false}, 10, 10},
      {"upward limit", {0, 0.75, 6, 0, 12, false}, -20, -12},
      {"upward slope", {0, 0.75, 6, 0, 12, false}, -8, -6},
      {"upward in the knee", {0, 0.75, 6, 0, 12, false}, -2, 0.0625 - 1.5},
  };
  for (const Case& c : cases) {
    CompCurve curve = c.curve;
    // Each case gives its level relative to the threshold, so moving the threshold to -18 moves
    // the input along with it and leaves the expected value alone.
    curve.threshold = -18;
    EXPECT_NEAR(compTarget(curve, -18 + c.over), c.expected, 1e-12) << c.what;
  }
}

// The poles are the part kept per step, while programRise and programFall are the part moved per
// step. At 48 kHz the attack of 10 ms is 480 steps and the release of 120 ms is 5760, the counts
// used below.
CompLaw standardLaw(double rate) {
  CompLaw law;
  law.rate = rate;
  law.attackPole = std::exp(-1.0 / (0.010 * rate));
  law.releasePole = std::exp(-1.0 / (0.120 * rate));
  law.programRise = 1.0 - std::exp(-1.0 / (0.25 * rate));
  law.programFall = 1.0 - std::exp(-1.0 / (1.5 * rate));
  return law;
}

TEST(CompStep, StandardLawHasItsTimeConstantsAndHold) {
  CompLaw law = standardLaw(48000);
  law.holdLength = 480;
  CompChannel c;
  for (int i = 0; i < 480; ++i) compStep(law, c, 10.0);
  EXPECT_NEAR(c.g, 10.0 * (1 - std::exp(-1.0)), 1e-9);  // one attack time constant
  for (int i = 0; i < 48000; ++i) compStep(law, c, 10.0);
  const double top = c.g;
  // Exactly as many zero steps as the hold is long, so the value must not move by even one bit.
  // The release proper starts with the next loop.
  for (int i = 0; i < 480; ++i) compStep(law, c, 0.0);
  EXPECT_EQ(c.g, top);  // held
  for (int i = 0; i < 5760; ++i) compStep(law, c, 0.0);
  EXPECT_NEAR(c.g, top * std::exp(-1.0), 1e-6);  // one release time constant
}

TEST(CompStep, AutoReleaseFollowsTheProgramLevel) {
  CompLaw law = standardLaw(48000);
  law.autoRelease = true;
  // Eight different poles, 0.5 to 0.85, so the value after one step tells which one was used.
  for (int k = 0; k < 8; ++k) law.autoPoles[k] = 0.5 + k * 0.05;
  law.programFall = 0.0;  // keep r where it is set
  struct Case {
    double r;
    int pole;
  };
  // The pairs fit r x 0.7 cut to a whole number and capped at 7: 5 gives 3.5 and takes pole 3,
  // while 40 stays at 7.
  for (const Case& c : {Case{0, 0}, Case{1.5, 1}, Case{5, 3}, Case{10, 7}, Case{40, 7}}) {
    CompChannel ch;
    ch.g = 4.0;
    ch.r = c.r;
    compStep(law, ch, 0.0);
    EXPECT_DOUBLE_EQ(ch.g, 4.0 * law.autoPoles[c.pole]) << c.r;
  }
}

TEST(CompStep, MemoryLawReleasesByItsMemory) {
  CompLaw law = standardLaw(48000);
  law.kind = CompLaw::Memory;
  // Only the two ends are filled, which shows whether memory 0 and memory 1 reach the first and
  // last entries. The law keeps a pointer to this array, so the array must live as long as the law
  // is used.
  const double table[8] = {0.5, 0, 0, 0, 0, 0, 0, 0.01};
  law.releaseTable = table;
  law.fastRelease = 0.2;
  law.fastAttack = 0.1;
  // With both rates at 0 the step leaves m2 where the test puts it.
  law.memoryRise = law.memoryFall = 0.0;
  CompChannel c;
  c.g = 2.0;
  compStep(law, c, 0.0);
  EXPECT_DOUBLE_EQ(c.g, 1.0);  // memory 0: table[0]
  c.g = 2.0;
  c.m2 = 1.0;
  compStep(law, c, 0.0);
  EXPECT_DOUBLE_EQ(c.g, 2.0 - 2.0 * 0.01);  // memory 1: table[7]
  c.g = 4.0;
  c.m2 = 0.0;
  compStep(law, c, 0.0);
  // Half of each release: 0.5 x 0.5 from the table plus 0.5 x 0.2 from the fast one, so 4 drops to
  // 2.6. Without the blend the fast rate acts alone and leaves 3.2.
  EXPECT_DOUBLE_EQ(c.g, 4.0 - 4.0 * (0.25 + 0.1));  // above 3 dB blended with the fast release
  law.blend = false;
  c.g = 4.0;
  compStep(law, c, 0.0);
  EXPECT_DOUBLE_EQ(c.g, 4.0 - 4.0 * 0.2);
}

TEST(CompStep, CellLawSettlesOnItsShares) {
  CompLaw law = standardLaw(48000);
  law.kind = CompLaw::Cell;
  law.cellFastRise = law.cellFastFall = law.cellSlowRise = 0.01;
  law.cellMemoryRise = law.cellMemoryFall = 0.01;
  CompChannel c;
  // At 0.01 per step this is about 200 time constants. The shares then stand at 7.41 and 5.59,
  // which add up to the 13 fed in.
  for (int i = 0; i < 20000; ++i) compStep(law, c, 13.0);
  EXPECT_NEAR(c.mc, 1.0, 1e-9);
  EXPECT_NEAR(c.f, 0.57 * 13, 1e-6);
  EXPECT_NEAR(c.s, 0.43 * 13, 1e-6);
  EXPECT_NEAR(c.g, 13.0, 1e-6);
}

}  // namespace
}  // namespace zent::dsp
