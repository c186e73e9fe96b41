// The wave set against its Fourier sums, the table reads, and the directly
// computed waveforms of engine 1.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/instruments/one/wave_set.h"
#include "engine/instruments/one/zent_one.h"

namespace zent::instruments {
namespace {

constexpr long double kPiL = 3.141592653589793238462643383279502884L;
constexpr int N = ZentOneWaveSet::kTableSize;

TEST(ZentOneWaves, HarmonicCountsPerLevel) {
  const std::pair<int, int> cases[] = {{0, 1}, {3, 1}, {4, 2},    {6, 2},   {7, 3},  {8, 4},
                                       {9, 4}, {10, 5}, {28, 128}, {38, 724}, {39, 861}};
  for (const auto& [level, harmonics] : cases) EXPECT_EQ(zentOneHarmonics(level), harmonics) << level;
}

// Every level of both tables against the series summed in long double at
// every 16th sample, the guard sample equal to sample 0.
TEST(ZentOneWaves, TablesAreTheirFourierSums) {
  const ZentOneWaveSet& set = zentOneWaveSet();
  ASSERT_EQ(set.saw.size(), 40u * 8193u);
  ASSERT_EQ(set.triangle.size(), 40u * 8193u);
  double worst = 0.0;
  for (int level = 0; level < 40; ++level) {
    const int harmonics = std::max(1, static_cast<int>(std::floor(std::pow(2.0L, level / 4.0L) + 1e-9L)));
    const float* saw = set.saw.data() + level * 8193;
    const float* tri = set.triangle.data() + level * 8193;
    EXPECT_EQ(saw[N], saw[0]);
    EXPECT_EQ(tri[N], tri[0]);
    for (int j = 0; j < N; j += 16) {
      long double s = 0.0L, t = 0.0L;
      for (int h = 1; h <= harmonics; ++h) {
        const long double w = 2.0L * kPiL * h * j / N;
        s -= std::sin(w) * 2.0L / (h * kPiL);
        if (h % 2 == 1) t += std::cos(w) * 8.0L / (kPiL * kPiL * h * h);
      }
      worst = std::max(worst, static_cast<double>(std::fabs(saw[j] - s)));
      worst = std::max(worst, static_cast<double>(std::fabs(tri[j] - t)));
    }
  }
  EXPECT_LT(worst, 2.5e-7);
  // Level 0 is -(2/pi) sin(2 pi p); the richest levels near 2p - 1 and the triangle.
  for (int j = 0; j < N; j += 512)
    EXPECT_NEAR(set.saw[static_cast<size_t>(j)], -2.0 / M_PI * std::sin(2.0 * M_PI * j / N), 1e-7);
  EXPECT_NEAR(set.saw[39 * 8193 + N / 4], 2.0 * 0.25 - 1.0, 2e-3);
  EXPECT_NEAR(set.triangle[39 * 8193 + 0], 1.0, 2e-3);
  EXPECT_NEAR(set.triangle[39 * 8193 + N / 2], -1.0, 2e-3);
}

TEST(ZentOneWaves, ReadWave) {
  const ZentOneWaveSet& set = zentOneWaveSet();
  const float* saw = set.saw.data();
  const float* tri = set.triangle.data();
  const auto at = [&](const float* t, int level, int j) { return static_cast<double>(t[level * 8193 + j]); };
  // Between samples 100 and 101 of level 20, fraction 0 reads one level, 1 the next.
  const double phase = 100.25 / N;
  const double l20 = at(saw, 20, 100) + (at(saw, 20, 101) - at(saw, 20, 100)) * 0.25;
  const double l21 = at(saw, 21, 100) + (at(saw, 21, 101) - at(saw, 21, 100)) * 0.25;
  EXPECT_DOUBLE_EQ(ZentOne::readWave(saw, tri, 0, 20, phase, 0.0, 0.5), l20);
  EXPECT_DOUBLE_EQ(ZentOne::readWave(saw, tri, 0, 20, phase, 1.0, 0.5), l21);
  EXPECT_NEAR(ZentOne::readWave(saw, tri, 0, 20, phase, 0.3, 0.5), l20 + (l21 - l20) * 0.3, 1e-15);
  const double t20 = at(tri, 20, 100) + (at(tri, 20, 101) - at(tri, 20, 100)) * 0.25;
  EXPECT_DOUBLE_EQ(ZentOne::readWave(saw, tri, 2, 20, phase, 0.0, 0.5), t20);
  // Phase 0.9999999: index 8191, towards the guard sample (sample 0).
  const double e = 0.9999999 * N - 8191;
  EXPECT_NEAR(ZentOne::readWave(saw, tri, 0, 30, 0.9999999, 0.0, 0.5),
              at(saw, 30, 8191) + (at(saw, 30, 0) - at(saw, 30, 8191)) * e, 1e-12);
  // A pulse of width 0.5: two sawtooth reads half a cycle apart.
  for (double p : {0.1, 0.3, 0.6, 0.9}) {
    const double m = ZentOne::readWave(saw, tri, 0, 25, p, 0.4, 0.5);
    const double v = ZentOne::readWave(saw, tri, 0, 25, p < 0.5 ? p + 0.5 : p - 0.5, 0.4, 0.5);
    EXPECT_NEAR(ZentOne::readWave(saw, tri, 1, 25, p, 0.4, 0.5), v - m, 1e-15) << p;
  }
  // A narrow pulse at the richest level: +1 inside the width, -1 outside.
  EXPECT_NEAR(ZentOne::readWave(saw, tri, 1, 38, 0.1, 1.0, 0.2), 1.0, 0.02);
  EXPECT_NEAR(ZentOne::readWave(saw, tri, 1, 38, 0.6, 1.0, 0.2), -1.0, 0.02);
  // The sine reads no table.
  EXPECT_DOUBLE_EQ(ZentOne::readWave(saw, tri, 3, 5, 0.125, 0.5, 0.5), one::sine(0.125));
}

TEST(ZentOneWaves, TableLevels) {
  struct Case {
    double dt;
    int level;
    double fraction;
  };
  const Case cases[] = {
      {0.0, 38, 1.0},   {-1.0, 38, 1.0}, {0.4, 0, 0.0},     {0.45, 0, 0.0},
      {0.2, 4, 0.0},    {0.1, 8, 0.0},   {1e-9, 38, 1.0},   {0.4 / std::exp2(38.5 / 4), 38, 0.5},
      {0.4 / std::exp2(10.25 / 4), 10, 0.25},
  };
  for (const Case& c : cases) {
    const one::TableLevel t = one::tableLevel(c.dt);
    EXPECT_EQ(t.level, c.level) << c.dt;
    EXPECT_NEAR(t.fraction, c.fraction, 1e-12) << c.dt;
  }
}

TEST(ZentOneWaves, DirectWaveforms) {
  // The sawtooth's step is centred: (2*0 - 1) - (0 - 0 - 1) = 0.
  EXPECT_EQ(one::directWave(0, 0.0, 0.01, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(one::directWave(0, 0.5, 0.01, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(one::directWave(0, 0.25, 0.01, 0.5), -0.5);
  // Half a step after: t = 0.5 gives 2t - t^2 - 1 = -0.25 off 2p - 1.
  EXPECT_NEAR(one::directWave(0, 0.005, 0.01, 0.5), (0.01 - 1.0) - (-0.25), 1e-15);
  // Half a step before the wrap: t = -0.5 gives t^2 + 2t + 1 = 0.25.
  EXPECT_NEAR(one::directWave(0, 0.995, 0.01, 0.5), (1.99 - 1.0) - 0.25, 1e-15);
  // The pulse: +1 inside the width, -1 outside, corrected steps at 0 and w.
  EXPECT_DOUBLE_EQ(one::directWave(1, 0.2, 0.01, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(one::directWave(1, 0.7, 0.01, 0.5), -1.0);
  EXPECT_DOUBLE_EQ(one::directWave(1, 0.0, 0.01, 0.5), 0.0);
  EXPECT_DOUBLE_EQ(one::directWave(1, 0.5, 0.01, 0.5), 0.0);
  // The triangle: +1 at 0, -1 at 0.5, 0 at 0.25.
  EXPECT_DOUBLE_EQ(one::directWave(2, 0.0, 0.01, 0.5), 1.0);
  EXPECT_DOUBLE_EQ(one::directWave(2, 0.5, 0.01, 0.5), -1.0);
  EXPECT_DOUBLE_EQ(one::directWave(2, 0.25, 0.01, 0.5), 0.0);
}

TEST(ZentOneWaves, PolynomialSine) {
  EXPECT_EQ(one::sine(0.0), 0.0);
  EXPECT_NEAR(one::sine(0.25), 1.0, 1e-6);
  EXPECT_EQ(one::sine(0.5), 0.0);
  EXPECT_NEAR(one::sine(0.75), -1.0, 1e-6);
  double worst = 0.0;
  for (int i = 0; i < 10000; ++i) {
    const double p = i / 10000.0;
    worst = std::max(worst, std::abs(one::sine(p) - std::sin(2.0 * M_PI * p)));
  }
  EXPECT_LT(worst, 1e-6);
}

}  // namespace
}  // namespace zent::instruments
