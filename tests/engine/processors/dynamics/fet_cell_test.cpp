// "zent-fet-cell": latency and the dry path, the linear wet path, and the
// static curve of the gain computer with its knee.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

std::vector<double> square(double amplitude, int period, int frames) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) x[static_cast<size_t>(i)] = (i / (period / 2)) % 2 == 0 ? amplitude : -amplitude;
  return x;
}

TEST(FetCell, MixZeroIsTheInputDelayedByTheLatency) {
  EXPECT_EQ(dsp::createProcessor("zent-fet-cell", 13)->latency(), 0);
  const std::pair<double, int> cases[] = {{44100, 92}, {48000, 92}, {59999, 92}, {60000, 88}, {96000, 88}};
  const std::vector<double> x = noise(3, 0.9, 4096);
  for (const auto& [rate, latency] : cases) {
    SCOPED_TRACE(rate);
    auto p = makePrepared("zent-fet-cell", {{"mix", 0}, {"out", 6}, {"drive", 1}, {"all", 1}}, 128, rate);
    EXPECT_EQ(p->latency(), latency);
    const Blocks run = runBlocks(*p, {{x, x}}, 4096, 128);
    const double gain = std::pow(10.0, 0.3);
    for (int i = 0; i < 4096; ++i) {
      const double expected = i < latency ? 0.0 : x[static_cast<size_t>(i - latency)] * gain;
      ASSERT_EQ(run.out[0][static_cast<size_t>(i)], expected) << i;
    }
  }
}

TEST(FetCell, WithoutDriveOrReductionTheWetPathIsLinear) {
  for (double engine : {1.0, 2.0}) {
    SCOPED_TRACE(engine);
    // A click comes out at the latency, spread only by the half-band filters.
    auto p = makePrepared("zent-fet-cell", {{"drive", 0}, {"ratio", 1}, {"engine", engine}});
    std::vector<double> click(2048, 0.0);
    click[100] = 0.5;
    const Blocks run = runBlocks(*p, {{click, click}}, 2048, 128);
    size_t peak = 0;
    for (size_t i = 0; i < run.out[0].size(); ++i) {
      if (std::fabs(run.out[0][i]) > std::fabs(run.out[0][peak])) peak = i;
    }
    EXPECT_EQ(peak, 192u);
    EXPECT_NEAR(run.out[0][peak], 0.5, 0.01);
    // A 1 kHz tone keeps its level (the 3 Hz DC tracker and the half-band
    // pass band are flat there), and a 2x gain in gives 2x out.
    auto q = makePrepared("zent-fet-cell", {{"drive", 0}, {"ratio", 1}, {"engine", engine}});
    const std::vector<double> s = sine(1000.0, 0.5, 48000);
    const Blocks tone = runBlocks(*q, {{s, s}}, 48000, 128);
    EXPECT_NEAR(20.0 * std::log10(toneMagnitude(tone.out[1], 1000.0, 24000, 48000) / toneMagnitude(s, 1000.0, 24000, 48000)),
                0.0, 0.01);
  }
}

TEST(FetCell, StaticCurveFollowsTheKnee) {
  // Threshold -10 dB, ratio 4, 6 dB knee: overshoot o gives z = 0 below
  // -3 dB, (o + 3)^2 / 12 inside the knee, o above it; GR = 0.75 z.
  struct Case {
    double inputDb, grDb;
  };
  const Case cases[] = {{-16.0, 0.0}, {-12.0, 0.0625}, {-10.0, 0.5625}, {-8.0, 1.5625}, {-4.0, 4.5}, {0.0, 7.5}};
  for (double engine : {1.0, 2.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "engine " << engine << " input " << c.inputDb);
      auto p = makePrepared("zent-fet-cell", {{"drive", 0}, {"engine", engine}, {"release", 50}});
      const std::vector<double> x = square(std::pow(10.0, c.inputDb / 20.0), 480, 48000);
      const Blocks run = runBlocks(*p, {{x, x}}, 48000, 128);
      ASSERT_FALSE(run.meters.empty());
      const double gr = -20.0 * std::log10(run.meters.back()[1]);
      if (engine == 1.0) {
        EXPECT_NEAR(gr, c.grDb, 0.01);
      } else if (c.grDb > 0.0) {
        // Engine 2 detects the oversampled wet signal, whose band-limited
        // square edges overshoot by up to about 1 dB.
        EXPECT_GE(gr, c.grDb);
        EXPECT_LE(gr, c.grDb + 0.8);
      }
    }
  }
}


TEST(FetCell, AllRaisesTheRatioFromTwelveTowardTwenty) {
  // All on: a 2.5 dB knee (z = (o + 1.25)^2 / 5 inside it) and the ratio
  // 12 + 8 z / (z + 8) whatever "ratio" says; GR = (1 - 1 / R) z. The
  // threshold is -60 dB, so the curve in the detector path is linear
  // within 0.01 dB.
  struct Case {
    double overshoot, grDb;
  };
  const Case cases[] = {{-2.0, 0.0}, {0.0, 0.287095}, {1.0, 0.934005}, {10.0, 9.391892}, {24.0, 22.666667}};
  for (double ratio : {1.0, 100.0}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "ratio " << ratio << " overshoot " << c.overshoot);
      auto p = makePrepared("zent-fet-cell", {{"drive", 0}, {"all", 1}, {"thresh", -60}, {"ratio", ratio}, {"release", 50}});
      const std::vector<double> x = square(std::pow(10.0, (c.overshoot - 60.0) / 20.0), 480, 48000);
      const Blocks run = runBlocks(*p, {{x, x}}, 48000, 128);
      ASSERT_FALSE(run.meters.empty());
      EXPECT_NEAR(-20.0 * std::log10(run.meters.back()[1]), c.grDb, 0.01);
    }
  }
}

TEST(FetCell, ReleaseSlowsWithTheLongTermAverage) {
  // After 4 s at a steady reduction GR0 the long-term average a is GR0.
  // Once the input stops and the detector has fallen away (within 50 ms),
  // GR decays as exp(-t / (release x s)), s = 1 + 0.84 memory q + all x
  // (1.5 q - 0.24), q = a / (a + 10). Measured over 50.67 ms windows (19
  // blocks) from 0.1 s after the stop, while a is still within 2 % of GR0.
  struct Case {
    double memory, all;
  };
  const Case cases[] = {{0.0, 0.0}, {0.5, 0.0}, {1.0, 0.0}, {1.0, 1.0}, {0.0, 1.0}};
  constexpr int kWindow = 19 * 128;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "memory " << c.memory << " all " << c.all);
    auto p = makePrepared("zent-fet-cell", {{"drive", 0}, {"thresh", -30}, {"release", 1000}, {"memory", c.memory}, {"all", c.all}});
    const std::vector<double> x = square(0.3, 480, 4 * 48000);
    const Blocks steady = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
    ASSERT_FALSE(steady.meters.empty());
    const double gr0 = -20.0 * std::log10(steady.meters.back()[1]);
    const double q = gr0 / (gr0 + 10.0);
    const double slower = 1.0 + 0.84 * c.memory * q + c.all * (1.5 * q - 0.24);
    const double expected = std::exp(-kWindow / 48000.0 / slower);
    std::vector<double> gr;
    const std::vector<double> silence(kWindow, 0.0);
    for (int w = 0; w < 5; ++w) {
      const Blocks run = runBlocks(*p, {{silence, silence}}, kWindow, 128);
      ASSERT_EQ(run.meters.size(), 1u);
      gr.push_back(-20.0 * std::log10(run.meters[0][1]));
    }
    for (size_t w = 2; w + 1 < gr.size(); ++w) EXPECT_NEAR(gr[w + 1] / gr[w], expected, 1e-3) << w;
  }
}

}  // namespace
}  // namespace zent::test
