/*
 * Proposes up to three trial grids and keeps the one that evaluateGrid measures best. The first is
 * a line through the beat times, the second a search around that line for the period and phase
 * that suit the onsets, and the third the prior. A trial's own numbers are never compared; measure
 * hands each to evaluateGrid and keepBetter ranks the results, so the order of the trials matters
 * only for ties.
 */
#include "engine/analysis/tempo/grid_fit.h"

#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/curve_stats.h"
#include "engine/analysis/tempo/line_fit.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// More kept onsets win; among equal counts the smaller timing error; the
// earlier of equals stays.
void keepBetter(std::optional<GridFit>& best, const std::optional<GridFit>& next) {
  if (!best) {
    best = next;
    return;
  }
  if (next && (next->count > best->count || (next->count == best->count && best->errorMs > next->errorMs)))
    best = next;
}

void measure(std::optional<GridFit>& best, const Grid& grid, const std::vector<WeightedOnset>& onsets,
             const std::vector<double>& beatTimes, int32_t cycleQuarterBeats) {
  std::optional<GridFit> fit;
  evaluateGrid(fit, grid, onsets.data(), onsets.data() + onsets.size(), beatTimes, cycleQuarterBeats);
  keepBetter(best, fit);
}

// The least-squares line through the beat times, after a robust pair search
// and the folding of off-beats. False when no positive period comes out.
bool beatLine(const std::vector<double>& t, double& anchor, double& period) {
  const size_t n = t.size();
  std::vector<double> gaps(n - 1);
  for (size_t j = 1; j < n; ++j) gaps[j - 1] = t[j] - t[j - 1];
  const double L = median(gaps);
  if (!(L > 0)) return false;
  std::vector<double> index(n, 0.0);
  // Counts beats across gaps: with a median gap of 0.5 s, a gap of 1.0 s advances the index by 2.
  // The minimum of 1 keeps indices distinct when two beats lie close together.
  for (size_t j = 1; j < n; ++j) index[j] = index[j - 1] + esMax(1, esRound((t[j] - t[j - 1]) / L));

  size_t samples[8];
  // Eight indices spread from the first beat to the last; 15 beats give 0, 2, 4 up to 14. Short
  // lists repeat indices, and the pair loop skips those pairs.
  for (size_t i = 0; i < 8; ++i) samples[i] = i * (n - 1) / 7;
  size_t bestInliers = 0;
  double pairA = 0.0, pairB = 0.0;
  for (size_t i = 0; i < 7; ++i) {
    for (size_t j = i + 1; j < 8; ++j) {
      const size_t si = samples[i], sj = samples[j];
      if (!(index[sj] > index[si])) continue;
      const double b = (t[sj] - t[si]) / (index[sj] - index[si]);
      if (!(b > 0)) continue;
      const double a = t[si] - index[si] * b;
      size_t inliers = 0;
      // A beat supports the pair's line when it lies within a sixteenth of a period of it.
      for (size_t k = 0; k < n; ++k)
        if (std::fabs(t[k] - a - index[k] * b) < 0.0625 * b) ++inliers;
      if (inliers > bestInliers) {
        bestInliers = inliers;
        pairA = a;
        pairB = b;
      }
    }
  }

  std::vector<double> times = t;
  std::vector<double> weights(n, 1.0);
  // Without support from a quarter of the beats the pair line is not trusted, and the beats enter
  // the fit unmoved with equal weight.
  if (bestInliers > 0 && static_cast<double>(bestInliers) >= 0.25 * static_cast<double>(n)) {
    for (size_t k = 0; k < n; ++k) {
      const double r = t[k] - pairA - index[k] * pairB;
      // h is the nearest multiple of half a period. With period 0.5, a beat 0.26 s off the line
      // has h 0.25 and is moved back to 0.01 s; one 0.12 s off is too far from any multiple and
      // gets weight 0.
      const double h = esRound(2 * r / pairB) * pairB * 0.5;
      if (std::fabs(r - h) < 0.125 * pairB) times[k] = t[k] - h;
      else weights[k] = 0.0;
    }
  }

  const auto fit = [&](double& p, double& a) {
    WeightedLine line;
    for (size_t k = 0; k < n; ++k)
      if (weights[k] > 0) line.add(weights[k], index[k], times[k]);
    return line.solve(p, a);
  };
  if (!fit(period, anchor) || !(period > 0)) return false;
  for (int pass = 0; pass < 2; ++pass) {
    // One miscounted gap shifts the index of every later beat. Rounding against the fitted line
    // places each beat on its own and undoes that, after which the line is fitted again.
    for (size_t k = 0; k < n; ++k) index[k] = esRound((times[k] - anchor) / period);
    fit(period, anchor);
  }
  return true;
}

// The period (within +-1.2 %) and phase at which the onsets' half-beat comb
// is strongest, as a trial grid near the fitted line.
Grid phaseSearch(const std::vector<WeightedOnset>& onsets, double anchor, double period) {
  double sumTW = 0.0, sumW = 0.0;
  for (const WeightedOnset& o : onsets) {
    sumTW += o.time * o.weight;
    sumW += o.weight;
  }
  // Measuring time from the weighted centre of the onsets keeps the phase from swinging widely as
  // the trial period changes. The division needs a positive total weight, which fitBeatGrid checks
  // before calling.
  const double w0 = sumTW / sumW;
  double bestD = 0.0, phase = 0.0, e = period;
  bool first = true;
  for (int k = -60; k <= 60; ++k) {
    const double C = (1 + k * 0.0002) * period;
    // One turn spans half a period, so onsets on the beat and halfway between beats reinforce each
    // other.
    const double omega = kTwoPi / (0.5 * C);
    double Sc = 0.0, Ss = 0.0;
    for (const WeightedOnset& o : onsets) {
      const double angle = (o.time - w0) * omega;
      Sc += o.weight * maths::cos(angle);
      Ss += o.weight * maths::sin(angle);
    }
    // The squared length of the summed vectors is large when the onsets share a phase and small
    // when they scatter.
    const double D = Sc * Sc + Ss * Ss;
    if (first || D > bestD) {
      first = false;
      bestD = D;
      phase = maths::atan2(Ss, Sc);
      e = C;
    }
  }
  const double p = w0 + phase / kTwoPi * (0.5 * e);
  // The comb cannot tell a beat from an off-beat, so the fitted line decides. With anchor 0, both
  // periods 0.5 and p 10.26, G is 10.5; p is 0.24 s away and p + 0.25 only 0.01 s, so 10.51 wins
  // and is brought back to 0.01, near the anchor.
  const double G = esRound((p - anchor) / period) * period + anchor;
  const auto dist = [&](double v) { return std::fabs((v - G) - esRound((v - G) / e) * e); };
  double v = dist(p) <= dist(p + 0.5 * e) ? p : p + 0.5 * e;
  v = v - esRound((v - anchor) / e) * e;
  return {v, e};
}

}  // namespace

void fitBeatGrid(std::optional<GridFit>& out, const std::vector<WeightedOnset>& onsets,
                 const std::vector<double>& beatTimes, const std::optional<GridFit>& prior,
                 int32_t cycleQuarterBeats, bool refinePhase) {
  out.reset();
  double anchor = 0.0, period = 0.0;
  if (beatTimes.size() >= 2 && beatLine(beatTimes, anchor, period)) {
    measure(out, {anchor, period}, onsets, beatTimes, cycleQuarterBeats);
    double weight = 0.0;
    for (const WeightedOnset& o : onsets) weight += o.weight;
    if (refinePhase && onsets.size() >= 8 && weight > 0)
      measure(out, phaseSearch(onsets, anchor, period), onsets, beatTimes, cycleQuarterBeats);
  }
  // The prior needs no fitted line, so it can still give a grid when beatLine fails or there is a
  // single beat.
  if (prior && !beatTimes.empty()) measure(out, {prior->anchor, prior->period}, onsets, beatTimes, cycleQuarterBeats);
}

}  // namespace zent::engine::analysis
