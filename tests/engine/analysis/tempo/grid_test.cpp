// Grid measurement and fit, the steady-beat checks and the acceptance rule.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/tempo/grid_fit.h"
#include "engine/analysis/tempo/steady_grid.h"

namespace zent::engine::analysis {
namespace {

// Onsets on every beat of a 0.5 s grid from 1 s, weight 1.
std::vector<WeightedOnset> onBeats(size_t count, double period = 0.5, double start = 1.0) {
  std::vector<WeightedOnset> out;
  for (size_t k = 0; k < count; ++k) out.push_back({start + static_cast<double>(k) * period, 1.0});
  return out;
}

std::optional<GridFit> measure(const Grid& grid, const std::vector<WeightedOnset>& onsets,
                               const std::vector<double>& beats, int32_t cycle = 32) {
  std::optional<GridFit> fit;
  evaluateGrid(fit, grid, onsets.data(), onsets.data() + onsets.size(), beats, cycle);
  return fit;
}

TEST(EvaluateGrid, OffsetSteps) {
  EXPECT_EQ(offsetSteps(0.6), 4);
  EXPECT_EQ(offsetSteps(0.7), 8);
  EXPECT_EQ(offsetSteps(3), 32);
  EXPECT_EQ(offsetSteps(NAN), 4);
}

TEST(EvaluateGrid, NeedsEightKeptOnsets) {
  EXPECT_FALSE(measure({1.0, 0.5}, onBeats(7), {1.0}));
  const std::optional<GridFit> fit = measure({1.0, 0.5}, onBeats(8), {1.0});
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->period, 0.5, 1e-12);
  EXPECT_NEAR(fit->anchor, 1.0, 1e-12);
  EXPECT_EQ(fit->count, 8);
  EXPECT_EQ(fit->matched, 8);
  EXPECT_EQ(fit->share, 1);
  EXPECT_NEAR(fit->errorMs, 0, 1e-9);
}

TEST(EvaluateGrid, PeriodsThatCannotPlaceOnsetsGiveNoFit) {
  for (const double period : {0.0, static_cast<double>(NAN)}) EXPECT_FALSE(measure({1.0, period}, onBeats(16), {1.0})) << period;
}

TEST(EvaluateGrid, AGrooveNeedsFourDeviationsAtAPosition) {
  // 8 beats per cycle (32 quarter positions at M = 4): beat 3 of each cycle
  // is 10 ms late. With three cycles its position holds 3 deviations, gets
  // no offset, and the late onsets go as outliers; with four the offset is
  // learned and every onset is kept.
  for (const size_t cycles : {3u, 4u}) {
    std::vector<WeightedOnset> onsets = onBeats(8 * cycles);
    for (size_t c = 0; c < cycles; ++c) onsets[8 * c + 3].time += 0.01;
    const std::optional<GridFit> fit = measure({1.0, 0.5}, onsets, {1.0});
    ASSERT_TRUE(fit);
    EXPECT_EQ(fit->count, static_cast<double>(cycles == 3 ? 21 : 32)) << cycles;
    EXPECT_NEAR(fit->period, 0.5, 1e-7) << cycles;
  }
}

TEST(EvaluateGrid, AnchorLiesWithinHalfAPeriodOfTheFirstBeat) {
  for (const double first : {1.0, 7.3, 13.76}) {
    const std::optional<GridFit> fit = measure({1.0 + 10 * 0.5, 0.5}, onBeats(32), {first});
    ASSERT_TRUE(fit);
    EXPECT_LE(std::fabs(fit->anchor - first), 0.25 + 1e-12) << first;
  }
}

TEST(FitBeatGrid, LineFoldingAndPrior) {
  std::optional<GridFit> fit;
  const std::vector<WeightedOnset> onsets = onBeats(20);
  // Two beat times: the line through both.
  fitBeatGrid(fit, onsets, {2.0, 2.5}, std::nullopt, 32, false);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->period, 0.5, 1e-12);
  // A beat time half a period off folds onto the line; a third of a period
  // off it is dropped; either way the grid stays at 0.5 s.
  for (const double off : {0.25, 0.5 / 3}) {
    std::vector<double> beats;
    for (int k = 0; k < 16; ++k) beats.push_back(1.0 + 0.5 * k + (k == 7 ? off : 0.0));
    fitBeatGrid(fit, onsets, beats, std::nullopt, 32, false);
    ASSERT_TRUE(fit) << off;
    EXPECT_NEAR(fit->period, 0.5, 1e-9) << off;
  }
  // One beat time: only the prior can give a grid.
  fitBeatGrid(fit, onsets, {2.0}, std::nullopt, 32, true);
  EXPECT_FALSE(fit);
  const std::optional<GridFit> prior = GridFit{0.5, 1.0, 0, 0, 8, 8, 1};
  fitBeatGrid(fit, onsets, {2.0}, prior, 32, true);
  ASSERT_TRUE(fit);
  EXPECT_NEAR(fit->period, 0.5, 1e-12);
}

TEST(SteadyGrid, HitsAndGridCheckDistances) {
  const std::vector<double> transients = {1.0, 2.0};
  EXPECT_LE(nearestDistance(transients, 1.015), 0.015);
  EXPECT_GT(nearestDistance(transients, 1.01501), 0.015);
  EXPECT_EQ(nearestDistance({}, 1.0), INFINITY);

  SteadyGrid g;
  g.transientTimes = {1.0, 1.525, 2.0 + 0.0251};
  g.fit = GridFit{0.5, 1.0, 0, 0, 8, 8, 1};
  g.steadyBeatTimes = {1.0, 1.5, 2.0};
  g.beatTimes = {1.0, 1.5, 2.0, 2.5};
  g.steadyFlags = {1, 1, 1, 0};
  checkSteadyGrid(g);
  EXPECT_EQ(g.matchedBeats, 2);  // 0 and exactly 25 ms; 25.1 ms misses
  ASSERT_EQ(g.runs.size(), 1u);
  EXPECT_EQ(g.runs[0].size(), 3u);
}

TEST(SteadyGrid, Acceptance) {
  EXPECT_TRUE(steadyGridAccepted(true, 1.8, 60, 100));    // 40 % steady
  EXPECT_FALSE(steadyGridAccepted(true, 1.8, 61, 100));   // 39 %
  EXPECT_FALSE(steadyGridAccepted(true, 1.79, 0, 100));
  EXPECT_FALSE(steadyGridAccepted(false, 5, 0, 100));
}

// 20 beats at 40 frames on a pulse every 40 frames, transients on the first
// 16 only: the first segment is steady, and the 4-beat tail copies beat 15
// though it has no transients.
TEST(SteadyGrid, ShortTailCopiesTheLastJudgedBeat) {
  const int64_t N = 1000;
  TempoCurves curves;
  curves.sumPulse.assign(N, 0.0);
  curves.low.assign(N, 0.0);
  curves.mid.assign(N, 0.0);
  curves.high.assign(N, 0.0);
  for (int64_t f = 20; f < N; f += 40) curves.sumPulse[f] = 1;
  curves.minLag = 46;
  curves.maxLag = 207;
  std::vector<int64_t> beats;
  std::vector<Transient> transients;
  for (int k = 0; k < 20; ++k) {
    beats.push_back(20 + 40 * k);
    if (k < 16) transients.push_back({static_cast<double>(20 + 40 * k) * 256, 1});
  }
  SteadyInputs in;
  in.beatFrames = &beats;
  in.beatLag = 40;
  in.curves = &curves;
  in.clarity = 3;
  in.N = N;
  in.hop = 256;
  in.transients = &transients;
  in.rate = 44100;
  in.seconds = 60;
  SteadyGrid g;
  readSteadyGrid(in, g, {});
  ASSERT_EQ(g.steadyFlags.size(), 20u);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(g.steadyFlags[i], 1) << i;
  EXPECT_EQ(g.unsteadyFrames, 0);
  EXPECT_EQ(g.steadyRanges.size(), 1u);  // 40-frame beats, 48-frame ranges: one range
}

}  // namespace
}  // namespace zent::engine::analysis
