#include "engine/tune/main/mark_history.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::tune::main {
namespace {

const double kOrigin = 69 + 17.312340490667562 * std::log(48000 / 440.0);

double pitchOfPeriod(double period) { return kOrigin - 17.312340490667562 * std::log(period); }

struct History : ::testing::Test {
  MarkHistory h;
  EstimateContext context;
  double cursor = 0;

  void SetUp() override {
    h.allocate();
    context.pitchOrigin = kOrigin;
  }
  // Opens a run at `position` (end of its first cycle) and records one mark
  // per period in `periods`, each ending one period after the last.
  void run(double position, const std::vector<double>& periods, int kind = 0) {
    h.segmentId += 1;
    h.segmentStart = h.markCount;
    h.runOpen = 1;
    double at = position;
    for (std::size_t i = 0; i < periods.size(); ++i) {
      if (i > 0) at += periods[i];
      h.pendingMarkPos = at;
      h.pendingPeriod = periods[i];
      h.pendingKind = kind;
      h.recordMark();
    }
  }
  void close() {
    h.runOpen = 0;
    h.markBreak[h.slot(h.markCount - 1)] = 1;
  }
};

TEST(RingSlot, IntegerPartModuloTheSize) {
  struct Case {
    double index;
    std::size_t slot;
  } cases[] = {{0, 0},
               {1023, 1023},
               {1024, 0},
               {1500.9, 476},
               {-1, 1023},
               {-1024, 0},
               {std::numeric_limits<double>::quiet_NaN(), 0},
               {std::numeric_limits<double>::infinity(), 0},
               {1e19, 0},  // 1e19 mod 2^32 = 2313682944, a multiple of 1024
               {1e19 + 4294967296.0 * 4096, 0},
               {4294967296.0 * 3 + 5, 5}};
  for (const Case& c : cases) EXPECT_EQ(ringSlot(c.index, 1024), c.slot) << c.index;
}

TEST_F(History, RecordMarkStoresThePendingMarkWithItsOffset) {
  h.segmentId = 3;
  h.segmentStart = 0;
  h.pendingMarkPos = 1000;
  h.markPosOffset = -2.5;
  h.pendingPeriod = 200;
  h.pendingKind = 2;
  h.recordMark();
  EXPECT_EQ(h.markCount, 1);
  EXPECT_EQ(h.markPos[0], 997.5);
  EXPECT_EQ(h.markOffset[0], -2.5);
  EXPECT_EQ(h.markPeriod[0], 200);
  EXPECT_DOUBLE_EQ(h.markLogPeriod[0], std::log(100.0));  // two cycles: half the period
  EXPECT_EQ(h.markKind[0], 2);
  EXPECT_EQ(h.markSegment[0], 3);
  EXPECT_EQ(h.pendingKind, 0);
  EXPECT_EQ(h.lastPlainPeriod, 0);  // a kind-2 mark leaves it
}

TEST_F(History, SecondPlainMarkOfARunRepeatsTheFirstLogPeriod) {
  run(500, {100, 104, 108});
  EXPECT_DOUBLE_EQ(h.markLogPeriod[0], std::log(100.0));
  EXPECT_DOUBLE_EQ(h.markLogPeriod[1], std::log(100.0));
  EXPECT_DOUBLE_EQ(h.markLogPeriod[2], std::log(108.0));
  EXPECT_EQ(h.lastPlainPeriod, 108);
  EXPECT_EQ(h.markPos[1], 604);
}

TEST_F(History, NoUsableMarkLeavesThePitchFields) {
  h.estPitch = 55;
  h.estPitchNear = 56;
  h.estimatePitchAt(1000, cursor, context);
  EXPECT_EQ(h.estVoiced, 0);
  EXPECT_EQ(h.estPitch, 55);
  EXPECT_EQ(h.estPitchNear, 56);
  run(2000, {100, 100, 100});
  h.estimatePitchAt(1999, cursor, context);  // before every mark
  EXPECT_EQ(h.estVoiced, 0);
  EXPECT_EQ(h.estPitch, 55);
}

TEST_F(History, SteadyRunGivesItsPitchFromEveryRule) {
  run(1000, std::vector<double>(30, 120.0));
  const double expected = pitchOfPeriod(120);
  for (double aheadMode : {0.0, 1.0}) {
    for (double marksMax : {1.0, 4.0}) {
      context.aheadMode = aheadMode;
      context.windowMarksMax = marksMax;
      double c = 0;
      // From the first mark to past the newest one (open run: extrapolated).
      for (double t = 1000; t < 1000 + 29 * 120 + 100; t += 37) {
        h.estimatePitchAt(t, c, context);
        ASSERT_EQ(h.estVoiced, 1) << t;
        EXPECT_NEAR(h.estPitch, expected, 1e-9) << t;
        EXPECT_NEAR(h.estPitchNear, expected, 1e-9) << t;
        EXPECT_EQ(h.estPeriod, 120);
      }
    }
  }
}

TEST_F(History, InsideARunTheWindowInterpolates) {
  // Periods 100 then 110 from mark 8 on: between the window centres the
  // estimate moves linearly (state 2).
  std::vector<double> periods(8, 100.0);
  periods.insert(periods.end(), 8, 110.0);
  run(1000, periods);
  context.windowMarksMax = 1;
  context.windowSpan = 50;  // Q = 0: one mark per window
  // Window of mark 8 (centre 1000 + 700 + 110 - 55 = 1755) and mark 9
  // (centre 1865): T = 1810 lies half way.
  h.estimatePitchAt(1810, cursor, context);
  EXPECT_EQ(h.estState, 2);
  EXPECT_NEAR(h.estPitch, pitchOfPeriod(110), 1e-9);
  // Between mark 7 (centre 1650) and mark 8 (1755): a quarter of the way at 1676.25.
  double c = 0;
  h.estimatePitchAt(1676.25, c, context);
  EXPECT_EQ(h.estState, 2);
  EXPECT_NEAR(h.estPitch, pitchOfPeriod(100) + 0.25 * (pitchOfPeriod(110) - pitchOfPeriod(100)), 1e-9);
}

TEST_F(History, ClosedRunIsVoicedForOnePeriodAfterItsLastMark) {
  run(1000, {100, 100, 100, 100, 100});
  close();
  const double last = 1400;
  h.estimatePitchAt(last + 99, cursor, context);
  EXPECT_EQ(h.estVoiced, 1);
  EXPECT_NEAR(h.estPitch, pitchOfPeriod(100), 1e-9);
  EXPECT_EQ(h.estState, 0);  // the run is closed: no extrapolation state
  h.estimatePitchAt(last + 100, cursor, context);
  EXPECT_EQ(h.estVoiced, 0);
}

TEST_F(History, OpenEndIsVoicedAheadOnlyInLookAheadMode) {
  run(1000, {100, 100, 100});
  h.estimatePitchAt(1200 + 150, cursor, context);
  EXPECT_EQ(h.estVoiced, 0);
  context.aheadMode = 1;
  double c = 0;
  h.estimatePitchAt(1200 + 150, c, context);
  EXPECT_EQ(h.estVoiced, 1);
  h.segmentId += 1;  // a newer run exists: no longer the open end
  c = 0;
  h.estimatePitchAt(1200 + 150, c, context);
  EXPECT_EQ(h.estVoiced, 0);
}

TEST_F(History, ExtrapolationFollowsTheLastTwoMarksAfterAJumpAndStaysWithinASemitone) {
  // 100, 100, 100, then 90 (a jump of 1.82 semitones into g - 1), then 89:
  // only the last two marks make the line.
  run(1000, {100, 100, 100, 90, 89});
  const double g = 4;
  const double cg = h.centre(g), cf = h.centre(g - 1);
  const double pg = pitchOfPeriod(89), pf = pitchOfPeriod(90);
  const double slope = (pg - pf) / (cg - cf);
  const double t = 1379;  // the newest mark's position: v = t - centre = 44.5
  h.estimatePitchAt(t, cursor, context);
  EXPECT_EQ(h.estVoiced, 1);
  EXPECT_EQ(h.estState, 1);
  EXPECT_NEAR(h.estPitch, pg + slope * (t - cg), 1e-9);
  // Near estimate: min(period, v) = 44.5 as well below engine 5; none from 5 on.
  EXPECT_NEAR(h.estPitchNear, pg + slope * (t - cg), 1e-9);
  context.engine5Plus = 1;
  double c = 0;
  h.estimatePitchAt(t, c, context);
  EXPECT_NEAR(h.estPitchNear, pg, 1e-9);

  // A jump into the newest mark makes the end flat.
  h.allocate();
  run(1000, {100, 100, 100, 100, 88});
  c = 0;
  context.aheadMode = 1;
  h.estimatePitchAt(1388 + 150, c, context);
  EXPECT_EQ(h.estState, 0);
  EXPECT_NEAR(h.estPitch, pitchOfPeriod(88), 1e-9);

  // A steep glide: the line over the last four marks runs beyond a
  // semitone in the 190 samples past the last centre; the move is clamped.
  h.allocate();
  run(1000, {100, 96, 92, 88, 84, 80});
  c = 0;
  h.estimatePitchAt(1440 + 150, c, context);
  EXPECT_EQ(h.estVoiced, 1);
  double mx = 0, my = 0;
  for (int i = 2; i <= 5; ++i) {
    mx += h.centre(i) / 4;
    my += h.pitchOf(i, kOrigin) / 4;
  }
  double cov = 0, var = 0;
  for (int i = 2; i <= 5; ++i) {
    cov += (h.centre(i) - mx) * (h.pitchOf(i, kOrigin) - my);
    var += (h.centre(i) - mx) * (h.centre(i) - mx);
  }
  const double fitSlope = cov / var;
  const double atLast = my + fitSlope * (h.centre(5) - mx);
  ASSERT_GT(fitSlope * 190, 1);
  EXPECT_NEAR(h.estPitch, atLast + 1, 1e-9);
}

TEST_F(History, SearchesNeverReachBelowTheOldestUsableMark) {
  run(100, std::vector<double>(1100, 100.0));
  h.estimatePitchAt(150, cursor, context);  // mark 0's time, overwritten long ago
  EXPECT_EQ(h.estVoiced, 0);
  EXPECT_EQ(cursor, 1100 - 1023);
  h.estimatePitchAt(100 + 1050 * 100 + 10, cursor, context);
  EXPECT_EQ(h.estVoiced, 1);
  EXPECT_EQ(cursor, 1050);
  EXPECT_NEAR(h.estPitch, pitchOfPeriod(100), 1e-9);
}

TEST_F(History, WindowPitchTakesMediansOfItsMarks) {
  run(1000, {100, 100, 110, 90, 120});  // log periods: 100 (copied), 100, 110, 90, 120
  struct Case {
    double first, count, period;
  } cases[] = {{2, 1, 110}, {2, 2, 0}, {1, 3, 90}, {1, 4, 0}};
  for (const Case& c : cases) {
    h.windowPitch(c.first, c.count, context);
    double expected;
    if (c.first == 2 && c.count == 2) {
      expected = kOrigin - 17.312340490667562 * (std::log(110.0) + std::log(90.0)) / 2;
    } else if (c.count == 4) {
      // median of 100, 110, 90, 120: mean of 100 and 110
      expected = kOrigin - 17.312340490667562 * (std::log(100.0) + std::log(110.0)) / 2;
    } else {
      expected = pitchOfPeriod(c.period);  // m = 3 over 100, 110, 90 (90 twice): lower middle 90
    }
    EXPECT_NEAR(h.windowValue, expected, 1e-9) << c.first << " " << c.count;
  }
  h.windowPitch(1, 2, context);
  EXPECT_DOUBLE_EQ(h.windowCentre, ((1100 - 50) + (1210 - 55)) / 2.0);
}

TEST_F(History, NothingAllocates) {
  run(1000, std::vector<double>(40, 100.0));
  const zent::test::CountAllocations count;
  for (double t = 0; t < 6000; t += 13) h.estimatePitchAt(t, cursor, context);
  h.recordMark();
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::tune::main
