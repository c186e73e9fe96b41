// The master level meter: the RMS of the mid signal over 8192 samples against
// hand-worked levels of whole-period sines, and its publication grid.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// 375 Hz at 48 kHz: 128 samples a period, 64 periods in the window.
std::vector<double> tone(double amplitude, int frames) { return sine(375.0, amplitude, frames); }

TEST(MasterLevel, MidRmsOfTheLastWindow) {
  struct Case {
    Channels in;
    double level;
  };
  const int n = 19 * 128 * 4;
  std::vector<double> minus = tone(-0.5, n);
  const Case cases[] = {
      {{tone(1.0, n), tone(1.0, n)}, 20 * std::log10(1 / std::sqrt(2.0))},
      {{tone(0.5, n), tone(0.1, n)}, 20 * std::log10(0.3 / std::sqrt(2.0))},
      {{tone(0.5, n), minus}, -120.0},                                      // the mid cancels
      {{tone(0.25, n)}, 20 * std::log10(0.25 / std::sqrt(2.0))},            // mono: measured directly
      {{std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)}, -120.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    auto p = makePrepared("zent-master-level", {}, 128);
    const Blocks run = runBlocks(*p, {c.in}, n, 128);
    ASSERT_FALSE(run.meters.empty());
    EXPECT_NEAR(run.meters.back()[0], c.level, 1e-5);
    EXPECT_TRUE(std::isnan(run.meters.back()[1]));
    EXPECT_EQ(run.out[0], c.in[0]);
    EXPECT_EQ(run.out[1], c.in.back());
  }
  auto side = makePrepared("zent-master-level", {{"side", 1}}, 128);
  const Blocks run = runBlocks(*side, {{tone(1.0, n)}}, n, 128);
  EXPECT_TRUE(std::isnan(run.meters.back()[0]));
  EXPECT_NEAR(run.meters.back()[1], 20 * std::log10(1 / std::sqrt(2.0)), 1e-5);
}

// Publication at the first 128-sample boundary after 2400 counted samples:
// every 2432 samples with blocks of 128, every 3200 with blocks of 100.
TEST(MasterLevel, PublishesOnTheGrid) {
  for (const auto& [block, every] : {std::pair{128, 2432}, std::pair{100, 3200}, std::pair{64, 2432}}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-master-level", {}, block);
    const int frames = every * 5;
    const std::vector<double> x = tone(0.5, frames);
    std::vector<int> published;
    for (int start = 0; start < frames; start += block) {
      const std::vector<double> part(x.begin() + start, x.begin() + start + block);
      if (!runBlocks(*p, {{part}}, block, block).meters.empty()) published.push_back(start + block);
    }
    EXPECT_EQ(published, (std::vector<int>{every, 2 * every, 3 * every, 4 * every, 5 * every}));
  }
}

TEST(MasterLevel, ReadMetersRules) {
  double out[2] = {7, 7};
  auto p = makePrepared("zent-master-level", {}, 2432);
  const std::vector<double> x = tone(0.5, 2432);
  const double* channels[1] = {x.data()};
  const dsp::InputBus bus{channels, 1};
  std::vector<double> o(2432);
  double* outs[1] = {o.data()};
  p->process(&bus, 1, outs, 1, 2432);
  EXPECT_EQ(p->readMeters(out, 0), 0);
  EXPECT_EQ(p->readMeters(out, 1), 1);
  EXPECT_EQ(out[1], 7.0);
  EXPECT_EQ(p->readMeters(out, 2), 0);  // read once
  EXPECT_TRUE(p->hasMeters());
  // A block beyond the prepared size is silence and counts for nothing.
  const std::vector<double> big = tone(0.5, 4864);
  const double* bigChannels[1] = {big.data()};
  const dsp::InputBus bigBus{bigChannels, 1};
  std::vector<double> bigOut(4864, 1.0);
  double* bigOuts[1] = {bigOut.data()};
  p->process(&bigBus, 1, bigOuts, 1, 4864);
  EXPECT_EQ(bigOut, std::vector<double>(4864, 0.0));
  EXPECT_EQ(p->readMeters(out, 2), 0);
}

}  // namespace
}  // namespace zent::test
