#include "engine/jobs/stretch/stretch_plan.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::jobs {
namespace {

using Points = std::vector<double>;

StretchRequest request(double rate, std::vector<std::pair<double, double>> anchors, double outLength,
                       std::vector<double> transients = {}, double pitch = 1, bool rhythmic = false) {
  StretchRequest r;
  r.sampleRate = rate;
  r.anchors = std::move(anchors);
  r.outLength = outLength;
  r.transients = std::move(transients);
  r.pitch = pitch;
  r.rhythmic = rhythmic;
  return r;
}

StretchPlan plan(const StretchRequest& r) {
  StretchPlan p;
  std::string error;
  EXPECT_TRUE(planStretch(r, p, error)) << error;
  return p;
}

void expectStretch(const StretchSegment& s, Points src, Points out, bool startAttack, bool endAttack) {
  EXPECT_EQ(s.kind, StretchSegment::Stretch);
  EXPECT_EQ(s.srcTimes, src);
  EXPECT_EQ(s.outTimes, out);
  EXPECT_EQ(s.startAttack, startAttack);
  EXPECT_EQ(s.endAttack, endAttack);
  EXPECT_EQ(s.startSrc, startAttack ? src.front() : 0);
  EXPECT_EQ(s.endSrc, endAttack ? src.back() : 0);
}

void expectCopy(const StretchSegment& s, double src, double out, double lead, double tail) {
  EXPECT_EQ(s.kind, StretchSegment::Copy);
  EXPECT_EQ(s.src, src);
  EXPECT_EQ(s.out, out);
  EXPECT_EQ(s.lead, lead);
  EXPECT_EQ(s.tail, tail);
}

TEST(StretchPlan, NearestRoundsHalvesUp) {
  const double cases[][2] = {{2.5, 3}, {2.49, 2}, {-2.5, -2}, {-2.51, -3}, {-0.5, 0}, {7, 7}, {-7, -7}};
  for (const auto& c : cases) EXPECT_EQ(nearestHalfUp(c[0]), c[1]) << c[0];
}

TEST(StretchPlan, MapIsLinearInsideAndExtrapolatedOutside) {
  const Points x = {0, 10, 20, 40}, y = {0, 100, 150, 150};
  const double cases[][2] = {{5, 50}, {10, 100}, {15, 125}, {30, 150}, {-10, -100}, {50, 150}, {40, 150}, {0, 0}};
  for (const auto& c : cases) EXPECT_EQ(mapPoints(x, y, c[0]), c[1]) << c[0];
  EXPECT_EQ(mapPoints({0, 10}, {5, 25}, 20), 45);
}

// 48 kHz, no transients: the one segment runs from one frame before output 0
// to one frame past the end, through the anchors.
TEST(StretchPlan, OneSegmentThroughTheAnchors) {
  const StretchPlan p = plan(request(48000, {{0, 0}, {1000, 2000}}, 2000));
  EXPECT_EQ(p.f, 144);
  EXPECT_EQ(p.g, 96);
  EXPECT_EQ(p.l, 1440);
  EXPECT_EQ(p.m, 3);
  EXPECT_EQ(p.N, 4096);
  EXPECT_EQ(p.start, 0);
  EXPECT_EQ(p.end, 2000);
  ASSERT_EQ(p.segments.size(), 1u);
  expectStretch(p.segments[0], {-2048, 0, 1000, 3048}, {-4096, 0, 2000, 6096}, false, false);
}

TEST(StretchPlan, AnchorsThatDoNotRiseAreDropped) {
  // Kept: (0,0), (500,400), (1200,1000); the others repeat or fall back in one value.
  const StretchPlan p = plan(request(48000, {{0, 0}, {500, 400}, {400, 800}, {500, 900}, {900, 400},
                                             {NAN, 700}, {800, INFINITY}, {1200, 1000}},
                                     1000));
  ASSERT_EQ(p.segments.size(), 1u);
  const StretchSegment& s = p.segments[0];
  EXPECT_EQ(s.srcTimes, (Points{nearestHalfUp(-4096 * 1.25), 0, 500, 1200, 5979}));
  EXPECT_EQ(s.outTimes, (Points{-4096, 0, 400, 1000, 5096}));
}

TEST(StretchPlan, FewerThanTwoRisingAnchorsFail) {
  const std::vector<std::pair<double, double>> cases[] = {
      {}, {{0, 0}}, {{0, 0}, {0, 100}}, {{0, 0}, {100, 0}}, {{0, 0}, {-5, -5}}, {{NAN, 0}, {100, 100}}};
  for (const auto& anchors : cases) {
    StretchPlan p;
    std::string error;
    EXPECT_FALSE(planStretch(request(48000, anchors, 100), p, error));
    EXPECT_EQ(error, "A stretch needs at least two rising anchors");
  }
}

// One attack at 24000 on a 2x stretch at 48 kHz (f 144, G 304): nodes
// (-2048, -4096), (24000, 48000), (50048, 100096); each gap has ds 26048 and
// do 52096, so the budget is min(130240/2, 26048/2, 25744, 51792) = 13024;
// the lead part is min(96, 3256) and the tail min(1440, 13024) + 144.
TEST(StretchPlan, OneAttackGivesStretchCopyStretch) {
  const StretchPlan p = plan(request(48000, {{0, 0}, {48000, 96000}}, 96000, {24000}));
  ASSERT_EQ(p.segments.size(), 3u);
  expectStretch(p.segments[0], {-2048, 0, 23904}, {-4096, 0, 47904}, false, true);
  expectCopy(p.segments[1], 24000, 48000, 96 + 144, 1440 + 144);
  expectStretch(p.segments[2], {25440, 48000, 50048}, {49440, 96000, 100096}, true, false);
  // The first segment ends where the copy's full level begins (out - lead + f).
  EXPECT_EQ(p.segments[0].outTimes.back(), 48000 - 240 + 144);
  // The second begins f before the copy ends (out + tail - f).
  EXPECT_EQ(p.segments[2].outTimes.front(), 48000 + 1584 - 144);
}

// Rhythmic: m 4 gives budgets floor(min(182336/3, 52096/3, ...)) = 17365 and
// no 30 ms cap on the tail.
TEST(StretchPlan, RhythmicModeKeepsLongerTails) {
  const StretchPlan p = plan(request(48000, {{0, 0}, {48000, 96000}}, 96000, {24000}, 1, true));
  EXPECT_EQ(p.m, 4);
  EXPECT_EQ(p.l, 9007199254740991.0);
  ASSERT_EQ(p.segments.size(), 3u);
  expectCopy(p.segments[1], 24000, 48000, 240, 17365 + 144);
  expectStretch(p.segments[2], {41365, 48000, 50048}, {65365, 96000, 100096}, true, false);
}

TEST(StretchPlan, TransientsTooCloseOrOutsideAreIgnored) {
  // At the first node, within G of it, accepted, within G of that, falling
  // back, NaN, accepted and then removed within G of the last node, at the
  // last node, past it.
  const StretchPlan p = plan(request(48000, {{0, 0}, {48000, 96000}}, 96000,
                                     {-2048, -1900, 23999.5, 24100, 20000, NAN, 49900, 50048, 60000}));
  ASSERT_EQ(p.segments.size(), 3u);
  expectCopy(p.segments[1], 24000, 48000, 240, 1584);
}

// G = 2f + 16 = 304 at 48 kHz: an attack 304 samples after the first node
// (-2048, -4096) is kept, one 303 after it is not.
TEST(StretchPlan, NodesKeepAGapOfTwoFadesAndSixteen) {
  const StretchPlan kept = plan(request(48000, {{0, 0}, {48000, 96000}}, 96000, {-1744}));
  ASSERT_EQ(kept.segments.size(), 3u);
  EXPECT_EQ(kept.segments[1].src, -1744);
  EXPECT_EQ(kept.segments[1].out, -3488);
  const StretchPlan dropped = plan(request(48000, {{0, 0}, {48000, 96000}}, 96000, {-1745}));
  EXPECT_EQ(dropped.segments.size(), 1u);
}

TEST(StretchPlan, ShortGapsShrinkTheCopiedParts) {
  // Attacks 400 apart at ratio 1: the first gap (9096 both ways) gives the
  // first attack a lead of 96 + f; between the attacks the budget is
  // floor(min(400, 400, 96, 96)) = 96, the second lead part min(96, 24) = 24,
  // the first tail min(1440, 96 - 24) + f.
  const StretchPlan p = plan(request(48000, {{0, 0}, {10000, 10000}}, 10000, {5000, 5400}));
  ASSERT_EQ(p.segments.size(), 5u);
  expectCopy(p.segments[1], 5000, 5000, 96 + 144, 72 + 144);
  EXPECT_EQ(p.segments[3].lead, 24 + 144);
  expectStretch(p.segments[2], {5072, 5376}, {5072, 5376}, true, true);
}

struct PitchCase {
  double pitch, outLength, start, end;
};

TEST(StretchPlan, PitchSetsTheMarginAndTheHeldRange) {
  const PitchCase cases[] = {{2, 1000, -34, 2034},   {0.5, 2001, -18, 1019}, {1, 500, 0, 500},
                             {0, 500, 0, 500},       {-1, 500, 0, 500},      {NAN, 500, 0, 500},
                             {1.5, 100, -26, 176},   {0.25, 10, -18, 21}};
  for (const PitchCase& c : cases) {
    const StretchPlan p = plan(request(48000, {{0, 0}, {100, 100}}, c.outLength, {}, c.pitch));
    EXPECT_EQ(p.start, c.start) << c.pitch;
    EXPECT_EQ(p.end, c.end) << c.pitch;
  }
  // Output anchors are stretched by p: (100, 100) at p = 2 maps to output 200.
  const StretchPlan p = plan(request(48000, {{0, 0}, {100, 100}}, 1000, {}, 2));
  EXPECT_EQ(p.segments[0].srcTimes, (Points{-2065, 0, 100, 3065}));
  EXPECT_EQ(p.segments[0].outTimes, (Points{-4130, 0, 200, 6130}));
}

struct RateCase {
  double rate, N, f, g, l;
};

TEST(StretchPlan, RateSetsTheConstants) {
  const RateCase cases[] = {{96000, 8192, 288, 192, 2880}, {44100, 4096, 132, 88, 1323},
                            {70000, 4096, 210, 140, 2100}, {70001, 8192, 210, 140, 2100},
                            {3000, 4096, 16, 6, 90},       {192000, 8192, 576, 384, 5760}};
  for (const RateCase& c : cases) {
    const StretchPlan p = plan(request(c.rate, {{0, 0}, {100, 100}}, 100));
    EXPECT_EQ(p.N, c.N) << c.rate;
    EXPECT_EQ(p.f, c.f) << c.rate;
    EXPECT_EQ(p.g, c.g) << c.rate;
    EXPECT_EQ(p.l, c.l) << c.rate;
  }
}

}  // namespace
}  // namespace zent::engine::jobs
