// "zent-fet-cell": latency and the dry path, the linear wet path, and the
// static curve of the gain computer with its knee.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/processors/registry.h"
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

}  // namespace
}  // namespace zent::test
