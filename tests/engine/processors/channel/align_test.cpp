/*
 * Checks the zent-align processor, a delay of a whole number of samples, through the latency it
 * reports and the exact samples it puts out. Comparisons are for equality, since a pure delay must
 * not alter a bit of the value. Several tests call the same processor twice to see what its rings
 * kept.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Align, DelayFromSamples) {
  struct Case {
    double samples;
    int delay;
  };
  // The delay is rounded to the nearest sample and held between 1 and 960000: 2.49 gives 2, 2.5
  // gives 3. NaN and both infinities give 1, so positive infinity does not become the maximum.
  const Case cases[] = {{kNaN, 1}, {kInf, 1}, {-kInf, 1}, {0, 1},          {-5, 1},
                        {2.5, 3},  {2.49, 2}, {1e9, 960000}, {960000.4, 960000}};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-align", {{"samples", c.samples}});
    EXPECT_EQ(p->latency(), c.delay) << c.samples;
  }
  auto unset = makePrepared("zent-align", {});
  EXPECT_EQ(unset->latency(), 1);
}

TEST(Align, OnlyPrepareReadsTheDelay) {
  auto p = makePrepared("zent-align", {{"samples", 4}});
  setParam(*p, "samples", 9);
  EXPECT_EQ(p->latency(), 4);
  p->prepare(64, 48000);
  EXPECT_EQ(p->latency(), 9);
}

TEST(Align, DelaysWhateverTheBlockSplit) {
  const int frames = 1000;
  const Channels in = {noise(1, 1.0, frames), noise(2, 1.0, frames)};
  // Blocks both shorter and longer than the 37-sample delay. The channels carry different noise,
  // so a swap would show.
  for (int block : {1, 7, 128, 512}) {
    auto p = makePrepared("zent-align", {{"samples", 37}});
    const Blocks run = runBlocks(*p, {in}, frames, block);
    for (int i = 0; i < frames; ++i) {
      const double l = i < 37 ? 0.0 : in[0][i - 37];
      const double r = i < 37 ? 0.0 : in[1][i - 37];
      ASSERT_EQ(run.out[0][i], l) << "block " << block << " frame " << i;
      ASSERT_EQ(run.out[1][i], r) << "block " << block << " frame " << i;
    }
  }
}

TEST(Align, MonoToBothAndNonFiniteAsZero) {
  std::vector<double> x(64, 0.25);
  x[3] = kNaN;
  x[4] = -kInf;
  auto p = makePrepared("zent-align", {{"samples", 5}});
  const Blocks run = runBlocks(*p, {{x}}, 64, 16);
  for (int i = 5; i < 64; ++i) {
    // The bad samples at 3 and 4 come out 5 frames later, at 8 and 9, as zeros.
    const double expected = (i == 8 || i == 9) ? 0.0 : 0.25;
    EXPECT_EQ(run.out[0][i], expected) << i;
    EXPECT_EQ(run.out[1][i], expected) << i;
  }
}

TEST(Align, PlaysOutItsRingWithoutInput) {
  auto p = makePrepared("zent-align", {{"samples", 3}});
  // Leaves exactly three ones in the rings; the next call has no input and must play them, then
  // silence.
  runBlocks(*p, {{std::vector<double>(3, 1.0)}}, 3, 3);
  const Blocks run = runBlocks(*p, {}, 6, 6);
  EXPECT_EQ(run.out[0], (std::vector<double>{1, 1, 1, 0, 0, 0}));
  EXPECT_EQ(run.out[1], (std::vector<double>{1, 1, 1, 0, 0, 0}));
}

TEST(Align, OneOutputStillMovesBothRings) {
  auto p = makePrepared("zent-align", {{"samples", 2}});
  const Channels in = {{1, 2, 3, 4}, {5, 6, 7, 8}};
  const Blocks first = runBlocks(*p, {in}, 4, 4, 1);
  EXPECT_EQ(first.out[0], (std::vector<double>{0, 0, 1, 2}));
  // After four frames with a delay of 2, the right ring still holds 7 and 8. They appear here only
  // if it also advanced while its output was absent.
  const Blocks second = runBlocks(*p, {}, 2, 2);
  EXPECT_EQ(second.out[1], (std::vector<double>{7, 8}));
}

}  // namespace
}  // namespace zent::test
