// Period tracking and pulse alignment on small hand-made rings.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/tune/kernel/period.h"
#include "tests/support/allocation_counter.h"

namespace {

using zent::tune::alignPulse;
using zent::tune::trackPeriod;

// The functions under test read and write a caller's state array through slot numbers, which these
// enums name. Two small wrappers fill such an array, make one call and hand back the slots the
// tests look at. The rings hold 4096 samples, a power of two, because size - 1 is passed as the
// index mask. Positions stay near 1000 or 2000, far from the seam where a sine of period 100 does
// not join up.
enum { kPos, kWidth, kPeriod, kScore };
enum { kAPos, kAOff, kAPeriod, kAMax };

std::vector<double> sineRing(double period) {
  std::vector<double> ring(4096);
  for (size_t n = 0; n < ring.size(); ++n) ring[n] = std::sin(2 * M_PI * static_cast<double>(n) / period);
  return ring;
}

struct Tracked {
  double period, score;
};

Tracked track(const std::vector<double>& ring, double pos, double width, double period, double spread) {
  // The score slot starts at -9, a value no expected result has, so a call that leaves it
  // unwritten shows up.
  double state[4] = {pos, width, period, -9};
  trackPeriod(ring.data(), static_cast<unsigned>(ring.size() - 1), state, kPos, kWidth, kPeriod, spread, kScore);
  return {state[kPeriod], state[kScore]};
}

TEST(TunePeriod, TrackPeriodFindsTheSinePeriod) {
  const auto ring = sineRing(100);
  const Tracked t = track(ring, 2000, 100, 98, 1);
  EXPECT_NEAR(t.period, 100, 0.5);
  EXPECT_GT(t.score, 0.999);
}

TEST(TunePeriod, BestLagAtAnEndLeavesThePeriod) {
  const auto ring = sineRing(100);
  // 80 searches 76..84: the best lag is 84, an end of the range.
  const Tracked t = track(ring, 2000, 100, 80, 1);
  // The score is still written when the period is kept. Over one full cycle the normalised
  // correlation at lag 84 is cos(2 pi * 0.84), about 0.54.
  EXPECT_EQ(t.period, 80);
  EXPECT_GT(t.score, 0.5);
  EXPECT_LT(t.score, 0.99);
}

TEST(TunePeriod, SpreadZeroStillSearchesTwoLags) {
  const auto ring = sineRing(100);
  EXPECT_NEAR(track(ring, 2000, 100, 99, 0).period, 100, 0.5);  // 97..101
  // The best lag within reach is 99, the end of the range, so the period stays at 97.
  EXPECT_EQ(track(ring, 2000, 100, 97, 0).period, 97);          // 95..99: 100 out of reach
}

TEST(TunePeriod, NarrowWidthUsesEight) {
  const auto ring = sineRing(100);
  const Tracked narrow = track(ring, 2000, 3, 98, 1);
  const Tracked eight = track(ring, 2000, 8, 98, 1);
  EXPECT_EQ(narrow.period, eight.period);
  EXPECT_EQ(narrow.score, eight.score);
  // Hand-computed score of the best lag over an 8-sample window from 1996.
  int best = 93;
  // Below -1, the least a normalised correlation can be, so the first lag is taken.
  double bestScore = -2;
  // 98 +- ceil(98 / 24) = 98 +- 5.
  for (int lag = 93; lag <= 103; ++lag) {
    double dot = 0, e0 = 0, e1 = 0;
    for (int i = 0; i < 8; ++i) {
      dot += ring[1996 + i] * ring[1996 + lag + i];
      e0 += ring[1996 + i] * ring[1996 + i];
      e1 += ring[1996 + lag + i] * ring[1996 + lag + i];
    }
    if (dot / std::sqrt(e0 * e1) > bestScore) {
      bestScore = dot / std::sqrt(e0 * e1);
      best = lag;
    }
  }
  EXPECT_NEAR(eight.score, bestScore, 1e-12);
  // The tracked period may fall between whole lags, while best is a whole lag.
  EXPECT_NEAR(eight.period, best, 0.5);
}

TEST(TunePeriod, SilenceScoresZeroAndLostStateScoresNone) {
  const std::vector<double> silent(4096, 0.0);
  const Tracked t = track(silent, 2000, 100, 98, 1);
  EXPECT_EQ(t.score, 0);
  EXPECT_EQ(t.period, 98);
  EXPECT_EQ(track(silent, NAN, 100, 98, 1).score, -2);
  EXPECT_EQ(track(silent, 2000, 100, INFINITY, 1).score, -2);
}

double align(const std::vector<double>& ring, double pos, double off, double period, double largest) {
  double state[4] = {pos, off, period, largest};
  alignPulse(ring.data(), static_cast<unsigned>(ring.size() - 1), state, kAPos, kAOff, kAPeriod, kAMax);
  return state[kAOff];
}

TEST(TunePeriod, AlignPulseMovesTowardAClick) {
  std::vector<double> ring(4096, 0.0);
  ring[1005] = 1;
  // e peaks at 1005 (1), then 0.81; a = 0, b = 0.9, den = -1.1:
  // delta = 0.45 / 1.1, step = (5 + delta) / 2.
  const double step = (5 + 0.45 / 1.1) / 2;
  EXPECT_NEAR(align(ring, 1000, 0, 60, 10), step, 1e-12);
  // A limit of 1 cuts the step of about 2.70 to 1, which is added to the offset already there: 0.5
  // becomes 1.5. From 1010 the click lies behind, so the step is -1.
  EXPECT_EQ(align(ring, 1000, 0, 60, 1), 1);
  EXPECT_EQ(align(ring, 1000, 0.5, 60, 1), 1.5);
  EXPECT_EQ(align(ring, 1010, 0, 60, 1), -1);
}

TEST(TunePeriod, AlignPulseLeavesFlatWindowsAlone) {
  std::vector<double> flat(4096, 0.25);
  EXPECT_EQ(align(flat, 1000, 0.3, 60, 1), 0.3);
  std::vector<double> alternating(4096);
  // The sign flips but the magnitude is constant, so there is no peak to move toward.
  for (size_t n = 0; n < alternating.size(); ++n) alternating[n] = n % 2 ? 1 : -1;
  EXPECT_EQ(align(alternating, 1000, 0.3, 60, 1), 0.3);
  EXPECT_EQ(align(alternating, NAN, 0.3, 60, 1), 0.3);
}

TEST(TunePeriod, NeitherAllocates) {
  const auto ring = sineRing(100);
  // Counting starts after the ring is built, since its vector allocates; track and align keep
  // their state on the stack.
  const zent::test::CountAllocations count;
  track(ring, 2000, 100, 98, 1);
  align(ring, 1000, 0, 60, 1);
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
