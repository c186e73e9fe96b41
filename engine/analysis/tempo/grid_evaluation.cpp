/*
 * Measures one trial grid by refining its anchor and period in place through a fixed chain of
 * fits. A coarse capture comes first, then two passes that learn a timing offset per position,
 * then two that drop outliers. The stages communicate through the onset records: u decides who
 * takes part in the next fit, x is the beat index and c the time with the learned offset removed.
 * Only then are the period's uncertainty and the anchor's place among the beat times worked out,
 * so the order of the stages matters.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/analysis/base/es_math.h"
#include "engine/analysis/tempo/curve_stats.h"
#include "engine/analysis/tempo/grid_fit.h"
#include "engine/analysis/tempo/line_fit.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {
namespace {

struct Onset {
  double t = 0.0;  // time
  double w = 0.0;  // weight
  double x = 0.0;  // beat index
  int64_t p = 0;   // sub-beat position
  double u = 0.0;  // used weight, 0 when unused
  double c = 0.0;  // corrected time
};

// Refits anchor and period on the used onsets, y = c (or t).
void refit(const std::vector<Onset>& onsets, bool corrected, double& period, double& anchor) {
  WeightedLine line;
  for (const Onset& o : onsets)
    if (o.u > 0) line.add(o.u, o.x, corrected ? o.c : o.t);
  line.solve(period, anchor);
}

}  // namespace

int offsetSteps(double T) {
  // A period of 0.5 s gives 4 steps of 0.125 s; 1 s would give 0.25 s steps, so it takes 8.
  if (std::isnan(T) || 0.25 * T <= 0.16) return 4;
  if (0.125 * T <= 0.16) return 8;
  if (0.0625 * T <= 0.16) return 16;
  return 32;
}

void evaluateGrid(std::optional<GridFit>& out, const Grid& grid, const WeightedOnset* first,
                  const WeightedOnset* last, const std::vector<double>& beatTimes, int32_t cycleQuarterBeats) {
  out.reset();
  double a = grid.anchor, T = grid.period;
  std::vector<Onset> onsets;
  onsets.reserve(static_cast<size_t>(last - first));
  double W = 0.0;
  for (const WeightedOnset* o = first; o != last; ++o) {
    onsets.push_back({o->time, o->weight, 0.0, 0, 0.0, o->time});
    W += o->weight;
  }

  const int M = offsetSteps(T);

  // The first capture uses steps twice as wide as the later ones, so an imprecise period is less
  // likely to assign the wrong index. For T 0.5 and M 4, s is 0.25 s and onsets within 0.0625 s of
  // a step count.
  const double s = 2 * T / M;
  for (Onset& o : onsets) {
    const double f = o.t - a;
    const double g = esRound(f / s);
    o.x = 2 * g / M;
    o.u = std::fabs(f - s * g) <= 0.25 * s ? o.w : 0.0;
  }
  refit(onsets, false, T, a);

  // Template positions in the cycle: 32 quarter beats at M 4 give 32, and 4 quarter beats at M 8
  // give 8.
  const int64_t K = static_cast<int64_t>(cycleQuarterBeats * M * 0.25);
  std::vector<std::vector<double>> deviations(static_cast<size_t>(std::max<int64_t>(K, 1)));
  std::vector<double> offsets(deviations.size(), 0.0);
  double matched = 0.0;
  for (int pass = 0; pass < 2; ++pass) {
    matched = 0.0;
    for (std::vector<double>& list : deviations) list.clear();
    const double q = T / M;
    for (Onset& o : onsets) {
      const double f = o.t - a;
      const double g = esRound(f / q);
      const double d = f - q * g;
      o.x = g / M;
      o.u = 0.0;
      // A refit can leave the period at 0: such an onset has no place.
      if (!std::isfinite(g) || K <= 0) {
        o.p = -1;
        continue;
      }
      // Folds the step index into 0..K-1 for onsets before the anchor as well: with K 32, step -3
      // becomes 29.
      o.p = static_cast<int64_t>(std::fmod(std::fmod(g, static_cast<double>(K)) + K, static_cast<double>(K)));
      if (std::fabs(d) <= 0.3 * q) {
        o.u = o.w;
        if (o.w > 0) {
          deviations[o.p].push_back(d);
          matched += 1;
        }
      }
    }
    for (size_t i = 0; i < deviations.size(); ++i)
      offsets[i] = deviations[i].size() >= 4 ? median(deviations[i]) : 0.0;
    // Removing the usual deviation of each position keeps a regular swing from bending the line.
    // Both the offsets and the capture depend on the fit, hence the second pass.
    for (Onset& o : onsets) o.c = o.p >= 0 ? o.t - offsets[o.p] : o.t;
    refit(onsets, true, T, a);
  }

  std::vector<double> values;
  for (int pass = 0; pass < 2; ++pass) {
    values.clear();
    for (const Onset& o : onsets)
      if (o.u > 0) values.push_back(o.c - a - o.x * T);
    const double med = median(values);
    for (double& r : values) r = std::fabs(r - med);
    const double mad = median(values);
    // The factor 1.4826 turns a median absolute deviation into a standard deviation for normal
    // data, so the limit is four deviations: 1 ms gives about 5.9 ms. The 20 microsecond floor
    // stops near-perfect timing from rejecting its own onsets. A dropped onset is not readmitted
    // in the second pass.
    const double threshold = esMax(mad * 1.4826 * 4, 2e-5);
    for (Onset& o : onsets)
      if (o.u > 0 && std::fabs(o.c - a - o.x * T - med) > threshold) o.u = 0.0;
    refit(onsets, true, T, a);
  }

  double m = 0.0, Wu = 0.0, SSR = 0.0, sumX = 0.0;
  double tmin = std::numeric_limits<double>::infinity(), tmax = -std::numeric_limits<double>::infinity();
  for (const Onset& o : onsets) {
    if (!(o.u > 0)) continue;
    m += 1;
    tmin = esMin(tmin, o.t);
    tmax = esMax(tmax, o.t);
    Wu += o.w;
    const double r = o.c - a - T * o.x;
    SSR += r * r;
    sumX += o.x;
  }
  // out was reset at the start, so returning here reports that nothing was measured.
  if (m < 8 || !(T > 0)) return;
  const double xMean = sumX / m;

  double Sxx = 0.0;
  for (const Onset& o : onsets)
    if (o.u > 0) Sxx += maths::powEs(o.x - xMean, 2);
  const double dof = esMax(m - 2, 1);
  const double root = Sxx == 0 || std::isnan(Sxx) ? 1.0 : std::sqrt(Sxx);
  // The standard error of a fitted slope: residual deviation over the root of the index spread. It
  // assumes independent residuals, which is why the estimate below is taken as well.
  const double seT = std::sqrt(SSR / dof) / root;

  const double range = tmax - tmin;
  double slopes[8];
  int found = 0;
  for (int l = 0; l < 8; ++l) {
    const double lo = tmin + l * range * 0.125;
    // The last slice is open-ended so that the onset at tmax falls inside it.
    const double hi = l == 7 ? std::numeric_limits<double>::infinity() : tmin + (l + 1) * range * 0.125;
    WeightedLine line;
    for (const Onset& o : onsets)
      if (o.u > 0 && !(lo <= o.t && o.t < hi)) line.add(o.u, o.x, o.c);
    double slope = 0.0, intercept = 0.0;
    if (line.solve(slope, intercept)) slopes[found++] = slope;
  }
  double jk = 0.0;
  // A jackknife: each slope comes from a fit without one eighth of the time range, and 0.875 is (8
  // - 1) / 8. Tempo drift makes these slopes disagree and raises the uncertainty. If any of the
  // eight fits fails, the estimate stays 0.
  if (found == 8) {
    double mean = 0.0;
    for (double v : slopes) mean += v;
    mean /= 8;
    double spread = 0.0;
    for (double v : slopes) spread += maths::powEs(v - mean, 2);
    jk = std::sqrt(0.875 * spread);
  }

  values.clear();
  for (const Onset& o : onsets)
    if (o.u > 0 && std::fmod(static_cast<double>(o.p), M) == 0) values.push_back(o.t - a - o.x * T);
  const double beatOffset = values.size() >= 4 ? median(values) : 0.0;

  values.clear();
  for (double y : beatTimes) {
    const double e = y - a - beatOffset;
    // Wraps the distance to the nearest grid beat, so each value lies within half a period of 0.
    values.push_back(e - esRound(e / T) * T);
  }
  const double step = T / M;
  // The grid moves towards the beat times by whole steps only, which keeps it on the onsets: with
  // step 0.125, a median of 0.24 shifts it by 0.25.
  const double shift = esRound(median(values) / step) * step;
  const double anchor = (a + beatOffset + shift) + esRound((beatTimes[0] - a - beatOffset - shift) / T) * T;

  out = GridFit{T, anchor, esMax(seT, jk), std::sqrt(SSR / m) * 1000, m, matched, W > 0 ? Wu / W : 0.0};
}

}  // namespace zent::engine::analysis
