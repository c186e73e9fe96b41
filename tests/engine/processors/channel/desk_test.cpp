/*
 * Runs the desk processor through the harness and compares whole output buffers or single tones
 * between runs. Most comparisons are bit exact: two settings that should mean the same must give
 * identical samples from freshly prepared processors. The remaining tests measure level,
 * harmonics, crosstalk and noise after a settling time. Tests of a parameter change or of recovery
 * keep one processor across two runs, so that its state carries over.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kFrames = 9600;

// Prepares a new processor for the run, so two calls start from the same state and their outputs
// can be compared sample by sample. The latency of 12 and the absence of meters are checked on the
// way, whatever the parameters.
Blocks runDesk(std::initializer_list<Param> params, const std::vector<Channels>& buses, int frames, int block = 128,
               int outputs = 2) {
  auto p = makePrepared("zent-desk", params);
  EXPECT_EQ(p->latency(), 12);
  EXPECT_FALSE(p->hasMeters());
  return runBlocks(*p, buses, frames, block, outputs);
}

double db(double x) { return 20 * std::log10(x); }

TEST(Desk, DefaultsKeepTheLevelTwelveSamplesLate) {
  const Channels in = {sine(1000, 0.1, kFrames), sine(1000, 0.1, kFrames)};
  const Blocks run = runDesk({}, {in}, kFrames);
  for (int ch = 0; ch < 2; ++ch) {
    // The makeup normalises the chain at 1 kHz up to the unit's +-0.025 dB.
    EXPECT_NEAR(db(toneMagnitude(run.out[ch], 1000, 4800, kFrames)), -20.0, 0.03) << ch;
    // In phase with the input delayed by 12 samples.
    double err = 0.0;
    // A misalignment of one sample would already give an error of 0.1 * 2 sin(pi / 48) = 0.013 at
    // 1 kHz, well above the limit, so this checks the delay as well as the shape.
    for (int i = 4800; i < kFrames; ++i) err = std::max(err, std::fabs(run.out[ch][i] - in[ch][i - 12]));
    EXPECT_LT(err, 0.005) << ch;
  }
}

TEST(Desk, SerialGivesTheUnit) {
  // Both channels get the same noise, so a difference between the outputs can come only from the
  // units.
  const Channels in = {noise(1, 0.3, 4096), noise(1, 0.3, 4096)};
  const Blocks a = runDesk({{"serial", 1}}, {in}, 4096);
  const Blocks b = runDesk({{"serial", 1}}, {in}, 4096);
  const Blocks c = runDesk({{"serial", 2}}, {in}, 4096);
  EXPECT_EQ(a.out, b.out);
  EXPECT_NE(a.out[0], c.out[0]);
  EXPECT_NE(a.out[0], a.out[1]);  // seeds 2n and 2n + 1
  // A NaN serial must act like a parameter that was not given.
  const Blocks unset = runDesk({{"serial", kNaN}}, {in}, 4096);
  const Blocks zero = runDesk({}, {in}, 4096);
  EXPECT_EQ(unset.out, zero.out);
}

TEST(Desk, ModelAndSwitchValues) {
  const Channels in = {noise(2, 0.3, 2048), noise(3, 0.3, 2048)};
  struct Case {
    Param given;
    Param same;
  };
  // Pairs of a raw value and the one it must act as: model is rounded and clamped to 0 to 3, role
  // switches on above one half, drive stops at 36 dB, leak at zero, and NaN falls back to the
  // default.
  const Case cases[] = {
      {{"model", 1.6}, {"model", 2}}, {{"model", -3}, {"model", 0}},  {{"model", 7}, {"model", 3}},
      {{"model", kNaN}, {"model", 0}}, {{"role", 0.7}, {"role", 1}},   {{"role", 0.5}, {"role", 0}},
      {{"drive", 99}, {"drive", 36}}, {{"drive", kNaN}, {"drive", 0}}, {{"leak", -1}, {"leak", 0}},
      {{"load", kNaN}, {"load", 8}},
  };
  // Both runs start from model 3 and differ in the case's own parameter, so equal buffers mean
  // that the two values were taken as the same.
  for (const Case& c : cases) {
    const Blocks a = runDesk({{"model", 3}, c.given}, {in}, 2048);
    const Blocks b = runDesk({{"model", 3}, c.same}, {in}, 2048);
    EXPECT_EQ(a.out, b.out) << c.given.name << " " << c.given.value;
  }
}

// In role 1 of this model a load of 17 doubles the distortion factor of the default load of 8,
// which is 6.02 dB on the second harmonic. Role 0 must ignore the load to the last bit.
TEST(Desk, LoadScalesOnlyWhereTheRoleSaysSo) {
  const int frames = 48000;
  const Channels in = {sine(1000, 0.25, frames), sine(1000, 0.25, frames)};
  const Blocks base = runDesk({{"model", 1}, {"role", 1}}, {in}, frames);
  const Blocks loaded = runDesk({{"model", 1}, {"role", 1}, {"load", 17}}, {in}, frames);
  const auto h2 = [&](const Blocks& run) {
    return db(toneMagnitude(run.out[0], 2000, 24000, frames) / toneMagnitude(run.out[0], 1000, 24000, frames));
  };
  EXPECT_NEAR(h2(loaded) - h2(base), db(2.0), 0.05);

  const Blocks role0 = runDesk({{"model", 1}}, {in}, 4096);
  const Blocks role0Loaded = runDesk({{"model", 1}, {"load", 17}}, {in}, 4096);
  EXPECT_EQ(role0.out, role0Loaded.out);

  // Noise alone: the same sequence, sqrt(2) louder.
  const Blocks quiet = runDesk({{"model", 1}, {"role", 1}, {"noise", 1}}, {}, 4096);
  // Twice the noise power is sqrt(2) in amplitude. The tight tolerance works because both runs
  // draw the same sequence, so the ratio holds per sample and not just on average.
  const Blocks louder = runDesk({{"model", 1}, {"role", 1}, {"noise", 1}, {"load", 17}}, {}, 4096);
  EXPECT_NEAR(rms(louder.out[0], 0, 4096) / rms(quiet.out[0], 0, 4096), std::sqrt(2.0), 1e-9);
}

TEST(Desk, LeakIsHighPassedCrosstalkInShortBlocks) {
  const Channels silentRight = {std::vector<double>(kFrames, 0.0), std::vector<double>(kFrames, 0.0)};
  // 40 dB down at 10 kHz; the first-order high-pass at 20 kHz takes 6.94 dB
  // more at 5 kHz (48 kHz rate).
  for (const auto& [frequency, expectedDb] : {std::pair{10000.0, -40.0}, std::pair{5000.0, -46.94}}) {
    // With frequencies warped by tan(pi f / 48000), the high-pass has a gain of 0.0906 at 5 kHz
    // and 0.2014 at 10 kHz. Their ratio of 0.45 is the 6.94 dB. The right input is silent, so its
    // output is crosstalk alone.
    Channels in = silentRight;
    in[0] = sine(frequency, 0.1, kFrames);
    const Blocks run = runDesk({{"leak", 0.01}}, {in}, kFrames);
    const double ratio = toneMagnitude(run.out[1], frequency, 4800, kFrames) /
                         toneMagnitude(run.out[0], frequency, 4800, kFrames);
    EXPECT_NEAR(db(ratio), expectedDb, 0.3) << frequency;
    // Blocks longer than 128 frames carry no crosstalk. 9600 frames make 37 blocks of 256 and a
    // last one of 128, which is why the check below stops 128 frames early.
    const Blocks longBlocks = runDesk({{"leak", 0.01}}, {in}, kFrames, 256);
    double most = 0.0;  // the last block is 128 frames long and carries crosstalk again
    for (int i = 0; i < kFrames - 128; ++i) most = std::max(most, std::fabs(longBlocks.out[1][i]));
    EXPECT_EQ(most, 0.0);
  }
}

TEST(Desk, CrosstalkAtLowRates) {
  // At a 10 kHz rate the filter's gain at 10 kHz is zero; it is normalised
  // lower instead of blowing up.
  for (double rate : {10000.0, 16000.0, 22050.0}) {
    const int frames = 4096;
    const Channels in = {sine(rate / 8, 0.1, frames, rate), std::vector<double>(frames, 0.0)};
    auto p = makePrepared("zent-desk", {{"leak", 0.01}}, 128, rate);
    const Blocks run = runBlocks(*p, {in}, frames, 128);
    const double crossed = rms(run.out[1], 2048, frames);
    EXPECT_GT(crossed, 0.0) << rate;
    EXPECT_LT(crossed, 0.01 * rms(run.out[0], 2048, frames)) << rate;
  }
}

TEST(Desk, HugeSerialsKeepTheSidesApart) {
  const Channels in = {noise(1, 0.3, 1024), noise(1, 0.3, 1024)};
  // Seeds are 2n and 2n + 1, but doubles near 2e17 are 32 apart, so adding 1 to the doubled serial
  // in floating point would be lost and both sides would get one seed.
  const Blocks run = runDesk({{"serial", 1e17}}, {in}, 1024);
  EXPECT_NE(run.out[0], run.out[1]);
}

TEST(Desk, OneOutputRunsTheLeftModelOnly) {
  const Channels in = {noise(4, 0.3, 2048), noise(5, 0.3, 2048)};
  const Blocks stereo = runDesk({}, {in}, 2048);
  // The strong leak is there to show that it has no effect: with one output, the left side must
  // match the stereo run without leak exactly.
  const Blocks mono = runDesk({{"leak", 0.5}}, {in}, 2048, 128, 1);
  EXPECT_EQ(mono.out[0], stereo.out[0]);
}

TEST(Desk, MonoBusFeedsBothModels) {
  const std::vector<double> x = noise(6, 0.3, 2048);
  const Blocks mono = runDesk({{"leak", 0.5}}, {{x}}, 2048);
  const Blocks stereo = runDesk({}, {{x, x}}, 2048);
  EXPECT_EQ(mono.out, stereo.out);  // no crosstalk from a mono bus
}

// Bit-exact equality means that the work inside does not depend on where block borders fall, down
// to single frames. Leak is left out of the first part because blocks of 512 would switch it off.
TEST(Desk, SameOutputWhateverTheBlockSize) {
  const Channels in = {noise(7, 0.8, kFrames), noise(8, 0.8, kFrames)};
  const Blocks reference = runDesk({{"model", 3}, {"drive", 6}, {"noise", 1}}, {in}, kFrames, 128);
  for (int block : {1, 32, 512}) {
    const Blocks run = runDesk({{"model", 3}, {"drive", 6}, {"noise", 1}}, {in}, kFrames, block);
    EXPECT_EQ(run.out, reference.out) << block;
  }
  // Crosstalk too, as long as the blocks stay within 128 frames.
  const Blocks leak = runDesk({{"leak", 0.1}}, {in}, kFrames, 128);
  EXPECT_EQ(runDesk({{"leak", 0.1}}, {in}, kFrames, 16).out, leak.out);
}

TEST(Desk, DriveChangeKeepsTheLevel) {
  const int frames = 48000;
  // The level is low enough that 12 dB of drive brings it to about 0.12, far from clipping, so the
  // makeup can cancel the drive almost completely.
  const Channels in = {sine(1000, 0.03, frames), sine(1000, 0.03, frames)};
  auto p = makePrepared("zent-desk", {{"model", 2}});
  const Blocks before = runBlocks(*p, {in}, frames / 2, 128);
  setParam(*p, "drive", 12);
  // Each run holds 500 whole periods, so the tone continues in phase. The glide takes 24 chunks of
  // 128, or 3072 samples, and is over before the measurement starts at 4800.
  const Blocks after = runBlocks(*p, {in}, frames / 2, 128);
  const double a = toneMagnitude(before.out[0], 1000, 4800, frames / 2);
  const double b = toneMagnitude(after.out[0], 1000, 4800, frames / 2);
  EXPECT_NEAR(db(b / a), 0.0, 0.1);
}

TEST(Desk, SquareWaveFlattensNearTheClipLevel) {
  const int frames = 9600;
  std::vector<double> square(frames);
  // Half a period is 240 samples, a 100 Hz square wave at 48 kHz.
  for (int i = 0; i < frames; ++i) square[i] = (i / 240) % 2 == 0 ? 1.0 : -1.0;
  const Blocks run = runDesk({{"model", 3}}, {{square}}, frames);
  const double clip = std::pow(10.0, 2.0 / 20.0);
  double peak = 0.0;
  for (int i = 2400; i < frames; ++i) peak = std::max(peak, std::fabs(run.out[0][i]));
  // The clip level is 1.259, so the peak must lie between 0.63 and 5.04: wide bounds that leave
  // room for overshoot at the edges.
  EXPECT_LT(peak, 4 * clip);
  EXPECT_GT(peak, 0.5 * clip);
}

TEST(Desk, NoiseRestartsOnEveryParameterChange) {
  auto p = makePrepared("zent-desk", {{"noise", 1}});
  const Blocks first = runBlocks(*p, {}, 1024, 128);
  // Drive already is at 0 dB; setting it again without changing the value must still restart the
  // noise.
  setParam(*p, "drive", 0);
  const Blocks again = runBlocks(*p, {}, 1024, 128);
  // The generator starts over; only its low-passed part carries on and
  // decays, so the difference is a smooth decay.
  for (int ch = 0; ch < 2; ++ch) {
    for (int i = 1; i < 1024; ++i) {
      const double d0 = again.out[ch][i - 1] - first.out[ch][i - 1];
      const double d1 = again.out[ch][i] - first.out[ch][i];
      // Both runs feed the same generator values into a one-pole low-pass, so these cancel in the
      // difference and what remains of the old state shrinks by 0.996 per sample.
      ASSERT_NEAR(d1, 0.996 * d0, 1e-18) << i;
    }
  }
  EXPECT_NE(first.out[0], first.out[1]);
}

TEST(Desk, NonFiniteInputAndOverflow) {
  std::vector<double> x = noise(9, 0.3, 1024);
  x[100] = kNaN;
  std::vector<double> clean = x;
  clean[100] = 0.0;
  // A NaN sample must count as zero and leave no trace in the state, so the whole output equals
  // that of the run with a zero in its place.
  EXPECT_EQ(runDesk({}, {{x}}, 1024).out, runDesk({}, {{clean}}, 1024).out);

  auto p = makePrepared("zent-desk", {{"drive", 36}});
  // The square of 1e200 is beyond the range of a double, so the nonlinear terms overflow. The
  // whole block must then come out as zeros, on the third output too.
  std::vector<double> huge(128, 1e200);
  const Blocks blown = runBlocks(*p, {{huge, huge}}, 128, 128, 3);
  for (const auto& channel : blown.out) EXPECT_EQ(channel, std::vector<double>(128, 0.0));
  // The same processor goes on with normal input. Finite samples alone could also be silence, so
  // the level of the second half shows that signal passes again.
  const Blocks recovered = runBlocks(*p, {{x, x}}, 1024, 128);
  for (double v : recovered.out[0]) ASSERT_TRUE(std::isfinite(v));
  EXPECT_GT(rms(recovered.out[0], 512, 1024), 0.01);
}

}  // namespace
}  // namespace zent::test
