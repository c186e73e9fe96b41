// Clicks and mouth noise: found on the mix, rebuilt in every channel over the
// same spans, nothing else touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>

#include "engine/jobs/vocal_fix/click_repair.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

constexpr double kRate = 48000;

double harmonicTone(size_t i, double phase, double rate = kRate, double f0 = 220) {
  const double t = double(i) / rate;
  return 0.3 * std::sin(2 * M_PI * f0 * t + phase) + 0.15 * std::sin(2 * M_PI * 2 * f0 * t + 2 * phase) +
         0.07 * std::sin(2 * M_PI * 3 * f0 * t + 3 * phase);
}

// A sung-like note: the tone over a -60 dB noise floor, faded in and out over
// 20 ms (a recording that stops on sound has a step the filters read at its
// end).
std::vector<double> note(size_t length, double phase, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> floor(0, 0.001);
  std::vector<double> x(length);
  for (size_t i = 0; i < length; ++i) {
    const double fade = std::min({1.0, double(i) / 960, double(length - 1 - i) / 960});
    x[i] = fade * harmonicTone(i, phase) + floor(random);
  }
  return x;
}

TEST(ClickRepair, TheKernelAndTheCentredFilter) {
  for (auto [rate, half] : {std::pair{48000.0, 72}, std::pair{44100.0, 66}}) {
    const std::vector<double> h = mouthLowPass(rate);
    ASSERT_EQ(h.size(), size_t(2 * half + 1)) << rate;
    EXPECT_NEAR(std::accumulate(h.begin(), h.end(), 0.0), 1.0, 1e-12);
    for (int i = 0; i < half; ++i) EXPECT_NEAR(h[size_t(i)], h[h.size() - 1 - size_t(i)], 1e-15);
  }
  // Taps that would reach outside the signal are left out.
  const std::vector<double> y = filterCentred({1, 2, 3, 4}, {0.25, 0.5, 0.125});
  const std::vector<double> expected = {0.5 * 1 + 0.125 * 2, 0.25 * 1 + 0.5 * 2 + 0.125 * 3,
                                        0.25 * 2 + 0.5 * 3 + 0.125 * 4, 0.25 * 3 + 0.5 * 4};
  EXPECT_EQ(y, expected);
}

TEST(ClickRepair, SpikesInAStereoToneAreRebuiltInBothChannels) {
  const size_t length = 96000;
  const std::vector<std::vector<double>> clean = {note(length, 0, 1), note(length, 0.9, 2)};
  std::vector<std::vector<double>> channels = clean;
  const size_t positions[12] = {3001, 9500, 12345, 20011, 26000, 33333, 41000, 47777, 55555, 64000, 77777, 90001};
  for (size_t p : positions) channels[0][p] += 0.6;  // in one channel only
  const std::vector<std::vector<double>> input = channels;
  EXPECT_EQ(repairClicks(channels, 50, kRate), 12);
  for (size_t c = 0; c < 2; ++c) {
    std::vector<bool> near(length, false);
    for (size_t p : positions) {
      for (size_t i = p - 30; i <= p + 30; ++i) near[i] = true;  // the residual's tail is 24 samples
      for (size_t i = p - 2; i <= p + 2; ++i) EXPECT_NEAR(channels[c][i], clean[c][i], 0.05) << c << " " << i;
    }
    for (size_t i = 0; i < length; ++i) {
      if (!near[i]) {
        ASSERT_EQ(channels[c][i], input[c][i]) << c << " " << i;
      }
    }
  }
  // Nothing found, nothing changed.
  std::vector<std::vector<double>> steady = clean;
  EXPECT_EQ(repairClicks(steady, 50, kRate), 0);
  EXPECT_EQ(steady, clean);
}

TEST(ClickRepair, MouthNoiseIsRebuiltAboveTheBandOnly) {
  const size_t length = 96000;
  const std::vector<double> clean = note(length, 0, 3);
  std::vector<std::vector<double>> channels = {clean};
  std::mt19937 random(2);
  std::normal_distribution<double> noise(0, 0.05);
  const size_t bursts[4] = {10000, 31000, 52000, 73000};
  for (size_t p : bursts) {
    // A third of a millisecond of noise near the top of the band.
    for (size_t i = 0; i < 16; ++i) channels[0][p + i] += noise(random) * (i % 2 ? 1 : -1);
  }
  const std::vector<double> input = channels[0];
  EXPECT_EQ(repairMouthNoise(channels, 50, kRate), 4);
  const std::vector<double> h = mouthLowPass(2 * kRate);
  const std::vector<double> lowBefore = filterCentred(input, h), lowAfter = filterCentred(channels[0], h);
  size_t changed = 0;
  for (size_t i = 0; i < length; ++i) {
    if (channels[0][i] != input[i]) ++changed;
  }
  EXPECT_GT(changed, 100u);
  for (size_t p : bursts) {
    double before = 0, after = 0;
    for (size_t i = p; i < p + 16; ++i) {
      before += std::pow(input[i] - clean[i], 2);
      after += std::pow(channels[0][i] - clean[i], 2);
    }
    EXPECT_LT(after, before * 0.5) << p;
  }
  // The band below 1 kHz (the same kernel at twice the rate) barely moves.
  double worst = 0;
  for (size_t i = 0; i < length; ++i) worst = std::max(worst, std::fabs(lowAfter[i] - lowBefore[i]));
  EXPECT_LT(worst, 1e-3);
}

// A recording that starts and stops on sound: its ends are no events, so a
// steady tone comes out of both phases as it went in.
TEST(ClickRepair, ATonePlayingToTheLastSampleIsLeftAlone) {
  for (const double rate : {44100.0, 48000.0, 96000.0}) {
    for (const auto& [f0, phase] : {std::pair{220.0, 0.0}, {220.0, 1.3}, {523.0, 0.7}}) {
      SCOPED_TRACE(std::to_string(rate) + " " + std::to_string(f0) + " " + std::to_string(phase));
      std::vector<double> tone(size_t(rate / 2));
      for (size_t i = 0; i < tone.size(); ++i) tone[i] = harmonicTone(i, phase, rate, f0);
      std::vector<std::vector<double>> channels = {tone, tone};
      EXPECT_EQ(repairClicks(channels, 50, rate), 0);
      EXPECT_EQ(repairMouthNoise(channels, 50, rate), 0);
      EXPECT_EQ(channels[0], tone);
      EXPECT_EQ(channels[1], tone);
    }
  }
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
