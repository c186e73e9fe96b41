// The de-esser through the processor interface: band detection, the hard
// and soft laws, the three ways of reducing, the second band, the key
// input, look-ahead and meters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr int kFrames = 24000;

double db(double x) { return 20 * std::log10(x); }

std::vector<double> mixOf(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> y(a.size());
  for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
  return y;
}

// Level change (dB) of a tone at frequency f in the processed signal.
double change(const Blocks& run, const std::vector<double>& in, double f, int channel = 0) {
  return db(toneMagnitude(run.out[channel], f, kFrames / 2, kFrames)) - db(toneMagnitude(in, f, kFrames / 2, kFrames));
}

Blocks runDeEsser(std::initializer_list<Param> params, const std::vector<Channels>& buses, int outputs = 2) {
  auto p = makePrepared("zent-deess", params);
  return runBlocks(*p, buses, kFrames, 256, outputs);
}

TEST(DeEsser, ReducesTheBandByTheHardLaw) {
  struct Case {
    double levelDb;   // tone peak level
    double expected;  // reduction, dB
  };
  // The threshold sits at -30 dB: 20 dB over gives min(18, 12), 5 dB over 4.5.
  for (const Case& c : {Case{-10, 12.0}, Case{-25, 4.5}, Case{-40, 0.0}}) {
    const std::vector<double> s = sine(6500, std::pow(10, c.levelDb / 20), kFrames);
    const Blocks run = runDeEsser({}, {{s, s}});
    EXPECT_NEAR(-change(run, s, 6500), c.expected, 0.3) << c.levelDb;
  }
  // Outside the band the same level is left alone.
  const std::vector<double> low = sine(500, 0.316, kFrames);
  EXPECT_NEAR(change(runDeEsser({}, {{low, low}}), low, 500), 0.0, 0.05);
}

TEST(DeEsser, SoftLawAndRange) {
  const std::vector<double> at = sine(6500, std::pow(10, -30 / 20.0), kFrames);
  EXPECT_NEAR(-change(runDeEsser({{"engine", 2}}, {{at, at}}), at, 6500), 12 * std::tanh(0.9 * 0.75 / 12), 0.2);
  const std::vector<double> loud = sine(6500, 0.5, kFrames);
  EXPECT_NEAR(change(runDeEsser({{"range", 0}}, {{loud, loud}}), loud, 6500), 0.0, 1e-6);
  EXPECT_NEAR(change(runDeEsser({{"range", 0}, {"engine", 2}}, {{loud, loud}}), loud, 6500), 0.0, 1e-6);
}

TEST(DeEsserModes, SplitWidebandShelfAndListen) {
  const std::vector<double> hiss = sine(7000, 0.3, kFrames);
  const std::vector<double> body = sine(300, 0.3, kFrames);
  const std::vector<double> in = mixOf(hiss, body);
  const Blocks split = runDeEsser({{"freq", 7000}}, {{in, in}});
  EXPECT_LT(change(split, hiss, 7000), -10);
  EXPECT_NEAR(change(split, body, 300), 0.0, 0.1);

  const Blocks wide = runDeEsser({{"freq", 7000}, {"mode", 1}}, {{in, in}});
  EXPECT_LT(change(wide, hiss, 7000), -10);
  EXPECT_LT(change(wide, body, 300), -10);

  const std::vector<double> air = sine(16000, 0.05, kFrames);
  const std::vector<double> withAir = mixOf(in, air);
  const Blocks shelf = runDeEsser({{"freq", 7000}, {"shape", 1}}, {{withAir, withAir}});
  EXPECT_LT(change(shelf, air, 16000), -8);
  EXPECT_NEAR(change(shelf, body, 300), 0.0, 0.2);

  const Blocks listen = runDeEsser({{"freq", 7000}, {"listen", 1}, {"on2", 1}}, {{in, in}});
  EXPECT_NEAR(change(listen, hiss, 7000), 0.0, 0.01);
  EXPECT_LT(change(listen, body, 300), -20);
}

TEST(DeEsser, RelativeThresholdFollowsTheFullBand) {
  // A -10 dB tone in the band against a -5 dB threshold: nothing absolute,
  // but 5 dB over once the threshold is taken relative to the full band.
  const std::vector<double> s = sine(6500, std::pow(10, -10 / 20.0), kFrames);
  EXPECT_NEAR(change(runDeEsser({{"thresh", -5}}, {{s, s}}), s, 6500), 0.0, 1e-6);
  EXPECT_NEAR(-change(runDeEsser({{"thresh", -5}, {"rel", 1}}, {{s, s}}), s, 6500), 4.5, 0.5);
}

TEST(DeEsser, FrequencyIsClampedToItsRange) {
  // Listen passes the band's centre at unity.
  const std::vector<double> k1 = sine(1000, 0.1, kFrames);
  EXPECT_NEAR(change(runDeEsser({{"freq", 500}, {"listen", 1}}, {{k1, k1}}), k1, 1000), 0.0, 0.01);
  const std::vector<double> top = sine(21600, 0.1, kFrames);
  EXPECT_NEAR(change(runDeEsser({{"freq", 30000}, {"listen", 1}}, {{top, top}}), top, 21600), 0.0, 0.05);
}

TEST(DeEsser, SecondBandAndKey) {
  const std::vector<double> mid = sine(3500, 0.3, kFrames);
  const Blocks one = runDeEsser({}, {{mid, mid}});
  const Blocks two = runDeEsser({{"on2", 1}}, {{mid, mid}});
  EXPECT_GT(change(one, mid, 3500), -1.5);
  EXPECT_LT(change(two, mid, 3500), change(one, mid, 3500) - 5);  // band 2's range is 6 dB

  // A quiet main signal reduced by a loud key in wideband mode.
  const std::vector<double> quiet = sine(300, 0.01, kFrames);
  const std::vector<double> key = sine(6500, 0.5, kFrames);
  EXPECT_LT(change(runDeEsser({{"key", 1}, {"mode", 1}}, {{quiet, quiet}, {key}}), quiet, 300), -10);
  EXPECT_NEAR(change(runDeEsser({{"mode", 1}}, {{quiet, quiet}, {key}}), quiet, 300), 0.0, 0.01);
}

TEST(DeEsser, LookAheadDelaysTheSignal) {
  struct Case {
    double rate, look;
    int expected;
  };
  for (const Case& c : {Case{48000, 5, 240}, Case{48000, 0, 0}, Case{384000, 10, 2047}, Case{44100, 10, 441}}) {
    auto p = makePrepared("zent-deess", {{"look", c.look}}, 256, c.rate);
    EXPECT_EQ(p->latency(), c.expected);
    std::vector<double> x(4096, 0.0);
    x[100] = 0.001;
    const Blocks run = runBlocks(*p, {{x, x}}, 4096, 256);
    EXPECT_NEAR(run.out[1][100 + c.expected], 0.001, 1e-5) << c.rate;
  }
}

TEST(DeEsser, MetersMonoOutputAndSilence) {
  const std::vector<double> left(kFrames, 0.0);
  std::vector<double> right = sine(6500, 0.3, kFrames);
  std::fill(right.begin() + kFrames / 2, right.end(), 0.0);
  auto p = makePrepared("zent-deess", {});
  const Blocks run = runBlocks(*p, {{left, right}}, kFrames, 100, 1);
  ASSERT_FALSE(run.meters.empty());
  EXPECT_EQ(run.meters[0].size(), 2u);
  EXPECT_GT(run.meters[0][0], 3);
  // The mono output carries the right channel's split result, then silence.
  EXPECT_GT(rms(run.out[0], 2000, 4000), 0.01);
  EXPECT_EQ(run.out[0][kFrames - 1], 0.0);
  double m[2];
  EXPECT_EQ(p->readMeters(m, 0), 0);
}

}  // namespace
}  // namespace zent::test
