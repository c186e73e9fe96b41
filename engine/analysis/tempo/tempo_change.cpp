/*
 * Looks for a single tempo change, first in the local tempo curve and then, if that shows no
 * plateaus, in regions tested one by one until one passes. Either route yields a before-grid and
 * an after-grid, between which refineChange places the moment of change. The global fit is
 * dereferenced at once, so the steady grid must already hold one. Beats and regions count frames,
 * transient positions count samples, and both become seconds through hop and rate.
 */
#include "engine/analysis/tempo/tempo_change.h"

#include <cmath>
#include <limits>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/aligned_beats.h"
#include "engine/analysis/tempo/beat_tracker.h"

namespace zent::engine::analysis {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The strength of the onsets within 20 ms of a grid's half beats.
double onHalfBeats(const std::vector<WeightedOnset>& onsets, double period, double anchor) {
  double on = 0.0;
  for (const WeightedOnset& o : onsets) {
    const double step = period * 0.5;
    // Whole beats count too, being every second half beat. With period 0.5 and anchor 0, an onset
    // at 0.76 is 10 ms from 0.75 and counts; one at 0.78 does not.
    if (std::fabs(o.time - (esRound((o.time - anchor) / step) * step + anchor)) <= 0.02) on += o.weight;
  }
  return on;
}

std::vector<UnsteadyRegion> unsteadyRegions(const std::vector<int64_t>& beats, const std::vector<uint8_t>& flags,
                                            double beatLag, int64_t N) {
  std::vector<UnsteadyRegion> regions;
  const size_t nb = beats.size();
  const int64_t lagR = static_cast<int64_t>(esRound(beatLag));
  for (size_t i = 0; i < nb;) {
    if (flags[i]) {
      ++i;
      continue;
    }
    size_t j = i + 1;
    while (j < nb && !flags[j]) ++j;
    // The region ends one beat lag after its last unsteady beat, but not past the curves. Only a
    // region holding the very first beat is marked atStart.
    regions.push_back({beats[i], std::min(beats[j - 1] + lagR, N), i == 0});
    i = j;
  }
  return regions;
}

}  // namespace

PlateauChange findPlateauChange(const std::vector<LocalTempo>& locals) {
  PlateauChange out;
  const size_t n = locals.size();
  // Each side needs at least two windows.
  if (n < 4) return out;
  double best = 0.0;
  for (size_t k = 2; k <= n - 2; ++k) {
    // The g windows after the split belong to neither side, which lets a gradual transition pass:
    // with n = 6, k = 2 and g = 1, windows 0 and 1 face windows 3 to 5.
    for (size_t g = 0; g <= 3 && k + g <= n - 2; ++g) {
      std::vector<double> left, right;
      for (size_t i = 0; i < k; ++i) left.push_back(locals[i].bpm);
      for (size_t i = k + g; i < n; ++i) right.push_back(locals[i].bpm);
      const auto range = [](const std::vector<double>& v) {
        double lo = kInfinity, hi = -kInfinity;
        for (double x : v) {
          lo = esMin(lo, x);
          hi = esMax(hi, x);
        }
        return hi - lo;
      };
      const double medL = median(left), medR = median(right);
      const double rel = std::fabs(medR - medL) / esMin(medL, medR);
      // The comparison with best is strict, so among equal differences the earliest split with the
      // smallest gap stays.
      if (range(left) / medL < 0.003 && range(right) / medR < 0.003 && rel > 0.02 && rel > best) {
        out.found = true;
        out.changeAt = (locals[k - 1].time + locals[k + g].time) * 0.5;
        out.beforeBpm = medL;
        out.afterBpm = medR;
        best = rel;
      }
    }
  }
  return out;
}

double refineChange(double changeAt, const std::vector<Transient>& transients, double rate, double period,
                    double periodB, double anchorB, double periodA, double anchorA) {
  struct Candidate {
    double t, s, dB, dA;
  };
  std::vector<Candidate> candidates;
  // Distances are measured to quarter beats, so onsets between the beats also tell the grids
  // apart.
  const double qB = periodB * 0.25, qA = periodA * 0.25;
  for (const Transient& tr : transients) {
    const double t = tr.position / rate;
    if (!(changeAt - 32 * period < t && t < changeAt + 32 * period)) continue;
    const double dB = std::fabs(t - (esRound((t - anchorB) / qB) * qB + anchorB));
    const double dA = std::fabs(t - (esRound((t - anchorA) / qA) * qA + anchorA));
    candidates.push_back({t, tr.strength, dB, dA});
  }
  if (candidates.empty()) return changeAt;
  // Starts as the split before the first candidate, where all of them lie on the after side and
  // those nearer the after-grid count.
  double remA = 0.0;
  for (const Candidate& c : candidates)
    if (c.dA < c.dB) remA += c.s;
  double cumB = 0.0, best = -1.0;
  size_t bestIndex = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    // Scores the split just before candidate i, which relies on transients in ascending order.
    // With strengths of 1 and nearest grids before, before, after, the scores are 1, 2 and 3, so
    // the third candidate starts the after side. A tie in distance counts for the before-grid.
    const double score = cumB + remA;
    if (score > best) {
      bestIndex = i;
      best = score;
    }
    if (candidates[i].dB <= candidates[i].dA) cumB += candidates[i].s;
    if (candidates[i].dA < candidates[i].dB) remA -= candidates[i].s;
  }
  // The answer is a beat of the after-grid, not the transient itself.
  return esRound((candidates[bestIndex].t - anchorA) / periodA) * periodA + anchorA;
}

TempoChange findTempoChange(const ChangeInputs& in) {
  TempoChange out;
  out.changeAt = NAN;
  const SteadyGrid& grid = *in.grid;
  const double P = grid.fit->period, A = grid.fit->anchor;

  const PlateauChange plateau = findPlateauChange(in.local->locals);
  if (plateau.found) {
    out.found = true;
    out.changeAt = plateau.changeAt;
    out.beforeBpm = plateau.beforeBpm;
    out.afterBpm = plateau.afterBpm;
    std::vector<WeightedOnset> onsetsB, onsetsA;
    for (const WeightedOnset& o : grid.weightedOnsets) (o.time < out.changeAt ? onsetsB : onsetsA).push_back(o);
    std::vector<double> beatsB, beatsA;
    for (double t : grid.steadyBeatTimes) (t < out.changeAt ? beatsB : beatsA).push_back(t);
    std::optional<GridFit> fitB, fitA;
    fitBeatGrid(fitB, onsetsB, beatsB, std::nullopt, 32, true);
    fitBeatGrid(fitA, onsetsA, beatsA, std::nullopt, 32, true);
    // If either side has no fit, the midpoint between the plateaus stands.
    if (fitB && fitA)
      out.changeAt = refineChange(out.changeAt, *in.transients, in.rate, P, fitB->period, fitB->anchor,
                                  fitA->period, fitA->anchor);
    return out;
  }

  const std::vector<int64_t>& beats = *in.beatFrames;
  const TempoCurves& curves = *in.curves;
  std::vector<UnsteadyRegion> regions = unsteadyRegions(beats, grid.steadyFlags, in.beatLag, in.N);
  double sumAccent = 0.0, steadyFrames = 0.0;
  for (size_t i = 0; i + 1 < beats.size(); ++i) {
    if (!grid.steadyFlags[i]) continue;
    for (int64_t f = beats[i]; f < beats[i + 1]; ++f) sumAccent += curves.accentCurve[f];
    steadyFrames += static_cast<double>(beats[i + 1] - beats[i]);
  }
  // Half the mean accent level of the steady beats, which a region must reach further down; 0 when
  // there are no steady frames.
  const double densityFloor = steadyFrames != 0 ? (sumAccent / steadyFrames) * 0.5 : 0.0;
  // When the local tempo hardly varies, the outer thirds of the beat span are tested as well, even
  // where their beats are flagged steady. Beats from frame 300 to 3300 add 300 to 1300 and 2300 to
  // 3300.
  if (in.local->spread < 0.008 && !beats.empty()) {
    const int64_t b0 = beats.front(), bL = beats.back(), span = bL - b0;
    regions.push_back({b0, b0 + static_cast<int64_t>(esRound(span / 3.0)), true});
    regions.push_back({b0 + static_cast<int64_t>(esRound(2.0 * span / 3)), bL, false});
  }

  const double rate = in.rate, hop = in.hop;
  for (const UnsteadyRegion& r : regions) {
    // Skipping regions under 8 s also rules out empty ones, so the mean square below has frames to
    // divide by.
    if (static_cast<double>(r.hi - r.lo) * hop < rate * 8) continue;
    std::vector<WeightedOnset> regionOnsets;
    for (const Transient& tr : *in.transients)
      if (static_cast<double>(r.lo) * hop <= tr.position && tr.position < static_cast<double>(r.hi) * hop)
        regionOnsets.push_back({tr.position / rate, tr.strength});
    double squares = 0.0;
    for (int64_t f = r.lo; f < r.hi; ++f) squares += curves.sumPulse[f] * curves.sumPulse[f];
    const LagWindow window{&curves.sumPulse, r.lo, r.hi, orOne(squares / static_cast<double>(r.hi - r.lo))};
    double sum = 0.0, count = 0.0, best = -kInfinity;
    int64_t bestL = curves.minLag;
    for (int64_t L = curves.minLag; L <= curves.maxLag; ++L) {
      const double p = periodicStrength(window, static_cast<double>(L));
      sum += p;
      count += 1;
      if (p > best) {
        best = p;
        bestL = L;
      }
    }
    const double mean = sum / esMax(1, count);
    // The best lag must stand out at 1.8 times the mean over all lags; equal strength everywhere
    // gives a ratio of 1.
    if (mean <= 0 || best / mean < 1.8) continue;
    std::vector<int64_t> regionFrames;
    trackBeats(regionFrames, curves.accentPulse, r.lo, r.hi,
               foldBeatLag(static_cast<double>(bestL), curves.framesPerMinute));
    std::vector<double> regionBeats;
    // The tracked frames count from the region's start, so r.lo is added before converting to
    // seconds.
    for (int64_t b : regionFrames) regionBeats.push_back((static_cast<double>(b + r.lo) * hop) / rate);
    if (regionBeats.size() < 8) continue;
    std::optional<GridFit> rf;
    fitBeatGrid(rf, regionOnsets, regionBeats, std::nullopt, 32, true);
    if (!rf) continue;
    const double ratio = rf->period / P;
    // A region period within 2 % of half, equal to or double the global one is the same tempo in
    // another octave, not a change.
    if (std::fabs(2 * ratio - 1) <= 0.02 || std::fabs(ratio - 1) <= 0.02 || std::fabs(0.5 * ratio - 1) <= 0.02)
      continue;
    double S = 0.0;
    for (const WeightedOnset& o : regionOnsets) S += o.weight;
    const double shareR = S > 0 ? onHalfBeats(regionOnsets, rf->period, rf->anchor) / S : 0.0;
    // The global grid gets a 20 % advantage: if it explains half of the onset strength, the
    // region's grid must explain at least 0.6.
    const double shareG = S > 0 ? onHalfBeats(regionOnsets, P, A) / S * 1.2 : 0.0;
    if (!(shareG <= shareR)) continue;
    double accent = 0.0;
    for (int64_t f = r.lo; f < r.hi; ++f) accent += curves.accentCurve[f];
    const double regionMean = r.hi > r.lo ? accent / static_cast<double>(r.hi - r.lo) : 0.0;
    if (regionMean < densityFloor) continue;

    // Halves or doubles the region's period until it is within a factor of the square root of 2 of
    // the global one, so the two tempi compare in one octave: against 0.5 s, 0.9 s becomes 0.45 s.
    // regionPeriod keeps the unfolded value.
    double rp = rf->period;
    while (rp > P * 1.4142135623730951) rp = rp * 0.5;
    while (rp < P / 1.4142135623730951) rp = rp + rp;
    // A region at the start gives way to the global grid at its end; any other takes over from it
    // at its beginning. The before and after grids are assigned to match.
    out.changeAt = (static_cast<double>(r.atStart ? r.hi : r.lo) * hop) / rate;
    const double periodB = r.atStart ? rp : P, anchorB = r.atStart ? rf->anchor : A;
    const double periodA = r.atStart ? P : rp, anchorA = r.atStart ? A : rf->anchor;
    out.beforeBpm = 60 / periodB;
    out.afterBpm = 60 / periodA;
    out.found = true;
    out.fromRegion = true;
    out.region = r;
    out.regionBeats = regionBeats;
    out.regionPeriod = rf->period;
    out.changeAt = refineChange(out.changeAt, *in.transients, rate, P, periodB, anchorB, periodA, anchorA);
    // The first region to pass wins, so unsteady regions take precedence over the outer thirds.
    return out;
  }
  return out;
}

}  // namespace zent::engine::analysis
