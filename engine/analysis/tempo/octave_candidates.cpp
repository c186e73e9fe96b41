/*
 * Builds candidate beat lists at half, the same and double tempo and scores how well the music
 * fits them. For a candidate, accepted onset peaks give the subdivision, curve maxima on and
 * between beats give the backbeat, loudness and attack shares, and peak gaps give the run share.
 * Eight features then go through fixed weights into one score. The half-tempo reading is scored in
 * two phases, and keepBestPerFactor afterwards reduces the list to one candidate per factor.
 */
#include "engine/analysis/tempo/octave_candidates.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/curve_stats.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

struct Record {
  int pos;
  bool onBeat;
  double a, r;
};

// Rates from 0 to 1 how strongly alternate beats stand out, trying positions 1 and 3 first and
// then 0 and 2, and keeps the better result. A score is contrast times balance times lean, so any
// one of them at 0 cancels it.
double backbeatOf(const std::vector<Record>& records, double floor, bool barAware) {
  std::vector<double> onA[4], onR[4], offA[4];
  for (const Record& rec : records) {
    // The floor is subtracted in proportion to the attack rise, in full from 10 dB upwards: a = 5,
    // r = 5 and floor = 2 leave 4.
    const double v = esMax(0, rec.a - esClamp(rec.r / 10, 0, 1) * floor);
    if (rec.onBeat) {
      onA[rec.pos].push_back(v);
      onR[rec.pos].push_back(rec.r);
    } else {
      offA[rec.pos].push_back(v);
    }
  }
  // The medians below need values, so one position without on-beat or between-beat records gives
  // no backbeat at all.
  for (int p = 0; p < 4; ++p)
    if (onA[p].empty() || offA[p].empty()) return 0.0;
  double mA[4], mR[4], mO[4];
  for (int p = 0; p < 4; ++p) {
    mA[p] = median(onA[p]);
    mR[p] = median(onR[p]);
    mO[p] = median(offA[p]);
  }
  // The strongest between-beat median; accents must also exceed this, which keeps steady
  // subdivisions from passing as a backbeat.
  const double G = esMax(esMax(esMax(mO[0], mO[1]), mO[2]), mO[3]);
  const auto contrastOf = [](double lo, double other) {
    return esClamp(lo + other > 0 ? (lo - other) / (lo + other) : 0.0, 0, 1);
  };
  // The weaker accent must hold its own against the stronger: a ratio of 0.25 or less gives 0, and
  // 0.6 or more gives 1.
  const auto balanceOf = [](double lo, double hi) { return esClamp((lo / hi - 0.25) / 0.35, 0, 1); };
  const double e = esMax(mR[0], mR[2]), s = esMax(mR[1], mR[3]);

  double lo = esMin(mA[1], mA[3]);
  double hi = esMax(esMax(mA[1], mA[3]), 1e-12);
  // With a known bar, position 2 is the rival. Without one, the count may start on any beat, so
  // the weaker of 0 and 2 is used.
  double other = esMax(barAware ? mA[2] : esMin(mA[0], mA[2]), G);
  // Above 0.5 when the sharper attacks fall on the other two beats: e = 12 and s = 4 give 0.75.
  double lean = e + s > 0 ? (e - s) * 0.5 / (e + s) + 0.5 : 0.5;
  const double score1 = esMax(0, lean * (contrastOf(lo, other) * balanceOf(lo, hi)));

  lo = esMin(mA[0], mA[2]);
  hi = esMax(esMax(mA[0], mA[2]), 1e-12);
  other = esMax(esMin(mA[1], mA[3]), G);
  lean = s + e > 0 ? (s - e) * 0.5 / (s + e) + 0.5 : 0.5;
  const double score2 = contrastOf(lo, other) * balanceOf(lo, hi) * lean;
  return esClamp(esMax(score1, score2), 0, 1);
}

}  // namespace

// The order of the tests matters, as the finest level holding 30% of the off-beat weight wins.
// With on 10, half 4, quarter 3 and eighth 1, off is 8 and the limit 2.4, so the answer is 4.
double subdivisionOf(double on, double half, double quarter, double eighth) {
  const double off = half + quarter + eighth;
  const double total = on + off;
  if (total <= 0) return 0;
  if (off < 0.1 * total) return 1;
  if (eighth >= 0.3 * off) return 8;
  if (quarter >= 0.3 * off) return 4;
  return 2;
}

// For gaps 5, 5, 6, 40 and Z = 50 the short limit is 9; the first three form a run and the share
// is 0.75.
double runShareOf(const std::vector<double>& gaps, double Z) {
  if (gaps.empty()) return 0.0;
  double inRuns = 0.0;
  size_t i = 0;
  while (i < gaps.size()) {
    const double H = gaps[i];
    if (!(H < 0.18 * Z)) {
      ++i;
      continue;
    }
    // Gaps are compared with the run's first gap, not the previous one, so a slow drift ends the
    // run. The gap that ends it is tested next as a possible start.
    size_t j = i + 1;
    while (j < gaps.size() && gaps[j] < 0.18 * Z && std::fabs(gaps[j] - H) <= 0.25 * H + 1) ++j;
    if (j - i >= 2) inRuns += static_cast<double>(j - i);
    i = j;
  }
  return inRuns / static_cast<double>(gaps.size());
}

// The pointers in the inputs must be set, accept must be callable and peak positions must ascend.
void scoreTempoOctaves(std::vector<OctaveCandidate>& out, const OctaveInputs& in) {
  out.clear();
  const std::vector<double>& beats = *in.beats;
  const OnsetPeaks& peaks = *in.peaks;
  const double rate = in.rate;
  const int32_t hop = in.hop;
  for (const double X : {0.5, 1.0, 2.0}) {
    const double bpm = 60 / in.beatPeriod * X;
    // Written as a negation so that a NaN tempo is skipped too.
    if (!(bpm >= 40 && bpm <= 300)) continue;
    const bool barAware = in.barKnown && X >= 1;
    // At double tempo beat i moves to index 2i, so the downbeat index doubles. At half tempo
    // barAware is false and d goes unused.
    const int64_t d = X != 1 ? 2 * in.downbeatIndex : in.downbeatIndex;
    // The candidate's beat length in frames: 0.5 s at factor 1 with 10 ms frames gives 50.
    const double Z = (in.beatPeriod / X) / (hop / rate);
    for (int32_t phase = 0; phase < (X < 1 ? 2 : 1); ++phase) {
      OctaveCandidate c;
      c.factor = X;
      c.bpm = bpm;
      c.phase = phase;
      std::vector<double>& B = c.beats;
      if (X == 1) {
        B = beats;
      } else if (X == 2) {
        for (size_t i = 0; i < beats.size(); ++i) {
          B.push_back(beats[i]);
          if (i + 1 < beats.size()) B.push_back((beats[i] + beats[i + 1]) / 2);
        }
      } else {
        // With the downbeat at index 3, phase 0 keeps beats 1, 3, 5 and phase 1 keeps 0, 2, 4.
        const int64_t base = phase + (in.barKnown ? in.downbeatIndex : 0);
        for (size_t i = 0; i < beats.size(); ++i)
          if ((static_cast<int64_t>(i) - base) % 2 == 0) B.push_back(beats[i]);
      }

      double on = 0.0, half = 0.0, quarter = 0.0, eighth = 0.0;
      // k only moves forward, which works because the peak positions ascend.
      size_t k = 0;
      for (size_t p = 0; p < peaks.positions.size(); ++p) {
        const double t = peaks.positions[p] * hop / rate;
        if (!in.accept(t)) continue;
        while (k + 1 < B.size() && !(t < B[k + 1])) ++k;
        // Peaks before the first beat or from the last beat on have no enclosing interval and are
        // left out.
        if (k + 1 >= B.size() || t < B[k]) continue;
        const double r = (t - B[k]) / (B[k + 1] - B[k]);
        const double w = peaks.values[p];
        if (r < 0.07 || r > 0.93) on += w;
        else if (std::fabs(r - 0.5) <= 0.14) half += w;
        else if (std::fabs(r - 0.25) <= 0.07 || std::fabs(r - 0.75) <= 0.07) quarter += w;
        else if (std::fabs(r - 0.125) <= 0.04 || std::fabs(r - 0.375) <= 0.04 || std::fabs(r - 0.625) <= 0.04 ||
                 std::fabs(r - 0.875) <= 0.04)
          eighth += w;
      }
      c.subdivision = subdivisionOf(on, half, quarter, eighth);

      std::vector<Record> records;
      for (size_t j = 0; j < B.size(); ++j) {
        if (!in.accept(B[j])) continue;
        const int64_t index = barAware ? static_cast<int64_t>(j) - d : static_cast<int64_t>(j);
        // The second modulo lifts negative remainders, so a beat just before the downbeat (index
        // -1) gets position 3.
        const int pos = static_cast<int>(((index % 4) + 4) % 4);
        records.push_back({pos, true, frameWindowMax(*in.curveM, B[j], rate, hop), frameWindowMax(*in.curveR, B[j], rate, hop)});
        if (j + 1 < B.size()) {
          const double mid = (B[j] + B[j + 1]) / 2;
          records.push_back({pos, false, frameWindowMax(*in.curveM, mid, rate, hop), frameWindowMax(*in.curveR, mid, rate, hop)});
        }
      }
      std::vector<double> strong;
      for (const Record& rec : records)
        if (rec.r >= 10 && rec.a > 1) strong.push_back(rec.a);
      std::sort(strong.begin(), strong.end());
      // The lower quartile of the clear attacks, its index rounded down: ten values use entry 2.
      const double floor = strong.empty() ? 0.0 : strong[static_cast<size_t>((strong.size() - 1) * 0.25)];
      c.backbeat = backbeatOf(records, floor, barAware);

      std::vector<double> gaps;
      for (size_t i = 1; i < peaks.positions.size(); ++i) {
        if (!in.accept(peaks.positions[i - 1] * hop / rate)) continue;
        const double g = peaks.positions[i] - peaks.positions[i - 1];
        // Longer gaps are pauses at this tempo and would only dilute the run share.
        if (g <= 1.3 * Z) gaps.push_back(g);
      }
      c.runShare = peaks.positions.size() < 2 ? 0.0 : runShareOf(gaps, Z);

      double counted = 0.0, loud = 0.0;
      for (double b : B) {
        if (!in.accept(b)) continue;
        counted += 1;
        if (frameWindowMax(*in.curveL, b, rate, hop) >= 4) loud += 1;  // an empty window holds 0
      }
      c.loudShare = counted > 0 ? loud / counted : 0.0;

      double pairs = 0.0, attackAt = 0.0, attackMid = 0.0, sumBeat = 0.0, sumMid = 0.0;
      for (size_t j = 0; B.size() >= 2 && j + 1 < B.size(); ++j) {
        if (!in.accept(B[j])) continue;
        const double mid = (B[j] + B[j + 1]) / 2;
        pairs += 1;
        if (frameWindowMax(*in.curveR, B[j], rate, hop) >= 10) attackAt += 1;
        if (frameWindowMax(*in.curveR, mid, rate, hop) >= 10) attackMid += 1;
        sumBeat += frameWindowMax(*in.curveM, B[j], rate, hop);
        sumMid += frameWindowMax(*in.curveM, mid, rate, hop);
      }
      // A tempo prior that is 0 at 110 bpm and falls with octave distance: 220 bpm gives -0.78.
      const double f0 = maths::log(maths::exp(-0.5 * maths::powEs(maths::log2(bpm / 110) / 0.8, 2)));
      const double f[8] = {f0,
                           c.subdivision == 8 ? 1.0 : 0.0,
                           c.subdivision <= 1 ? 1.0 : 0.0,
                           c.subdivision == 2 ? 1.0 : 0.0,
                           c.backbeat,
                           pairs > 0 ? attackAt / pairs : 0.0,
                           pairs > 0 ? attackMid / pairs : 0.0,
                           sumBeat + sumMid > 0 ? (sumBeat - sumMid) / (sumBeat + sumMid) : 0.0};
      c.features.assign(f, f + 8);
      // Weights pair with features by index, so a change of order must be made in both arrays.
      const double W[8] = {2.33, -0.44, -0.27, -0.29, 1.53, 0.28, -0.47, 0.4};
      double score = 0.0;
      for (int i = 0; i < 8; ++i) score += W[i] * f[i];
      c.score = score;
      // B refers to c.beats, so c may be moved out only after the last use of B.
      out.push_back(std::move(c));
    }
  }
}

// out is cleared first, so the input range must not lie inside it.
void keepBestPerFactor(std::vector<OctaveCandidate>& out, const OctaveCandidate* first, const OctaveCandidate* last) {
  out.clear();
  for (const OctaveCandidate* c = first; c != last; ++c) {
    auto same = std::find_if(out.begin(), out.end(), [&](const OctaveCandidate& o) { return o.factor == c->factor; });
    if (same == out.end()) out.push_back(*c);
    else if (c->score > same->score) *same = *c;
  }
}

}  // namespace zent::engine::analysis
