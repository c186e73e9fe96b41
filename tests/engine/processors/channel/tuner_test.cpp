/*
 * Checks the mute switch of "zent-tuner" by feeding constant levels through it, so that each
 * output sample reads directly as the gain applied. A mute set before the first block acts at
 * once, while a later change fades linearly over 128 samples, starting from the gain reached so
 * far. The tests also cover missing, silent and NaN input.
 */
#include <gtest/gtest.h>

#include <limits>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

const Channels kOnes = {std::vector<double>(1024, 1.0), std::vector<double>(1024, -0.5)};

TEST(Tuner, MuteValues) {
  struct Case {
    double mute;
    bool silent;
  };
  // The threshold is strict: 0.5 stays audible. Infinity does too, so a bare "mute > 0.5" would
  // fail here.
  const Case cases[] = {{1, true}, {0.51, true}, {0.5, false}, {0, false}, {kNaN, false}, {kInf, false}};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-tuner", {{"mute", c.mute}});
    EXPECT_EQ(p->latency(), 0);
    const Blocks run = runBlocks(*p, {kOnes}, 256, 128);
    EXPECT_EQ(run.out[0][0], c.silent ? 0.0 : 1.0) << c.mute;  // no fade at the start
    EXPECT_EQ(run.out[1][255], c.silent ? 0.0 : -0.5) << c.mute;
  }
}

TEST(Tuner, UnmuteFadesOver128Samples) {
  for (int block : {1, 50, 512}) {
    auto p = makePrepared("zent-tuner", {{"mute", 1}});
    // Audio must run before the change, since a value set before the first block takes effect
    // without a fade.
    runBlocks(*p, {kOnes}, 64, 64);
    setParam(*p, "mute", 0);
    const Blocks run = runBlocks(*p, {kOnes}, 512, block);
    for (int k = 1; k <= 128; ++k) EXPECT_NEAR(run.out[0][k - 1], k / 128.0, 1e-12) << k;
    // Equality is exact from frame 127, the 128th sample, so the ramp may leave no rounding
    // residue.
    for (int i = 127; i < 512; ++i) ASSERT_EQ(run.out[0][i], 1.0) << "block " << block << " frame " << i;
    EXPECT_EQ(run.out[1][511], -0.5);
  }
}

TEST(Tuner, ReversalRestartsFromTheGainReached) {
  auto p = makePrepared("zent-tuner", {});
  runBlocks(*p, {kOnes}, 16, 16);
  setParam(*p, "mute", 1);
  const Blocks down = runBlocks(*p, {kOnes}, 64, 64);
  EXPECT_NEAR(down.out[0][63], 0.5, 1e-12);
  setParam(*p, "mute", 0);
  const Blocks up = runBlocks(*p, {kOnes}, 200, 200);
  // The new fade again takes 128 samples, now covering only 0.5: 64 steps of 0.5 / 128 give 0.75.
  EXPECT_NEAR(up.out[0][0], 0.5 + 0.5 / 128, 1e-12);
  EXPECT_NEAR(up.out[0][63], 0.75, 1e-12);
  EXPECT_EQ(up.out[0][127], 1.0);
}

TEST(Tuner, MonoNaNAndSilentBlocks) {
  std::vector<double> x(32, 0.25);
  x[5] = kNaN;
  auto p = makePrepared("zent-tuner", {});
  const Blocks run = runBlocks(*p, {{x}}, 32, 32);
  // The NaN becomes zero in both outputs fed by the single input, and the next sample is
  // unaffected.
  EXPECT_EQ(run.out[0][5], 0.0);
  EXPECT_EQ(run.out[1][5], 0.0);
  EXPECT_EQ(run.out[1][6], 0.25);

  const Blocks zeros = runBlocks(*p, {{std::vector<double>(32, 0.0)}}, 32, 32, 4);
  for (const auto& channel : zeros.out) EXPECT_EQ(channel, std::vector<double>(32, 0.0));
  const Blocks none = runBlocks(*p, {}, 32, 32, 3);
  for (const auto& channel : none.out) EXPECT_EQ(channel, std::vector<double>(32, 0.0));
}

}  // namespace
}  // namespace zent::test
