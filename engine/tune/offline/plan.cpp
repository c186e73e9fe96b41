/*
 * Turns edited curves into a list of grains. Frames whose ratio or formant is not 1 become sample
 * spans, pitch marks become runs, and each span is paired with the runs near it; PairPlanner walks
 * every such pair and appends marks and a group to one shared plan. That plan is a local of
 * findChangedSpans, moved to the caller only once all pairs are done, so a throw midway leaves the
 * caller's plan empty. alignSpan stands apart and tells callers how much input the hop-based cores
 * need.
 */
#include "engine/tune/offline/plan.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "engine/tune/kernel/tables.h"

namespace zent::tune {

namespace {

constexpr long kMarksPerPair = 16777216;  // 2^24

struct Span {
  double start, end;
};

struct Run {
  size_t first, last;
};

long viewCount(const CurveView& view) { return view.values != nullptr ? std::max(view.count, 0L) : 0; }

double sample(const CurveView& view, double hop, double position) {
  return sampleCurve(viewCount(view) > 0 ? view.values : nullptr, viewCount(view), hop, position);
}

// Frames past the curve's end count as unchanged, so ratio and formant may differ in length.
bool changedAt(const CurveView& view, long frame) { return frame < viewCount(view) && view.values[frame] != 1; }

std::vector<Span> changedSpans(const TuneCurves& curves, double rate, double hop) {
  std::vector<Span> spans;
  const long frames = std::max(viewCount(curves.ratio), viewCount(curves.formant));
  long g = 0;
  while (g < frames) {
    if (!changedAt(curves.ratio, g) && !changedAt(curves.formant, g)) {
      ++g;
      continue;
    }
    long e = g + 1;
    while (e < frames && (changedAt(curves.ratio, e) || changedAt(curves.formant, e))) ++e;
    // Starts one frame early: with a hop of 100, changed frames 3 to 5 give the span 200 to 600,
    // and a change in frame 0 starts at -100.
    const double start = static_cast<double>(g - 1) * hop;
    const double end = static_cast<double>(e) * hop;
    // Gaps under 0.12 s (5760 samples at 48000 Hz) are bridged, so near edits share one span.
    if (!spans.empty() && start - spans.back().end < 0.12 * rate) {
      spans.back().end = end;
    } else {
      spans.push_back({start, end});
    }
    g = e;
  }
  return spans;
}

std::vector<Run> runsOf(const Marks& marks, size_t count) {
  std::vector<Run> runs;
  for (size_t i = 0; i < count; ++i) {
    if (i == 0 || marks.run[i] != marks.run[i - 1]) {
      runs.push_back({i, i});
    } else {
      runs.back().last = i;
    }
  }
  return runs;
}

// Lays out the synthesis marks of one pair of a changed span and a run.
class PairPlanner {
 public:
  PairPlanner(const Marks& marks, const TuneCurves& curves, int core, double rate, double hop, TunePlan& plan)
      : marks(marks), curves(curves), core(core), rate(rate), hop(hop), plan(plan) {}

  // Walks the output position o in steps of the new period and gives each step the nearest source
  // mark. With lags of 100 and a period of 50, marks are used about twice; at a doubled period
  // about every second one is skipped.
  void layOut(const Span& span, const Run& run) {
    const size_t a = run.first;
    const size_t b = run.last;
    size_t start = a;
    while (start < b && marks.pos[start + 1] <= span.start) ++start;
    a0 = marks.off[start];
    double o = marks.pos[start];
    size_t s = start;
    bool chosen = false;
    size_t previous = 0;
    const double firstMark = static_cast<double>(plan.marks.size() / kPlanMarkValues);
    double firstAt = 0;
    double lastAt = 0;
    long made = 0;
    while (made < kMarksPerPair) {
      // The search starts at the last mark used, so the source never runs backwards; a tie goes to
      // the later mark.
      size_t v = s;
      while (v < b && distance(v, o) >= distance(v + 1, o)) ++v;
      // While lags are moving, the choice is held to the very next mark if it lies within 0.54 of
      // its lag, even where the nearest would be another.
      if (core >= 3 && chosen && previous < b && lagMoving(previous, a, b) &&
          distance(previous + 1, o) <= 0.54 * marks.lag[previous + 1]) {
        v = previous + 1;
      }
      const double p = marks.pos[v];
      const double l = marks.lag[v];
      if (v == b && o > p + l / 2) break;
      const double centre = o + l / 2;
      const double r = sample(curves.ratio, hop, centre);
      const double f = sample(curves.formant, hop, centre);
      // Past the span's end the walk goes on until both curves read exactly 1.
      if (o > span.end && r == 1 && f == 1) break;
      const double ratio = clampPlain(r, 0.25, 4);
      const double formant = clampPlain(f, 0.5, 2);
      const double f0 = sampleF0(viewCount(curves.f0) > 0 ? curves.f0.values : nullptr, viewCount(curves.f0), hop,
                                 centre);
      // Voiced at 48000 Hz, f0 200 and ratio 1.2 give 200 samples; unvoiced, the source lag takes
      // the place of rate / f0.
      double period = f0 > 0 ? rate / (ratio * f0) : l / ratio;
      if (core >= 3) {
        const double keep = clampPlain(sample(curves.keep, hop, centre), 0, 1);
        const double nextLag = v < b ? marks.lag[v + 1] : l;
        const double nextRatio = clampPlain(sample(curves.ratio, hop, p + nextLag / 2), 0.25, 4);
        period = period + (nextLag / nextRatio - period) * keep;
      }
      // The negated test also catches NaN. A period of at least 1 is what moves o forward.
      if (!(period >= 1)) {
        throw std::invalid_argument("findChangedSpans: the marks and curves ask for a period under one sample");
      }
      const double at = o + marks.off[v] - a0;
      const double reach = l / formant < 0.98 * period ? l / formant : period;
      plan.marks.insert(plan.marks.end(), {at, p, formant, reach, reach});
      if (made == 0) firstAt = at;
      lastAt = at;
      plan.reach = std::max(plan.reach, reach);
      o = o + period;
      s = v;
      previous = v;
      chosen = true;
      ++made;
    }
    if (made > 0) {
      plan.groups.insert(plan.groups.end(),
                         {firstMark, static_cast<double>(plan.marks.size() / kPlanMarkValues), firstAt, lastAt});
    }
  }

 private:
  // From core 3 on this is how far the grain would land from its own source position, since layOut
  // places it at o + off - a0.
  double distance(size_t m, double o) const {
    if (core <= 2) return std::fabs(marks.pos[m] - o);
    return std::fabs(marks.pos[m] - marks.off[m] + a0 - o);
  }

  // Whether the lag changes by more than 1 % between neighbours around p.
  bool lagMoving(size_t p, size_t a, size_t b) const {
    // The guard keeps the unsigned p - 2 from wrapping at the run's start.
    const size_t from = p >= a + 2 ? p - 2 : a;
    for (size_t i = from; i <= p + 2 && i + 1 <= b; ++i) {
      if (std::fabs(marks.lag[i + 1] / marks.lag[i] - 1) > 0.01) return true;
    }
    return false;
  }

  const Marks& marks;
  const TuneCurves& curves;
  const int core;
  const double rate;
  const double hop;
  TunePlan& plan;
  double a0 = 0;
};

}  // namespace

void findChangedSpans(TunePlan& plan, const Marks& marks, const TuneCurves& curves, int core, double rate,
                      double hop) {
  plan = TunePlan{};
  const size_t count = std::min({marks.pos.size(), marks.lag.size(), marks.off.size(), marks.run.size()});
  for (size_t i = 0; i < count; ++i) {
    if (!std::isfinite(marks.pos[i]) || !std::isfinite(marks.lag[i]) || !std::isfinite(marks.off[i]) ||
        !(marks.lag[i] > 0)) {
      throw std::invalid_argument(
          "findChangedSpans: the marks hold a position, lag or offset that is not a finite number, or a lag not "
          "above 0");
    }
  }
  TunePlan built;
  const std::vector<Span> spans = changedSpans(curves, rate, hop);
  const std::vector<Run> runs = runsOf(marks, count);
  PairPlanner planner(marks, curves, core, rate, hop, built);
  // Spans ascend, so runs that end before this one are dropped for good; the inner loop leaves
  // cursor alone because a run can meet several spans.
  size_t cursor = 0;
  for (const Span& span : spans) {
    while (cursor < runs.size() && marks.pos[runs[cursor].last] + marks.lag[runs[cursor].last] < span.start) {
      ++cursor;
    }
    for (size_t r = cursor; r < runs.size(); ++r) {
      if (marks.pos[runs[r].first] - marks.lag[runs[r].first] > span.end) break;
      planner.layOut(span, runs[r]);
    }
  }
  plan = std::move(built);
}

// renderTune repeats this arithmetic, so both must change together. At 48000 Hz h is 240 and c
// 119.5: 1000 to 2000 widens to -240 to 3120.
void alignSpan(double& from, double& to, double start, double end, double rate) {
  double h = roundHalfUp(0.005 * rate);
  if (h < 1) h = 1;
  const double c = (h - 1) / 2;
  from = (std::floor((start - c) / h) - 4) * h;
  to = (std::floor((end - 1 - c) / h) + 6) * h;
}

}  // namespace zent::tune
