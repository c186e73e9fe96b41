#include "engine/analysis/pitch/cents_curve.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;

struct Curves {
  std::vector<double> cents, smoothed, median;
};

Curves curvesOf(const std::vector<float>& pitch, double rate = 48000, double hop = 240) {
  Curves c;
  centsCurve(pitch, rate, hop, c.cents, c.smoothed, c.median);
  return c;
}

// Hz of a cents value.
float hz(double cents) { return static_cast<float>(440 * std::pow(2.0, (cents - 6900) / 1200)); }

TEST(CentsCurve, NotesInCents) {
  const Curves c = curvesOf({440, 220, 261.63f, 0, -5, NAN});
  EXPECT_EQ(c.cents[0], 6900);
  EXPECT_EQ(c.cents[1], 5700);
  EXPECT_NEAR(c.cents[2], 6000, 0.05);  // C4 is 261.6256 Hz
  EXPECT_EQ(c.cents[3], 0);
  EXPECT_EQ(c.cents[4], 0);
  EXPECT_EQ(c.cents[5], 0);
}

TEST(CentsCurve, GapFilling) {
  struct Case {
    std::vector<double> cents;  // 0 unvoiced
    std::vector<double> filled;
    Runs runs;
  };
  const std::vector<Case> cases = {
      {{6000, 0, 6200}, {6000, 6100, 6200}, {{0, 3}}},
      {{6000, 0, 0, 6300}, {6000, 6100, 6200, 6300}, {{0, 4}}},
      {{6000, 0, 0, 0, 6400}, {6000, 0, 0, 0, 6400}, {{0, 1}, {4, 5}}},
      {{0, 6000, 6000}, {0, 6000, 6000}, {{1, 3}}},
      {{6000, 6000, 0}, {6000, 6000, 0}, {{0, 2}}},
      {{6000, 0, 0}, {6000, 0, 0}, {{0, 1}}},
      // After a bridged gap the walk goes on: the second gap is bridged too.
      {{6000, 0, 6200, 0, 0, 6500}, {6000, 6100, 6200, 6300, 6400, 6500}, {{0, 6}}},
      {{}, {}, {}},
      {{6000}, {6000}, {{0, 1}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    std::vector<float> pitch;
    for (double v : cases[i].cents) pitch.push_back(v > 0 ? hz(v) : 0.0f);
    const Curves c = curvesOf(pitch);
    ASSERT_EQ(c.cents.size(), cases[i].filled.size());
    for (size_t k = 0; k < c.cents.size(); ++k) EXPECT_NEAR(c.cents[k], cases[i].filled[k], 1e-3) << i << " " << k;
    EXPECT_EQ(voicedRuns(c.cents), cases[i].runs) << i;
    for (size_t k = 0; k < c.cents.size(); ++k) {
      if (c.cents[k] == 0) {
        EXPECT_EQ(c.smoothed[k], 0) << i;
        EXPECT_EQ(c.median[k], 0) << i;
      }
    }
  }
}

TEST(CentsCurve, VoicedRuns) {
  EXPECT_EQ(voicedRuns({1, 2, 0, -1, 3, NAN, 4, 5}), (Runs{{0, 2}, {4, 5}, {6, 8}}));
  EXPECT_EQ(voicedRuns({0, 0}), Runs{});
}

TEST(CentsCurve, ConstantAndSingleFrameRunsStay) {
  std::vector<float> pitch(300, 440.0f);
  pitch[0] = 0;
  pitch.push_back(0);
  pitch.push_back(0);
  pitch.push_back(0);
  pitch.push_back(220);
  const Curves c = curvesOf(pitch);
  for (size_t k = 1; k < 300; ++k) {
    EXPECT_NEAR(c.smoothed[k], 6900, 1e-9) << k;
    EXPECT_EQ(c.median[k], 6900);
  }
  EXPECT_NEAR(c.smoothed[303], 5700, 1e-9);
  EXPECT_EQ(c.median[303], 5700);
}

// A 10-frame step from 6000 to 6100 at 200 frames per second: extended by
// 40 frames (four times the run) each side and filtered both ways. Values
// from a plain evaluation of the difference equation in Python, with
// coefficients equal to scipy.signal.butter(2, 2, fs=200).
TEST(CentsCurve, SmoothedStep) {
  std::vector<float> pitch(5, hz(6000));
  pitch.resize(10, hz(6100));
  const Curves c = curvesOf(pitch);
  const double expected[] = {6040.180711615982, 6042.279469736905, 6044.398644655286, 6046.531381602237,
                             6048.670132819253, 6050.806721870982, 6052.93270048092,  6055.039900477567,
                             6057.12079082939,  6059.168542355987};
  for (size_t k = 0; k < 10; ++k) EXPECT_NEAR(c.smoothed[k], expected[k], 1e-3) << k;
}

TEST(CentsCurve, RunningMedianOf41Frames) {
  // A run of 60 frames rising by 10 cents a frame, with one outlier.
  std::vector<float> pitch;
  for (int k = 0; k < 60; ++k) pitch.push_back(hz(6000 + 10 * k));
  pitch[30] = hz(7000);
  const Curves c = curvesOf(pitch);
  // Frame 0: frames 0..20 (21 values, rising): the 11th, 6100.
  EXPECT_NEAR(c.median[0], 6100, 1e-3);
  // Frame 1: frames 0..21 (22 values): the mean of 6100 and 6110.
  EXPECT_NEAR(c.median[1], 6105, 1e-3);
  // Frame 30: frames 10..50 with 6300 replaced by 7000: 41 values, the 21st
  // of the sorted list is 6310.
  EXPECT_NEAR(c.median[30], 6310, 1e-3);
  // Frame 59: frames 39..59 (21 values): 6490.
  EXPECT_NEAR(c.median[59], 6490, 1e-3);
}

}  // namespace
}  // namespace zent::engine::analysis
