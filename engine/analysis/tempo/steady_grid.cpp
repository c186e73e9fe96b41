/*
 * Judges the tracked beats in blocks of 16 by their periodicity and nearby transients, then fits
 * one global grid to the beats that pass. readSteadyGrid fills the record in a fixed order: times,
 * flags, ranges, weighted onsets, fit, later steps reading what earlier ones left. checkSteadyGrid
 * continues on the same record and dereferences the fit, so it may run only once a fit exists.
 * Both append to the record's lists and add to its counters, so a second run needs a fresh record.
 */
#include "engine/analysis/tempo/steady_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

double periodicStrength(const LagWindow& w, double x) {
  return (((0.5 * lagCorrelation(w, x * 0.25) + lagCorrelation(w, x * 0.5)) + lagCorrelation(w, x)) +
          lagCorrelation(w, x + x)) +
         1.5 * lagCorrelation(w, x * 4);
}

double nearestDistance(const std::vector<double>& times, double t) {
  // With ascending times only the first one at or after t and the one before it can be nearest.
  const size_t j = static_cast<size_t>(std::lower_bound(times.begin(), times.end(), t) - times.begin());
  const double next = j < times.size() ? times[j] : kInfinity;
  const double prev = j > 0 ? times[j - 1] : kInfinity;
  return esMin(std::fabs(next - t), std::fabs(prev - t));
}

bool readSteadyGrid(const SteadyInputs& in, SteadyGrid& g, const std::function<void(double)>& progress) {
  const std::vector<int64_t>& beats = *in.beatFrames;
  const TempoCurves& curves = *in.curves;
  const std::vector<double>& pulse = curves.sumPulse;
  for (const Transient& t : *in.transients)
    if (t.position / in.rate < in.seconds) g.transientTimes.push_back(t.position / in.rate);
  const size_t nb = beats.size();
  g.steadyFlags.assign(nb, 0);
  for (int64_t b : beats) g.beatTimes.push_back(static_cast<double>(b) * in.hop / in.rate);

  double gridLags[24];
  const double minLag = static_cast<double>(curves.minLag), maxLag = static_cast<double>(curves.maxLag);
  // The lags grow by a constant ratio, and i / 23 makes the first and last fall on minLag and
  // maxLag.
  for (int i = 0; i < 24; ++i) gridLags[i] = minLag * maths::powEs(maxLag / minLag, i / 23.0);
  const int64_t lagR = static_cast<int64_t>(esRound(in.beatLag));

  for (size_t s = 0; s < nb; s += 16) {
    const size_t e = std::min(s + 16, nb);
    const size_t len = e - s;
    // A tail under 8 beats is too short to judge and copies the flag before it: of 37 beats, the
    // last 5 follow beats 16 to 31. It adds no unsteady frames. A short first block has nothing to
    // copy and is judged.
    if (s != 0 && len < 8) {
      std::fill(g.steadyFlags.begin() + static_cast<long>(s), g.steadyFlags.begin() + static_cast<long>(e),
                g.steadyFlags[s - 1]);
      continue;
    }
    const int64_t lo = beats[s];
    // Reaches one beat lag past the last beat, so that beat's own period belongs to the window.
    const int64_t hi = std::min(beats[e - 1] + lagR, in.N);
    double squares = 0.0;
    for (int64_t i = lo; i < hi; ++i) squares += pulse[i] * pulse[i];
    const double norm = hi <= lo ? 1.0 : orOne(squares / static_cast<double>(hi - lo));
    const LagWindow window{&pulse, lo, hi, norm};
    double total = 0.0;
    for (double lag : gridLags) total += periodicStrength(window, lag);
    const double meanAll = total / 24;
    // The beat lag must reach 80 % of the average over the 24 lags; a mean of zero or less would
    // make the ratio meaningless.
    const bool periodic = meanAll > 0 && periodicStrength(window, in.beatLag) / meanAll >= 0.8;
    double hits = 0.0;
    for (size_t i = s; i < e; ++i)
      if (nearestDistance(g.transientTimes, g.beatTimes[i]) <= 0.015) hits += 1;
    // A full block needs 5 beats with a transient within 15 ms, as 4 of 16 is only 0.25.
    const bool steady = periodic && hits / static_cast<double>(len) >= 0.3;
    if (!steady) g.unsteadyFrames += static_cast<double>(hi - lo);
    std::fill(g.steadyFlags.begin() + static_cast<long>(s), g.steadyFlags.begin() + static_cast<long>(e),
              steady ? 1 : 0);
  }
  if (progress) progress(0.7);

  // Being over half a beat, the margins around two beats one lag apart overlap.
  const double margin = (in.beatLag * 0.6 * in.hop) / in.rate;
  for (size_t i = 0; i < nb; ++i) {
    if (!g.steadyFlags[i]) continue;
    const double t = g.beatTimes[i];
    g.steadyBeatTimes.push_back(t);
    extendRanges(g.steadyRanges, t, margin);
  }

  const auto steady = insideRanges(&g.steadyRanges);
  const int64_t N = in.N;
  for (const Transient& tr : *in.transients) {
    const double t = tr.position / in.rate;
    if (!(t < in.seconds) || !steady(t)) continue;
    const int64_t f = static_cast<int64_t>(esRound(esRound(tr.position / in.hop)));
    double mL = 0.0, mM = 0.0, mH = 0.0;
    // Takes each band's peak over five frames around the transient, clipped to the curves; if no
    // frame is left the peaks stay 0 and the weight 1.
    for (int64_t j = std::max<int64_t>(0, f - 2); j <= std::min<int64_t>(N - 1, f + 2); ++j) {
      mL = esMax(mL, curves.low[j]);
      mM = esMax(mM, curves.mid[j]);
      mH = esMax(mH, curves.high[j]);
    }
    const double total = (mM + mL) + mH;
    // Peaks of 3 low, 1 mid and 1 high give a low share of 0.6, so the strength counts twice.
    const double w = total > 0 && mL / total > 0.5 ? 2 : 1;
    g.weightedOnsets.push_back({t, tr.strength * w});
  }

  // With fewer than 8 steady beats the fit stays empty and the acceptance below fails.
  if (g.steadyBeatTimes.size() >= 8) fitBeatGrid(g.fit, g.weightedOnsets, g.steadyBeatTimes, std::nullopt, 32, true);
  const double span = nb > 0 ? static_cast<double>(beats[nb - 1] - beats[0]) : 0.0;
  return steadyGridAccepted(g.fit.has_value(), in.clarity, g.unsteadyFrames, span);
}

bool steadyGridAccepted(bool fitted, double clarity, double unsteadyFrames, double beatSpan) {
  // The floor of 1 avoids dividing by zero when there is at most one beat. 500 unsteady frames in
  // a span of 1000 leave 0.5 and pass; 700 leave 0.3 and fail.
  return fitted && clarity >= 1.8 && 1 - unsteadyFrames / esMax(1, beatSpan) >= 0.4;
}

void checkSteadyGrid(SteadyGrid& g) {
  const double period = g.fit->period, anchor = g.fit->anchor;
  for (double t : g.steadyBeatTimes) {
    // With period 0.5 and anchor 0.1, a beat at 1.12 gets k = 2, a grid time of 1.1 and an error
    // of 20 ms. The transient match below is tested at the grid time, not at the beat.
    const double k = esRound((t - anchor) / period);
    const double grid = k * period + anchor;
    if (nearestDistance(g.transientTimes, grid) <= 0.025) g.matchedBeats += 1;
    g.maxGridErrorMs = esMax(g.maxGridErrorMs, std::fabs(t - grid) * 1000);
  }
  std::vector<double> run;
  for (size_t i = 0; i < g.beatTimes.size(); ++i) {
    if (g.steadyFlags[i]) {
      run.push_back(g.beatTimes[i]);
    } else if (!run.empty()) {
      g.runs.push_back(std::move(run));
      run.clear();
    }
  }
  // The last run has no unsteady beat after it to close it.
  if (!run.empty()) g.runs.push_back(std::move(run));
}

}  // namespace zent::engine::analysis
