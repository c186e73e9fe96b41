// The four-band imager: its response at the defaults against the analog
// Linkwitz-Riley all-pass at the prewarped frequencies, widths per band, the
// mono-maker's slopes against the analog high-pass magnitudes, glides that
// land exactly on the new design, the meters against values worked by hand,
// silence and the guard.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <string>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kRate = 48000.0;

// The prewarped frequency ratio f / fc of the bilinear transform.
double warped(double f, double fc) { return std::tan(kPi * f / kRate) / std::tan(kPi * fc / kRate); }

// Phase of the second-order all-pass with Butterworth poles (Q 1/sqrt 2),
// what the sum of a fourth-order Linkwitz-Riley pair is.
double allPassPhase(double f, double fc) {
  const double x = warped(f, fc);
  return -2.0 * std::atan2(std::sqrt(2.0) * x, 1.0 - x * x);
}

std::complex<double> responseAt(const std::vector<double>& h, double f) {
  std::complex<double> sum = 0.0;
  for (size_t i = 0; i < h.size(); ++i) sum += h[i] * std::polar(1.0, -2.0 * kPi * f * static_cast<double>(i) / kRate);
  return sum;
}

double wrap(double phase) { return std::remainder(phase, 2.0 * kPi); }

TEST(Imager, DefaultsAreTheCrossoversAllPass) {
  const int n = 32768;
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  auto p = makePrepared("zent-imager", {}, 512);
  const Blocks run = runBlocks(*p, {{x, x}}, n, 512);
  EXPECT_EQ(run.out[0], run.out[1]);
  for (double f = 20.0; f <= 20000.0; f *= 1.25) {
    SCOPED_TRACE(f);
    const std::complex<double> h = responseAt(run.out[0], f);
    EXPECT_NEAR(20.0 * std::log10(std::abs(h)), 0.0, 0.01);
    const double expected = allPassPhase(f, 120) + allPassPhase(f, 1000) + allPassPhase(f, 6000);
    EXPECT_NEAR(wrap(std::arg(h) - expected), 0.0, 1e-6);
  }
  EXPECT_EQ(p->latency(), 0);
}

TEST(Imager, WidthsZeroGiveTheMid) {
  const int n = 4096;
  const Channels in = {noise(1, 0.5, n), noise(2, 0.5, n)};
  auto p = makePrepared("zent-imager", {{"w1", 0}, {"w2", 0}, {"w3", 0}, {"w4", -3}}, 512);
  const Blocks run = runBlocks(*p, {in}, n, 100);
  EXPECT_EQ(run.out[0], run.out[1]);
  // the mid all-passed: the same as a mono input at the defaults
  std::vector<double> mid(n);
  for (int i = 0; i < n; ++i) mid[i] = (in[0][i] + in[1][i]) / 2.0;
  auto q = makePrepared("zent-imager", {}, 512);
  const Blocks reference = runBlocks(*q, {{mid}}, n, 100);
  for (int i = 0; i < n; ++i) ASSERT_NEAR(run.out[0][i], reference.out[0][i], 1e-15) << i;
}

// A pure side signal (L = -R) with band 4 at width 2: doubled far above f3,
// untouched far below.
TEST(Imager, BandFourActsAboveItsCrossover) {
  const int n = 48000;
  using Complex = std::complex<double>;
  // the analog Butterworth pair at s = j x
  const auto low = [](double x) { const Complex s(0, x); return 1.0 / (s * s + std::sqrt(2.0) * s + 1.0); };
  const auto high = [](double x) { const Complex s(0, x); return s * s / (s * s + std::sqrt(2.0) * s + 1.0); };
  for (double f : {200.0, 1000.0, 4000.0, 6000.0, 9000.0, 12000.0, 18000.0}) {
    SCOPED_TRACE(f);
    const std::vector<double> x = sine(f, 0.25, n);
    std::vector<double> negated(x);
    for (double& v : negated) v = -v;
    auto p = makePrepared("zent-imager", {{"w4", 2}}, 512);
    const Blocks run = runBlocks(*p, {{x, negated}}, n, 512);
    // side out = the crossover's all-pass plus band 4 once more
    Complex allPass = 1.0, band4 = 1.0;
    for (double fc : {120.0, 1000.0, 6000.0}) {
      const double w = warped(f, fc);
      allPass *= low(w) * low(w) + high(w) * high(w);
      band4 *= high(w) * high(w);
    }
    EXPECT_NEAR(toneMagnitude(run.out[0], f, n / 2, n) / 0.25, std::abs(allPass + band4), 1e-5);
    EXPECT_NEAR(std::abs(allPass), 1.0, 1e-12);
  }
}

// Left only: mid = side = x / 2. The side leaves through the mono-maker's
// high-pass, the mid through its matching all-pass, so their ratio is the
// high-pass magnitude: the analog fourth-order (slope 0) or eighth-order
// (slope 1) Linkwitz-Riley at the prewarped frequency.
TEST(Imager, MonoMakerSlopes) {
  const int n = 96000;
  for (double slope : {0.0, 1.0}) {
    for (double f : {30.0, 60.0, 120.0, 240.0, 2000.0}) {
      SCOPED_TRACE(std::to_string(slope) + " at " + std::to_string(f));
      const std::vector<double> x = sine(f, 0.5, n);
      auto p = makePrepared("zent-imager", {{"monoOn", 1}, {"mono", 120}, {"slope", slope}}, 512);
      const Blocks run = runBlocks(*p, {{x, std::vector<double>(n, 0.0)}}, n, 512);
      std::vector<double> mid(n), side(n);
      for (int i = 0; i < n; ++i) {
        mid[i] = (run.out[0][i] + run.out[1][i]) / 2.0;
        side[i] = (run.out[0][i] - run.out[1][i]) / 2.0;
      }
      const double order = slope == 1.0 ? 8.0 : 4.0;
      const double w = std::pow(warped(f, 120), order);
      const double expected = 20 * std::log10(w / (1.0 + w));
      const double measured = 20 * std::log10(toneMagnitude(side, f, n / 2, n) / toneMagnitude(mid, f, n / 2, n));
      EXPECT_NEAR(measured, expected, 0.05);
    }
  }
  // at 30 Hz the left-only signal comes out nearly equal on both sides; at
  // 2 kHz it stays on the left
  const std::vector<double> low = sine(30, 0.5, n), high = sine(2000, 0.5, n), silence(n, 0.0);
  auto p = makePrepared("zent-imager", {{"monoOn", 1}}, 512);
  const Blocks a = runBlocks(*p, {{low, silence}}, n, 512);
  EXPECT_NEAR(toneMagnitude(a.out[1], 30, n / 2, n) / toneMagnitude(a.out[0], 30, n / 2, n), 1.0, 0.01);
  auto q = makePrepared("zent-imager", {{"monoOn", 1}}, 512);
  const Blocks b = runBlocks(*q, {{high, silence}}, n, 512);
  // what is left on the right: the mid's all-pass less the side's high-pass,
  // the fourth-order low-pass, of the mid's 0.25
  const double x4 = std::pow(warped(2000, 120), 4);
  EXPECT_NEAR(toneMagnitude(b.out[1], 2000, n / 2, n), 0.25 / (1.0 + x4), 1e-8);
}

// Readings of the crossover frequencies: each pair renders alike.
TEST(Imager, CrossoverReadings) {
  struct Case {
    const char* what;
    std::initializer_list<Param> given, same;
  };
  const Case cases[] = {
      {"f2 below f1 reads as f1", {{"f2", 50}}, {{"f2", 120}}},
      {"f1 20 reads as 40", {{"f1", 20}}, {{"f1", 40}}},
      {"f3 20000 reads as 16000", {{"f3", 20000}}, {{"f3", 16000}}},
      {"NaN widths read as 1", {{"w2", std::nan("")}}, {{"w2", 1}}},
      {"mono 5 reads as 20", {{"monoOn", 1}, {"mono", 5}}, {{"monoOn", 1}, {"mono", 20}}},
      {"slope 0.5 reads as 1", {{"monoOn", 1}, {"slope", 0.5}}, {{"monoOn", 1}, {"slope", 1}}},
      {"slope 1.5 reads as 0", {{"monoOn", 1}, {"slope", 1.5}}, {{"monoOn", 1}, {"slope", 0}}},
  };
  const int n = 2048;
  const Channels in = {noise(3, 0.5, n), noise(4, 0.5, n)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto a = makePrepared("zent-imager", c.given);
    auto b = makePrepared("zent-imager", c.same);
    EXPECT_EQ(runBlocks(*a, {in}, n, 128).out, runBlocks(*b, {in}, n, 128).out);
  }
}

// f1 120 -> 240 (and the mono frequency 120 -> 300) glide in blocks of any
// size alike and land exactly on the new designs: once the filters have
// rung out in silence, an impulse gives bit for bit the response of an
// imager set to the new frequencies from the start.
TEST(Imager, GlidesLandExactly) {
  const int n = 48000;
  const Channels in = {noise(5, 0.5, n), noise(6, 0.5, n)};
  const Channels silence = {std::vector<double>(n, 0.0), std::vector<double>(n, 0.0)};
  Channels pulse = silence;
  pulse[0][0] = 1.0;
  Channels first;
  for (int block : {1, 7, 100, 128, 512}) {
    SCOPED_TRACE(block);
    // (the silent stretches are skipped block by block, so the response's
    // faint tail depends on the block size)
    auto reference = makePrepared("zent-imager", {{"f1", 240}, {"monoOn", 1}, {"mono", 300}}, 512);
    runBlocks(*reference, {silence}, n, block);
    const Blocks expected = runBlocks(*reference, {pulse}, n, block);
    auto p = makePrepared("zent-imager", {{"monoOn", 1}}, 512);
    const Blocks before = runBlocks(*p, {in}, 4096, block);
    setParam(*p, "f1", 240);
    setParam(*p, "mono", 300);
    const Blocks during = runBlocks(*p, {in}, n, block);
    if (first.empty()) {
      first = during.out;
      // no step at the change
      EXPECT_LT(std::fabs(during.out[0][0] - before.out[0][4095]), 0.5);
    } else {
      for (int c = 0; c < 2; ++c) {
        for (int i = 0; i < n; ++i) ASSERT_NEAR(during.out[c][i], first[c][i], 1e-12) << i;
      }
    }
    runBlocks(*p, {silence}, n, block);
    const Blocks response = runBlocks(*p, {pulse}, n, block);
    for (int c = 0; c < 2; ++c) {
      for (int i = 0; i < n; ++i) ASSERT_EQ(response.out[c][i], expected.out[c][i]) << c << " " << i;
    }
  }
}

// Stereo meters, worked by hand: a tone with L = cos(t), R = cos(t + phi)
// has mid energy cos^2(phi/2) and side energy sin^2(phi/2), in quadrature,
// so with width w the band's correlation is
// (cos^2 - w^2 sin^2) / (cos^2 + w^2 sin^2) and the side-to-mid ratio
// w^2 sin^2 / cos^2.
TEST(Imager, Meters) {
  const int n = 19 * 128 * 4;
  const double phi = kPi / 3.0;
  std::vector<double> l(n), r(n);
  for (int i = 0; i < n; ++i) {
    const double t = 2.0 * kPi * 3000.0 * i / kRate;  // 16 samples a period, inside band 3
    l[i] = 0.5 * std::cos(t);
    r[i] = 0.5 * std::cos(t + phi);
  }
  auto p = makePrepared("zent-imager", {{"w1", 1.5}, {"w2", 1.5}, {"w3", 1.5}, {"w4", 1.5}}, 128);
  const Blocks run = runBlocks(*p, {{l, r}}, n, 128);
  ASSERT_EQ(run.meters.size(), 4u);
  const auto& last = run.meters.back();
  ASSERT_EQ(last.size(), 5u);
  const double c2 = 0.75, s2 = 0.25 * 1.5 * 1.5;
  for (int k : {1, 2, 3}) EXPECT_NEAR(last[k], (c2 - s2) / (c2 + s2), 1e-6) << k;  // where the tone is
  EXPECT_NEAR(last[4], 10 * std::log10(s2 / c2), 1e-4);
  // with band 3 alone widened, the others keep the input's cos(phi)
  auto only3 = makePrepared("zent-imager", {{"w3", 1.5}}, 128);
  const Blocks three = runBlocks(*only3, {{l, r}}, n, 128);
  EXPECT_NEAR(three.meters.back()[2], (c2 - s2) / (c2 + s2), 1e-3);
  for (int k : {1, 3}) EXPECT_NEAR(three.meters.back()[k], 0.5, 1e-6) << k;

  // one channel: correlation 1 in every band carrying signal, no side
  std::vector<double> tones(n);
  for (int i = 0; i < n; ++i) {
    tones[i] = 0.1 * (std::sin(2 * kPi * 60 * i / kRate) + std::sin(2 * kPi * 400 * i / kRate) +
                      std::sin(2 * kPi * 3000 * i / kRate) + std::sin(2 * kPi * 12000 * i / kRate));
  }
  auto mono = makePrepared("zent-imager", {}, 128);
  const Blocks m = runBlocks(*mono, {{tones}}, n, 128);
  ASSERT_FALSE(m.meters.empty());
  EXPECT_EQ(m.meters.back(), (std::vector<double>{1, 1, 1, 1, -120}));

  // one side only: mid and side alike, correlations 0, ratio 0 dB
  auto left = makePrepared("zent-imager", {}, 128);
  const Blocks one = runBlocks(*left, {{tones, std::vector<double>(n, 0.0)}}, n, 128);
  ASSERT_FALSE(one.meters.empty());
  for (int k = 0; k < 4; ++k) EXPECT_EQ(one.meters.back()[k], 0.0) << k;
  EXPECT_NEAR(one.meters.back()[4], 0.0, 1e-9);

  // digital silence publishes once, then nothing while nothing changes
  auto quiet = makePrepared("zent-imager", {}, 128);
  const Blocks q = runBlocks(*quiet, {{std::vector<double>(n, 0.0)}}, n, 128);
  ASSERT_EQ(q.meters.size(), 1u);
  EXPECT_EQ(q.meters[0], (std::vector<double>{0, 0, 0, 0, -120}));
}

// After an impulse has rung out in silence the output is exact zeros.
TEST(Imager, SilenceSettlesToZeros) {
  const int n = 96000;
  std::vector<double> x(n, 0.0);
  x[0] = 1.0;
  auto p = makePrepared("zent-imager", {{"monoOn", 1}, {"slope", 1}}, 512);
  const Blocks run = runBlocks(*p, {{x, x}}, n, 512);
  for (int i = n - 4096; i < n; ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
}

// An overflowing input silences the block; afterwards the imager runs as a
// freshly prepared one.
TEST(Imager, GuardSilencesAndResets) {
  const int n = 512;
  Channels in = {noise(7, 0.5, n), noise(8, 0.5, n)};
  in[0][300] = 1.5e308;
  in[1][300] = -1.5e308;
  auto p = makePrepared("zent-imager", {{"w4", 2}, {"monoOn", 1}}, 256);
  const Blocks loud = runBlocks(*p, {in}, n, 256);
  for (int i = 256; i < n; ++i) ASSERT_EQ(loud.out[0][i], 0.0) << i;
  const Channels next = {noise(9, 0.5, n), noise(10, 0.5, n)};
  auto fresh = makePrepared("zent-imager", {{"w4", 2}, {"monoOn", 1}}, 256);
  EXPECT_EQ(runBlocks(*p, {next}, n, 256).out, runBlocks(*fresh, {next}, n, 256).out);
}

}  // namespace
}  // namespace zent::test
