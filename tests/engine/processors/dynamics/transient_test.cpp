// "zent-trans": latency, transparency at zero amounts, the attack boost and
// sustain lift limits, the guard curve, band mode and its cross-fade, key.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

std::vector<double> delayedFloat(const std::vector<double>& x, int by, double gain = 1.0) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = static_cast<size_t>(by); i < x.size(); ++i) y[i] = static_cast<float>(x[i - static_cast<size_t>(by)]) * gain;
  return y;
}

// Silence, then a steady 1 kHz tone from `onset` to `end`, then silence.
std::vector<double> toneBurst(int frames, int onset, int end, double amplitude) {
  std::vector<double> x = sine(1000.0, amplitude, frames);
  for (int i = 0; i < frames; ++i) {
    if (i < onset || i >= end) x[static_cast<size_t>(i)] = 0.0;
  }
  return x;
}

TEST(Transient, LatencyFollowsTheRateOnly) {
  auto unprepared = dsp::createProcessor("zent-trans", 10);
  EXPECT_EQ(unprepared->latency(), 29);
  const std::pair<double, int> cases[] = {{44100, 26}, {48000, 29}, {96000, 58}, {192000, 115}};
  for (const auto& [rate, latency] : cases) {
    auto p = makePrepared("zent-trans", {{"attack", 50}, {"speed", 1}}, 128, rate);
    EXPECT_EQ(p->latency(), latency) << rate;
  }
}

TEST(Transient, ZeroAmountsOrZeroMixGiveTheDelayedInput) {
  const std::vector<double> x = noise(3, 0.9, 8000);
  struct Case {
    std::initializer_list<Param> params;
    double gain;
  };
  const Case cases[] = {
      {{}, 1.0},
      {{{"out", 6}}, std::pow(10.0, 0.3)},
      {{{"mix", 0}, {"out", 6}, {"attack", 100}, {"sustain", -100}}, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain);
    auto p = makePrepared("zent-trans", c.params);
    const Blocks run = runBlocks(*p, {{x, x}}, 8000, 128);
    const std::vector<double> expected = delayedFloat(x, 29, c.gain);
    for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(run.out[1][i], expected[i], 1e-15) << i;
  }
}

TEST(Transient, AttackBoostsTheOnsetTowardFifteenDecibelsAndNoFurther) {
  // A tone that starts at once and, from frame 24000, dies away over 50 ms.
  std::vector<double> x = toneBurst(48000, 4800, 48000, 0.05);
  for (size_t i = 24000; i < x.size(); ++i) x[i] *= std::exp(-(static_cast<double>(i) - 24000.0) / 2400.0);
  struct Case {
    std::initializer_list<Param> params;
    int from, to;  // where the gain moves
    double sign;
  };
  const Case cases[] = {
      {{{"attack", 100}}, 4800, 9600, 1.0},
      {{{"attack", -100}}, 4800, 9600, -1.0},
      {{{"sustain", 100}}, 24000, 48000, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sign);
    auto p = makePrepared("zent-trans", c.params);
    const Blocks run = runBlocks(*p, {{x, x}}, 48000, 128);
    const std::vector<double> d = delayedFloat(x, 29);
    double most = -1e9, least = 1e9;
    for (int i = c.from; i < c.to; ++i) {
      const size_t s = static_cast<size_t>(i);
      if (std::fabs(d[s]) < 1e-3) continue;
      const double db = 20.0 * std::log10(run.out[0][s] / d[s]);
      most = std::max(most, db);
      least = std::min(least, db);
    }
    if (c.sign > 0) {
      EXPECT_GT(most, 14.0);
      EXPECT_LE(most, 15.0 + 1e-9);
    } else {
      EXPECT_LT(least, -14.0);
      EXPECT_GE(least, -15.0 - 1e-9);
    }
    // Meters: largest >= 0, smallest <= 0.
    for (const auto& set : run.meters) {
      EXPECT_GE(set[0], 0.0);
      EXPECT_LE(set[1], 0.0);
    }
  }
  // The steady middle of the tone passes at 0 dB.
  auto p = makePrepared("zent-trans", {{"attack", 100}});
  const Blocks run = runBlocks(*p, {{x, x}}, 48000, 128);
  EXPECT_NEAR(run.out[0][20000] / delayedFloat(x, 29)[20000], 1.0, 1e-6);
  EXPECT_EQ(p->latency(), 29);
}

TEST(Transient, GuardLeavesQuietSamplesAndBendsLoudOnesBelowOne) {
  // Hand-worked: 0.70795 + 0.29205 tanh((|x| - 0.70795) / 0.29205).
  const std::pair<double, double> points[] = {
      {0.5, 0.5}, {0.7079457843841379, 0.7079457843841379}, {0.75, 0.7497117338384398},
      {1.0, 0.9303725682194234}, {-2.0, -0.9999160975621655}, {10.0, 1.0}};
  std::vector<double> x(600, 0.0);
  for (size_t i = 0; i < std::size(points); ++i) x[100 + i * 50] = points[i].first;
  auto p = makePrepared("zent-trans", {{"guard", 1}});
  const Blocks run = runBlocks(*p, {{x, x}}, 600, 128);
  for (size_t i = 0; i < std::size(points); ++i) {
    EXPECT_NEAR(run.out[0][100 + i * 50 + 29], static_cast<float>(points[i].second), 2e-7) << points[i].first;
  }
  const std::vector<double> loud = noise(4, 8.0, 8000);
  auto q = makePrepared("zent-trans", {{"guard", 1}, {"attack", 100}, {"sustain", 100}, {"out", 12}});
  for (const auto& channel : runBlocks(*q, {{loud, loud}}, 8000, 128).out) {
    for (double v : channel) ASSERT_LE(std::fabs(v), 1.0);
  }
}

TEST(Transient, BandModeSumsFlatAndCrossFadesOverTheSwitch) {
  // With no shaping the band path is the two Linkwitz-Riley splits summed:
  // an all-pass, so a tone keeps its level.
  for (double f : {40.0, 80.0, 1000.0, 8000.0, 15000.0}) {
    auto p = makePrepared("zent-trans", {{"band", 1}});
    const std::vector<double> s = sine(f, 0.5, 48000);
    const Blocks run = runBlocks(*p, {{s, s}}, 48000, 128);
    EXPECT_NEAR(20.0 * std::log10(toneMagnitude(run.out[0], f, 24000, 48000) / toneMagnitude(s, f, 24000, 48000)),
                0.0, 0.01)
        << f;
  }
  // Switching on at frame 4096 moves from the full band to the band path
  // over 1024 samples; the band path is what a processor that was on from
  // the start gives for the same samples after silence.
  const std::vector<double> x = noise(5, 0.5, 8192);
  std::vector<double> tail = x;
  std::fill(tail.begin(), tail.begin() + 4096, 0.0);
  auto bandFromStart = makePrepared("zent-trans", {{"band", 1}});
  const Blocks band = runBlocks(*bandFromStart, {{tail, tail}}, 8192, 128);
  auto switched = makePrepared("zent-trans", {});
  const std::vector<double> head(x.begin(), x.begin() + 4096), rest(x.begin() + 4096, x.end());
  runBlocks(*switched, {{head, head}}, 4096, 128);
  setParam(*switched, "band", 1);
  const Blocks after = runBlocks(*switched, {{rest, rest}}, 4096, 128);
  const std::vector<double> d = delayedFloat(x, 29);
  for (int k = 0; k < 2048; ++k) {
    const size_t t = static_cast<size_t>(4096 + k);
    const double w = std::min(1.0, (k + 1) / 1024.0);
    ASSERT_NEAR(after.out[0][static_cast<size_t>(k)], d[t] + w * (band.out[0][t] - d[t]), 1e-12) << k;
  }
}

TEST(Transient, ListenInBandModeGivesTheMiddleBand) {
  // A 40 Hz tone lies below the band (80 Hz to 8 kHz); 1 kHz inside it.
  for (const auto& [f, expectedDb] : {std::pair{40.0, -20.0}, std::pair{1000.0, 0.0}}) {
    auto p = makePrepared("zent-trans", {{"band", 1}, {"listen", 1}});
    const std::vector<double> s = sine(f, 0.5, 48000);
    const Blocks run = runBlocks(*p, {{s, s}}, 48000, 128);
    const double db = 20.0 * std::log10(toneMagnitude(run.out[0], f, 24000, 48000) / toneMagnitude(s, f, 24000, 48000));
    if (expectedDb < 0) {
      EXPECT_LT(db, expectedDb) << f;
    } else {
      EXPECT_NEAR(db, 0.0, 0.1) << f;
    }
  }
}

TEST(Transient, KeyDrivesTheDetector) {
  // A steady tone with a bursting key: the gain moves only with the key.
  const std::vector<double> x = sine(1000.0, 0.1, 48000);
  const std::vector<double> key = toneBurst(48000, 24000, 36000, 0.5);
  auto keyed = makePrepared("zent-trans", {{"attack", 100}, {"key", 1}});
  const Blocks k = runBlocks(*keyed, {{x, x}, {key, key}}, 48000, 128);
  const std::vector<double> d = delayedFloat(x, 29);
  double most = 0.0;
  for (size_t i = 24000; i < 26000; ++i) {
    if (std::fabs(d[i]) > 0.05) most = std::max(most, 20.0 * std::log10(k.out[0][i] / d[i]));
  }
  EXPECT_GT(most, 14.0);
  EXPECT_NEAR(k.out[0][20000] / d[20000], 1.0, 1e-9);
}

}  // namespace
}  // namespace zent::test
