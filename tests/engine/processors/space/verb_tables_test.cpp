// The reverb's delay lengths and loop coefficients against hand-worked
// figures, an independent prime sieve and the filters' own responses
// evaluated on the unit circle.
#include "engine/processors/space/verb_tables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace zent::dsp::verb {
namespace {

std::vector<bool> sieve(int n) {
  std::vector<bool> prime(static_cast<size_t>(n) + 1, true);
  prime[0] = prime[1] = false;
  for (int p = 2; p * p <= n; ++p) {
    if (!prime[static_cast<size_t>(p)]) continue;
    for (int q = p * p; q <= n; q += p) prime[static_cast<size_t>(q)] = false;
  }
  return prime;
}

// Magnitude of b(z)/a(z) at angle w.
double magnitude(double b0, double b1, double b2, double a1, double a2, double w) {
  const std::complex<double> z = std::polar(1.0, -w);
  return std::abs((b0 + b1 * z + b2 * z * z) / (1.0 + a1 * z + a2 * z * z));
}

TEST(VerbTables, NextPrime) {
  const int64_t cases[][2] = {{-5, 2}, {0, 2},   {2, 2},       {3, 3},       {4, 5},      {8, 11},
                              {9, 11}, {25, 29}, {1426, 1427}, {1427, 1427}, {3452, 3457}};
  for (const auto &c : cases) EXPECT_EQ(nextPrime(c[0]), c[1]) << c[0];
}

TEST(VerbTables, DerivedTables) {
  const Derived &t = derived();
  EXPECT_NEAR(t.sum8[1], 404.4, 1e-9);
  EXPECT_EQ(t.max8[1], 71.9);
  for (int r = 0; r < kModes; ++r) {
    const auto &row = t.interp32[static_cast<size_t>(r)];
    EXPECT_NEAR(row[0], kModeTable[static_cast<size_t>(r)].lines[0], 1e-12);
    EXPECT_NEAR(row[31], kModeTable[static_cast<size_t>(r)].lines[7], 1e-9);
    for (int k = 1; k < kWideLines; ++k)
      EXPECT_GT(row[static_cast<size_t>(k)], row[static_cast<size_t>(k) - 1]);
  }
  const int perm[] = {0, 16, 1, 17, 2, 18};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(t.perm[static_cast<size_t>(k)], perm[k]);
  EXPECT_EQ(t.perm[31], 31);
  EXPECT_EQ(t.sign32[0], 1);
  EXPECT_EQ(t.sign32[8], -1);  // bit 3 set: pattern negated
  EXPECT_EQ(t.sign32[12], 1);  // pat8[4] = -1, negated
  EXPECT_EQ(t.osc32[18], 1);
  EXPECT_EQ(t.osc32[19], -1);
}

TEST(VerbTables, Class2PrimesAt48k) {
  // Mode 1, size 1, decay 2.2: 150 x 2.2 / 404.4 reads as 1, so the lengths
  // are the primes from ceil(d x 48).
  PrimeCache cache;
  cache.invalidate();
  double lengths[kLines];
  class2Lengths(1, 48000, 1, 2.2, cache, lengths);
  const double expected[] = {1427, 1783, 1973, 2099, 2579, 2879, 3251, 3457};
  for (int j = 0; j < kLines; ++j) EXPECT_EQ(lengths[j], expected[j]) << j;
  // An unchanged wanted length reuses the cached prime.
  cache.prime[3] = 7;
  class2Lengths(1, 48000, 1, 2.2, cache, lengths);
  EXPECT_EQ(lengths[3], 7);
  // Long decays stretch the lines up to 330 ms for the longest.
  class2Lengths(1, 48000, 2.5, 30, cache, lengths);
  EXPECT_GE(lengths[7], 330 * 48);
  EXPECT_LT(lengths[7], 330 * 48 + 20);
}

TEST(VerbTables, Class3LengthsIncreaseAndArePrime) {
  const std::vector<bool> prime = sieve(200000);
  const Derived &t = derived();
  for (int r = 0; r < kModes; ++r) {
    for (double rate : {22050.0, 48000.0, 192000.0}) {
      for (double size : {0.4, 1.0, 2.5}) {
        PrimeCache cache;
        cache.invalidate();
        double lengths[kWideLines];
        const double gain = class3Lengths(r, rate, size, 2.2, cache, lengths);
        EXPECT_GT(gain, 0);
        EXPECT_TRUE(std::isfinite(gain));
        double previous = 0;
        for (int k = 0; k < kWideLines; ++k) {
          const double v = lengths[t.perm[static_cast<size_t>(k)]];
          EXPECT_GT(v, previous);
          EXPECT_GE(v, 300);
          ASSERT_LT(v, 200000);
          EXPECT_TRUE(prime[static_cast<size_t>(v)]) << v;
          previous = v;
        }
      }
    }
  }
}

TEST(VerbTables, Class1Lengths) {
  double lengths[kLines];
  class1Lengths(0, 48000, 1, lengths);
  EXPECT_EQ(lengths[0], 542);   // 11.3 ms
  EXPECT_EQ(lengths[7], 1810);  // 37.7 ms
  class1Lengths(0, 8000, 0.4, lengths);
  for (double v : lengths) EXPECT_EQ(v, 300);  // never shorter than 300
}

TEST(VerbTables, LineCoefficientsOfMode0) {
  // Decay 2.2, damp 0.5: high decay 2.2 x (1 - 0.93 x 0.5) = 1.177 s.
  const double w0 = 2 * M_PI * 900 / 48000;
  const Decay d{2.2, 1.177, 1.0, false, false};
  const LineCoefficients c = lineCoefficients(542, 48000, d, std::cos(w0), std::sin(w0) / 0.9);
  EXPECT_NEAR(c.gain, 0.96517, 5e-6);
  EXPECT_NEAR(c.damping, 0.015407, 5e-7);
  EXPECT_DOUBLE_EQ(c.b0, 1.0);
  EXPECT_DOUBLE_EQ(c.a2, c.b2);

  // The loop's magnitude: gain x (1 - a) / (1 -+ a) at DC and Nyquist is the
  // 60 dB rate of the low and high decay times.
  EXPECT_NEAR(c.gain, std::pow(10.0, -3 * 542 / (48000 * 2.2)), 1e-12);
  EXPECT_NEAR(c.gain * (1 - c.damping) / (1 + c.damping),
              std::pow(10.0, -3 * 542 / (48000 * 1.177)), 1e-12);

  const Decay frozen{2.2, 1.177, 1.0, false, true};
  const LineCoefficients f = lineCoefficients(542, 48000, frozen, std::cos(w0), std::sin(w0) / 0.9);
  EXPECT_EQ(f.gain, 0.99995);
  EXPECT_EQ(f.damping, 0);

  // Mid band twice as long: the peak at 900 Hz lifts the loop by q.
  const Decay mid{2.2, 2.2, 2.0, true, false};
  const LineCoefficients m = lineCoefficients(542, 48000, mid, std::cos(w0), std::sin(w0) / 0.9);
  const double q = std::pow(10.0, (0.5 - 1) * (-3 * 542 / 48000.0) / 2.2);
  EXPECT_NEAR(magnitude(m.b0, m.b1, m.b2, m.a1, m.a2, w0), q, 1e-9);
  EXPECT_NEAR(magnitude(m.b0, m.b1, m.b2, m.a1, m.a2, 0), 1.0, 1e-9);
}

TEST(VerbTables, ThreeBandShelvesReachTheBandDecays) {
  const double rate = 48000;
  const double length = 2003;
  const ThreeBand t = threeBandCoefficients(length, rate, 4.0, 2.0, 0.8, false, 250, 8000);
  const double g = -3 * length / rate;
  auto loop = [&](double w) {
    return t.gain * magnitude(t.low.b0, t.low.b1, t.low.b2, t.low.a1, t.low.a2, w) *
           magnitude(t.high.b0, t.high.b1, t.high.b2, t.high.a1, t.high.a2, w);
  };
  EXPECT_NEAR(loop(0), std::pow(10.0, g / 4.0), 1e-9);
  EXPECT_NEAR(loop(M_PI), std::pow(10.0, g / 0.8), 1e-9);
  EXPECT_NEAR(loop(2 * M_PI * 1500 / rate), std::pow(10.0, g / 2.0), 0.01);
  const ThreeBand f = threeBandCoefficients(length, rate, 4.0, 2.0, 0.8, true, 250, 8000);
  EXPECT_EQ(f.gain, 0.99995);
  EXPECT_NEAR(f.low.b0, 1.0, 1e-12);  // shelves flat when frozen
  EXPECT_NEAR(f.high.b0, 1.0, 1e-12);
}

TEST(VerbTables, RingSizesAtCommonRates) {
  struct Case {
    double rate;
    int32_t network, preDelay, diffuser, early, shimmer, longest;
    int crossfade;
  };
  const Case cases[] = {
      // 0.34 x 48000 + 4 = 16324; 0.3 x 48000 + 4 = 14404; 1444; 6852.
      {48000, 16384, 16384, 2048, 16384, 8192, 16384, 1024},
      {44100, 16384, 16384, 2048, 16384, 8192, 16384, 896},
      {96000, 32768, 32768, 4096, 32768, 16384, 32768, 1920},
      {192000, 65536, 65536, 8192, 65536, 32768, 65536, 3840},
      // 0.02 x 2000 / 128 rounds to 0: at least 128.
      {2000, 1024, 1024, 64, 1024, 512, 1024, 128},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.rate);
    const Sizes s = sizesAt(c.rate);
    EXPECT_EQ(s.network, c.network);
    EXPECT_EQ(s.preDelay, c.preDelay);
    EXPECT_EQ(s.diffuser, c.diffuser);
    EXPECT_EQ(s.early, c.early);
    EXPECT_EQ(s.shimmer, c.shimmer);
    EXPECT_EQ(s.longest, c.longest);
    EXPECT_EQ(s.crossfade, c.crossfade);
  }
}

TEST(VerbTables, EarlyLinesHoldTheLongestTap) {
  // At 50 kHz 300 ms fits in 16384 samples, but the tap of 131.3 ms at size
  // 2.5 reaches 16413: the line must double, or the tap wraps into a short
  // echo. The same holds in the bands above each doubling of the rate.
  for (double rate : {50000.0, 54000.0, 100000.0, 108000.0, 200000.0, 400000.0}) {
    SCOPED_TRACE(rate);
    const Sizes s = sizesAt(rate);
    const double tap = std::floor(131.3 * rate * 2.5 / 1000 + 0.5);
    EXPECT_GE(s.early, tap + 4);
    EXPECT_GE(s.longest, s.early);
  }
  EXPECT_EQ(sizesAt(50000).early, 32768);
}

TEST(VerbTables, CrossfadeWindow) {
  double w[1025];
  crossfadeWindow(1024, w);
  EXPECT_EQ(w[0], 0.0);
  EXPECT_NEAR(w[512], 0.5, 1e-15);
  EXPECT_NEAR(w[256], 0.5 - 0.5 * std::sqrt(0.5), 1e-15);
  EXPECT_EQ(w[1024], 1.0);
}

}  // namespace
}  // namespace zent::dsp::verb
