// The render plan and the hop alignment against hand-worked layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tune/offline/plan.h"

namespace {

using zent::tune::alignSpan;
using zent::tune::findChangedSpans;
using zent::tune::Marks;
using zent::tune::TuneCurves;
using zent::tune::TunePlan;

constexpr double kRate = 48000;

struct Aligned {
  double start, end, rate, from, to;
};

TEST(TunePlanAlign, SpansWidenToWholeHops) {
  const Aligned cases[] = {
      {1000, 2000, 48000, -240, 3120},
      {0, 480, 48000, -1200, 1680},
      {1000, 2000, 44100, 0, 3094},
      {240, 480, 48000, -960, 1680},
      {5, 6, 100, 1, 11},    // hop of 1 sample (0.5 rounds up)
      {5, 6, 50, 1, 11},     // 0.25 rounds to 0: the hop is 1
  };
  for (const Aligned& c : cases) {
    double from = 0, to = 0;
    alignSpan(from, to, c.start, c.end, c.rate);
    EXPECT_EQ(from, c.from) << c.start << " " << c.end << " " << c.rate;
    EXPECT_EQ(to, c.to) << c.start << " " << c.end << " " << c.rate;
  }
}

// Marks of one or more runs: positions from `start` by the given lags.
Marks runOf(double start, const std::vector<double>& lags, int run = 1, Marks m = {}) {
  double pos = start;
  for (size_t i = 0; i < lags.size(); ++i) {
    if (i > 0) pos += lags[i];
    m.append(run, pos, lags[i], 0);
  }
  return m;
}

struct Curves {
  std::vector<double> ratio, formant, f0, keep;
  TuneCurves view() const {
    TuneCurves c;
    c.ratio = {ratio.empty() ? nullptr : ratio.data(), static_cast<long>(ratio.size())};
    c.formant = {formant.empty() ? nullptr : formant.data(), static_cast<long>(formant.size())};
    c.f0 = {f0.empty() ? nullptr : f0.data(), static_cast<long>(f0.size())};
    c.keep = {keep.empty() ? nullptr : keep.data(), static_cast<long>(keep.size())};
    return c;
  }
};

struct SynthMark {
  double at, source, scale, left, right;
};

std::vector<SynthMark> marksOf(const TunePlan& plan) {
  std::vector<SynthMark> out;
  for (size_t i = 0; i + 5 <= plan.marks.size(); i += 5) {
    out.push_back({plan.marks[i], plan.marks[i + 1], plan.marks[i + 2], plan.marks[i + 3], plan.marks[i + 4]});
  }
  return out;
}

TunePlan planOf(const Marks& marks, const Curves& curves, int core, double hop = 100) {
  TunePlan plan;
  findChangedSpans(plan, marks, curves.view(), core, kRate, hop);
  return plan;
}

std::vector<double> curveWith(size_t frames, double value, size_t from, size_t to) {
  std::vector<double> c(frames, 1.0);
  for (size_t i = from; i < to && i < frames; ++i) c[i] = value;
  return c;
}

const std::vector<double> kFlatLags(60, 100.0);  // marks at 1000, 1100, ... 6900

// One row per behaviour of the planner; `check` holds the hand-worked
// expectations.
struct PlanCase {
  const char* name;
  Marks marks;
  Curves curves;
  int core;
  std::function<void(const TunePlan&)> check;
  double hop = 100;
};

TEST(TunePlanSpans, EdgeCases) {
  const Marks flat = runOf(1000, kFlatLags);
  std::vector<double> lagsMoving;  // 100 and 103 alternating: more than 1 % apart
  std::vector<double> lagsSteady;  // 100 and 100.5: 0.5 % apart
  for (int i = 0; i < 60; ++i) {
    lagsMoving.push_back(i % 2 ? 103 : 100);
    lagsSteady.push_back(i % 2 ? 100.5 : 100);
  }
  std::vector<double> f0Voiced(80, 0.0);  // 300 Hz over frames 0..29, unvoiced after
  std::fill_n(f0Voiced.begin(), 30, 300.0);
  const std::vector<PlanCase> cases = {
      {"no ratio or formant", flat, {}, 1,
       [](const TunePlan& p) {
         EXPECT_TRUE(p.marks.empty());
         EXPECT_TRUE(p.groups.empty());
         EXPECT_EQ(p.reach, 0);
       }},
      {"curves all 1", flat, {std::vector<double>(80, 1.0), std::vector<double>(80, 1.0), {}, {}}, 3,
       [](const TunePlan& p) {
         EXPECT_TRUE(p.marks.empty());
         EXPECT_EQ(p.reach, 0);
       }},
      // Ratio 2 over frames 20..29 (span [1900, 3000)), no f0: T = L / 2 = 50,
      // and L > 0.98 T, so the reach is T. The first grain takes the start
      // mark itself (pos 1900).
      {"ratio 2 halves the periods", flat, {curveWith(80, 2, 20, 30), {}, {}, {}}, 1,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         ASSERT_GE(m.size(), 10u);
         EXPECT_EQ(p.groups.size(), 4u);
         EXPECT_EQ(m[0].at, 1900);
         EXPECT_EQ(m[0].source, 1900);
         EXPECT_EQ(p.groups[2], 1900);
         // At 1950 the ratio is interpolated between frames 19 (1) and 20 (2).
         EXPECT_DOUBLE_EQ(m[0].left, 100 / 1.5);
         EXPECT_DOUBLE_EQ(m[1].at, 1900 + 100 / 1.5);
         for (size_t i = 3; i + 3 < m.size(); ++i) {
           if (m[i].at < 2050 || m[i].at > 2900) continue;
           EXPECT_DOUBLE_EQ(m[i].left, 50) << i;
           EXPECT_DOUBLE_EQ(m[i].right, 50) << i;
           EXPECT_DOUBLE_EQ(m[i + 1].at - m[i].at, 50) << i;
           EXPECT_EQ(m[i].scale, 1);
         }
       }},
      // Ratio 0.5: T = 2L = 200 and the reach is L (L < 0.98 * 2L).
      {"ratio 0.5 doubles the periods", flat, {curveWith(80, 0.5, 10, 50), {}, {}, {}}, 2,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         for (size_t i = 2; i + 2 < m.size(); ++i) {
           if (m[i].at < 1300 || m[i].at > 4600) continue;
           EXPECT_DOUBLE_EQ(m[i].left, 100) << i;
           EXPECT_DOUBLE_EQ(m[i + 1].at - m[i].at, 200) << i;
         }
       }},
      // Clamps: ratio 8 is 4 (T = 25), formant 3 is 2 (scale 2, reach
      // L / 2 = 50 < 0.98 * 25? no: the reach is T).
      {"ratio and formant clamps", flat, {curveWith(80, 8, 10, 50), curveWith(80, 3, 10, 50), {}, {}}, 1,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         size_t inside = 0;
         for (size_t i = 0; i + 1 < m.size(); ++i) {
           if (m[i].at < 1300 || m[i].at > 4600) continue;
           ++inside;
           EXPECT_EQ(m[i].scale, 2);
           EXPECT_DOUBLE_EQ(m[i].left, 25);
           EXPECT_DOUBLE_EQ(m[i + 1].at - m[i].at, 25);
         }
         EXPECT_GT(inside, 100u);
       }},
      // f0 known (300 Hz): cores 1 and 2 take T = rate / (r f0) = 80 for
      // ratio 2; where f0 is 0 the period follows the marks' lag (50).
      {"f0 sets the period, unvoiced follows the lag", flat,
       {curveWith(80, 2, 10, 50), {}, f0Voiced, {}}, 1,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         bool voiced = false, unvoiced = false;
         for (size_t i = 0; i + 1 < m.size(); ++i) {
           const double step = m[i + 1].at - m[i].at;
           if (m[i].at > 1300 && m[i].at < 2800) {
             EXPECT_DOUBLE_EQ(step, 80) << i;
             voiced = true;
           }
           if (m[i].at > 3200 && m[i].at < 4600) {
             EXPECT_DOUBLE_EQ(step, 50) << i;
             unvoiced = true;
           }
         }
         EXPECT_TRUE(voiced && unvoiced);
       }},
      // Cores 3 and 4 without keep: each new period is the next mark's lag
      // over the ratio there, whatever f0 says; keep 1.5 counts as 1.
      {"core 3 follows the next lag", runOf(1000, lagsMoving),
       {curveWith(80, 2, 10, 50), {}, curveWith(80, 300, 0, 80), curveWith(80, 1.5, 0, 80)}, 3,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         size_t inside = 0;
         for (size_t i = 0; i + 1 < m.size(); ++i) {
           if (m[i].at < 1400 || m[i].at > 4500) continue;
           ++inside;
           const double step = m[i + 1].at - m[i].at;
           EXPECT_TRUE(std::fabs(step - 50) < 1e-9 || std::fabs(step - 51.5) < 1e-9) << i << " " << step;
         }
         EXPECT_GT(inside, 20u);
       }},
      // Ratio 1/1.535 on lags that move by 3 % (marks at 1000, 1103, 1203,
      // 1306, ...): the second synthesis time is 1000 + 103 * 1.535 =
      // 1158.1, nearest to 1203, but 1103 lies within 0.54 of its lag, so
      // core 3 takes it.
      {"lag guard of core 3", runOf(1000, lagsMoving), {curveWith(80, 1 / 1.535, 10, 50), {}, {}, {}}, 3,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         ASSERT_GT(m.size(), 3u);
         EXPECT_EQ(m[0].source, 1000);
         EXPECT_NEAR(m[1].at, 1000 + 103 * 1.535, 1e-9);
         EXPECT_EQ(m[1].source, 1103);
       }},
      // Lags that move by 0.5 %: no guard, the nearest mark (1200.5 for the
      // synthesis time 1000 + 100.5 * 1.535 = 1154.3) stays chosen.
      {"no lag guard on steady lags", runOf(1000, lagsSteady), {curveWith(80, 1 / 1.535, 10, 50), {}, {}, {}}, 3,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         ASSERT_GT(m.size(), 3u);
         EXPECT_EQ(m[1].source, 1200.5);
       }},
      // Core 2: the period is L * 1.535 = 153.5, nearest to 1203; no guard.
      {"no lag guard on core 2", runOf(1000, lagsMoving), {curveWith(80, 1 / 1.535, 10, 50), {}, {}, {}}, 2,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         ASSERT_GT(m.size(), 3u);
         EXPECT_NEAR(m[1].at, 1153.5, 1e-9);
         EXPECT_EQ(m[1].source, 1203);
       }},
      // Two changed frames at a hop of 96 (frame 10 gives [864, 1056)):
      // frame 71 starts 5664 samples later and merges into one span and one
      // group; frame 72 starts exactly 5760 (0.12 s) later and stays apart.
      {"spans closer than 0.12 s merge", runOf(1000, std::vector<double>(200, 100.0)),
       {[] { auto c = curveWith(200, 1, 0, 0); c[10] = 2; c[71] = 2; return c; }(), {}, {}, {}}, 1,
       [](const TunePlan& p) { EXPECT_EQ(p.groups.size(), 4u); }, 96},
      {"spans 0.12 s apart stay apart", runOf(1000, std::vector<double>(200, 100.0)),
       {[] { auto c = curveWith(200, 1, 0, 0); c[10] = 2; c[72] = 2; return c; }(), {}, {}, {}}, 1,
       [](const TunePlan& p) { EXPECT_EQ(p.groups.size(), 8u); }, 96},
      // Only frame 0 changed, by a formant curve of one value: the span
      // [-100, 100). The start mark is the first (pos 0): its grain reads
      // at 1.5 (the last frame holds); the next, at 100, lies inside the
      // span with both curves 1 there; at 200 the pair ends.
      {"changed frame 0 and a short formant curve", runOf(0, kFlatLags), {curveWith(80, 1, 0, 0), {1.5}, {}, {}}, 1,
       [](const TunePlan& p) {
         const auto m = marksOf(p);
         ASSERT_EQ(m.size(), 2u);
         EXPECT_EQ(m[0].at, 0);
         EXPECT_EQ(m[0].scale, 1.5);
         EXPECT_DOUBLE_EQ(m[0].left, 100 / 1.5);
         EXPECT_EQ(m[1].at, 100);
         EXPECT_EQ(m[1].scale, 1);
         EXPECT_EQ(m[1].left, 100);
       }},
      // Runs: one ends before the span (pos + lag < start) and gets no
      // marks; one starts after the span's end and stops the search.
      {"runs that miss the span", runOf(9000, std::vector<double>(5, 100.0), 3,
                                        runOf(4000, std::vector<double>(20, 100.0), 2,
                                              runOf(1000, std::vector<double>(5, 100.0), 1))),
       {curveWith(80, 2, 45, 50), {}, {}, {}}, 1,
       [](const TunePlan& p) {
         ASSERT_EQ(p.groups.size(), 4u);
         const auto m = marksOf(p);
         for (const auto& s : m) {
           EXPECT_GE(s.source, 4000);
           EXPECT_LE(s.source, 5900);
         }
       }},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    const TunePlan plan = planOf(c.marks, c.curves, c.core, c.hop);
    c.check(plan);
    // Groups cover the marks in order.
    double next = 0;
    for (size_t g = 0; g + 4 <= plan.groups.size(); g += 4) {
      EXPECT_EQ(plan.groups[g], next);
      EXPECT_GT(plan.groups[g + 1], plan.groups[g]);
      EXPECT_EQ(plan.groups[g + 2], plan.marks[static_cast<size_t>(plan.groups[g]) * 5]);
      EXPECT_EQ(plan.groups[g + 3], plan.marks[static_cast<size_t>(plan.groups[g + 1] - 1) * 5]);
      next = plan.groups[g + 1];
    }
    EXPECT_EQ(next * 5, static_cast<double>(plan.marks.size()));
    double reach = 0;
    for (const SynthMark& m : marksOf(plan)) {
      EXPECT_EQ(m.left, m.right);
      reach = std::max(reach, m.left);
    }
    EXPECT_EQ(plan.reach, reach);
  }
}

TEST(TunePlanSpans, UnusableMarksAndPeriodsAreRefusedWithAnEmptyPlan) {
  const std::string badMarks =
      "findChangedSpans: the marks hold a position, lag or offset that is not a finite number, or a lag not above 0";
  const std::string tooShort = "findChangedSpans: the marks and curves ask for a period under one sample";
  const Curves ratio{curveWith(80, 2, 10, 50), {}, {}, {}};
  struct Bad {
    size_t index;
    double pos, lag, off;
  };
  for (const Bad& b : {Bad{3, NAN, 100, 0}, Bad{3, 1300, 0, 0}, Bad{3, 1300, -100, 0}, Bad{3, 1300, INFINITY, 0},
                       Bad{0, 1000, 100, NAN}, Bad{59, INFINITY, 100, 0}}) {
    Marks m = runOf(1000, kFlatLags);
    m.pos[b.index] = b.pos;
    m.lag[b.index] = b.lag;
    m.off[b.index] = b.off;
    TunePlan plan;
    plan.marks = {1, 2, 3, 4, 5};
    plan.reach = 7;
    try {
      findChangedSpans(plan, m, ratio.view(), 1, kRate, 100);
      ADD_FAILURE() << b.pos << " " << b.lag << " " << b.off;
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), badMarks);
    }
    EXPECT_TRUE(plan.marks.empty());
    EXPECT_EQ(plan.reach, 0);
  }
  // An f0 of 1e300 asks for periods of about 1e-295 samples.
  const Curves huge{curveWith(80, 2, 10, 50), {}, std::vector<double>(80, 1e300), {}};
  TunePlan plan;
  plan.groups = {1, 2, 3, 4};
  try {
    findChangedSpans(plan, runOf(1000, kFlatLags), huge.view(), 1, kRate, 100);
    ADD_FAILURE();
  } catch (const std::invalid_argument& e) {
    EXPECT_EQ(std::string(e.what()), tooShort);
  }
  EXPECT_TRUE(plan.groups.empty());
  EXPECT_TRUE(plan.marks.empty());
  // Marks with a lag of 0.5 on a ratio of 1 at the span's first frame.
  Marks tiny = runOf(1000, std::vector<double>(60, 0.5));
  EXPECT_THROW(findChangedSpans(plan, tiny, Curves{curveWith(80, 1.01, 0, 80), {}, {}, {}}.view(), 1, kRate, 100),
               std::invalid_argument);
}

}  // namespace
