// The compressor's static curve and ballistics laws, driven directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/processors/channel/comp_gain.h"

namespace zent::dsp {
namespace {

// The level is set as an offset from the threshold, so one table covers each region of the curve.
// With slope 0.75 and knee 6 the knee follows 0.75 * (over + 3)^2 / 12: at 0 that gives 0.75 * 9 /
// 12 = 0.5625, and at 3 it gives 2.25, which equals 0.75 * 3 and so joins the straight part
// without a step. With upward gain on, the slope continues below the threshold: -8 gives -6, while
// -20 would give -15 and stops at the limit of -12.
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
    // The 0 in the first column of the table is overwritten here, so only the offset in over
    // decides the result.
    curve.threshold = -18;
    EXPECT_NEAR(compTarget(curve, -18 + c.over), c.expected, 1e-12) << c.what;
  }
}

// exp(-1 / (time * rate)) leaves 1/e of a distance after time * rate samples: 480 samples for the
// 10 ms attack at 48 kHz. The attack and release poles multiply the remaining distance, while the
// two program values are the fraction covered per sample, hence the 1 minus.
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
  // A hundred attack time constants, after which g has stopped short of 10 by rounding at most;
  // top keeps the value really reached so that the hold can be compared exactly.
  for (int i = 0; i < 48000; ++i) compStep(law, c, 10.0);
  const double top = c.g;
  // These zeros use up exactly the 480 samples of hold, so the release below starts with its first
  // sample and has the full 0.120 * 48000 = 5760 samples.
  for (int i = 0; i < 480; ++i) compStep(law, c, 0.0);
  EXPECT_EQ(c.g, top);  // held
  for (int i = 0; i < 5760; ++i) compStep(law, c, 0.0);
  EXPECT_NEAR(c.g, top * std::exp(-1.0), 1e-6);  // one release time constant
}

TEST(CompStep, AutoReleaseFollowsTheProgramLevel) {
  CompLaw law = standardLaw(48000);
  law.autoRelease = true;
  for (int k = 0; k < 8; ++k) law.autoPoles[k] = 0.5 + k * 0.05;
  law.programFall = 0.0;  // keep r where it is set
  struct Case {
    double r;
    int pole;
  };
  // One step towards 0 multiplies g by the chosen pole, so the result reveals the index: r = 5
  // picks pole 3, 0.65, and 4 becomes 2.6. The last two cases show the index staying at 7 from r =
  // 10 to r = 40.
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
  // Only the two ends are non-zero, so a wrong index would leave g unmoved and show up at once.
  const double table[8] = {0.5, 0, 0, 0, 0, 0, 0, 0.01};
  law.releaseTable = table;
  law.fastRelease = 0.2;
  law.fastAttack = 0.1;
  // With both rates at 0 the memory stays where the test puts it.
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
  // The table's 0.5 and the fast 0.2 count half each: 0.25 + 0.1 = 0.35, so 4 falls to 2.6.
  // Without the blend, below, the fast rate replaces the table's and 4 falls to 3.2.
  EXPECT_DOUBLE_EQ(c.g, 4.0 - 4.0 * (0.25 + 0.1));  // above 3 dB blended with the fast release
  law.blend = false;
  c.g = 4.0;
  compStep(law, c, 0.0);
  EXPECT_DOUBLE_EQ(c.g, 4.0 - 4.0 * 0.2);
}

// A target of 13 is where the memory just reaches its full value, (13 - 1) / 12 = 1. The slow
// share is then 0.17 + 0.26 = 0.43 and the fast one 0.57, and together they give back the whole
// target.
TEST(CompStep, CellLawSettlesOnItsShares) {
  CompLaw law = standardLaw(48000);
  law.kind = CompLaw::Cell;
  law.cellFastRise = law.cellFastFall = law.cellSlowRise = 0.01;
  law.cellMemoryRise = law.cellMemoryFall = 0.01;
  CompChannel c;
  for (int i = 0; i < 20000; ++i) compStep(law, c, 13.0);
  EXPECT_NEAR(c.mc, 1.0, 1e-9);
  EXPECT_NEAR(c.f, 0.57 * 13, 1e-6);
  EXPECT_NEAR(c.s, 0.43 * 13, 1e-6);
  EXPECT_NEAR(c.g, 13.0, 1e-6);
}

// The laws written plainly, one sample at a time, as their definitions read:
// the reference for the chunked steps.
void plainStandard(const CompLaw& law, CompChannel& c, double e) {
  if (e > c.g) {
    // The form of the expression matters: c.g += (e - c.g) * a would round differently, and the
    // results are compared bit for bit.
    c.g = (c.g - e) * law.attackPole + e;
  } else {
    c.g = (c.g - e) * law.releasePole + e;
  }
  // The program level follows the g just computed, before g is flushed below. Its own flush has no
  // fabs, so a negative g can't pull it under 0.
  c.r += (c.g - c.r) * (c.g > c.r ? law.programRise : law.programFall);
  if (c.r < 1e-300) c.r = 0.0;
  if (std::fabs(c.g) < 1e-7) c.g = 0.0;
}

void plainMemory(const CompLaw& law, CompChannel& c, double e) {
  if (e > c.g) {
    c.g += (e - c.g) * law.fastAttack;
  } else {
    // The memory is rounded to the nearest of eight entries, for example 0.5 gives floor(4.0) = 4.
    // It is read before this sample's update further down.
    double a = law.releaseTable[std::min(7, static_cast<int>(std::floor(7.0 * c.m2 + 0.5)))];
    if (c.g > 3.0) a = law.blend ? 0.5 * a + 0.5 * law.fastRelease : law.fastRelease;
    c.g += (e - c.g) * a;
  }
  // A g of 6 aims at 0.5, and 12 or more at 1. At 1 dB or less the target is 0. The rate below is
  // chosen by the same 1 dB limit, not by the direction in which the memory moves.
  const double target = c.g > 1.0 ? std::min(c.g / 12.0, 1.0) : 0.0;
  c.m2 += (target - c.m2) * (c.g > 1.0 ? law.memoryRise : law.memoryFall);
  if (c.m2 < 1e-300) c.m2 = 0.0;
  if (std::fabs(c.g) < 1e-7) c.g = 0.0;
}

void plainCell(const CompLaw& law, CompChannel& c, double e) {
  const double mt = std::clamp((e - 1.0) / 12.0, 0.0, 1.0);
  // The memory moves first, and the split and the slow release below already use its new value.
  c.mc += (mt - c.mc) * (mt > c.mc ? law.cellMemoryRise : law.cellMemoryFall);
  if (c.mc < 1e-14) c.mc = 0.0;
  const double u = 0.26 * c.mc * law.cellMemory + 0.17;
  const double vf = (1.0 - u) * e;
  c.f += (vf - c.f) * (vf > c.f ? law.cellFastRise : law.cellFastFall);
  const double vs = u * e;
  if (vs > c.s) {
    c.s += (vs - c.s) * law.cellSlowRise;
  } else {
    // The bracket is a time constant in seconds, from 0.46 without memory to 2.21 with memory and
    // cellMemory both at 1, so the slow part lets go more slowly after sustained reduction.
    c.s += (vs - c.s) / ((0.46 + 1.75 * c.mc * law.cellMemory) * law.rate + 0.5);
  }
  // Without fabs, these flushes also catch negative parts, so a negative target ends at g = 0 in
  // this law.
  if (c.f < 1e-14) c.f = 0.0;
  if (c.s < 1e-14) c.s = 0.0;
  // g is rebuilt from its two parts for each sample; its earlier value has no influence.
  c.g = c.f + c.s;
  if (std::fabs(c.g) < 1e-7) c.g = 0.0;
}

// Targets that cross 0, 1 and 3 dB both ways, jump, hold still, and fall
// to exactly 0 for long enough that g and the program level flush to 0;
// negative targets (upward gain) and -0 among them.
std::vector<double> targetsToFollow() {
  std::mt19937 random(3);
  std::uniform_real_distribution<double> level(-2.0, 14.0);
  std::vector<double> e;
  for (int i = 0; i < 3000; ++i) e.push_back(level(random));
  for (int i = 0; i < 400; ++i) e.push_back(i % 50 < 25 ? 2.0 : 0.5);
  e.insert(e.end(), 120000, 0.0);
  for (int i = 0; i < 2000; ++i) e.push_back(i % 7 == 0 ? -0.0 : (i % 3 == 0 ? -4.0 : 6.0));
  e.insert(e.end(), 3000, 3.0);
  // Minus zero compares equal to zero but has other bits, so a step that mishandles the sign is
  // caught by the bit comparison.
  e.insert(e.end(), 120000, -0.0);
  return e;
}

// A side chain for the look-ahead smoothing: 60 Hz bursts, close together
// while the targets move, far apart after.
std::vector<double> burstsFor(size_t n) {
  std::vector<double> x(n);
  for (size_t i = 0; i < n; ++i) {
    // The look-ahead model in the tests counts an onset as recent within 0.05 s, 2400 samples at
    // 48 kHz. Gaps of 1500 fall inside that and gaps of 9000 outside, so both ways of choosing the
    // window are used.
    const size_t period = i < 3400 ? 1500 : 9000;
    x[i] = i % period < 300 ? std::sin(2.0 * std::numbers::pi * 60.0 * static_cast<double>(i) / 48000.0) : 0.0;
  }
  return x;
}

// The chunked laws against the laws written sample by sample, and the same
// with each g then smoothed by two poles (flushed together once g is 0),
// and those then through the look-ahead smoothing in the same loop against
// its one-sample calls.
TEST(CompSteps, ChunksGiveTheLawSampleBySample) {
  struct Case {
    const char* what;
    CompLaw::Kind kind;
    bool blend;
    double memoryRise, memoryFall;
  };
  const Case cases[] = {
      {"standard", CompLaw::Standard, true, 0.0, 0.0},
      {"memory, blended above 3 dB", CompLaw::Memory, true, 0.002, 0.0005},
      {"memory, fast release above 3 dB", CompLaw::Memory, false, 0.002, 0.0005},
      {"memory moving its index often", CompLaw::Memory, true, 0.2, 0.1},
      {"cell", CompLaw::Cell, true, 0.0, 0.0},
  };
  // All entries differ, so a step that takes its release from a neighbouring index changes g.
  const double table[8] = {0.001, 0.002, 0.004, 0.008, 0.016, 0.03, 0.06, 0.1};
  const std::vector<double> e = targetsToFollow();
  const std::vector<double> left = burstsFor(e.size()), right(e.size(), 0.0);
  for (const Case& c : cases) {
    CompLaw law = standardLaw(48000);
    law.kind = c.kind;
    law.releaseTable = table;
    law.fastAttack = 0.05;
    law.fastRelease = 0.02;
    law.blend = c.blend;
    law.memoryRise = c.memoryRise;
    law.memoryFall = c.memoryFall;
    law.cellFastRise = 0.02;
    law.cellFastFall = 0.004;
    law.cellSlowRise = 0.01;
    law.cellMemoryRise = 0.003;
    law.cellMemoryFall = 0.001;
    law.cellMemory = 0.7;
    // At 48000 the slow part would need at least 0.46 * 48000 = 22080 samples per time constant,
    // and 120000 zeros would not bring it under the flush. At 2000 that is 920 samples.
    if (c.kind == CompLaw::Cell) law.rate = 2000;  // a slow part that releases within the silence
    // 301: more than the cell law's 128-sample parts, the last one odd
    for (int chunk : {1, 7, 128, 301}) {
      SCOPED_TRACE(testing::Message() << c.what << ", chunks of " << chunk);
      constexpr double kAlpha = 0.3;
      // Each way of running the law owns its channel and pole state, because all of them follow
      // the same targets independently.
      CompChannel expected, got, gotSmoothed, gotAhead;
      double s1 = 0.0, s2 = 0.0, r1 = 0.0, r2 = 0.0, a1 = 0.0, a2 = 0.0;
      std::vector<double> g(e.size()), smoothed(e.size()), ahead(e.size());
      CompLookAhead look, lookApart;
      std::string error;
      ASSERT_TRUE(look.prepare(48000, error) && lookApart.prepare(48000, error)) << error;
      std::vector<CompLookAhead::Step> steps(static_cast<size_t>(chunk));
      for (size_t at = 0; at < e.size(); at += static_cast<size_t>(chunk)) {
        // The 248400 targets are no multiple of 7, 128 or 301, so those sizes also end on a
        // shorter chunk.
        const int n = static_cast<int>(std::min(e.size() - at, static_cast<size_t>(chunk)));
        compSteps(law, got, e.data() + at, g.data() + at, n);
        compStepsSmoothed(law, gotSmoothed, kAlpha, s1, s2, e.data() + at, smoothed.data() + at, n);
        // The analysis has to run before the smoothing of the same chunk, which reads its
        // per-sample steps.
        look.analyseChunk(left.data() + at, right.data() + at, n, steps.data());
        compStepsSmoothedAhead(law, gotAhead, kAlpha, a1, a2, look, 1, steps.data(), e.data() + at, ahead.data() + at,
                               n);
      }
      std::vector<double> windows;
      for (size_t i = 0; i < e.size(); ++i) {
        if (c.kind == CompLaw::Standard) {
          plainStandard(law, expected, e[i]);
        } else if (c.kind == CompLaw::Memory) {
          plainMemory(law, expected, e[i]);
        } else {
          plainCell(law, expected, e[i]);
        }
        // Comparing bits tells 0 from -0, which ASSERT_EQ on doubles would accept as equal.
        ASSERT_EQ(std::bit_cast<uint64_t>(g[i]), std::bit_cast<uint64_t>(expected.g)) << "sample " << i;
        r1 = r1 + (expected.g - r1) * kAlpha;
        r2 = r2 + (r1 - r2) * kAlpha;
        // Both poles are cleared in the same sample, and only once g is exactly 0 and both are
        // tiny. Clearing one alone would alter the tail of the other.
        if (expected.g == 0.0 && std::fabs(r1) < 1e-7 && std::fabs(r2) < 1e-7) r1 = r2 = 0.0;
        ASSERT_EQ(std::bit_cast<uint64_t>(smoothed[i]), std::bit_cast<uint64_t>(r2)) << "smoothed sample " << i;
        lookApart.analyse(left[i], right[i]);
        const double want = lookApart.smooth(1, r2);
        ASSERT_EQ(std::bit_cast<uint64_t>(ahead[i]), std::bit_cast<uint64_t>(want)) << "look-ahead sample " << i;
        // A value is added at each change, so this counts moves of the window rather than distinct
        // widths.
        if (windows.empty() || windows.back() != lookApart.window()) windows.push_back(lookApart.window());
      }
      EXPECT_GT(windows.size(), 3u);  // the onsets moved the window
      EXPECT_TRUE(gotAhead.sameAs(got));
      EXPECT_EQ(std::bit_cast<uint64_t>(a1), std::bit_cast<uint64_t>(r1));
      EXPECT_EQ(std::bit_cast<uint64_t>(a2), std::bit_cast<uint64_t>(r2));
      EXPECT_EQ(look.active(1), lookApart.active(1));
      EXPECT_FALSE(look.active(0));  // channel 0 untouched
      EXPECT_EQ(std::bit_cast<uint64_t>(got.g), std::bit_cast<uint64_t>(expected.g));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.r), std::bit_cast<uint64_t>(expected.r));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.m2), std::bit_cast<uint64_t>(expected.m2));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.mc), std::bit_cast<uint64_t>(expected.mc));
      EXPECT_EQ(std::bit_cast<uint64_t>(got.s), std::bit_cast<uint64_t>(expected.s));
      // Exact equality holds only because of the flush; a decay by poles merely approaches 0.
      EXPECT_EQ(got.g, 0.0);  // the long silence flushed it
      EXPECT_TRUE(gotSmoothed.sameAs(got));
      EXPECT_EQ(std::bit_cast<uint64_t>(s1), std::bit_cast<uint64_t>(r1));
      EXPECT_EQ(std::bit_cast<uint64_t>(s2), std::bit_cast<uint64_t>(r2));
    }
  }
}

}  // namespace
}  // namespace zent::dsp
