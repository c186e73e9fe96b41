// Plosive bursts: counted, their band below 150 Hz turned down, the rest
// untouched; steady or silent signals pass unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <random>

#include "engine/jobs/vocal_fix/plosives.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

constexpr double kRate = 48000;

// Power of x[from, to) (Hann-windowed DFT) in the bins between lo and hi Hz.
double bandPower(const std::vector<double>& x, size_t from, size_t to, double lo, double hi) {
  const size_t n = to - from;
  double sum = 0;
  for (size_t k = 1; k < n / 2; ++k) {
    const double f = double(k) * kRate / double(n);
    if (f < lo || f > hi) continue;
    std::complex<double> bin = 0;
    for (size_t i = 0; i < n; ++i) {
      const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
      bin += x[from + i] * w * std::polar(1.0, -2 * M_PI * double(k * i) / double(n));
    }
    sum += std::norm(bin);
  }
  return sum;
}

TEST(Plosives, BurstsAreTurnedDownBelow150Hz) {
  const size_t length = size_t(4 * kRate);
  std::mt19937 random(5);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<double> x(length);
  for (double& v : x) v = noise(random);
  const size_t bursts[3] = {48000, 96000, 150000};
  const size_t burstLength = size_t(0.04 * kRate);
  for (size_t p : bursts) {
    for (size_t i = 0; i < burstLength; ++i) {
      x[p + i] += std::pow(10.0, -12.0 / 20) * std::sin(2 * M_PI * 60 * double(i) / kRate) *
                  std::sin(M_PI * double(i) / double(burstLength));
    }
  }
  std::vector<std::vector<double>> channels = {x, x};
  // Pops with a smooth envelope: one region each.
  EXPECT_EQ(reducePlosives(channels, kRate, int64_t(length)), 3);
  EXPECT_EQ(channels[0], channels[1]);
  for (size_t p : bursts) {
    const double lowBefore = bandPower(x, p, p + burstLength, 0, 150);
    const double lowAfter = bandPower(channels[0], p, p + burstLength, 0, 150);
    EXPECT_LT(10 * std::log10(lowAfter / lowBefore), -6) << p;
    const double highBefore = bandPower(x, p, p + burstLength, 400, 24000);
    const double highAfter = bandPower(channels[0], p, p + burstLength, 400, 24000);
    EXPECT_LT(std::fabs(10 * std::log10(highAfter / highBefore)), 0.1) << p;
  }
}

TEST(Plosives, TailRegionsKeepTheLowBandsSign) {
  // An abrupt burst's decaying tail triggers again right after its region, so
  // the two regions' spans share samples; each is turned down once.
  const size_t length = size_t(2 * kRate);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0, 0.05);
  std::vector<double> x(length);
  for (double& v : x) v = noise(random);
  const size_t p = 48000, burstLength = size_t(0.04 * kRate);
  for (size_t i = 0; i < burstLength; ++i) x[p + i] += 0.5 * std::sin(2 * M_PI * 60 * double(i) / kRate);
  std::vector<std::vector<double>> channels = {x};
  EXPECT_GE(reducePlosives(channels, kRate, int64_t(length)), 2);
  // Each sample loses (1 - g) of its low band with 0 <= g <= 1, never more
  // (twice would reach 2 (1 - g) and invert the band where g < 0.5).
  const std::vector<double> lowc = zeroPhaseBiquad(x.data(), x.data() + length, plosiveLowPass(kRate));
  double deepest = 0;
  for (size_t i = 0; i < length; ++i) {
    if (std::fabs(lowc[i]) < 1e-6) continue;
    const double share = (x[i] - channels[0][i]) / lowc[i];
    ASSERT_GE(share, -1e-9) << i;
    ASSERT_LE(share, 1 + 1e-9) << i;
    deepest = std::max(deepest, share);
  }
  EXPECT_GT(deepest, 0.5);
}

TEST(Plosives, SteadyAndSilentSignalsPass) {
  std::mt19937 random(6);
  std::normal_distribution<double> noise(0, 0.1);
  std::vector<double> steady(96000);
  for (size_t i = 0; i < steady.size(); ++i) steady[i] = noise(random) + 0.3 * std::sin(2 * M_PI * 80 * double(i) / kRate);
  for (const std::vector<double>& x : {steady, std::vector<double>(96000, 0.0)}) {
    std::vector<std::vector<double>> channels = {x};
    EXPECT_EQ(reducePlosives(channels, kRate, int64_t(x.size())), 0);
    EXPECT_EQ(channels[0], x);
  }
}

TEST(Plosives, ZeroPhaseLowPass) {
  // A 60 Hz tone passes at about 1, 600 Hz is down by more than 40 dB (two
  // passes of a second-order low-pass at 150 Hz), and the phase is kept.
  std::vector<double> low(48000), high(48000);
  for (size_t i = 0; i < low.size(); ++i) {
    low[i] = std::sin(2 * M_PI * 60 * double(i) / kRate);
    high[i] = std::sin(2 * M_PI * 600 * double(i) / kRate);
  }
  const dsp::BiquadCoeffs c = plosiveLowPass(kRate);
  const std::vector<double> a = zeroPhaseBiquad(low.data(), low.data() + low.size(), c);
  const std::vector<double> b = zeroPhaseBiquad(high.data(), high.data() + high.size(), c);
  for (size_t i = 12000; i < 36000; ++i) {
    EXPECT_NEAR(a[i], low[i] * 0.973, 0.01) << i;
    EXPECT_LT(std::fabs(b[i]), 0.01) << i;
  }
  EXPECT_TRUE(zeroPhaseBiquad(low.data(), low.data(), c).empty());
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
