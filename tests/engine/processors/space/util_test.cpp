// The channel utility: its stereo matrix against one worked here for each
// setting, the ramp and smoother after a change, the all-pass's magnitude
// and phase, the output guard.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Each test plays a known signal through a zent-util processor and compares the output with values
// computed in the test. Settings passed to makePrepared must hold from the first sample, while
// setParam after a normally played block starts a gradual change. The ramp test therefore plays
// 128 frames before it changes anything, and the filter tests measure only late samples, once the
// start-up transient has died away.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

TEST(Util, UnsetPassesTheInputBitForBit) {
  const int n = 1000;
  Channels in = {noise(1, 0.7, n), noise(2, 0.7, n)};
  in[0][5] = kNaN;
  for (int block : {1, 7, 100, 128, 512}) {
    auto p = makePrepared("zent-util", {}, 512);
    const Blocks run = runBlocks(*p, {in}, n, block);
    std::vector<double> left = in[0];
    // The one departure from bit-for-bit is a NaN input sample, which must come out as 0 without
    // disturbing the samples after it or the other channel.
    left[5] = 0.0;
    EXPECT_EQ(run.out[0], left) << block;
    EXPECT_EQ(run.out[1], in[1]) << block;
    EXPECT_EQ(p->latency(), 0);
  }
}

// The matrix a setting applies, worked by hand: out = [[a, b], [c, d]] in.
struct Matrix {
  double a, b, c, d;
};

TEST(Util, SettingsMatchTheirMatrices) {
  const double half = std::pow(10.0, -6.0 / 20.0);
  // Pan leaves the near side at 1 and scales the far side by cos(|pan| x pi / 2): 0.5 gives cos(pi
  // / 4), about 0.707, on the left. A pan of 7 is held at 1, so the left all but vanishes.
  const double quarterPan = std::cos(kPi / 4.0);
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    Matrix m;
  };
  // Width w puts (1 + w) / 2 on the diagonal and (1 - w) / 2 off it, so w = 2 gives 1.5 and -0.5.
  // The combined cases fix the order: channel choice before inversion, inversion before swap,
  // width before pan. A switch is on only above 0.5, while chan rounds halves upward (-0.5 to 0,
  // 1.5 to 2) and falls back to stereo at 3. A NaN gain or width acts as if unset.
  const Case cases[] = {
      {"gain -6 dB", {{"gain", -6}}, {half, 0, 0, half}},
      {"pan right half", {{"pan", 0.5}}, {quarterPan, 0, 0, 1}},
      {"pan left full", {{"pan", -1}}, {1, 0, 0, std::cos(kPi / 2)}},
      {"pan clamped", {{"pan", 7}}, {std::cos(kPi / 2), 0, 0, 1}},
      {"width 0", {{"width", 0}}, {0.5, 0.5, 0.5, 0.5}},
      {"width -1", {{"width", -1}}, {0, 1, 1, 0}},
      {"width 2", {{"width", 2}}, {1.5, -0.5, -0.5, 1.5}},
      {"mono ignores width", {{"mono", 1}, {"width", 3}}, {0.5, 0.5, 0.5, 0.5}},
      {"swap", {{"swap", 1}}, {0, 1, 1, 0}},
      {"invL", {{"invL", 1}}, {-1, 0, 0, 1}},
      {"invR", {{"invR", 0.6}}, {1, 0, 0, -1}},
      {"switch at a half is off", {{"invR", 0.5}}, {1, 0, 0, 1}},
      {"chan 1", {{"chan", 1}}, {1, 0, 1, 0}},
      {"chan 1.5 is 2", {{"chan", 1.5}}, {0, 1, 0, 1}},
      {"chan -0.5 is stereo", {{"chan", -0.5}}, {1, 0, 0, 1}},
      {"chan 0.5 is 1", {{"chan", 0.5}}, {1, 0, 1, 0}},
      {"chan 3 is stereo", {{"chan", 3}}, {1, 0, 0, 1}},
      {"invert then swap", {{"invL", 1}, {"swap", 1}}, {0, 1, -1, 0}},
      {"chan 2, invert left", {{"chan", 2}, {"invL", 1}}, {0, -1, 0, 1}},
      {"mute", {{"mute", 1}, {"gain", 6}}, {0, 0, 0, 0}},
      {"gain, pan, width", {{"gain", -6}, {"pan", 0.5}, {"width", 0}}, {half * quarterPan * 0.5, half * quarterPan * 0.5, half * 0.5, half * 0.5}},
      {"gain NaN", {{"gain", kNaN}, {"width", kNaN}}, {1, 0, 0, 1}},
  };
  const int n = 300;
  const Channels in = {noise(3, 0.5, n), noise(4, 0.5, n)};
  for (const Case& c : cases) {
    for (int block : {7, 128}) {
      SCOPED_TRACE(std::string(c.what) + " block " + std::to_string(block));
      auto p = makePrepared("zent-util", c.params, 128);
      const Blocks run = runBlocks(*p, {in}, n, block);
      for (int i = 0; i < n; ++i) {
        ASSERT_NEAR(run.out[0][i], c.m.a * in[0][i] + c.m.b * in[1][i], 1e-15) << i;
        ASSERT_NEAR(run.out[1][i], c.m.c * in[0][i] + c.m.d * in[1][i], 1e-15) << i;
      }
    }
  }
}

TEST(Util, OneInputFeedsBothSidesAndOneOutputHoldsTheRight) {
  const int n = 256;
  const std::vector<double> x = noise(5, 0.5, n);
  auto both = makePrepared("zent-util", {{"gain", -3}}, 128);
  const Blocks run = runBlocks(*both, {{x}}, n, 128, 3);
  EXPECT_EQ(run.out[0], run.out[1]);
  EXPECT_EQ(run.out[2], std::vector<double>(n, 0.0));
  // Panning left lowers only the right side, so the single output can match just the right
  // channel: neither the left channel nor a sum of both would fit.
  auto single = makePrepared("zent-util", {{"pan", -0.5}}, 128);
  const Channels in = {noise(6, 0.5, n), noise(7, 0.5, n)};
  const Blocks one = runBlocks(*single, {in}, n, 128, 1);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(one.out[0][i], std::cos(kPi / 4) * in[1][i], 1e-15);
}

// A change of gain: a 128-sample linear ramp of the target, followed by a
// one-pole smoother with a 5 ms time constant, simulated here.
TEST(Util, ChangesRampThenSmooth) {
  const int n = 4096;
  const std::vector<double> ones(n, 1.0);
  for (int block : {1, 7, 128}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-util", {{"gain", 0}}, 128);
    runBlocks(*p, {{ones}}, 128, 128);
    setParam(*p, "gain", -20);
    const Blocks run = runBlocks(*p, {{ones}}, n, block);
    // 5 ms at 48 kHz is 240 samples, so each step closes k, about 0.0042, of the remaining
    // distance to the ramp.
    const double k = 1.0 - std::exp(-1.0 / 240.0);
    double smooth = 1.0;
    for (int i = 0; i < n; ++i) {
      // The ramp moves on the very first sample: i = 0 gives 1 - 0.9 / 128, about 0.993, and i =
      // 127 reaches 0.1 (-20 dB). Its length stays 128 samples whatever the block size, so one
      // expected curve serves all three runs.
      const double ramp = i + 1 >= 128 ? 0.1 : 1.0 + (0.1 - 1.0) * (i + 1) / 128.0;
      smooth += (ramp - smooth) * k;
      ASSERT_NEAR(run.out[0][i], smooth, 1e-12) << i;
    }
    EXPECT_NEAR(run.out[1][n - 1], 0.1, 1e-6);
  }
  // mute fades out without a step and back in the same way
  auto p = makePrepared("zent-util", {}, 128);
  runBlocks(*p, {{ones}}, 128, 128);
  setParam(*p, "mute", 1);
  const Blocks out = runBlocks(*p, {{ones}}, n, 128);
  EXPECT_GT(out.out[0][0], 0.99);
  // After the ramp about 3970 samples remain, over 16 time constants of the smoother, which brings
  // the level well below 1e-6.
  EXPECT_LT(out.out[0][n - 1], 1e-6);
  for (int i = 1; i < n; ++i) ASSERT_LE(out.out[0][i], out.out[0][i - 1]);
}

// Unit magnitude everywhere, -180 degrees at the centre: a tone at phHz comes
// out inverted, with ph on the chosen sides only.
TEST(Util, AllPassTurnsHalfAPeriodAtItsCentre) {
  const int n = 48000;
  // ph selects the filtered sides: 1 the left, 2 the right, 3 both. The unfiltered side must still
  // match its input.
  for (const auto& [ph, left, right] : {std::tuple{1.0, true, false}, std::tuple{2.0, false, true}, std::tuple{3.0, true, true}}) {
    for (double hz : {100.0, 1000.0, 21600.0}) {
      SCOPED_TRACE(std::to_string(ph) + " at " + std::to_string(hz));
      const double design = hz == 21600.0 ? 100000.0 : hz;  // clamped to 0.45 of the rate
      auto p = makePrepared("zent-util", {{"ph", ph}, {"phHz", design}, {"phQ", 10}}, 512);
      const std::vector<double> x = sine(hz, 0.5, n);
      const Blocks run = runBlocks(*p, {{x, x}}, n, 512);
      for (int side = 0; side < 2; ++side) {
        const bool filtered = side == 0 ? left : right;
        // Only the last 2000 samples are compared because the filter rings first. At 100 Hz and Q
        // 10 its time constant is Q / (pi x f), about 32 ms or 1530 samples, so some 30 of them
        // have passed by then.
        for (int i = n - 2000; i < n; ++i) ASSERT_NEAR(run.out[side][i], filtered ? -x[i] : x[i], 1e-6) << i;
      }
    }
  }
  // magnitude one at other frequencies, Q 0.71 at 100 Hz
  for (double hz : {20.0, 60.0, 250.0, 3000.0, 15000.0}) {
    auto p = makePrepared("zent-util", {{"ph", 3}}, 512);
    const std::vector<double> x = sine(hz, 0.5, n);
    const Blocks run = runBlocks(*p, {{x}}, n, 512);
    // Away from the centre the phase shift varies with frequency, so tone levels are compared
    // instead of samples. Input and output are measured over the same second half, past the
    // transient.
    EXPECT_NEAR(toneMagnitude(run.out[0], hz, n / 2, n), toneMagnitude(x, hz, n / 2, n), 1e-6) << hz;
  }
}

// A gain that overflows silences the block; the next usable block starts on
// its target.
TEST(Util, GuardSilencesAnOverflowingGain) {
  const int n = 256;
  const std::vector<double> x = noise(8, 0.5, n);
  // 7000 dB is a factor of 10^350, beyond the largest double (about 1.8 x 10^308), so the gain
  // becomes infinite. The DC blocker and all-pass are on as well, so stages with memory run during
  // the overflow.
  auto p = makePrepared("zent-util", {{"gain", 7000}, {"dc", 1}, {"ph", 3}}, 128);
  const Blocks loud = runBlocks(*p, {{x, x}}, n, 128);
  EXPECT_EQ(loud.out[0], std::vector<double>(n, 0.0));
  EXPECT_EQ(loud.out[1], std::vector<double>(n, 0.0));
  setParam(*p, "gain", -6);
  setParam(*p, "dc", 0);
  setParam(*p, "ph", 0);
  const Blocks back = runBlocks(*p, {{x, x}}, n, 128);
  // The match holds from sample 0, so the gain must start at its new target, about 0.501, and not
  // ramp from the unusable one. With dc and ph off again, the expected output is just the scaled
  // input.
  for (int i = 0; i < n; ++i) ASSERT_NEAR(back.out[0][i], std::pow(10.0, -0.3) * x[i], 1e-15) << i;
}

TEST(Util, DcBlockerRemovesAnOffset) {
  const int n = 48000;
  std::vector<double> x = sine(1000, 0.25, n);
  for (double& v : x) v += 0.5;
  auto p = makePrepared("zent-util", {{"dc", 1}}, 512);
  const Blocks run = runBlocks(*p, {{x}}, n, 512);
  double mean = 0.0;
  // The last 4800 samples hold exactly 100 periods of the 1 kHz tone, 48 samples each, so the sine
  // averages to zero and the mean shows only the offset that is left. The 43200 samples before
  // them give the blocker time to settle.
  for (int i = n - 4800; i < n; ++i) mean += run.out[0][i] / 4800.0;
  EXPECT_NEAR(mean, 0.0, 1e-4);
  EXPECT_NEAR(toneMagnitude(run.out[0], 1000, n - 4800, n), toneMagnitude(x, 1000, n - 4800, n), 1e-3);
}

}  // namespace
}  // namespace zent::test
