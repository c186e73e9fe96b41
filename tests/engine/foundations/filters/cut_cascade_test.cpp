/*
 * Checks the cut filters that designCutCascade builds from a record and a slope index: the table
 * of section Qs, the number of sections written, the slope and band shape, and the effect of the
 * record's q. Slope indices 0 to 8 stand for orders 1 to 6, 8, 12 and 16. Sections lie back to
 * back, five doubles apiece, and are evaluated together as one response to compare with the
 * Butterworth magnitude.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundations/filters/matched.h"
#include "tests/engine/foundations/filters/response.h"

namespace zent::dsp {
namespace {

TEST(ButterworthQTable, HoldsTheSectionQsOfEachSlope) {
  // Row n belongs to slope index n. Order 4 has the Qs 1 / (2 cos(pi/8)) = 0.541196 and 1 / (2
  // cos(3 pi/8)) = 1.306563. A first-order section has no Q, so row 0 is empty and order 3 lists
  // one value; unlisted entries are zero.
  const double expected[kCutSlopeCount][kCutMaxSections] = {
      {},
      {0.707107},
      {1.000000},
      {0.541196, 1.306563},
      {0.618034, 1.618034},
      {0.517638, 0.707107, 1.931852},
      {0.509796, 0.601345, 0.899976, 2.562915},
      {0.504314, 0.541196, 0.630236, 0.821340, 1.306563, 3.830649},
      {0.502419, 0.522499, 0.566944, 0.646822, 0.788155, 1.060678, 1.722447, 5.101149},
  };
  for (int row = 0; row < kCutSlopeCount; ++row) {
    for (int j = 0; j < kCutMaxSections; ++j) {
      if (expected[row][j] == 0.0) {
        EXPECT_EQ(ButterworthQTable[row][j], 0.0) << row << " " << j;
      } else {
        EXPECT_NEAR(ButterworthQTable[row][j], expected[row][j], 5e-7) << row << " " << j;
      }
    }
  }
  EXPECT_EQ(ButterworthQTable[1][0], 1.0 / (2.0 * std::cos(M_PI / 4.0)));
}

// The section count is half the order, rounded up: order 5 takes one first-order section and two
// biquads, three in all.
struct SlopeCase {
  int slopeIndex;
  int sections;
  int order;
};

const SlopeCase kSlopes[] = {{0, 1, 1}, {1, 1, 2}, {2, 2, 3},  {3, 2, 4}, {4, 3, 5},
                             {5, 3, 6}, {6, 4, 8}, {7, 6, 12}, {8, 8, 16}};

TEST(CutCascade, SectionCountsAndOutOfRangeSlopes) {
  for (const auto& c : kSlopes) {
    for (bool highPass : {false, true}) {
      MatchedDesign d;
      d.rate = 48000;
      d.frequency = 1000;
      d.q = 0.7071067811865476;
      // The five spare doubles keep the sentinel at out[sections * 5] inside the array when eight
      // sections are written, which puts it at index 40.
      double out[kCutMaxSections * 5 + 5];
      for (double& v : out) v = 99.0;
      EXPECT_EQ(designCutCascade(d, c.slopeIndex, highPass, out), c.sections) << c.slopeIndex;
      EXPECT_EQ(out[c.sections * 5], 99.0) << "wrote past its sections, slope index " << c.slopeIndex;
      EXPECT_EQ(d.q, 0.7071067811865476);
      // A first-order section exactly when the order is odd.
      EXPECT_EQ(out[2] == 0.0 && out[4] == 0.0, c.order % 2 == 1) << c.slopeIndex;
    }
  }
  for (int bad : {-1, 9, 1000}) {
    MatchedDesign d;
    double out[5] = {7, 7, 7, 7, 7};
    EXPECT_EQ(designCutCascade(d, bad, true, out), 0);
    EXPECT_EQ(out[0], 7.0);
  }
}

// Far from the corner every slope is 6 dB per octave per order; across the
// band the cascade follows the Butterworth magnitude of its order.
TEST(CutCascade, SlopesAndButterworthShape) {
  struct RateCase {
    double rate;
    double shapeToleranceDb;
  };
  const RateCase rates[] = {{44100, 0.6}, {48000, 0.4}, {96000, 0.02}};
  for (const auto& r : rates) {
    for (const auto& c : kSlopes) {
      for (bool highPass : {false, true}) {
        MatchedDesign d;
        d.rate = r.rate;
        // The corner lies far from the octave measured below, so the slope is close to its
        // asymptote: 8000 is five octaves above 250, and 125 is four octaves below 2000.
        d.frequency = highPass ? 8000 : 125;
        d.q = 0.7071067811865476;
        double out[kCutMaxSections * 5];
        const int n = designCutCascade(d, c.slopeIndex, highPass, out);
        const double low = highPass ? 250 : 2000;
        const double slope = std::fabs(test::dB(test::cascadeResponse(out, n, 2 * low, r.rate)) -
                                       test::dB(test::cascadeResponse(out, n, low, r.rate)));
        // Order 16 expects 96.33 dB for the octave and is allowed 0.05 + 0.289 = 0.339 dB of
        // error.
        const double expected = c.order * 20.0 * std::log10(2.0);
        EXPECT_NEAR(slope, expected, 0.05 + 0.003 * expected) << r.rate << " " << c.slopeIndex << " " << highPass;
        EXPECT_NEAR(test::dB(test::cascadeResponse(out, n, d.frequency, r.rate)), -3.0103, 0.06);
        for (double f : test::logFrequencies(20.0, matchedTopFrequency(r.rate), 60)) {
          // Swapping corner and frequency mirrors the low-pass magnitude into the high-pass one.
          const double butterworth = highPass ? test::butterworthMagnitude(c.order, d.frequency, f)
                                              : test::butterworthMagnitude(c.order, f, d.frequency);
          if (test::dB(butterworth) < -120.0) continue;
          EXPECT_NEAR(test::dB(test::cascadeResponse(out, n, f, r.rate)), test::dB(butterworth), r.shapeToleranceDb)
              << r.rate << " " << c.slopeIndex << " " << highPass << " at " << f;
        }
        const double dc = std::abs(test::cascadeResponse(out, n, 0.0, r.rate));
        if (highPass) {
          EXPECT_LT(dc, 1e-9);
        } else {
          EXPECT_NEAR(dc, 1.0, 1e-9);
        }
      }
    }
  }
}

// The record's q scales the last biquad: 1 / sqrt 2 is maximally flat, a
// larger q makes a resonant corner.
TEST(CutCascade, QMakesTheCornerResonant) {
  for (double q : {0.5, 0.7071067811865476, 2.0, 4.0}) {
    MatchedDesign d;
    d.rate = 96000;
    d.frequency = 1000;
    d.q = q;
    double out[5];
    ASSERT_EQ(designCutCascade(d, 1, false, out), 1);
    // A second-order low-pass has magnitude q at its corner, so q = 4 gives about +12.04 dB and q
    // = 0.5 about -6.02 dB.
    EXPECT_NEAR(test::dB(test::cascadeResponse(out, 1, 1000, 96000)), test::dB(q), 0.01) << q;
    EXPECT_EQ(d.q, q);
  }
}

}  // namespace
}  // namespace zent::dsp
