// Late periods from a device's position against the steady clock, on
// positions worked by hand: a device at 48 kHz with a period of 64 frames
// (4/3 ms) looked at once a period, its position moving a period per look.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine/live/devices/late_periods.h"

namespace zent::engine::live {
namespace {

constexpr int kPeriod = 64;
constexpr int kRate = 48000;
constexpr int64_t kPeriodNs = 4000000 / 3;  // 64 frames at 48 kHz
constexpr int64_t kSecondNs = 1000000000;

// Looks once a period from the warm-up on; `position(n)` is the device's
// position at look n (it has played n periods when it keeps up). Returns
// the late periods each look found.
template <typename Position>
std::vector<int> lookEveryPeriod(LatePeriods& clock, int looks, Position position, int64_t jitterNs = 0) {
  std::vector<int> late;
  for (int n = 0; n < looks; ++n) {
    const int64_t at = kSecondNs + n * kPeriodNs + (n % 2 ? jitterNs : 0);
    late.push_back(clock.look(at, position(n)));
  }
  return late;
}

int total(const std::vector<int>& late) {
  int sum = 0;
  for (const int n : late) sum += n;
  return sum;
}

TEST(LatePeriods, ADeviceThatKeepsUpIsNeverLate) {
  LatePeriods clock;
  clock.reset(kPeriod, kRate, 0);
  // Woken up 0.8 of a period late every other look (the most allowed is
  // 7/8): the position moved with the clock, so the lag stays within it.
  const std::vector<int> late = lookEveryPeriod(
      clock, 2000, [](int n) { return int64_t{n} * kPeriod; }, kPeriodNs * 8 / 10);
  EXPECT_EQ(total(late), 0);
  EXPECT_TRUE(clock.warm());
}

TEST(LatePeriods, EachMissedCycleCountsOnce) {
  // The device misses one cycle at look 1000 and three at look 1500 (its
  // position stops for them): 1 and then 3 late periods, each once.
  LatePeriods clock;
  clock.reset(kPeriod, kRate, 0);
  const std::vector<int> late = lookEveryPeriod(clock, 2000, [](int n) {
    int64_t missed = n >= 1000 ? 1 : 0;
    if (n >= 1500) missed += 3;
    return (n - missed) * int64_t{kPeriod};
  });
  EXPECT_EQ(late[1000], 1);
  EXPECT_EQ(late[1500], 3);
  EXPECT_EQ(total(late), 4);
}

TEST(LatePeriods, TheWarmUpCountsNothingAndTheFloorComesAfterIt) {
  // A stream that starts 10 periods late (its position stands for the first
  // 10 looks, all within the warm-up of 0.5 s): nothing is late, then or
  // after.
  LatePeriods clock;
  clock.reset(kPeriod, kRate, kSecondNs);
  const std::vector<int> late =
      lookEveryPeriod(clock, 1000, [](int n) { return n < 10 ? int64_t{0} : int64_t{n - 10} * kPeriod; });
  EXPECT_EQ(total(late), 0);
}

TEST(LatePeriods, ASlowerDeviceClockIsNoDropout) {
  // A device clock 500 ppm slower than the steady clock: its position falls
  // behind by 0.032 frames a period, 64 frames (a period) after 2000
  // periods; over 6000 periods it would show 2 periods late without the
  // creep of the floor.
  LatePeriods clock;
  clock.reset(kPeriod, kRate, 0);
  const std::vector<int> late =
      lookEveryPeriod(clock, 6000, [](int n) { return static_cast<int64_t>(n * kPeriod * (1.0 - 500e-6)); });
  EXPECT_EQ(total(late), 0);
}

TEST(LatePeriods, APositionInLargerStepsCountsInThem) {
  // A server whose cycle is 4 periods long moves the position 256 frames
  // every fourth look: the lag swings over 3 periods without a late one;
  // a missed cycle (from look 2000) is one late unit of 256 frames.
  LatePeriods clock;
  clock.reset(kPeriod, kRate, 0);
  const std::vector<int> late = lookEveryPeriod(clock, 3000, [](int n) {
    const int64_t cycles = n / 4 - (n >= 2000 ? 1 : 0);
    return cycles * 4 * kPeriod;
  });
  EXPECT_EQ(clock.unit(), 4 * kPeriod);
  EXPECT_EQ(total(late), 1);
}

}  // namespace
}  // namespace zent::engine::live
