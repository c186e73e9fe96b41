// The test signal generator: the sine against sin(2 pi n f / rate), the
// readings of its parameters, the band-limited square and sawtooth (level
// against the ideal waveform's fundamental, aliases by a Blackman-Harris
// windowed DFT), the noise levels and seeds, the sweep's progress meter.
// The pink spectrum and the sweep's frequency are checked against scipy in
// generator_reference_test.py.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <tuple>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double decibels(double ratio) { return 20.0 * std::log10(ratio); }

Blocks generate(std::initializer_list<Param> params, int frames, int block = 128, double rate = 48000.0,
                int outputChannels = 2) {
  auto p = makePrepared("zent-generator", params, 512, rate);
  return runBlocks(*p, {}, frames, block, outputChannels);
}

TEST(Generator, UnsetIsAOneKilohertzSineAtMinus18) {
  const int n = 48000;
  const double level = std::pow(10.0, -18.0 / 20.0);
  for (int block : {1, 7, 100, 128, 512}) {
    SCOPED_TRACE(block);
    const Blocks run = generate({}, n, block);
    for (int i = 0; i < n; ++i) {
      const double expected = level * std::sin(2.0 * kPi * 1000.0 * i / 48000.0);
      ASSERT_NEAR(run.out[0][i], expected, 1e-12) << i;
      ASSERT_EQ(run.out[1][i], run.out[0][i]) << i;
    }
  }
}

// Each setting reads as the one beside it: the two runs are equal.
TEST(Generator, ReadingsOfTheParameters) {
  struct Case {
    const char* what;
    std::initializer_list<Param> given, same;
  };
  const Case cases[] = {
      {"wave 2.4 is the sawtooth", {{"wave", 2.4}}, {{"wave", 2}}},
      {"wave 7 is the sweep", {{"wave", 7}}, {{"wave", 5}}},
      {"wave -1 is the sine", {{"wave", -1}}, {{"wave", 0}}},
      {"wave NaN is the sine", {{"wave", kNaN}}, {{"wave", 0}}},
      {"level 6 is 0 dB", {{"level", 6}}, {{"level", 0}}},
      {"level -120 is -96 dB", {{"level", -120}}, {{"level", -96.0000000001}}},
      {"freq 30000 is 20000", {{"freq", 30000}, {"wave", 1}}, {{"freq", 20000}, {"wave", 1}}},
      {"freq 5 is 20", {{"freq", 5}}, {{"freq", 20}}},
      {"seed 0 is 1", {{"seed", 0}, {"wave", 3}}, {{"seed", 1}, {"wave", 3}}},
      {"seed 20000 is 9999", {{"seed", 20000}, {"wave", 4}}, {{"seed", 9999}, {"wave", 4}}},
      {"seed 2.5 is 3", {{"seed", 2.5}, {"wave", 3}}, {{"seed", 3}, {"wave", 3}}},
      {"sweepTime 0.2 is 1 s", {{"sweepTime", 0.2}, {"wave", 5}}, {{"sweepTime", 1}, {"wave", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = makePrepared("zent-generator", c.given);
    auto b = makePrepared("zent-generator", c.same);
    EXPECT_EQ(runBlocks(*a, {}, 4096, 128).out, runBlocks(*b, {}, 4096, 128).out);
  }
  // the hand's values: 0 dB and the -96 dB floor
  const Blocks loud = generate({{"level", 6}}, 480);
  EXPECT_NEAR(loud.out[0][12], std::sin(2.0 * kPi * 12 / 48.0), 1e-12);
  const Blocks quiet = generate({{"level", -120}}, 480);
  EXPECT_NEAR(quiet.out[0][12], 1.584893192461114e-5 * std::sin(2.0 * kPi * 12 / 48.0), 1e-17);
}

TEST(Generator, OutputChoice) {
  const int n = 512;
  const std::vector<double> silence(n, 0.0);
  const Blocks left = generate({{"output", 1}}, n, 128, 48000, 3);
  EXPECT_NE(left.out[0], silence);
  EXPECT_EQ(left.out[1], silence);
  EXPECT_EQ(left.out[2], silence);
  const Blocks right = generate({{"output", 1.6}}, n);
  EXPECT_EQ(right.out[0], silence);
  EXPECT_EQ(right.out[1], left.out[0]);
  EXPECT_EQ(generate({{"output", 2}}, n, 128, 48000, 1).out[0], silence);
  EXPECT_EQ(generate({{"output", 1}}, n, 128, 48000, 1).out[0], left.out[0]);
}

// Amplitude of the component at f, through a 4-term Blackman-Harris window
// (side lobes below -92 dB).
double windowedMagnitude(const std::vector<double>& x, double f, int from, int count, double rate = 48000.0) {
  double re = 0.0, im = 0.0, sum = 0.0;
  for (int i = 0; i < count; ++i) {
    const double t = 2.0 * kPi * i / (count - 1);
    const double w = 0.35875 - 0.48829 * std::cos(t) + 0.14128 * std::cos(2 * t) - 0.01168 * std::cos(3 * t);
    const double phase = 2.0 * kPi * f * i / rate;
    re += w * x[from + i] * std::cos(phase);
    im -= w * x[from + i] * std::sin(phase);
    sum += w;
  }
  return 2.0 * std::hypot(re, im) / sum;
}

// A naive square or sawtooth's harmonics above the Nyquist frequency fold
// back between the true harmonics; the band-limited ones keep every folded
// component 80 dB below the fundamental (in 0 to 20 kHz, clear of the true
// harmonics), and the fundamental keeps the ideal waveform's amplitude.
TEST(Generator, BandLimitedSquareAndSawtooth) {
  const int n = 16384;
  const double level = std::pow(10.0, -18.0 / 20.0);
  for (double wave : {1.0, 2.0}) {
    const double ideal = wave == 1.0 ? 4.0 / kPi : 2.0 / kPi;  // fundamental of the unit waveform
    for (double f : {1000.0, 1234.5, 2718.3, 3999.9, 5000.0}) {
      SCOPED_TRACE(std::to_string(wave) + " at " + std::to_string(f));
      const Blocks run = generate({{"wave", wave}, {"freq", f}}, n + 1000);
      const double fundamental = windowedMagnitude(run.out[0], f, 1000, n);
      EXPECT_NEAR(decibels(fundamental / (ideal * level)), 0.0, 0.01);
      double worst = 0.0;
      for (int k = 2; k < 400; ++k) {
        if ((wave == 1.0 && k % 2 == 0) || k * f < 24000.0) continue;
        double alias = std::fmod(k * f, 48000.0);
        if (alias > 24000.0) alias = 48000.0 - alias;
        if (alias > 20000.0 || alias < 20.0) continue;
        const double harmonic = std::round(alias / f) * f;
        if (std::fabs(alias - harmonic) < 30.0) continue;
        worst = std::max(worst, windowedMagnitude(run.out[0], alias, 1000, n));
      }
      EXPECT_LT(decibels(worst / fundamental), -80.0);
    }
  }
  // Above a phase step of 0.3 the level is restored; at 96 kHz the same
  // tone needs no restoring.
  for (const auto& [wave, f, rate] : {std::tuple{1.0, 16000.0, 48000.0}, std::tuple{2.0, 18000.0, 48000.0},
                                       std::tuple{2.0, 20000.0, 48000.0}, std::tuple{1.0, 20000.0, 96000.0}}) {
    SCOPED_TRACE(std::to_string(wave) + " at " + std::to_string(f) + " / " + std::to_string(rate));
    const double ideal = wave == 1.0 ? 4.0 / kPi : 2.0 / kPi;
    const Blocks run = generate({{"wave", wave}, {"freq", f}}, n + 1000, 128, rate);
    EXPECT_NEAR(decibels(windowedMagnitude(run.out[0], f, 1000, n, rate) / (ideal * level)), 0.0, 0.05);
  }
}

TEST(Generator, NoiseLevelsAndSeeds) {
  const int n = 480000;
  const Blocks white = generate({{"wave", 3}, {"level", 0}}, n);
  const Blocks pink = generate({{"wave", 4}, {"level", 0}}, n);
  const double whiteRms = rms(white.out[0], 0, n);
  EXPECT_NEAR(decibels(whiteRms / std::sqrt(0.5)), 0.0, 0.05);  // uniform in +-sqrt(1.5)
  EXPECT_NEAR(decibels(rms(pink.out[0], 48000, n) / whiteRms), 0.0, 0.1);
  EXPECT_EQ(white.out[0], white.out[1]);

  // the same seed, the same noise; another seed, other noise
  for (double wave : {3.0, 4.0}) {
    const Blocks again = generate({{"wave", wave}, {"level", 0}, {"seed", 1}}, 4096);
    const Blocks first = wave == 3.0 ? white : pink;
    EXPECT_TRUE(std::equal(again.out[0].begin(), again.out[0].end(), first.out[0].begin()));
    EXPECT_NE(generate({{"wave", wave}, {"level", 0}, {"seed", 2}}, 4096).out[0], again.out[0]);
  }
  // a change of wave and back reseeds: the noise starts again
  auto p = makePrepared("zent-generator", {{"wave", 3}, {"level", 0}});
  const Blocks before = runBlocks(*p, {}, 1024, 128);
  setParam(*p, "wave", 0);
  runBlocks(*p, {}, 1024, 128);
  setParam(*p, "wave", 3);
  const Blocks after = runBlocks(*p, {}, 1024 + 16, 128);
  // the ring still holds 16 samples of the sine rendered ahead
  EXPECT_TRUE(std::equal(before.out[0].begin(), before.out[0].end() - 16, after.out[0].begin() + 16));
}

// The level glides over 128 samples.
TEST(Generator, LevelRamps) {
  auto p = makePrepared("zent-generator", {{"wave", 0}, {"level", 0}});
  runBlocks(*p, {}, 480, 96);
  setParam(*p, "level", -20);
  const Blocks run = runBlocks(*p, {}, 480, 96);
  for (int i = 0; i < 480; ++i) {
    const double g = i + 1 >= 128 ? 0.1 : 1.0 + (0.1 - 1.0) * (i + 1) / 128.0;
    ASSERT_NEAR(run.out[0][i], g * std::sin(2.0 * kPi * (480 + i) / 48.0), 1e-12) << i;
  }
}

TEST(Generator, SweepProgress) {
  const int blocks = 19 * 12;
  auto p = makePrepared("zent-generator", {{"wave", 5}, {"sweepTime", 1}});
  const Blocks run = runBlocks(*p, {}, blocks * 128, 128);
  ASSERT_EQ(run.meters.size(), 12u);
  for (size_t k = 0; k < run.meters.size(); ++k) {
    // 19 blocks later each time, 16 samples rendered ahead; the sweep
    // (48000 samples) wraps
    const double expected = std::fmod(19.0 * 128.0 * (k + 1) + 16.0, 48000.0) / 48000.0;
    EXPECT_NEAR(run.meters[k][0], expected, 1e-12) << k;
  }
  double out[4];
  EXPECT_EQ(p->readMeters(out, 4), 0);
  // other waves publish nothing
  EXPECT_TRUE(generate({{"wave", 3}}, 19 * 128 * 3).meters.empty());
}

// A change of end while sweeping keeps the frequency when it lies inside the
// new range: the phase advance per sample continues without a jump.
TEST(Generator, SweepChangeKeepsTheFrequency) {
  auto p = makePrepared("zent-generator", {{"wave", 5}, {"sweepTime", 2}, {"level", 0}});
  const Blocks a = runBlocks(*p, {}, 48000, 128);  // halfway: 20 * 1000^(1/2) = 632 Hz
  setParam(*p, "sweepTo", 10000);
  const Blocks b = runBlocks(*p, {}, 2048, 128);
  // the 16 samples rendered ahead keep the old sweep; then the new one goes
  // on from about 632 Hz
  const auto frequencyAt = [](const std::vector<double>& x, int i) {
    return std::acos(std::clamp((x[i - 1] + x[i + 1]) / (2.0 * x[i]), -1.0, 1.0)) * 48000.0 / (2.0 * kPi);
  };
  const auto meanFrequency = [&](const std::vector<double>& x) {
    double sum = 0.0;
    int counted = 0;
    for (int i = 20; i < 200; ++i) {
      if (std::fabs(x[i]) > 0.5) sum += frequencyAt(x, i), ++counted;
    }
    return sum / counted;
  };
  EXPECT_NEAR(meanFrequency(a.out[0]), 20.0 * std::pow(1000.0, 110.0 / 96000.0), 1.0);
  // from 20 * 1000^(1/2) = 632.5 Hz on, now towards 10 kHz over 2 s
  EXPECT_NEAR(meanFrequency(b.out[0]), 632.5 * std::pow(500.0, 110.0 / 96000.0), 5.0);
  // a new start above the current frequency restarts the sweep
  setParam(*p, "sweepFrom", 5000);
  const Blocks c = runBlocks(*p, {}, 2048, 128);
  EXPECT_NEAR(meanFrequency(c.out[0]), 5000.0 * std::pow(2.0, 110.0 / 96000.0), 20.0);
}

}  // namespace
}  // namespace zent::test
