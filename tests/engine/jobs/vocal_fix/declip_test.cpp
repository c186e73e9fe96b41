// Declipping: flat runs on the peaks are counted and rebuilt above the clip
// level, closer to the unclipped wave, and nothing else moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "engine/jobs/vocal_fix/declip.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

std::vector<double> sine(size_t length, double frequency, double amplitude, double phase, double rate) {
  std::vector<double> x(length);
  for (size_t i = 0; i < length; ++i) x[i] = amplitude * std::sin(2 * M_PI * frequency * double(i) / rate + phase);
  return x;
}

// The bound itself is what std::clamp returns for a sample past it, so a cut sample equals level
// or -level bit for bit. flatRuns depends on that for its exact comparison.
std::vector<double> clipped(std::vector<double> x, double level) {
  for (double& v : x) v = std::clamp(v, -level, level);
  return x;
}

// Stretches of 2 or more samples sitting exactly on +-level.
std::vector<std::pair<size_t, size_t>> flatRuns(const std::vector<double>& x, double level) {
  // Each run is half-open, [start, end). The scan compares with x[i] rather than with the
  // magnitude, so a stretch at +level directly followed by one at -level gives two runs. A lone
  // sample on the level is skipped, because one sample makes no flat stretch.
  std::vector<std::pair<size_t, size_t>> runs;
  for (size_t i = 0; i < x.size();) {
    if (std::fabs(x[i]) != level) {
      ++i;
      continue;
    }
    size_t end = i + 1;
    while (end < x.size() && x[end] == x[i]) ++end;
    if (end - i >= 2) runs.emplace_back(i, end);
    i = end;
  }
  return runs;
}

TEST(Declip, ClippedSinesAreRebuiltAboveTheLevel) {
  for (double rate : {48000.0, 96000.0}) {
    const std::vector<double> left = sine(size_t(rate / 10), 440, 1.0, 0.3, rate);
    const std::vector<double> right = sine(size_t(rate / 10), 440, 1.1, 1.7, rate);
    std::vector<std::vector<double>> channels = {clipped(left, 0.8), clipped(right, 0.8)};
    const std::vector<std::vector<double>> input = channels;
    const auto runsLeft = flatRuns(input[0], 0.8), runsRight = flatRuns(input[1], 0.8);
    // A tenth of a second at 440 Hz holds 44 cycles and so about 88 cut peaks. The check keeps the
    // test from passing on a signal with hardly any runs.
    ASSERT_GT(runsLeft.size(), 50u);
    // The count adds up the runs of both channels, which are cut at different places because their
    // phases and amplitudes differ.
    EXPECT_EQ(repairClipping(channels, rate), int64_t(runsLeft.size() + runsRight.size())) << rate;
    const std::vector<double>* clean[2] = {&left, &right};
    const std::vector<std::pair<size_t, size_t>>* runs[2] = {&runsLeft, &runsRight};
    for (size_t c = 0; c < 2; ++c) {
      std::vector<bool> inside(input[c].size(), false);
      double before = 0, after = 0;
      for (const auto& [start, end] : *runs[c]) {
        for (size_t i = start; i < end; ++i) {
          inside[i] = true;
          const double y = channels[c][i];
          // The sign comes from the input, since a rebuilt sample has to stay on the side where it
          // was cut and reach at least the level there.
          if (input[c][i] > 0) {
            EXPECT_GE(y, 0.8) << i;
          } else {
            EXPECT_LE(y, -0.8) << i;
          }
          before += std::pow(input[c][i] - (*clean[c])[i], 2);
          after += std::pow(y - (*clean[c])[i], 2);
        }
      }
      // A quarter of the squared error means the RMS error over the cut samples at least halves.
      EXPECT_LT(after, before * 0.25) << rate << " channel " << c;
      for (size_t i = 0; i < inside.size(); ++i) {
        if (!inside[i]) {
          ASSERT_EQ(channels[c][i], input[c][i]) << i;
        }
      }
    }
  }
}

TEST(Declip, WhatCountsAsClipped) {
  struct Case {
    const char* what;
    std::vector<double> x;
    int64_t count;
  };
  // Puts up to three flat tops of 0.9 at 500, 1500 and 2500 on a sine of 0.3, so the tops alone
  // set the peak.
  auto withTops = [](int tops, size_t width) {
    std::vector<double> x(4000);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.3 * std::sin(double(i) * 0.05);
    for (int t = 0; t < tops; ++t) {
      for (size_t i = 0; i < width; ++i) x[500 + 1000 * size_t(t) + i] = 0.9;
    }
    return x;
  };
  std::vector<double> nearPeak = withTops(3, 2);
  // Lowers one sample of a two-sample top to 0.9e-5 below the peak, relative to it. If that sample
  // were not accepted, the top would shrink to one sample, only two stretches would remain, and
  // the count would be 0 instead of 3.
  nearPeak[500] = 0.9 * (1 - 0.9e-5);
  std::vector<double> negative = withTops(3, 4);
  // Leaves no sample above zero, so the peak has to be found by magnitude: the tops now sit at
  // -0.9.
  for (double& v : negative) v = -std::fabs(v);
  const Case cases[] = {
      {"zeros", std::vector<double>(1000, 0.0), 0},
      {"no flat stretch", sine(4000, 440, 0.5, 0, 48000), 0},
      {"two stretches", withTops(2, 3), 0},
      {"three stretches", withTops(3, 3), 3},
      {"one-sample tops", withTops(3, 1), 0},
      {"within the tolerance", nearPeak, 3},
      {"never positive", negative, 3},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<double>> channels = {c.x};
    EXPECT_EQ(repairClipping(channels, 48000), c.count) << c.what;
    if (c.count == 0) {
      EXPECT_EQ(channels[0], c.x) << c.what;
    }
  }
}

TEST(Declip, RateFactor) {
  // The upper bound of each step belongs to the lower factor: 70000 still gives 1 and 140000 still
  // gives 2.
  EXPECT_EQ(rateFactor(70000), 1);
  EXPECT_EQ(rateFactor(70000.5), 2);
  EXPECT_EQ(rateFactor(140000), 2);
  EXPECT_EQ(rateFactor(140001), 4);
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
