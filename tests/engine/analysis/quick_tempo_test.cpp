// The quick tempo on pulse trains: the lag range, the multiple the estimate
// is refined on, and the cases without an estimate.
#include "engine/analysis/quick_tempo.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

constexpr double kFramesPerMinute = 44100.0 / 256 * 60;  // 10335.9375

// An onset curve of `count` frames with a unit pulse every `period` frames.
std::vector<double> pulses(size_t count, double period) {
  std::vector<double> curve(count, 0.0);
  for (double at = 5; at < static_cast<double>(count); at += period) curve[static_cast<size_t>(std::lround(at))] = 1;
  return curve;
}

TEST(QuickTempo, LagRange) {
  EXPECT_EQ(quickTempoLags(44100, 256).first, 46);
  EXPECT_EQ(quickTempoLags(44100, 256).last, 207);
  EXPECT_EQ(quickTempoLags(48000, 256).first, 51);
  EXPECT_EQ(quickTempoLags(48000, 256).last, 225);
}

TEST(QuickTempo, RefinesOnTheMultipleTheCurveAllows) {
  const double period = kFramesPerMinute / 120;  // 86.13 frames
  const struct {
    size_t frames;
    double period;
    long lag, multiple;
    bool confident;
  } cases[] = {
      {30 * 172, period, 86, 4, true},  // 4X + 2 <= L
      {346, period, 86, 2, true},       // L = 345: only 2X + 2 fits
      // 60 per minute: lag 86 scores 0.8 of lag 172's support at 120's
      // weight, more than lag 172 at its own; the confidence, taken at lag
      // 86 itself, is 0.
      {346, 2 * period, 86, 2, false},
  };
  for (const auto& c : cases) {
    const QuickTempo t = autocorrelationTempo(pulses(c.frames, c.period), 44100, 256);
    EXPECT_EQ(t.lag, c.lag) << c.frames;
    EXPECT_EQ(t.multiple, c.multiple) << c.frames;
    EXPECT_EQ(t.confidence > 0.0, c.confident) << c.frames;
    EXPECT_LE(t.confidence, 1.0);
  }
  // On the fourth multiple the estimate is not held to fpm / 86.
  const QuickTempo steady = autocorrelationTempo(pulses(30 * 172, period), 44100, 256);
  EXPECT_NEAR(steady.bpm, 120, 0.1);
  EXPECT_NE(steady.bpm, kFramesPerMinute / 86);
}

TEST(QuickTempo, NoEstimate) {
  std::vector<double> single(1000, 0.0);
  single[500] = 1;  // energy, but no lag with support
  const struct {
    const char* name;
    std::vector<double> curve;
  } cases[] = {
      {"shorter than two seconds", pulses(344, 86.13)},
      {"silence", std::vector<double>(2000, 0.0)},
      {"one pulse", single},
  };
  for (const auto& c : cases) {
    const QuickTempo t = autocorrelationTempo(c.curve, 44100, 256);
    EXPECT_EQ(t.bpm, 0.0) << c.name;
    EXPECT_EQ(t.confidence, 0.0) << c.name;
  }
}

}  // namespace
}  // namespace zent::engine::analysis
