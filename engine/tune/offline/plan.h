// The tuned render's plan: which stretches of a clip its edited pitch and
// formant curves change, and the synthesis marks (one grain each) that
// re-render them from the clip's pitch marks.
//
// The tune-render job fills TuneCurves from its arrays "ratio", "formant",
// "f0" and "keep" and reads the plan back. Its own texts call the synthesis
// marks grains, the groups spans and the reach longest, and list a gain
// curve third among the curves; here gain is no part of the curves or the
// plan: the job hands it to renderTune.
//
// Positions are samples in the clip's time base: the clip's first sample is
// position 0, the marks' pos are given in it, and curve frame k covers
// positions k * hop to (k + 1) * hop.
#pragma once

#include <vector>

#include "engine/tune/offline/marks.h"

namespace zent::tune {

struct CurveView {
  const double* values = nullptr;  // null when the curve is absent
  long count = 0;                  // 0 when absent (and then it is absent)
};

struct TuneCurves {
  CurveView ratio;    // new fundamental / the source's, per frame (1 outside)
  CurveView formant;  // how much faster each grain reads the source (1 outside)
  CurveView spare;    // unused
  CurveView f0;       // the source's fundamental in Hz; 0 or below is unvoiced (0 outside)
  CurveView keep;     // 0..1: how much of the source's period movement cores 3 and 4 keep (1 outside)
};

// A synthesis mark: five doubles in the order of the grain block of addGrain
// (at, source, scale, left, right; left equals right). A group: four doubles
// (firstMark, endMark, firstAt, lastAt), one per pair of a changed span and a
// run of pitch marks that meets it.
constexpr int kPlanMarkValues = 5;
constexpr int kPlanGroupValues = 4;
enum { kGroupFirstMark, kGroupEndMark, kGroupFirstAt, kGroupLastAt };

struct TunePlan {
  std::vector<double> marks;
  std::vector<double> groups;
  double reach = 0;  // the largest left or right of any synthesis mark
};

// Empties the plan, then plans every frame where ratio or formant is not
// exactly 1, for the shifting core (1 to 4; from 3 on the mark choice is
// offset-compensated, guarded against moving lags and blended by keep).
// Throws std::invalid_argument, leaving the plan empty:
//   "findChangedSpans: the marks hold a position, lag or offset that is not a
//   finite number, or a lag not above 0" before planning;
//   "findChangedSpans: the marks and curves ask for a period under one sample"
//   as soon as a new period below 1 (or not a number) comes up.
// Memory exhaustion propagates and leaves the plan empty.
void findChangedSpans(TunePlan& plan, const Marks& marks, const TuneCurves& curves, int core, double rate,
                      double hop);

// Widens [start, end) to whole 5 ms hops: from the hop whose centre lies at
// or before start, less 4 hops, to the hop whose centre lies at or before
// end - 1, plus 5 hops.
void alignSpan(double& from, double& to, double start, double end, double rate);

}  // namespace zent::tune
