/*
 * Estimates a tempo from an onset curve by finding the lag at which the curve best matches itself.
 * autocorrelationTempo detrends the curve, correlates it, scores the lags given by quickTempoLags
 * and then measures the winner again at a longer multiple. Whenever a stage has nothing to work
 * on, it returns the default result with bpm 0.
 */
#include "engine/analysis/quick_tempo.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

// d[j]: the curve less the mean of the 0.8 s around j, cut at zero.
std::vector<double> detrend(const std::vector<double>& curve, double frameRate) {
  const long count = static_cast<long>(curve.size());
  const long w = static_cast<long>(esRound(0.4 * frameRate));
  // Running sums make a window's total one subtraction. Near the ends the window shrinks, and hi -
  // lo is its true length, at least 1.
  std::vector<double> cs(curve.size() + 1, 0.0);
  for (size_t j = 0; j < curve.size(); ++j) cs[j + 1] = cs[j] + curve[j];
  std::vector<double> d(curve.size());
  for (long j = 0; j < count; ++j) {
    const long lo = std::max(0L, j - w);
    const long hi = std::min(j + w + 1, count);
    d[j] = esMax(0.0, curve[j] - (cs[hi] - cs[lo]) / static_cast<double>(hi - lo));
  }
  return d;
}

}  // namespace

LagRange quickTempoLags(double rate, int hop) {
  const double fpm = rate / hop * 60;
  return {static_cast<long>(std::floor(fpm / 220)), static_cast<long>(std::ceil(fpm / 50))};
}

QuickTempo autocorrelationTempo(const std::vector<double>& onsetCurve, double rate, int hop) {
  QuickTempo out;
  const long count = static_cast<long>(onsetCurve.size());
  const double fr = rate / hop;
  const double fpm = fr * 60;
  if (2 * fr > static_cast<double>(count)) return out;

  const std::vector<double> d = detrend(onsetCurve, fr);
  const LagRange lags = quickTempoLags(rate, hop);
  const long maxLag = lags.last;
  // Long enough to reach the fourth multiple of the longest lag and its neighbours, if the curve
  // allows.
  const long L = std::min(4 * maxLag + 4, count - 1);
  std::vector<double> ac(static_cast<size_t>(L + 1));
  for (long j = 0; j <= L; ++j) {
    double sum = 0.0;
    for (long i = 0; i + j < count; ++i) sum += d[i] * d[i + j];
    // Dividing by the number of overlapping pairs keeps long lags from scoring low merely for
    // having fewer of them.
    ac[j] = sum / static_cast<double>(count - j);
  }
  if (ac[0] <= 1e-12) return out;

  const long minLag = lags.first;
  const long hiLag = std::min(L, maxLag);
  if (hiLag < minLag) return out;
  const auto acAt = [&](long j) { return j > L ? 0.0 : ac[j]; };
  long best = 0;
  double bestScore = 0.0;
  for (long j = minLag; j <= hiLag; ++j) {
    const double t = (fpm / static_cast<double>(j)) / 120;
    // A bell over octaves from 120: 60 and 240 both get exp(-0.5 * 1.25^2), about 0.46.
    const double weight = maths::exp(-0.5 * maths::powEs(maths::log2(t) / 0.8, 2));
    const double support = (acAt(j) + 0.8 * acAt(2 * j)) + 0.6 * acAt(4 * j);
    const double score = weight * support;
    if (score > bestScore) {
      bestScore = score;
      best = j;
    }
  }
  const long X = best;
  if (X == 0) return out;

  // A one-frame error at lag 4X shifts the tempo a quarter as much as at X. At 6000 frames per
  // minute, X = 50 with its peak at 201 gives 24000 / 201 = 119.4.
  const long m = 4 * X + 2 <= L ? 4 : 2 * X + 2 <= L ? 2 : 1;
  const long c = X * m;
  long peak = c;
  const long lo = std::max(1L, c - m);
  long end = std::min(c + m, L - 1);
  if (lo <= end) {
    for (long k = lo;; ++k) {
      if (ac[k] > ac[peak]) peak = k;
      // The end moves with the peak, so the climb goes on until m frames bring nothing higher.
      // Stopping at L - 1 leaves a right neighbour for the parabola below.
      end = std::min(peak + m, L - 1);
      if (k >= end) break;
    }
  }
  double p = static_cast<double>(peak);
  if (peak > 0 && peak < L) {
    const double ym = ac[peak - 1], y0 = ac[peak], yp = ac[peak + 1];
    const double curvature = (ym - 2 * y0) + yp;
    if (curvature < 0) p = static_cast<double>(peak) + esClamp((ym - yp) * 0.5 / curvature, -0.5, 0.5);
  }
  out.lag = X;
  out.multiple = m;
  out.bpm = (fpm * static_cast<double>(m)) / p;
  out.confidence = esClamp(ac[X] / ac[0], 0.0, 1.0);
  return out;
}

}  // namespace zent::engine::analysis
