#include "engine/jobs/tune/tune_chunks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zent::engine::jobs {
namespace {

using zent::tune::TunePlan;

// A plan of grains (centre, source, speed, left, right) in one group each
// listed span, groups given as (first, end, start, end position).
TunePlan makePlan(const std::vector<std::array<double, 5>>& grains, const std::vector<std::array<double, 4>>& groups) {
  TunePlan plan;
  for (const auto& g : grains) plan.marks.insert(plan.marks.end(), g.begin(), g.end());
  for (const auto& g : groups) plan.groups.insert(plan.groups.end(), g.begin(), g.end());
  return plan;
}

TEST(TuneChunks, ReadRangeByHand) {
  // Centre 1000 reads 500 at half speed, 100 samples either side: it covers
  // output samples 900..1100 and reads (900-1000)*0.5+500 = 450 less 1 to
  // (1100-1000)*0.5+500 = 550 plus 2, relative to base 10.
  const TunePlan plan = makePlan({{1000, 500, 0.5, 100, 100.5}}, {{0, 1, 900, 1100}});
  struct Case {
    double start, end;
    bool touched;
    double low, high;
  };
  const double none = 1e6;
  for (const Case& c : {Case{0, 900, false, none, -none}, Case{0, 901, true, 439, 542},
                        Case{1100, 2000, true, 439, 542}, Case{1101, 2000, false, none, -none}}) {
    double low = none, high = -none;
    bool touched = false;
    EXPECT_TRUE(grainReadRange(plan, low, high, touched, 10, c.start, c.end));
    EXPECT_EQ(touched, c.touched) << c.start;
    EXPECT_EQ(low, c.low) << c.start;
    EXPECT_EQ(high, c.high) << c.start;
    const GrainIndex index(plan, 10);
    double ilow = none, ihigh = -none;
    bool itouched = false;
    index.readRange(ilow, ihigh, itouched, c.start, c.end);
    EXPECT_EQ(itouched, c.touched);
    EXPECT_EQ(ilow, c.low);
    EXPECT_EQ(ihigh, c.high);
    EXPECT_EQ(index.touches(c.start, c.end), c.touched);
  }
}

TEST(TuneChunks, UnusablePlansAreRefused) {
  const std::array<double, 5> good{1000, 1000, 1, 10, 10};
  struct Case {
    std::vector<std::array<double, 5>> grains;
    std::vector<std::array<double, 4>> groups;
    bool usable;
  };
  const double nan = NAN;
  const std::vector<Case> cases = {
      {{good}, {{0, 1, 0, 1}}, true},
      {{good}, {{0, 2, 0, 1}}, false},         // beyond the grains
      {{good}, {{-1, 1, 0, 1}}, false},        // negative first
      {{good}, {{0.5, 1, 0, 1}}, false},       // not whole
      {{good}, {{0, nan, 0, 1}}, false},
      {{good}, {{0, 0, nan, nan}}, true},      // no grain: positions unread
      {{{1000, 1000, 0, 10, 10}}, {{0, 1, 0, 1}}, false},    // speed 0
      {{{1000, nan, 1, 10, 10}}, {{0, 1, 0, 1}}, false},
      {{{1000, 1000, 1, INFINITY, 10}}, {{0, 1, 0, 1}}, false},
      {{{1000, 1000, 1, 10, 10}, {nan, 0, 1, 1, 1}}, {{0, 1, 0, 1}}, true},  // outside every group
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    double low = 0, high = 0;
    bool touched = false;
    // The range lies far from every grain: the checks do not depend on it.
    EXPECT_EQ(grainReadRange(makePlan(cases[i].grains, cases[i].groups), low, high, touched, 0, 1e9, 1e9 + 1),
              cases[i].usable)
        << i;
  }
  // Fewer than four group values: nothing to check.
  TunePlan plan = makePlan({{nan, 0, 0, 0, 0}}, {});
  plan.groups = {0, 1, 0};
  double low = 0, high = 0;
  bool touched = false;
  EXPECT_TRUE(grainReadRange(plan, low, high, touched, 0, 0, 1e9));
}

// The index answers as the plain scan does, on random plans and ranges.
TEST(TuneChunks, IndexMatchesTheScan) {
  std::mt19937 random(7);
  std::uniform_real_distribution<double> position(0, 2e6), extent(0, 2000), speed(0.25, 4);
  for (int trial = 0; trial < 20; ++trial) {
    TunePlan plan;
    double at = 0;
    for (int g = 0; g < 30; ++g) {
      const double first = static_cast<double>(plan.marks.size() / 5);
      at += position(random) / 20;
      const double start = at;
      for (int j = 0; j < 40; ++j) {
        at += extent(random) / 4;
        const double side = extent(random);
        plan.marks.insert(plan.marks.end(), {at, at + extent(random) - 1000, speed(random), side, side * 0.999});
      }
      plan.groups.insert(plan.groups.end(), {first, first + 40, start, at});
    }
    const GrainIndex index(plan, 123);
    for (int q = 0; q < 200; ++q) {
      const double start = std::floor(position(random) * 1.2);
      const double end = start + std::floor(extent(random) * (q % 2 ? 1 : 300));
      double low = start, high = end, ilow = start, ihigh = end;
      bool touched = false, itouched = false;
      ASSERT_TRUE(grainReadRange(plan, low, high, touched, 123, start, end));
      index.readRange(ilow, ihigh, itouched, start, end);
      EXPECT_EQ(itouched, touched);
      EXPECT_EQ(index.touches(start, end), touched);
      EXPECT_EQ(ilow, low);
      EXPECT_EQ(ihigh, high);
    }
  }
}

TEST(TuneChunks, ChunkStarts) {
  const double from = 1000;
  // Grains that touch nothing of the span: every cut is clean.
  const TunePlan far = makePlan({{1e7, 1e7, 1, 10, 10}}, {{0, 1, 1e7 - 100, 1e7 + 100}});
  EXPECT_EQ(tuneChunkStarts(GrainIndex(far, 0), false, from, from + 600000),
            (std::vector<double>{from, from + 262144, from + 524288}));
  // Exactly two chunks' worth: the cut at the end itself is not tried.
  EXPECT_EQ(tuneChunkStarts(GrainIndex(far, 0), false, from, from + 524288),
            (std::vector<double>{from, from + 262144}));
  EXPECT_EQ(tuneChunkStarts(GrainIndex(far, 0), false, from, from + 100), (std::vector<double>{from}));
  EXPECT_EQ(tuneChunkStarts(GrainIndex(far, 0), false, from, from), (std::vector<double>{from}));

  // A changed span over [300000, 700000) whose only grain sits at 650000:
  // [from, from + 262144) lies before it (clean); [263144, 525288) meets the
  // span without a grain (unclean), so the second chunk runs on to 787432,
  // where [263144, 787432) touches the grain.
  const TunePlan gap = makePlan({{650000, 650000, 1, 100, 100}}, {{0, 1, 300000, 700000}});
  EXPECT_EQ(tuneChunkStarts(GrainIndex(gap, 0), true, from, from + 900000),
            (std::vector<double>{from, from + 262144, from + 786432}));
  // Without the whole span touched, the same plan cuts everywhere.
  EXPECT_EQ(tuneChunkStarts(GrainIndex(gap, 0), false, from, from + 900000),
            (std::vector<double>{from, from + 262144, from + 524288, from + 786432}));
  // Ending at 600000, before the grain: the piece [263144, 600000) meets the
  // span without a grain and joins the chunk before, and that chunk, being
  // unclean too, turns the list into the one chunk from `from`.
  EXPECT_EQ(tuneChunkStarts(GrainIndex(gap, 0), true, from, 600000), (std::vector<double>{from}));
}

}  // namespace
}  // namespace zent::engine::jobs
