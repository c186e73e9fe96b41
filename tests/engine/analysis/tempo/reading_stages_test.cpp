// Local tempo, the tempo change and the verdict on hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/tempo/local_tempo.h"
#include "engine/analysis/tempo/reading_verdict.h"
#include "engine/analysis/tempo/tempo_change.h"

namespace zent::engine::analysis {
namespace {

std::vector<LocalTempo> locals(std::initializer_list<double> bpm) {
  std::vector<LocalTempo> out;
  double t = 10;
  for (double b : bpm) out.push_back({t += 2, b, 0.5, 20});
  return out;
}

TEST(LocalTempo, SmoothingAndSummary) {
  std::vector<LocalTempo> l = locals({120, 130, 121});
  smoothLocalTempi(l);
  for (const LocalTempo& t : l) EXPECT_EQ(t.bpm, 121);
  std::vector<LocalTempo> two = locals({120, 124});
  smoothLocalTempi(two);  // two are not smoothed
  EXPECT_EQ(two[1].bpm, 124);
  const LocalTempi s2 = summariseLocalTempi(two, 0.5);
  EXPECT_DOUBLE_EQ(s2.spread, 4 / 122.0);
  const LocalTempi one = summariseLocalTempi(locals({100}), 0.5);
  EXPECT_EQ(one.spread, 0);
  EXPECT_DOUBLE_EQ(one.relativeUncertainty, 10 * 0.5 / 100);
  const LocalTempi none = summariseLocalTempi({}, 0.5);
  EXPECT_EQ(none.localMin, 120);
  EXPECT_EQ(none.localMax, 120);
  EXPECT_EQ(none.spread, 0);
  EXPECT_EQ(none.relativeUncertainty, 0);
}

// A steady grid of beats every 0.5 s with onsets on them: runs of 19 and 20
// beats give one and two windows.
TEST(LocalTempo, WindowsAlongRuns) {
  for (const size_t beats : {19u, 20u}) {
    SteadyGrid g;
    std::vector<double> run;
    for (size_t k = 0; k < beats; ++k) {
      run.push_back(1.0 + 0.5 * static_cast<double>(k));
      g.weightedOnsets.push_back({run.back(), 1});
    }
    g.runs = {run};
    g.fit = GridFit{0.5, 1.0, 0, 0, 20, 20, 1};
    const LocalTempi l = readLocalTempo(g);
    ASSERT_EQ(l.locals.size(), beats == 19 ? 1u : 2u) << beats;
    EXPECT_NEAR(l.locals[0].bpm, 120, 1e-6);
    EXPECT_DOUBLE_EQ(l.locals[0].time, (1.0 + 8.5) * 0.5);
  }
}

TEST(TempoChange, Plateaus) {
  // Six windows at 120, six at 126: rel 0.05. The first split with that
  // difference is k = 3 with three windows skipped (k = 6 without a gap
  // only equals it), so the change sits between windows 3 and 7.
  const std::vector<LocalTempo> steps = locals({120, 120, 120, 120, 120, 120, 126, 126, 126, 126, 126, 126});
  const PlateauChange p = findPlateauChange(steps);
  ASSERT_TRUE(p.found);
  EXPECT_EQ(p.beforeBpm, 120);
  EXPECT_EQ(p.afterBpm, 126);
  EXPECT_DOUBLE_EQ(p.changeAt, (steps[2].time + steps[6].time) * 0.5);
  // 2 % is no change, 2.01 % is; a plateau varying by 0.3 % is not flat.
  EXPECT_FALSE(findPlateauChange(locals({100, 100, 100, 102, 102, 102})).found);
  EXPECT_TRUE(findPlateauChange(locals({100, 100, 100, 102.01, 102.01, 102.01})).found);
  EXPECT_FALSE(findPlateauChange(locals({100, 100.31, 100, 110, 110, 110})).found);
  EXPECT_FALSE(findPlateauChange(locals({100, 100, 110})).found);
}

TEST(TempoChange, RefinementWithoutTransientsKeepsThePlace) {
  EXPECT_EQ(refineChange(20, {{44100.0 * 60, 1}}, 44100, 0.5, 0.5, 0, 0.48, 0), 20);
  // Transients on the before grid (0.5 s) up to 20 s and on the after grid
  // (0.48 s, anchored at 20.16) from then: the change lands on the after
  // beat nearest the first transient that fits only the after grid.
  std::vector<Transient> t;
  for (double s = 10; s < 20; s += 0.5) t.push_back({s * 44100, 1});
  for (double s = 20.16; s < 30; s += 0.48) t.push_back({s * 44100, 1});
  EXPECT_NEAR(refineChange(21, t, 44100, 0.5, 0.5, 0, 0.48, 20.16), 20.16, 1e-9);
}

TEST(Verdict, Cases) {
  const struct {
    VerdictInputs in;
    const char* verdict;
    const char* style;
  } cases[] = {
      {{1.99, 10, 10, 5, 0.0004, 0.001, false}, "steady", "programmed"},
      {{2.0, 10, 10, 5, 0.0004, 0.001, false}, "steady", "played"},
      {{1.0, 2.9, 10, 0, 0, 0, false}, "none", ""},
      {{1.0, 10, 10, 50, 0.5, 0, true}, "changes", "played"},
      {{3.0, 10, 10, 10, 0.5, 0, false}, "steady", "played"},
      {{3.0, 10, 10, 10.5, 0.009, 0.005, false}, "drifts", "played"},
      {{3.0, 10, 10, 10.5, 0.009, 0.01, false}, "steady", "played"},
      {{3.0, 10, 10, NAN, 0.009, 0.005, false}, "steady", "played"},
  };
  for (const auto& c : cases) {
    const Verdict v = classifyReading(c.in);
    EXPECT_EQ(v.verdict, c.verdict) << c.in.maxGridErrorMs << " " << c.in.rmsMs;
    EXPECT_EQ(v.style, c.style) << c.in.maxGridErrorMs << " " << c.in.rmsMs;
    EXPECT_EQ(v.steady, std::string(c.verdict) == "steady");
  }
}

TEST(Verdict, PeriodConfidence) {
  EXPECT_DOUBLE_EQ(periodConfidence(0.8, 1.15, 0, 0), 1 / (std::exp(-7.59) + 1));
  const double z = 0.51 * std::log(4.0) + 7.59 + 0.82 * 0.9 - 0.48 * 20;
  EXPECT_NEAR(periodConfidence(3.2, 1.15, 0.9, 20), 1 / (std::exp(-z) + 1), 1e-12);
  EXPECT_TRUE(std::isnan(periodConfidence(3.2, 0, 0.9, 1)));
}

}  // namespace
}  // namespace zent::engine::analysis
