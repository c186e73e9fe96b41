#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "engine/foundations/resample/resample.h"

namespace zent::engine::src {
namespace {

constexpr double kTwoPi = 6.283185307179586;

std::vector<float> ramp(size_t n) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<float>(i + 1);
  return v;
}

TEST(Varispeed, WholeStartAtSpeedOneCopies) {
  const std::vector<float> in = ramp(10);
  std::vector<float> out(14, -1.0f);
  ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), 1.0, -2.0));
  const std::vector<float> expected = {0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 0};
  EXPECT_EQ(out, expected);
}

TEST(Varispeed, RefusesBadArguments) {
  const std::vector<float> in = ramp(10);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double cases[][2] = {{nan, 0}, {inf, 0}, {-0.5, 0}, {1, nan}, {1, inf}, {1.5, -inf}, {20001, 0}};
  for (const auto& c : cases) {
    std::vector<float> out(4, -1.0f);
    EXPECT_FALSE(resampleAt(in.data(), in.size(), out.size(), out.data(), c[0], c[1])) << c[0] << " " << c[1];
    EXPECT_EQ(out, std::vector<float>(4, -1.0f));
  }
}

// Positions far outside the channel read as silence instead of reaching an
// index that cannot be formed.
TEST(Varispeed, FarPositionsAreSilent) {
  const std::vector<float> in = ramp(100);
  const double starts[] = {1e300, -1e300, 9.3e18, -9.3e18, 1.8e19, 4611686018427387904.0};
  for (double speed : {1.0, 0.5, 1.5}) {
    for (double start : starts) {
      std::vector<float> out(8, -1.0f);
      ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), speed, start)) << speed << " " << start;
      EXPECT_EQ(out, std::vector<float>(8, 0.0f)) << speed << " " << start;
    }
  }
}

// A slow sine read at a constant speed is the same sine, faster or slower,
// sampled from the start position on.
TEST(Varispeed, ConstantSpeedsFollowTheSine) {
  const double f = 0.013;  // cycles per input sample
  std::vector<float> in(6000);
  for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(0.5 * std::sin(kTwoPi * f * n));
  for (double speed : {0.25, 0.7, 1.0, 1.5, 2.0}) {
    const double start = 700.25;
    std::vector<float> out(1000);
    ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), speed, start));
    double worst = 0;
    for (size_t i = 0; i < out.size(); ++i)
      worst = std::max(worst, std::fabs(out[i] - 0.5 * std::sin(kTwoPi * f * (i * speed + start))));
    EXPECT_LT(worst, 1e-6) << "speed " << speed;
  }
}

// A tone the faster read cannot carry is removed before it aliases.
TEST(Varispeed, FastReadsNarrowTheBand) {
  const double f = 0.3;  // above the 0.25 that a speed of 2 keeps
  std::vector<float> in(4000);
  for (size_t n = 0; n < in.size(); ++n) in[n] = static_cast<float>(0.5 * std::sin(kTwoPi * f * n));
  std::vector<float> out(1000);
  ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), 2.0, 0.5));
  double worst = 0;
  for (size_t i = 300; i < 1700 / 2; ++i) worst = std::max(worst, static_cast<double>(std::fabs(out[i])));
  EXPECT_LT(worst, 1e-7);
}

// Reads run several outputs side by side where they can; the values are those
// of the one-at-a-time filter, at the channel's edges and on whole rows too.
TEST(Varispeed, RunsGiveTheOneAtATimeValues) {
  std::vector<float> in(3000);
  uint32_t seed = 5;
  for (float& s : in) {
    seed = seed * 1664525u + 1013904223u;
    s = static_cast<float>(static_cast<int32_t>(seed) / 2147483648.0);
  }
  Bank bank;
  ASSERT_TRUE(designBank(4096, 1, bank, 1.0));
  // 0.75 and 0.5 land on whole rows every few outputs.
  for (double speed : {0.75, 0.5, 0.8123}) {
    const double start = -300.25;
    std::vector<float> out(4000);
    ASSERT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), speed, start));
    for (size_t i = 0; i < out.size(); ++i)
      ASSERT_EQ(out[i], static_cast<float>(interpolatedTap(bank, in.data(), in.size(), i * speed + start)))
          << "speed " << speed << " output " << i;
  }
  // An interpolating rate pair goes through the same runs.
  const RateBank* rate = bankFor(44100.5, 48000);
  ASSERT_NE(rate, nullptr);
  std::vector<float> out(3300);
  convolveBank(*rate, in.data(), in.size(), out.data(), 0, out.size(), 0);
  for (size_t n = 0; n < out.size(); ++n)
    ASSERT_EQ(out[n], static_cast<float>(interpolatedTap(*rate, in.data(), in.size(), n * rate->step))) << n;
}

TEST(Varispeed, CutoffsShareBanksAndTheCacheHoldsThree) {
  const std::vector<float> in = ramp(64);
  std::vector<float> out(4);
  auto read = [&](double speed) {
    const uint64_t before = banksDesigned();
    EXPECT_TRUE(resampleAt(in.data(), in.size(), out.size(), out.data(), speed, 0.5));
    return banksDesigned() - before;
  };
  EXPECT_EQ(read(1.0001), 1u);    // cutoff 0.9999
  EXPECT_EQ(read(1.00011), 0u);   // the same cutoff
  EXPECT_EQ(read(0.5), 1u);       // slower reads use the full band, 1
  EXPECT_EQ(read(1.0), 0u);       // a fractional start at speed 1 too
  EXPECT_EQ(read(1.0002), 1u);    // 0.9998: the third bank
  EXPECT_EQ(read(1.0003), 1u);    // a fourth cutoff empties the cache first
  EXPECT_EQ(read(1.0003), 0u);
  EXPECT_EQ(read(1.0001), 1u);    // dropped, so designed again
}

}  // namespace
}  // namespace zent::engine::src
