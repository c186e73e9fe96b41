/*
 * Feeds the "zent-shell" processor a dry bus and a wet bus, in that order, and compares the result
 * with closed formulas for its mix, delay, trims, fades, level match and meters. Most tests build
 * a prepared shell with named parameters, run whole signals through it in blocks and read back the
 * outputs and meter sets. Tests of changes keep one instance over several runs, because its delay
 * line, fades and smoothers carry on from one run to the next; the first run there only brings the
 * shell into a running state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int kFrames = 4096;

// Dry and wet stereo signals; the wet is unrelated noise unless a test says.
struct ShellInput {
  // Four different seeds keep the channels unrelated, so a swapped channel or a leak from dry to
  // wet shows up as a mismatch.
  Channels dry = {noise(1, 0.5, kFrames), noise(2, 0.5, kFrames)};
  Channels wet = {noise(3, 0.5, kFrames), noise(4, 0.5, kFrames)};
};

// Frames before the delay has elapsed read as zero, like a delay line that starts empty.
double delayed(const std::vector<double>& x, int i, int delay) { return i < delay ? 0.0 : x[i - delay]; }

TEST(Shell, DefaultsPassTheWetExactly) {
  const ShellInput in;
  auto p = makePrepared("zent-shell", {});
  EXPECT_EQ(p->latency(), 0);
  EXPECT_TRUE(p->hasMeters());
  const Blocks run = runBlocks(*p, {in.dry, in.wet}, kFrames, 128);
  // Exact equality: at the defaults neither a gain stage nor the blend may alter even the last
  // bit.
  EXPECT_EQ(run.out[0], in.wet[0]);
  EXPECT_EQ(run.out[1], in.wet[1]);
}

TEST(Shell, AmountBlendsWetWithTrimmedDelayedDry) {
  const ShellInput in;
  const double trim = std::pow(10.0, -6.0 / 20.0);
  struct Case {
    double amount;
    double dryWeight;
    double wetWeight;
  };
  // The weights are 1 - amount for the dry and amount for the wet. At 2.0 that gives -1 and 2,
  // exaggerating the difference; -1.0 is limited to 0, and NaN reads as 1, the wet alone.
  const Case cases[] = {{0.0, 1.0, 0.0}, {0.5, 0.5, 0.5}, {2.0, -1.0, 2.0}, {-1.0, 1.0, 0.0}, {kNaN, 0.0, 1.0}};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-shell", {{"amount", c.amount}, {"latency", 12}, {"inTrim", -6}});
    const Blocks run = runBlocks(*p, {in.dry, in.wet}, kFrames, 100);
    for (int i = 0; i < kFrames; i += 97) {
      for (int ch = 0; ch < 2; ++ch) {
        // The trim scales the dry only, so "inTrim" leaves the wet term untouched.
        const double expected = c.dryWeight * trim * delayed(in.dry[ch], i, 12) + c.wetWeight * in.wet[ch][i];
        ASSERT_NEAR(run.out[ch][i], expected, 1e-12) << "amount " << c.amount << " frame " << i;
      }
    }
  }
}

TEST(Shell, DeltaOfAnInsertThatChangesNothingIsSilent) {
  const ShellInput in;
  Channels wet = {std::vector<double>(kFrames), std::vector<double>(kFrames)};
  for (int ch = 0; ch < 2; ++ch) {
    // The wet is the dry moved by 30 samples, what a transparent insert with that latency would
    // return. With "latency" at 30 the two line up and cancel to exact zeros.
    for (int i = 0; i < kFrames; ++i) wet[ch][i] = delayed(in.dry[ch], i, 30);
  }
  auto p = makePrepared("zent-shell", {{"delta", 1}, {"latency", 30}});
  const Blocks run = runBlocks(*p, {in.dry, wet}, kFrames, 128);
  for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(run.out[ch], std::vector<double>(kFrames, 0.0));

  auto q = makePrepared("zent-shell", {{"delta", 1}, {"latency", 3}});
  const Blocks diff = runBlocks(*q, {in.dry, in.wet}, kFrames, 128);
  // With a latency of 3, frame 500 of the wet is set against frame 497 of the dry, and delta gives
  // wet minus dry.
  EXPECT_NEAR(diff.out[1][500], in.wet[1][500] - in.dry[1][497], 1e-12);
}

// The dry comes out through the delay line alone with "amount" 0.
Blocks delayLine(double latency, const std::vector<double>& x, double maxLatency = 0) {
  auto p = makePrepared("zent-shell", {{"amount", 0}, {"latency", latency}, {"maxLatency", maxLatency}});
  return runBlocks(*p, {{x}, {}}, static_cast<int>(x.size()), 512);
}

TEST(Shell, FractionalLatency) {
  const std::vector<double> ramp = [] {
    std::vector<double> x(600);
    for (size_t i = 0; i < x.size(); ++i) x[i] = 0.001 * static_cast<double>(i);
    return x;
  }();
  // Two taps below one sample.
  const Blocks short_ = delayLine(0.3, ramp);
  // At 0.3 samples the output mixes 0.7 of the current sample with 0.3 of the one before. The loop
  // starts at 1 so that a previous sample exists.
  for (int i = 1; i < 600; i += 37) EXPECT_NEAR(short_.out[0][i], 0.7 * ramp[i] + 0.3 * ramp[i - 1], 1e-15);
  // Almost whole: a plain delay.
  const Blocks whole = delayLine(7.00001, ramp);
  for (int i = 7; i < 600; ++i) ASSERT_EQ(whole.out[0][i], ramp[i - 7]);
  // Windowed sinc: a ramp is delayed exactly by the fractional amount once
  // the taps are inside the signal.
  for (double latency : {10.5, 20.25, 3.75}) {
    const Blocks run = delayLine(latency, ramp);
    // On the ramp a delay is a constant offset: at frame 60 a latency of 10.5 must read 0.001 *
    // 49.5 = 0.0495. Earlier frames are left out because the taps would still reach back before
    // the start.
    for (int i = 60; i < 600; i += 23) EXPECT_NEAR(run.out[0][i], 0.001 * (i - latency), 2e-6) << latency;
  }
  // A low tone keeps its level and gains the delay.
  const std::vector<double> tone = sine(1000, 0.5, 4800);
  const Blocks run = delayLine(20.25, tone);
  for (int i = 100; i < 4800; i += 101) {
    EXPECT_NEAR(run.out[0][i], 0.5 * std::sin(2 * std::numbers::pi * 1000 * (i - 20.25) / 48000), 1e-3);
  }
}

TEST(Shell, MaxLatencySizesTheRing) {
  std::vector<double> impulse(17000, 0.0);
  impulse[0] = 1.0;
  // 16350 is 34 short of 16384, just as 8158 below is 34 short of 8192. Asking for 9000 therefore
  // gets the next power of two as ring size.
  const Blocks fits = delayLine(16350, impulse, 9000);
  EXPECT_EQ(fits.out[0][16350], 1.0);
  const Blocks clamped = delayLine(20000, impulse, 9000);
  // A latency beyond the ring stops at its longest delay rather than wrapping round to a short
  // one.
  EXPECT_EQ(clamped.out[0][16350], 1.0);
  const Blocks small = delayLine(9000, impulse, 0);  // ring of 8192: 8158 at most
  EXPECT_EQ(small.out[0][8158], 1.0);
}

TEST(Shell, BypassFadesToTheDelayedDryThenEqualsIt) {
  const int frames = 24000;
  const Channels dry = {noise(5, 0.5, frames), noise(6, 0.5, frames)};
  const Channels wet = {noise(7, 0.5, frames), noise(8, 0.5, frames)};
  auto p = makePrepared("zent-shell", {{"latency", 4}});
  runBlocks(*p, {dry, wet}, 1024, 128);
  setParam(*p, "bypass", 1);
  const Blocks run = runBlocks(*p, {dry, wet}, frames, 128);
  // One smoothing step in: 1 - exp(-1 / 384) of the way.
  const double first = 1.0 - std::exp(-1.0 / 384.0);
  // The second run starts its dry signal again at index 0, but the delay line still holds the
  // first 1024 frames. Frame 0 delayed by 4 is therefore dry[1020].
  EXPECT_NEAR(run.out[0][0], wet[0][0] + first * (dry[0][1020] - wet[0][0]), 1e-12);
  // 6000 samples are over 15 time constants of 384, which leaves a remainder near 1.6e-7. Exact
  // equality holds only if the fade finally lands on its target instead of approaching it for
  // ever.
  for (int i = 6000; i < frames; ++i) {
    ASSERT_EQ(run.out[0][i], dry[0][i - 4]) << i;
    ASSERT_EQ(run.out[1][i], dry[1][i - 4]) << i;
  }
}

TEST(Shell, BypassOnSilenceStaysSilentWhateverTheBlocks) {
  const int frames = 48000;
  Channels dry = {noise(9, 0.5, frames), noise(10, 0.5, frames)};
  for (int ch = 0; ch < 2; ++ch) std::fill(dry[ch].begin() + 2000, dry[ch].end(), 0.0);
  const Channels wet = {std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
  std::vector<Blocks> runs;
  for (int block : {32, 128, 512}) {
    // Bypass is set from the start, so there is no fade and the delayed dry is expected from the
    // first frame.
    auto p = makePrepared("zent-shell", {{"bypass", 1}, {"latency", 10}});
    runs.push_back(runBlocks(*p, {dry, wet}, frames, block));
  }
  // Only the 32-frame run is checked against the formula; the other two are then compared with it.
  for (int i = 0; i < frames; ++i) ASSERT_EQ(runs[0].out[0][i], delayed(dry[0], i, 10)) << i;
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_EQ(runs[0].out, runs[2].out);
}

TEST(Shell, ModeSwitchFadesOutHoldsAndFadesIn) {
  const int frames = 3000;
  const Channels dry = {std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
  const Channels wet = {std::vector<double>(frames, 0.5), std::vector<double>(frames, 0.5)};
  auto p = makePrepared("zent-shell", {});
  runBlocks(*p, {dry, wet}, 256, 128);
  setParam(*p, "mode", 1);
  const Blocks run = runBlocks(*p, {dry, wet}, frames, 128);
  const auto& out = run.out[0];
  // 5 ms are 240 samples, so index 119 is the 120th step, where the constant 0.5 has fallen to
  // 0.25.
  EXPECT_NEAR(out[119], 0.25, 1e-9);                       // halfway through the 5 ms fade out
  for (int i = 241; i < 240 + 672; ++i) ASSERT_EQ(out[i], 0.0) << i;  // 14 ms hold
  EXPECT_NEAR(out[240 + 672 + 120], 0.25, 0.004);          // halfway in
  // After the fade in the level must be exactly 0.5 again, with no leftover gain error.
  for (int i = 240 + 672 + 245; i < frames; ++i) ASSERT_EQ(out[i], 0.5) << i;
}

TEST(Shell, ModeChangedDuringFadeInIsCarriedOutAfterIt) {
  const int frames = 4000;
  const Channels dry = {std::vector<double>(frames, 0.0), std::vector<double>(frames, 0.0)};
  const Channels wet = {std::vector<double>(frames, 0.5), std::vector<double>(frames, 0.25)};
  auto p = makePrepared("zent-shell", {});
  setParam(*p, "mode", 1);
  runBlocks(*p, {dry, wet}, 1000, 500);  // a running shell; mode 1 from the start
  setParam(*p, "mode", 3);
  // Fade out and hold take 240 + 672 = 912 frames, so these 1000 frames end 88 into the fade in.
  // The next mode change arrives there.
  runBlocks(*p, {dry, wet}, 1000, 500);  // fade out, hold, part of the fade in
  setParam(*p, "mode", 0);
  const Blocks run = runBlocks(*p, {dry, wet}, frames, 128);
  // The fade in finishes, then a second fade out, hold and fade in to mode 0.
  EXPECT_EQ(run.out[0][frames - 1], 0.5);
  EXPECT_EQ(run.out[1][frames - 1], 0.25);
  double lowest = 1.0;
  // About 152 frames of fade in remain, then 240 of fade out, so the hold begins near frame 392
  // and lies well within these 1500. Reaching exact zero proves that the second switch went
  // through its own fade.
  for (int i = 0; i < 1500; ++i) lowest = std::min(lowest, std::fabs(run.out[0][i]));
  EXPECT_EQ(lowest, 0.0);
}

TEST(Shell, MatchBringsTheWetToTheDryLevel) {
  const int frames = 48000 * 3;
  const Channels dry = {sine(1000, 0.1, frames), sine(1000, 0.1, frames)};
  const Channels wet = {sine(1000, 0.2, frames), sine(1000, 0.2, frames)};
  auto p = makePrepared("zent-shell", {{"match", 1}});
  const Blocks run = runBlocks(*p, {dry, wet}, frames, 128);
  // One meter set comes every 2400 frames, or 50 ms, which makes 60 over the 3 s.
  ASSERT_EQ(run.meters.size(), static_cast<size_t>(frames / 2400));
  const auto& last = run.meters.back();
  ASSERT_EQ(last.size(), 6u);
  // The wet has twice the amplitude, 20 * log10(2) = 6.02 dB above the dry; the next value is the
  // opposite gain that evens it out.
  EXPECT_NEAR(last[3], 6.02, 0.05);
  EXPECT_NEAR(last[2], -6.02, 0.05);
  EXPECT_NEAR(last[0], 20 * std::log10(0.1), 0.01);
  // Each sine of amplitude 0.1 has a mean square of 0.005, and the two channels add up to 0.01, or
  // -20 dB. For the wet at 0.2 the sum is 0.04.
  EXPECT_NEAR(last[4], 10 * std::log10(0.01), 0.01);  // mean of l^2 + r^2
  EXPECT_NEAR(last[5], 10 * std::log10(0.04), 0.01);
  EXPECT_NEAR(rms(run.out[0], frames - 4800, frames), 0.1 / std::sqrt(2.0), 0.002);
}

TEST(Shell, MeterSetsAreReadOnceAndMayBeCut) {
  const ShellInput in;
  auto p = makePrepared("zent-shell", {}, 4096);
  runBlocks(*p, {in.dry, in.wet}, 2400, 2400 / 4);  // the harness drains the set
  double values[6] = {};
  EXPECT_EQ(p->readMeters(values, 6), 0);
  // One frame short of the next set, so none may appear yet.
  const Blocks more = runBlocks(*p, {in.dry, in.wet}, 2399, 2399);
  EXPECT_TRUE(more.meters.empty());
  std::vector<double*> outs;
  double l[1], r[1];
  outs = {l, r};
  // The last frame is processed by hand, because the harness would read the completed set before
  // the checks below could.
  const double* dry[2] = {&in.dry[0][0], &in.dry[1][0]};
  const double* wet[2] = {&in.wet[0][0], &in.wet[1][0]};
  const zent::dsp::InputBus buses[2] = {{dry, 2}, {wet, 2}};
  p->process(buses, 2, outs.data(), 2, 1);
  // A read with no room returns nothing and leaves the set in place. The read of 3 that follows
  // uses it up, so its other three values are gone.
  EXPECT_EQ(p->readMeters(values, 0), 0);
  EXPECT_EQ(p->readMeters(values, 3), 3);
  EXPECT_EQ(p->readMeters(values, 6), 0);
}

TEST(Shell, NonFiniteWetAndOverflow) {
  ShellInput in;
  in.wet[0][10] = kNaN;
  in.wet[1][11] = kInf;
  auto p = makePrepared("zent-shell", {});
  const Blocks run = runBlocks(*p, {in.dry, in.wet}, 256, 128);
  EXPECT_EQ(run.out[0][10], 0.0);
  EXPECT_EQ(run.out[1][11], 0.0);
  // Only the bad sample is replaced by zero; its neighbours pass unchanged.
  EXPECT_EQ(run.out[0][12], in.wet[0][12]);

  Channels huge = {std::vector<double>(256, 1e308), std::vector<double>(256, 0.0)};
  auto q = makePrepared("zent-shell", {{"outTrim", 24}});
  const Blocks blown = runBlocks(*q, {in.dry, huge}, 256, 128);
  // Only the left channel overflows, with 1e308 times 15.8, yet both channels must fall silent.
  for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(blown.out[ch], std::vector<double>(256, 0.0));
  // It recovers at once on sane input.
  const Blocks after = runBlocks(*q, {in.dry, in.wet}, 256, 128);
  EXPECT_TRUE(std::isfinite(after.out[0][200]));
  EXPECT_NE(after.out[0][200], 0.0);
}

TEST(Shell, WarmStartPlaysTheWetThenFades) {
  const ShellInput in;
  // With "amount" at 0 the shell would normally give the delayed dry from the first frame, so any
  // wet in the output comes from the warm start.
  auto p = makePrepared("zent-shell", {{"warm", 1}, {"latency", 100}, {"amount", 0}});
  const Blocks run = runBlocks(*p, {in.dry, in.wet}, 1000, 64);
  for (int i = 0; i <= 164; ++i) ASSERT_EQ(run.out[0][i], in.wet[0][i]) << i;
  // The fade is linear over 128 frames from frame 164: k = 64 gives an even mix, and from 164 +
  // 128 = 292 on only the delayed dry remains.
  for (int k = 1; k < 128; ++k) {
    const int i = 164 + k;
    const double mixed = in.wet[0][i] + (k / 128.0) * (in.dry[0][i - 100] - in.wet[0][i]);
    ASSERT_NEAR(run.out[0][i], mixed, 1e-12) << i;
  }
  for (int i = 292; i < 1000; ++i) ASSERT_EQ(run.out[0][i], in.dry[0][i - 100]) << i;
}

TEST(Shell, SameOutputWhateverTheBlockSize) {
  const ShellInput in;
  std::vector<Blocks> runs;
  // Single frames, a size that does not divide 4096, and a large block. Smoothing, level matching
  // or metering that advanced per block instead of per frame would make the runs differ.
  for (int block : {1, 61, 512}) {
    auto p = makePrepared("zent-shell", {{"latency", 10.5},
                                         {"amount", 0.7},
                                         {"match", 1},
                                         {"mode", 2},
                                         {"inTrim", 3},
                                         {"outTrim", -2}});
    runs.push_back(runBlocks(*p, {in.dry, in.wet}, kFrames, block));
  }
  EXPECT_EQ(runs[0].out, runs[1].out);
  EXPECT_EQ(runs[0].out, runs[2].out);
  EXPECT_EQ(runs[0].meters, runs[2].meters);
}

TEST(Shell, TrimLimits) {
  const ShellInput in;
  struct Case {
    double db;
    double gain;
  };
  // Trims stop at 24 dB either way: 10^(-24/20) is about 0.0631 and 10^(24/20) about 15.85. NaN
  // reads as 0 dB.
  const Case cases[] = {{-100, 0.06309573444801933}, {-24, 0.06309573444801933}, {100, 15.848931924611133},
                        {kNaN, 1.0}};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-shell", {{"amount", 0}, {"inTrim", c.db}});
    const Blocks run = runBlocks(*p, {in.dry, in.wet}, 64, 64);
    // No latency is set, so frame 40 of the output lines up with frame 40 of the dry. The
    // tolerance grows with the gain.
    EXPECT_NEAR(run.out[0][40], c.gain * in.dry[0][40], 1e-12 * c.gain) << c.db;
  }
}

}  // namespace
}  // namespace zent::test
