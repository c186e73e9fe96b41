// The stereo width: its matrix against one composed here from rotation,
// mid/side gains, width and balance; the bass split against the analog
// Linkwitz-Riley magnitude at the prewarped frequency; the pseudo-stereo
// delay and high-pass; the correlation meter; glides; the guard; a second
// prepare at a lower rate.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRoot = 0.7071067811865476;

// out = [[a, b], [c, d]] in.
struct Matrix {
  double a, b, c, d;
};

// The field turned by rotate * 45 degrees, split into mid and side, scaled,
// rebuilt and balanced: each step a 2x2 matrix, multiplied out here.
Matrix reference(double width, double midDb, double sideDb, double balance, double rotate) {
  const double t = rotate * kPi / 4.0;
  const Matrix rot = {std::cos(t), -std::sin(t), std::sin(t), std::cos(t)};
  const double gm = std::pow(10.0, midDb / 20.0);
  const double gs = std::pow(10.0, sideDb / 20.0) * width;
  // [mid; side] = 0.5 [[1, 1], [1, -1]] rot; out = [[gm, gs], [gm, -gs]] [mid; side]
  const Matrix ms = {0.5 * (rot.a + rot.c), 0.5 * (rot.b + rot.d), 0.5 * (rot.a - rot.c), 0.5 * (rot.b - rot.d)};
  const double bl = std::cos(kPi / 2.0 * std::max(balance, 0.0));
  const double br = std::cos(kPi / 2.0 * std::max(-balance, 0.0));
  return {bl * (gm * ms.a + gs * ms.c), bl * (gm * ms.b + gs * ms.d), br * (gm * ms.a - gs * ms.c),
          br * (gm * ms.b - gs * ms.d)};
}

void expectMatrix(const Blocks& run, const Channels& in, const Matrix& m, int from, int to, double tolerance) {
  for (int i = from; i < to; ++i) {
    ASSERT_NEAR(run.out[0][i], m.a * in[0][i] + m.b * in[1][i], tolerance) << i;
    ASSERT_NEAR(run.out[1][i], m.c * in[0][i] + m.d * in[1][i], tolerance) << i;
  }
}

TEST(Width, DefaultsPassTheInput) {
  const int n = 1000;
  Channels in = {noise(1, 0.7, n), noise(2, 0.7, n)};
  for (int block : {1, 7, 100, 128, 512}) {
    auto p = makePrepared("zent-width", {}, 512);
    const Blocks run = runBlocks(*p, {in}, n, block);
    expectMatrix(run, in, {1, 0, 0, 1}, 0, n, 1e-15);
    EXPECT_EQ(p->latency(), 0);
  }
}

TEST(Width, SettingsMatchTheirMatrices) {
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    double width, mid, side, balance, rotate;
  };
  const Case cases[] = {
      {"mid -6", {{"mid", -6}}, 1, -6, 0, 0, 0},
      {"side +4", {{"side", 4}}, 1, 0, 4, 0, 0},
      {"width 0", {{"width", 0}}, 0, 0, 0, 0, 0},
      {"width 0.5", {{"width", 0.5}}, 0.5, 0, 0, 0, 0},
      {"width 3 reads as 2", {{"width", 3}}, 2, 0, 0, 0, 0},
      {"width -1 reads as 0", {{"width", -1}}, 0, 0, 0, 0, 0},
      {"balance left", {{"balance", -0.5}}, 1, 0, 0, -0.5, 0},
      {"balance clamped right", {{"balance", 4}}, 1, 0, 0, 1, 0},
      {"rotate 1", {{"rotate", 1}}, 1, 0, 0, 0, 1},
      {"rotate -1", {{"rotate", -1}}, 1, 0, 0, 0, -1},
      {"rotate 0.3", {{"rotate", 0.3}}, 1, 0, 0, 0, 0.3},
      {"rotate -7 reads as -1", {{"rotate", -7}}, 1, 0, 0, 0, -1},
      {"everything", {{"width", 1.4}, {"mid", -3}, {"side", 2}, {"balance", 0.25}, {"rotate", -0.6}}, 1.4, -3, 2, 0.25, -0.6},
      {"NaN as defaults", {{"width", kNaN}, {"mid", kNaN}, {"rotate", kNaN}}, 1, 0, 0, 0, 0},
  };
  const int n = 300;
  const Channels in = {noise(3, 0.5, n), noise(4, 0.5, n)};
  for (const Case& c : cases) {
    for (int block : {7, 128}) {
      SCOPED_TRACE(std::string(c.what) + " block " + std::to_string(block));
      auto p = makePrepared("zent-width", c.params, 128);
      expectMatrix(runBlocks(*p, {in}, n, block), in, reference(c.width, c.mid, c.side, c.balance, c.rotate), 0, n,
                   1e-15);
    }
  }
  // the cases the hand works: a left-only signal turned by 45 degrees
  const Channels left = {noise(5, 0.5, n), std::vector<double>(n, 0.0)};
  auto turned = makePrepared("zent-width", {{"rotate", 1}}, 128);
  expectMatrix(runBlocks(*turned, {left}, n, 128), left, {kRoot, 0, kRoot, 0}, 0, n, 1e-15);
  auto sideOnly = makePrepared("zent-width", {{"rotate", -1}}, 128);
  expectMatrix(runBlocks(*sideOnly, {left}, n, 128), left, {kRoot, 0, -kRoot, 0}, 0, n, 1e-15);
}

TEST(Width, OneInputAndOneOutput) {
  const int n = 256;
  const std::vector<double> x = noise(6, 0.5, n);
  auto both = makePrepared("zent-width", {{"width", 2}, {"mid", -3}, {"bass", 120}}, 128);
  const Blocks run = runBlocks(*both, {{x}}, n, 128, 3);
  EXPECT_EQ(run.out[0], run.out[1]);
  EXPECT_EQ(run.out[2], std::vector<double>(n, 0.0));
  auto single = makePrepared("zent-width", {{"balance", -0.5}}, 128);
  const Channels in = {noise(7, 0.5, n), noise(8, 0.5, n)};
  const Blocks one = runBlocks(*single, {in}, n, 128, 1);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(one.out[0][i], std::cos(kPi / 4) * in[1][i], 1e-15);
}

// The analog fourth-order Linkwitz-Riley low-pass magnitude at the
// frequency the bilinear transform maps f to.
double linkwitzRileyLow(double f, double crossover, double rate) {
  const double x = std::tan(kPi * f / rate) / std::tan(kPi * crossover / rate);
  return 1.0 / (1.0 + x * x * x * x);
}

TEST(Width, BassBelowTheCrossoverIsMono) {
  const int n = 48000;
  const std::vector<double> silence(n, 0.0);
  for (double hz : {40.0, 90.0, 2000.0}) {
    SCOPED_TRACE(hz);
    const Channels in = {sine(hz, 0.5, n), silence};
    auto p = makePrepared("zent-width", {{"bass", 200}}, 512);
    const Blocks run = runBlocks(*p, {in}, n, 512);
    // right = half the low band of the left
    EXPECT_NEAR(toneMagnitude(run.out[1], hz, n / 2, n), 0.25 * linkwitzRileyLow(hz, 200, 48000), 1e-5);
  }
  // 25 Hz keeps the split off, 25.1 turns it on
  const Channels in = {sine(1000, 0.5, n), silence};
  auto off = makePrepared("zent-width", {{"bass", 25}}, 512);
  expectMatrix(runBlocks(*off, {in}, n, 512), in, {1, 0, 0, 1}, 0, n, 1e-15);
  auto on = makePrepared("zent-width", {{"bass", 25.1}}, 512);
  const Blocks split = runBlocks(*on, {in}, n, 512);
  double largest = 0.0;
  for (int i = 0; i < n; ++i) largest = std::max(largest, std::fabs(split.out[0][i] - in[0][i]));
  EXPECT_GT(largest, 1e-3);  // the crossover's all-pass turns the phase
  EXPECT_NEAR(toneMagnitude(split.out[0], 1000, n / 2, n), 0.5, 1e-4);
}

// A change of crossover while the split is on glides; the result settles on
// the new split.
TEST(Width, CrossoverGlides) {
  const int n = 48000;
  const Channels in = {sine(60, 0.5, n), std::vector<double>(n, 0.0)};
  auto p = makePrepared("zent-width", {{"bass", 300}}, 128);
  const Blocks first = runBlocks(*p, {in}, 4096, 128);
  setParam(*p, "bass", 100);
  const Channels rest = {std::vector<double>(in[0].begin() + 4096, in[0].end()), std::vector<double>(n - 4096, 0.0)};
  const Blocks run = runBlocks(*p, {rest}, n - 4096, 128);
  EXPECT_NEAR(toneMagnitude(run.out[1], 60, n - 4096 - 19200, n - 4096), 0.25 * linkwitzRileyLow(60, 100, 48000), 1e-5);
  // no step at the change
  EXPECT_LT(std::fabs(run.out[1][0] - first.out[1][4095]), 0.01);
}

// A mono input has no side: what the pseudo-stereo adds is (L - R) / 2, the
// mid delayed and high-passed.
TEST(Width, PseudoStereoAddsTheDelayedMid) {
  const int n = 4096;
  for (const auto& [time, delay] : {std::pair{12.0, 576}, std::pair{0.5, 48}, std::pair{40.0, 1440}}) {
    SCOPED_TRACE(time);
    for (int block : {1, 7, 128}) {
      auto p = makePrepared("zent-width", {{"stz", 1}, {"stzTime", time}}, 128);
      std::vector<double> x(n, 0.0);
      x[10] = 1.0;
      const Blocks run = runBlocks(*p, {{x}}, n, block);
      for (int i = 0; i < n; ++i) {
        const double added = (run.out[0][i] - run.out[1][i]) / 2.0;
        if (i < 10 + delay) {
          ASSERT_EQ(added, 0.0) << i;
        }
        if (i == 10 + delay) {
          EXPECT_GT(added, 0.9);  // the high-pass's first tap
          EXPECT_LT(added, 1.0);
        }
        ASSERT_NEAR((run.out[0][i] + run.out[1][i]) / 2.0, x[i], 1e-15);
      }
    }
  }
  // the added signal is high-passed at 250 Hz (the analog Butterworth
  // magnitude at the prewarped frequency)
  const int m = 48000;
  for (double hz : {60.0, 250.0, 4000.0}) {
    auto p = makePrepared("zent-width", {{"stz", 1}}, 512);
    const std::vector<double> x = sine(hz, 0.5, m);
    const Blocks run = runBlocks(*p, {{x}}, m, 512);
    std::vector<double> added(m);
    for (int i = 0; i < m; ++i) added[i] = (run.out[0][i] - run.out[1][i]) / 2.0;
    const double w = std::tan(kPi * hz / 48000) / std::tan(kPi * 250 / 48000);
    EXPECT_NEAR(toneMagnitude(added, hz, m / 2, m), 0.5 * w * w / std::sqrt(1 + w * w * w * w), 1e-5) << hz;
  }
}

TEST(Width, ChangesRampOver128Samples) {
  const int n = 512;
  const Channels in = {noise(9, 0.5, n), noise(10, 0.5, n)};
  for (int block : {1, 7, 128}) {
    SCOPED_TRACE(block);
    auto p = makePrepared("zent-width", {}, 128);
    runBlocks(*p, {in}, 128, 128);
    setParam(*p, "width", 0);
    setParam(*p, "mid", -6);
    const Blocks run = runBlocks(*p, {in}, n, block);
    for (int i = 0; i < n; ++i) {
      const double k = std::min(1.0, (i + 1) / 128.0);
      const double gm = 1.0 + (std::pow(10.0, -0.3) - 1.0) * k;
      const Matrix m = {0.5 * (gm + (1 - k)), 0.5 * (gm - (1 - k)), 0.5 * (gm - (1 - k)), 0.5 * (gm + (1 - k))};
      ASSERT_NEAR(run.out[0][i], m.a * in[0][i] + m.b * in[1][i], 1e-12) << i;
      ASSERT_NEAR(run.out[1][i], m.c * in[0][i] + m.d * in[1][i], 1e-12) << i;
    }
  }
}

TEST(Width, CorrelationMeter) {
  const int n = 19 * 128 * 3;
  const std::vector<double> a = noise(11, 0.5, n);
  std::vector<double> negated(a);
  for (double& v : negated) v = -v;
  struct Case {
    const char* what;
    Channels in;
    double expected, tolerance;
  };
  const Case cases[] = {
      {"identical", {a, a}, 1.0, 1e-9},
      {"negated", {a, negated}, -1.0, 1e-9},
      {"independent", {a, noise(12, 0.5, n)}, 0.0, 0.06},
      {"silence", {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)}, 1.0, 0.0},
      {"one channel", {a}, 1.0, 1e-9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = makePrepared("zent-width", {{"width", 2}, {"rotate", 0.5}}, 128);
    const Blocks run = runBlocks(*p, {c.in}, n, 128);
    ASSERT_EQ(run.meters.size(), 3u);  // every 19 blocks of 128
    for (const auto& set : run.meters) {
      ASSERT_EQ(set.size(), 1u);
      EXPECT_NEAR(set[0], c.expected, c.tolerance);
    }
    double out[32];
    EXPECT_EQ(p->readMeters(out, 32), 0);
  }
}

// An output that overflows silences the block and empties the delay line.
TEST(Width, GuardSilencesAndEmptiesTheLine) {
  const int n = 256;
  std::vector<double> x = noise(13, 0.5, n);
  x[200] = 1e300;
  auto p = makePrepared("zent-width", {{"mid", 200}, {"stz", 1}}, 128);
  const Blocks loud = runBlocks(*p, {{x}}, n, 128);
  for (int i = 0; i < 128; ++i) ASSERT_NE(loud.out[0][i], 0.0);
  for (int i = 128; i < n; ++i) ASSERT_EQ(loud.out[0][i], 0.0);
  setParam(*p, "mid", 0);
  const Blocks quiet = runBlocks(*p, {{std::vector<double>(2048, 0.0)}}, 2048, 128);
  EXPECT_EQ(quiet.out[0], std::vector<double>(2048, 0.0));
  EXPECT_EQ(quiet.out[1], std::vector<double>(2048, 0.0));
}

// Prepared again at a lower rate while a long pseudo-stereo delay runs: the
// delay starts at the new rate's and, once the line is rewritten and the
// high-pass has settled, the output is that of a fresh processor.
TEST(Width, SecondPrepareAtALowerRate) {
  const int n = 30000;
  const std::vector<double> x = noise(14, 0.5, n);
  auto p = makePrepared("zent-width", {{"stz", 1}, {"stzTime", 30}}, 128, 96000);
  runBlocks(*p, {{x}}, n, 128);
  p->prepare(128, 44100);
  const Blocks again = runBlocks(*p, {{x}}, n, 128);
  auto fresh = makePrepared("zent-width", {{"stz", 1}, {"stzTime", 30}}, 128, 44100);
  const Blocks reference = runBlocks(*fresh, {{x}}, n, 128);
  for (int i = 3000; i < n; ++i) ASSERT_NEAR(again.out[0][i], reference.out[0][i], 1e-12) << i;
}

}  // namespace
}  // namespace zent::test
