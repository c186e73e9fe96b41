#include "engine/analysis/pitch/period_picker.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::engine::analysis {
namespace {

std::vector<double> sine(double period, int length, double amplitude = 0.5, double offset = 0) {
  std::vector<double> x(static_cast<size_t>(length));
  for (int i = 0; i < length; ++i) x[static_cast<size_t>(i)] = offset + amplitude * std::sin(2 * M_PI * i / period + 0.3);
  return x;
}

// The autocorrelation summed directly.
std::vector<double> autocorrelation(const std::vector<double>& x) {
  std::vector<double> r(x.size(), 0.0);
  for (size_t t = 0; t < x.size(); ++t)
    for (size_t n = 0; n + t < x.size(); ++n) r[t] += x[n] * x[n + t];
  return r;
}

TEST(PeriodPicker, NothingToPick) {
  PeriodPicker picker(1696);
  EXPECT_EQ(picker.capacity(), 1696);
  EXPECT_EQ(PeriodPicker(10).capacity(), 64);
  const std::vector<double> x = sine(100.5, 2000);
  const std::vector<double> zeros(1696, 0.0);
  std::vector<double> broken = sine(100.5, 1696);
  broken[7] = NAN;
  std::vector<double> infinite = sine(100.5, 1696);
  infinite[9] = INFINITY;
  struct Case {
    const double* frame;
    int32_t w;
    double rate, lowest;
  };
  for (const Case& c : {Case{x.data(), 63, 48000, 60}, Case{x.data(), 1697, 48000, 60},
                        Case{x.data(), 1696, 0, 60}, Case{x.data(), 1696, 48000, 0},
                        Case{x.data(), 1696, NAN, 60}, Case{zeros.data(), 1696, 48000, 60},
                        Case{broken.data(), 1696, 48000, 60}, Case{infinite.data(), 1696, 48000, 60}}) {
    EXPECT_EQ(picker.pick(c.frame, c.w, nullptr, 0, c.rate, c.lowest, 0.5), 0) << c.w << " " << c.rate;
  }
  // A constant frame: the NSDF never falls to 0.
  const std::vector<double> constant(1696, 0.25);
  EXPECT_EQ(picker.pick(constant.data(), 1696, nullptr, 0, 48000, 60, 0.5), 0);
}

TEST(PeriodPicker, SinePeriodAndItsMultiples) {
  for (double period : {40.25, 100.5, 333.3}) {
    SCOPED_TRACE(period);
    const std::vector<double> x = sine(period, 1696);
    PeriodPicker picker(1696);
    const int count = picker.pick(x.data(), 1696, nullptr, 0, 48000, 60, 0.5);
    ASSERT_GE(count, 2);
    EXPECT_NEAR(picker.lags()[0], period, 0.05);
    EXPECT_GT(picker.strengths()[0], 0.99);
    for (int l = 1; l < count; ++l) {
      EXPECT_NEAR(picker.lags()[l], period * (l + 1), 0.05 * (l + 1));
    }
    // Refined over several periods, closer still.
    EXPECT_NEAR(picker.refine(picker.lags()[0]), period, 0.01);
    // The caller's autocorrelation gives the same picks.
    PeriodPicker given(1696);
    const std::vector<double> r = autocorrelation(x);
    ASSERT_EQ(given.pick(x.data(), 1696, r.data(), static_cast<int64_t>(r.size()), 48000, 60, 0.5), count);
    for (int l = 0; l < count; ++l) {
      EXPECT_NEAR(given.lags()[l], picker.lags()[l], 1e-9);
      EXPECT_NEAR(given.strengths()[l], picker.strengths()[l], 1e-9);
    }
  }
}

TEST(PeriodPicker, APeakAtTheEndOfTheRangeIsNoCandidate) {
  // Period 100: the lobe around lag 100 still rises at lag 100. With
  // lowestHz = 480 the range ends at 101, so lag 100 = end - 1 is the border;
  // one more lag and it counts.
  const std::vector<double> x = sine(100, 1696);
  PeriodPicker picker(1696);
  EXPECT_EQ(picker.pick(x.data(), 1696, nullptr, 0, 48000, 480, 0.5), 0);
  EXPECT_EQ(picker.pick(x.data(), 1696, nullptr, 0, 48000, 48000 / 100.5, 0.5), 1);
  EXPECT_NEAR(picker.lags()[0], 100, 0.05);
}

TEST(PeriodPicker, Refine) {
  const std::vector<double> x = sine(100.5, 1696);
  PeriodPicker picker(1696);
  ASSERT_GT(picker.pick(x.data(), 1696, nullptr, 0, 48000, 60, 0.5), 0);
  // More than half the frame per period: returned as given.
  EXPECT_EQ(picker.refine(900), 900);
  // A lag 3 % off refines to one of the peaks but moves too far: kept.
  EXPECT_EQ(picker.refine(103.5), 103.5);
  // 1 % off: refined to the period.
  EXPECT_NEAR(picker.refine(101.5), 100.5, 0.02);
  EXPECT_TRUE(std::isnan(picker.refine(NAN)));
  EXPECT_EQ(picker.refine(-3), -3);
}

TEST(PeriodPicker, BelowTheFloorTheStrengthIsThePeak) {
  // A noisy sine: with an interpolation floor above every peak, the
  // strengths are the NSDF values at the peak lags, at most 1.
  std::vector<double> x = sine(100.5, 1696);
  unsigned seed = 1;
  for (double& v : x) {
    seed = seed * 1103515245u + 12345u;
    v += 0.3 * (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
  }
  PeriodPicker floorHigh(1696), floorLow(1696);
  const int a = floorHigh.pick(x.data(), 1696, nullptr, 0, 48000, 60, 2.0);
  const int b = floorLow.pick(x.data(), 1696, nullptr, 0, 48000, 60, 0.0);
  ASSERT_EQ(a, b);
  ASSERT_GT(a, 0);
  for (int l = 0; l < a; ++l) {
    EXPECT_LE(floorHigh.strengths()[l], 1.0);
    EXPECT_GE(floorLow.strengths()[l], floorHigh.strengths()[l]);
    EXPECT_EQ(floorLow.lags()[l], floorHigh.lags()[l]);
  }
}

TEST(PeriodPicker, PicksAllocateOnlyTheirFirstFftOfASize) {
  const std::vector<double> x = sine(100.5, 1696);
  PeriodPicker picker(1696);
  ASSERT_GT(picker.pick(x.data(), 1696, nullptr, 0, 48000, 60, 0.5), 0);
  zent::test::CountAllocations count;
  for (int i = 0; i < 10; ++i) {
    picker.pick(x.data(), 1696, nullptr, 0, 48000, 60, 0.5);
    picker.pick(x.data(), 1696, x.data(), 1696, 48000, 60, 0.5);
    picker.refine(picker.lags()[0]);
  }
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::engine::analysis
