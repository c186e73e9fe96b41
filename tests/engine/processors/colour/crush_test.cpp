// "zent-crush" through the registry: exact quantisation, the hold pattern
// of whole and fractional rates, the generator's sequence (three draws per
// frame, idle or not), one output channel, and careless input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Drives the bit and rate reducer with known signals and compares its output with values computed
// here, by exact equality and not within a tolerance. A stage is isolated by setting the others to
// neutral values, then the stages run together to compare renders with each other. Where two
// processors are compared, both start from fresh state, because the held sample, the phase, the
// generator and the tone filter carry over from one runBlocks call to the next. A change in the
// number or order of random draws therefore breaks several tests at once.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every frame sampled, nothing added, no tone: the bit reduction alone.
std::unique_ptr<dsp::Processor> plainCrush(double bits, double rate = 1) {
  // A tone of 19000 bypasses the filter, so the quantised values can be compared exactly.
  return makePrepared("zent-crush", {{"bits", bits}, {"rate", rate}, {"tone", 19000}});
}

// Rounds to the nearest step, with halves going towards plus infinity: -0.375 at 4 levels is v =
// -1.5, down = -2, remainder 0.5, so -1 / 4 = -0.25. Levels may be fractional.
double quantisedBy(double x, double levels) {
  const double v = x * levels;
  const double down = std::floor(v);
  return (v - down >= 0.5 ? down + 1 : down) / levels;
}

TEST(Crush, QuantisesEverySampleHalfUp) {
  struct Case {
    double bits, in, out;
  };
  // bits 1: one level per unit; bits 3: four.
  const Case cases[] = {{1, 0.5, 1},     {1, -0.5, -0.0}, {1, 1.7, 2},     {1, -1.5, -1},  {1, -0.2, -0.0},
                        {1, 0.2, 0},     {1, 0.49, 0},    {3, 0.3, 0.25},  {3, 0.375, 0.5}, {3, -0.375, -0.25},
                        {3, -0.1, -0.0}, {3, 3.0, 3.0},   {16, -0.0, -0.0}};
  // EXPECT_EQ compares by value, so 0.0 and -0.0 count as equal. The 1.7 to 2 and 3.0 to 3.0 cases
  // show that nothing clips at full scale.
  for (const Case& c : cases) {
    auto p = plainCrush(c.bits);
    const Blocks run = runBlocks(*p, {{{c.in, c.in}}}, 2, 2);
    EXPECT_EQ(run.out[0][1], c.out) << c.bits << " " << c.in;
  }
  const std::vector<double> x = noise(5, 1.2, 4000);
  // 12.5 bits gives 2^11.5, about 2896.3 levels, so the level count must not be rounded to a whole
  // number.
  for (double bits : {12.0, 12.5, 4.0}) {
    auto p = plainCrush(bits);
    const Blocks run = runBlocks(*p, {{x, x}}, 4000, 128);
    for (int i = 0; i < 4000; ++i) ASSERT_EQ(run.out[1][i], quantisedBy(x[i], std::exp2(bits - 1))) << bits << " " << i;
  }
}

// Frames at which the held value changes, for a rising input.
std::vector<int> takenFrames(double rate) {
  auto p = plainCrush(16, rate);
  std::vector<double> x(40);
  // Steps of 0.01 span about 328 levels at 16 bits, so two different input frames never quantise
  // to the same value and each new sample shows as a change.
  for (int i = 0; i < 40; ++i) x[i] = 0.01 * (i + 1);
  // Blocks of 7 make holds straddle block boundaries, so the phase has to survive between calls.
  const std::vector<double> y = runBlocks(*p, {{x}}, 40, 7).out[0];
  std::vector<int> taken;
  for (int i = 0; i < 40; ++i) {
    // Frame 0 is compared with 0.0, the output before anything is taken.
    if (y[i] != (i ? y[i - 1] : 0.0)) taken.push_back(i);
  }
  return taken;
}

TEST(Crush, WholeAndFractionalRatesHold) {
  // The phase gains 1 a frame before it is tested, so rate 4 first samples at frame 3 and frames 0
  // to 2 are zero.
  EXPECT_EQ(takenFrames(4), (std::vector<int>{3, 7, 11, 15, 19, 23, 27, 31, 35, 39}));
  // 2.5: the phase reaches 3, 2.5, 3, 2.5 ...: new samples 2 and 3 frames apart.
  EXPECT_EQ(takenFrames(2.5), (std::vector<int>{2, 4, 7, 9, 12, 14, 17, 19, 22, 24, 27, 29, 32, 34, 37, 39}));
  EXPECT_EQ(takenFrames(1).size(), 40u);
}

// The generator x 1664525 + 1013904223 from 424242, three draws a frame:
// the period's, then channel 0's noise, then channel 1's.
TEST(Crush, NoiseFollowsTheGeneratorSequence) {
  auto p = makePrepared("zent-crush", {{"noise", 1}, {"rate", 1}, {"bits", 16}, {"tone", 20000}});
  const std::vector<double> x = sine(300, 0.5, 1000);
  const Blocks run = runBlocks(*p, {{x, x}}, 1000, 64);
  std::uint32_t state = 424242;
  auto next = [&] {
    // Unsigned arithmetic wraps modulo 2^32, which is part of the sequence.
    state = state * 1664525u + 1013904223u;
    return state / 4294967296.0;
  };
  for (int i = 0; i < 1000; ++i) {
    // The period's draw is spent even at rate 1; without discarding it here, both channels would
    // read the wrong numbers.
    next();
    const double held = quantisedBy(x[i], 32768);
    // Maps a draw from [0, 1) to [-0.004, 0.004). Left must be drawn before right.
    const double left = (next() * 2 - 1) * 0.004 + held;
    const double right = (next() * 2 - 1) * 0.004 + held;
    ASSERT_EQ(run.out[0][i], left) << i;
    ASSERT_EQ(run.out[1][i], right) << i;
  }
}

// An idle block of +0.0 draws as much as a block of -0.0, which is sound.
TEST(Crush, TheIdlePathDrawsLikeTheWorkingOne) {
  auto idle = makePrepared("zent-crush", {{"jitter", 1}, {"rate", 3}});
  auto working = makePrepared("zent-crush", {{"jitter", 1}, {"rate", 3}});
  runBlocks(*idle, {{std::vector<double>(300, 0.0)}}, 300, 100);
  runBlocks(*working, {{std::vector<double>(300, -0.0)}}, 300, 100);
  // With noise on, the generator's position becomes audible: had the silent blocks drawn a
  // different count, or left the phase elsewhere, the outputs below would differ.
  setParam(*idle, "noise", 0.5);
  setParam(*working, "noise", 0.5);
  const std::vector<double> x = noise(2, 0.8, 2000);
  EXPECT_EQ(runBlocks(*idle, {{x, x}}, 2000, 128).out, runBlocks(*working, {{x, x}}, 2000, 128).out);
}

TEST(Crush, RendersRepeatAndDoNotDependOnTheBlockSize) {
  const std::vector<double> l = noise(3, 0.6, 6000), r = sine(440, 0.7, 6000);
  Channels reference;
  // The first 512 run is the reference and the last repeats it on a new processor. 37 does not
  // divide 6000, so that run ends on a short block of 6 frames.
  for (int block : {512, 1, 37, 64, 128, 512}) {
    auto p = makePrepared("zent-crush", {{"bits", 7.3}, {"rate", 3.7}, {"jitter", 0.6}, {"noise", 0.5},
                                         {"crackle", 1}, {"tone", 5000}, {"mix", 0.8}, {"out", -3}});
    const Blocks run = runBlocks(*p, {{l, r}}, 6000, block);
    if (reference.empty()) {
      reference = run.out;
      continue;
    }
    EXPECT_EQ(run.out, reference) << block;
  }
}

TEST(Crush, OneOutputChannelCarriesTheSecondPath) {
  const std::vector<double> l = noise(6, 0.6, 1500), r = sine(700, 0.7, 1500);
  auto one = makePrepared("zent-crush", {{"noise", 0.3}, {"crackle", 0.5}});
  auto two = makePrepared("zent-crush", {{"noise", 0.3}, {"crackle", 0.5}});
  // The single output equals channel 1 of the stereo run, noise included, so channel 0's noise
  // draw must still happen when only one channel is written.
  EXPECT_EQ(runBlocks(*one, {{l, r}}, 1500, 64, 1).out[0], runBlocks(*two, {{l, r}}, 1500, 64).out[1]);
}

TEST(Crush, MixZeroIsTheInputTimesTheGain) {
  const std::vector<double> x = noise(8, 0.9, 1000);
  // Noise at full and 2 bits would be plain to hear in the wet path; at mix 0 none of it may leak,
  // not even a rounding error.
  auto p = makePrepared("zent-crush", {{"mix", 0}, {"out", 6}, {"noise", 1}, {"bits", 2}});
  const Blocks run = runBlocks(*p, {{x, x}}, 1000, 100);
  const double gain = std::pow(10.0, 6.0 / 20);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(run.out[0][i], x[i] * gain) << i;
}

TEST(Crush, ToneIsOffFrom19000) {
  const std::vector<double> x = noise(9, 0.5, 1000);
  auto off = makePrepared("zent-crush", {{"tone", 19000}, {"rate", 1}});
  auto on = makePrepared("zent-crush", {{"tone", 18999}, {"rate", 1}});
  const std::vector<double> a = runBlocks(*off, {{x}}, 1000, 100).out[0];
  const std::vector<double> b = runBlocks(*on, {{x}}, 1000, 100).out[0];
  // 2048 is 2^(12 - 1), so this also pins the default of 12 bits and a default noise that adds
  // nothing.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(a[i], quantisedBy(x[i], 2048)) << i;
  EXPECT_NE(a, b);
}

TEST(Crush, CarelessInputAndParameters) {
  std::vector<double> x = sine(1000, 0.5, 2000), clean = x;
  x[100] = kNaN;
  x[700] = std::numeric_limits<double>::infinity();
  // A non-finite sample must act exactly like 0.0 and leave nothing behind in the held value or
  // filter.
  clean[100] = clean[700] = 0.0;
  auto a = makePrepared("zent-crush", {{"noise", 0.2}}), b = makePrepared("zent-crush", {{"noise", 0.2}});
  EXPECT_EQ(runBlocks(*a, {{x}}, 2000, 64).out, runBlocks(*b, {{clean}}, 2000, 64).out);

  auto fallback = makePrepared("zent-crush", {}), defaults = makePrepared("zent-crush", {});
  for (const std::string& name : fallback->parameters().names) setParam(*fallback, name, kNaN);
  EXPECT_EQ(runBlocks(*fallback, {{clean}}, 2000, 64).out, runBlocks(*defaults, {{clean}}, 2000, 64).out);

  auto mono = makePrepared("zent-crush", {{"crackle", 1}});
  const Blocks both = runBlocks(*mono, {{clean}}, 2000, 64);
  // Equal channels mean that the crackle is common to both sides, as is the mono input.
  EXPECT_EQ(both.out[0], both.out[1]);

  auto silent = makePrepared("zent-crush", {});
  const Blocks zeros = runBlocks(*silent, {{std::vector<double>(3000, 0.0)}}, 3000, 128);
  EXPECT_EQ(zeros.out[0], std::vector<double>(3000, 0.0));
}

// After sound, a 5 kHz tone filter (|a1| > 1) settles to exact zeros and the
// block goes idle.
TEST(Crush, SilenceAfterSoundSettlesToZeros) {
  auto p = makePrepared("zent-crush", {{"tone", 5000}, {"bits", 6}});
  std::vector<double> x(30000, 0.0);
  // Sound stops at frame 2000, leaving 18000 frames to decay before the check. Exact zero is
  // required, so a tail stuck at tiny values would fail.
  for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
  const Blocks run = runBlocks(*p, {{x, x}}, 30000, 128);
  for (const auto& channel : run.out) {
    for (int i = 20000; i < 30000; ++i) ASSERT_EQ(channel[i], 0.0) << i;
  }
}

}  // namespace
}  // namespace zent::test
