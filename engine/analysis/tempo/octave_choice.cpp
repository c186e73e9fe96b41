/*
 * Decides which tempo octave is reported and lists the alternatives. chooseOctave gathers loud
 * steady time ranges and high-band peaks, scores the candidates on them and lets pickOctave settle
 * the choice. It then scales the grid's tempo, uncertainty and local extremes by the chosen
 * factor, while a tempo-change region with enough beats gets its own octave. offerChoices works on
 * that finished reading and adds related tempi.
 */
#include "engine/analysis/tempo/octave_choice.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/offer_choice.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

constexpr char kNoChoice[] = "the tempo reading has no choice to offer";

// The candidate at twice p's tempo, or null. The pointer leads into cands, so it holds only while
// that vector stays unchanged.
const OctaveCandidate* partnerOf(const std::vector<OctaveCandidate>& cands, const OctaveCandidate& p) {
  for (const OctaveCandidate& q : cands)
    if (std::fabs(q.factor - 2 * p.factor) < 1e-9) return &q;
  return nullptr;
}

std::vector<OctaveCandidate> bestPerFactor(const OctaveInputs& in) {
  std::vector<OctaveCandidate> all, best;
  scoreTempoOctaves(all, in);
  keepBestPerFactor(best, all.data(), all.data() + all.size());
  return best;
}

std::vector<OctaveCandidate> byScore(std::vector<OctaveCandidate> v) {
  // Stable, so equal scores keep their candidate order.
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.score > b.score; });
  return v;
}

}  // namespace

OnsetPeaks loudPeaks(const std::vector<double>& hp) {
  std::vector<double> positive;
  for (double v : hp)
    if (v > 0) positive.push_back(v);
  std::sort(positive.begin(), positive.end());
  // The percentile index is rounded down: 11 positive values use entry 9. Taking a percentile
  // rather than the maximum keeps a few extreme hits from raising the threshold.
  const double thr =
      positive.empty() ? 0.0 : positive[static_cast<size_t>((positive.size() - 1) * 0.98)] * 0.1;
  OnsetPeaks peaks;
  if (hp.size() <= 2) return peaks;
  const int64_t size = static_cast<int64_t>(hp.size());
  for (int64_t i = 1; i <= size - 2; ++i) {
    const double v = hp[i];
    if (!(v > thr)) continue;
    bool peak = true;
    // A peak must top the three frames on either side. Among equal values the earlier one wins, so
    // a plateau yields one peak at its left edge. The first and last frames serve only as
    // neighbours.
    for (int64_t j = std::max<int64_t>(0, i - 3); j <= std::min(i + 3, size - 1) && peak; ++j)
      if (j != i && (hp[j] > v || (hp[j] == v && j < i))) peak = false;
    if (peak) {
      peaks.positions.push_back(static_cast<double>(i));
      peaks.values.push_back(v);
    }
  }
  return peaks;
}

// Settles the octave in two stages: the best score within 50 to 210 bpm, then a half-time rule
// that can replace it with a member of a tempo pair. Only r.candidates is read, so it must be
// filled beforehand.
void pickOctave(OctaveReading& r) {
  const std::vector<OctaveCandidate>& cands = r.candidates;
  if (cands.empty()) throw std::runtime_error(kNoChoice);
  r.slowerPhase = false;
  for (const OctaveCandidate& c : cands)
    if (c.factor < 1) {
      r.slowerPhase = c.phase != 0;
      break;
    }
  std::vector<OctaveCandidate> byBackbeat = cands;
  std::stable_sort(byBackbeat.begin(), byBackbeat.end(),
                   [](const auto& a, const auto& b) { return a.backbeat > b.backbeat; });
  // The sorted list is a copy, so the candidate is looked up again in cands to get a pointer that
  // partnerOf's results can be used alongside.
  const OctaveCandidate* top = &*std::find_if(cands.begin(), cands.end(), [&](const OctaveCandidate& c) {
    return c.factor == byBackbeat[0].factor;
  });
  const OctaveCandidate* dbl = partnerOf(cands, *top);
  // First half-time test: the candidate with the strongest backbeat also has short even runs and a
  // double-tempo partner. Its pair need not contain the best-scoring candidate.
  const bool halfA = dbl && top->backbeat >= 0.3 && top->runShare > 0.05;

  std::vector<OctaveCandidate> inRange;
  for (const OctaveCandidate& c : cands)
    if (c.bpm >= 50 && c.bpm <= 210) inRange.push_back(c);
  // If no candidate lies in the range, all compete, so inRange[0] exists.
  if (inRange.empty()) inRange = cands;
  inRange = byScore(inRange);
  r.chosen = inRange[0];
  r.halfTime = true;
  if (!halfA) {
    bool found = false;
    // Second half-time test: a pair containing the current choice, whose slower member has many
    // short runs and whose faster member often lacks low-band hits on its beats.
    for (const OctaveCandidate& p : cands) {
      const OctaveCandidate* q = partnerOf(cands, p);
      if (!q) continue;
      if ((p.factor == r.chosen.factor || q->factor == r.chosen.factor) && p.bpm >= 60 && p.runShare >= 0.15 &&
          q->loudShare < 0.5) {
        top = &p;
        dbl = q;
        found = true;
        break;
      }
    }
    if (!found) r.halfTime = false;
  }
  // Scores act as log weights, so a gap below log 2 means the runner-up has more than half the
  // winner's weight.
  r.ambiguous = inRange.size() >= 2 && r.chosen.score - inRange[1].score < maths::log(2);
  r.reason = r.ambiguous ? "both-fit" : "";
  if (r.halfTime) {
    r.reason = "half-time";
    r.ambiguous = true;
    // Within the pair the higher score wins and a tie goes to the faster tempo. This can override
    // the range limit applied above.
    r.chosen = top->score <= dbl->score ? *dbl : *top;
  }
  double total = 0.0;
  for (const OctaveCandidate& c : cands) total += maths::exp(c.score);
  // The chosen candidate's share of all weights: two candidates scoring 1 and 0 give the first
  // about 0.73.
  r.confidence = maths::exp(r.chosen.score) / esMax(total, 1e-12);
}

// Needs the input pointers and grid.fit set, and one steady flag for each beat frame.
OctaveReading chooseOctave(const OctaveInputsAll& in, const std::function<void(double)>& progress) {
  OctaveReading r;
  const TempoCurves& curves = *in.curves;
  const SteadyGrid& grid = *in.grid;
  const TempoFrames& tf = *in.frames;
  const double rate = in.rate, hop = tf.hop;
  const OnsetPeaks peaks = loudPeaks(curves.highPulse);

  const std::vector<int64_t>& beats = *in.beatFrames;
  // The level of a beat is averaged over two beats on either side, which evens out single hits.
  const int64_t g = 2 * static_cast<int64_t>(esRound(in.beatLag));
  const int64_t energyFrames = static_cast<int64_t>(tf.energy.size());
  std::vector<double> levels(beats.size()), flagged;
  for (size_t i = 0; i < beats.size(); ++i) {
    const int64_t lo = std::max<int64_t>(0, beats[i] - g), hi = std::min(beats[i] + g, energyFrames);
    double sum = 0.0;
    for (int64_t f = lo; f < hi; ++f) sum += tf.energy[f];
    // The 1e-20 keeps the logarithm finite: silence or an empty window reads -200 dB.
    levels[i] = 10 * maths::log10(sum / static_cast<double>(std::max<int64_t>(1, hi - lo)) + 1e-20);
    if (grid.steadyFlags[i]) flagged.push_back(levels[i]);
  }
  // Loud means no more than 6 dB below the median steady beat. With no steady beat the fallback is
  // irrelevant, as the loop below then skips them all.
  const double thr = (flagged.empty() ? 0.0 : median(flagged)) - 6;
  TimeRanges loudRanges;
  // 0.6 beat in seconds, over half a beat, so the margins of neighbouring beats overlap.
  const double margin = (in.beatLag * 0.6 * hop) / rate;
  for (size_t i = 0; i < beats.size(); ++i) {
    if (!grid.steadyFlags[i] || !(levels[i] >= thr)) continue;
    const double t = (static_cast<double>(beats[i]) * hop) / rate;
    extendRanges(loudRanges, t, margin);
  }
  if (progress) progress(0.88);

  const double P = grid.fit->period;
  OctaveInputs oi;
  oi.beats = in.shiftedBeats;
  oi.downbeatIndex = in.downbeatIndex;
  oi.barKnown = true;
  // The filter gets loudRanges by pointer, so the ranges must outlive its use.
  oi.accept = insideRanges(&loudRanges);
  oi.peaks = &peaks;
  oi.beatPeriod = P;
  oi.rate = rate;
  oi.curveM = &curves.mid;
  oi.curveR = in.rise;
  oi.curveL = &curves.low;
  oi.hop = tf.hop;
  r.candidates = bestPerFactor(oi);
  pickOctave(r);

  const TempoChange& change = *in.change;
  // NaN marks a missing own tempo and is tested again below.
  r.ownBpm = NAN;
  if (change.fromRegion && change.regionBeats.size() >= 8) {
    // The region has its own beats and no known bar, so the bar fields are reset and its time span
    // replaces the loud ranges; the curves and peaks are shared.
    OctaveInputs own = oi;
    own.beats = &change.regionBeats;
    own.downbeatIndex = 0;
    own.barKnown = false;
    own.accept = insideSpan((static_cast<double>(change.region.lo) * hop) / rate,
                            (static_cast<double>(change.region.hi) * hop) / rate);
    own.beatPeriod = change.regionPeriod;
    const OctaveCandidate* best = nullptr;
    const std::vector<OctaveCandidate> ownCands = bestPerFactor(own);
    for (const OctaveCandidate& c : ownCands)
      if (c.bpm >= 50 && c.bpm <= 210 && (!best || c.score > best->score)) best = &c;
    if (best) r.ownBpm = best->bpm;
  }

  const double f = r.chosen.factor;
  r.bpm = (60 / P) * f;
  // The period spread turned into bpm, times four and the factor: P = 0.5 s, spread 0.0001 s and
  // factor 1 give 0.096 bpm.
  r.uncertainty = ((grid.fit->spread * 60) / (P * P)) * 4.0 * f;
  r.localMin = in.local->localMin * f;
  r.localMax = in.local->localMax * f;
  if (!change.found) {
    r.before = r.after = NAN;
  } else if (!change.fromRegion || std::isnan(r.ownBpm)) {
    r.before = change.beforeBpm * f;
    r.after = change.afterBpm * f;
  } else if (change.region.atStart) {
    // ownBpm already includes the region's own factor, so only the other side is scaled by f.
    r.before = r.ownBpm;
    r.after = change.afterBpm * f;
    r.ownOctave = "before";
  } else {
    r.before = change.beforeBpm * f;
    r.after = r.ownBpm;
    r.ownOctave = "after";
  }
  if (progress) progress(0.9);
  return r;
}

std::vector<OctaveChoice> offerChoices(const OctaveReading& r, const PeriodCandidates& periods, double seconds,
                                       const GridFit& fit) {
  std::vector<OctaveChoice> choices;
  OfferContext ctx{r.bpm, r.uncertainty, seconds, &fit, &choices};
  offerChoice(ctx, "detected", 1.0, r.chosen.score);
  std::vector<OctaveCandidate> related;
  // Only ratios with a name pass: with factor 0.5 chosen, factor 2 has ratio 4 and is dropped.
  for (const OctaveCandidate& c : r.candidates)
    if (c.factor != r.chosen.factor && !relationName(c.factor / r.chosen.factor).empty()) related.push_back(c);
  for (const OctaveCandidate& c : byScore(related))
    offerChoice(ctx, relationName(c.factor / r.chosen.factor), c.factor / r.chosen.factor, c.score);
  if (periods.families.size() >= 2 && periods.familyMargin < 1.15) {
    // Tempo is inverse to lag, so best lag over second lag is the second family's tempo relative
    // to the best.
    const auto [name, ratio] = nearerThirdRelation(periods.bestLag / periods.families[1].lag);
    double low = std::numeric_limits<double>::infinity();
    for (const OctaveCandidate& c : r.candidates) low = esMin(low, c.score);
    // A tenth of the weakest candidate's weight, so this guess ranks below all scored octaves.
    offerChoice(ctx, name, ratio, low - maths::log(10));
  }
  // Possible when none of the offers lies within 40 to 300 bpm.
  if (choices.empty()) throw std::runtime_error(kNoChoice);
  return choices;
}

}  // namespace zent::engine::analysis
