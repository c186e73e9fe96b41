/*
 * Finds likely beat lengths, in frames, from the spectral flux. makeTempoCurves levels the bands
 * and derives pulse curves. readPeriodCandidates autocorrelates the summed pulse, scores lags by
 * their harmonics, takes the peaks and adds related lags, then reweights them by how well the low
 * and mid pulse repeats over four and eight beats. The survivors are grouped into octave families,
 * whose margin tells how clear the winner is.
 */
#include "engine/analysis/tempo/period_candidates.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/base/progress.h"
#include "engine/analysis/tempo/curve_stats.h"

namespace zent::engine::analysis {
namespace {

// A band's flux per bin, then over its own mean when that is positive.
std::vector<double> normalisedBand(const std::vector<float>& flux, int32_t bins, size_t N) {
  std::vector<double> out(N);
  const double scale = esMax(1, static_cast<double>(bins));
  double sum = 0.0;
  for (size_t i = 0; i < N; ++i) {
    out[i] = static_cast<double>(flux[i]) / scale;
    sum += out[i];
  }
  const double mean = sum / static_cast<double>(N);
  // Division by the mean gives the bands equal say whatever their level; a silent band stays at
  // zero.
  if (mean > 0)
    for (double& v : out) v /= mean;
  return out;
}

}  // namespace

TempoCurves makeTempoCurves(const TempoFrames& tf) {
  TempoCurves c;
  const size_t N = static_cast<size_t>(std::max(tf.frameCount, 0));
  const double fps = tf.frameRate;
  c.framesPerMinute = fps * 60;
  // The lag range covers 50 to 220 bpm, rounded outwards: 100 frames per second give lags 27 to
  // 120.
  c.maxLag = static_cast<int64_t>(std::ceil(c.framesPerMinute / 50));
  c.minLag = static_cast<int64_t>(std::floor(c.framesPerMinute / 220));
  // With empty curves readPeriodCandidates computes no lags and returns nullopt.
  if (N == 0) return c;
  c.low = normalisedBand(tf.lowFlux, tf.lowBins, N);
  c.mid = normalisedBand(tf.midFlux, tf.midBins, N);
  c.high = normalisedBand(tf.highFlux, tf.highBins, N);
  std::vector<double> sumFlux(N), lowMidFlux(N);
  c.accentCurve.resize(N);
  for (size_t i = 0; i < N; ++i) {
    sumFlux[i] = (c.low[i] + c.mid[i]) + c.high[i];
    lowMidFlux[i] = c.low[i] + c.mid[i];
    c.accentCurve[i] = 0.5 * c.low[i] + c.mid[i];
  }
  // Half-widths of the local mean, 0.4 s for the mixed curves and 0.2 s for the high band.
  const int64_t wide = static_cast<int64_t>(esRound(0.4 * fps));
  const int64_t narrow = static_cast<int64_t>(esRound(0.2 * fps));
  const auto rectify = [](std::vector<double>& out, const std::vector<double>& in, int64_t half) {
    rectifyAboveLocalMean(out, in.data(), in.data() + in.size(), half);
  };
  rectify(c.sumPulse, sumFlux, wide);
  rectify(c.lowMidPulse, lowMidFlux, wide);
  rectify(c.accentPulse, c.accentCurve, wide);
  rectify(c.highPulse, c.high, narrow);
  return c;
}

// Needs its input sorted best first, because the first lag of a family represents it.
std::vector<LagScore> lagFamilies(const std::vector<LagScore>& sorted) {
  std::vector<LagScore> families;
  for (const LagScore& c : sorted) {
    bool related = false;
    for (const LagScore& k : families) {
      // Lags a factor of 1, 2 or 4 apart, within about 3%, are one family: 50 and 101 match
      // through m = 0.5.
      for (double m : {0.25, 0.5, 1.0, 2.0, 4.0})
        if (std::fabs(k.lag / (c.lag * m) - 1) < 0.03) related = true;
      if (related) break;
    }
    if (!related) families.push_back(c);
  }
  return families;
}

// Returns up to three top peaks and the best lag's third and quarter relations that lie in range.
// Duplicates may remain; lagFamilies merges them later.
std::vector<double> candidateLags(const std::vector<LagScore>& peaks, int64_t minLag, int64_t maxLag) {
  std::vector<double> lags;
  for (size_t i = 0; i < std::min<size_t>(3, peaks.size()); ++i) lags.push_back(peaks[i].lag);
  if (peaks.empty()) return lags;
  const double b = peaks[0].lag;
  for (double ratio : {0.6666666666666666, 0.75, 1.3333333333333333, 1.5}) {
    // The ratios are tempo ratios, hence the division: lag 60 at ratio 0.75 becomes 80.
    const double lag = b / ratio;
    if (lag >= static_cast<double>(minLag) && lag <= static_cast<double>(maxLag)) lags.push_back(lag);
  }
  return lags;
}

double familyMarginOf(const std::vector<LagScore>& families) {
  // A lone family gets the same value as the cap below, meaning no rival.
  if (families.size() < 2) return 100.0;
  return esMin(families[0].score / esMax(families[1].score, 1e-12), 100);
}

std::optional<PeriodCandidates> readPeriodCandidates(const TempoCurves& curves,
                                                     const std::function<void(double)>& progress) {
  const std::vector<double>& pulse = curves.sumPulse;
  const int64_t N = static_cast<int64_t>(pulse.size());
  // Lags reach four times the longest beat plus two, but stop at N - 2 for short signals.
  const double L = esMin(static_cast<double>(static_cast<int32_t>(N - 2)),
                         std::ceil(4 * static_cast<double>(curves.maxLag)) + 2);
  const int64_t lagCount = static_cast<int64_t>(esMax(std::trunc(L), -1)) + 1;
  std::vector<double> r(static_cast<size_t>(std::max<int64_t>(lagCount, 0)), 0.0);
  for (int64_t k = 0; k < lagCount; ++k) {
    if (N - k <= 0) continue;
    double sum = 0.0;
    for (int64_t i = 0; i + k < N; ++i) sum += pulse[i] * pulse[i + k];
    // Divided by the number of overlapping pairs, so long lags are not marked down for having
    // fewer of them.
    r[k] = sum / static_cast<double>(N - k);
  }
  // No usable pulse energy, or NaN; dividing by r[0] would be meaningless.
  if (r.empty() || !(r[0] > 1e-12)) return std::nullopt;
  const double r0 = r[0];
  for (double& v : r) v /= r0;
  report(progress, 0.4);

  const int64_t minLag = curves.minLag, maxLag = curves.maxLag;
  // Indexed directly by lag; entries below minLag stay 0 and are not read as neighbours.
  std::vector<double> comb(static_cast<size_t>(std::max<int64_t>(maxLag + 2, 0)), 0.0);
  double combSum = 0.0, combCount = 0.0;
  for (int64_t lag = minLag; lag <= maxLag; ++lag) {
    comb[lag] = harmonicPeakSum(r.data(), r.data() + r.size(), static_cast<double>(lag));
    combSum += comb[lag];
    combCount += 1;
  }
  std::vector<LagScore> peaks;
  for (int64_t i = minLag + 1; i <= maxLag - 1; ++i) {
    // Strict on the left only, so a flat top counts once, at its left edge.
    if (!(comb[i - 1] < comb[i] && comb[i + 1] <= comb[i])) continue;
    const double d = (comb[i - 1] - (comb[i] + comb[i])) + comb[i + 1];
    // Refines the lag with a parabola through three points: 1, 4, 3 give d = -4 and an offset of
    // 0.25. The score stays that of the whole lag.
    const double off = d >= 0 ? 0.0 : esMax(-0.5, esMin((comb[i - 1] - comb[i + 1]) * 0.5 / d, 0.5));
    peaks.push_back({static_cast<double>(i) + off, comb[i]});
  }
  const auto byScore = [](const LagScore& a, const LagScore& b) { return a.score > b.score; };
  std::stable_sort(peaks.begin(), peaks.end(), byScore);
  if (peaks.empty()) return std::nullopt;

  PeriodCandidates out;
  // The best peak over the mean of the tested lags; near 1 means no lag stands out.
  out.clarity = peaks[0].score / (combSum / esMax(1, combCount));
  const std::vector<double> lags = candidateLags(peaks, minLag, maxLag);

  double squares = 0.0;
  for (double v : curves.lowMidPulse) squares += v * v;
  const LagWindow window{&curves.lowMidPulse, 0, N, N <= 0 ? 1.0 : orOne(squares / static_cast<double>(N))};
  const double halfN = static_cast<double>(N) * 0.5;
  std::vector<LagScore> candidates;
  for (double lag : lags) {
    // Stays at 0.5 when four beats exceed half the signal, as repetition then cannot be judged.
    // Otherwise correlations of 0.6 and 0.4 give 1.0; if eight beats do not fit, the four-beat
    // value counts twice.
    double w = 0.5;
    if (4 * lag <= halfN) {
      const double a = lagCorrelation(window, 4 * lag);
      const double bb = 8 * lag < halfN ? lagCorrelation(window, 8 * lag) : a;
      w = (a + bb) * 0.5 + 0.5;
    }
    candidates.push_back({lag, harmonicPeakSum(r.data(), r.data() + r.size(), lag) * w});
  }
  report(progress, 0.45);
  // Reweighting can change the order, and lagFamilies depends on it.
  std::stable_sort(candidates.begin(), candidates.end(), byScore);

  out.families = lagFamilies(candidates);
  out.familyMargin = familyMarginOf(out.families);
  out.familyAmbiguous = out.familyMargin < 1.15;
  // There is a first family, because a peak was found and the first candidate is always kept.
  out.bestLag = out.families[0].lag;
  return out;
}

}  // namespace zent::engine::analysis
