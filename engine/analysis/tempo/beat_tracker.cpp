/*
 * A forward pass gives each frame of the range a score and a link to the predecessor that earned
 * it; a walk back over the links from one end frame then collects the beats. The links are the
 * only record of the chain, so the tables must be complete before the walk starts. Beats come out
 * last first and are reversed at the end.
 */
#include "engine/analysis/tempo/beat_tracker.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/analysis/base/es_math.h"
#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

void trackBeats(std::vector<int64_t>& out, const std::vector<double>& curve, int64_t from, int64_t to,
                double period) {
  out.clear();
  const int64_t n = to - from;
  if (n <= 0) return;
  double sum = 0.0, sumSq = 0.0;
  for (int64_t j = 0; j < n; ++j) {
    sum += curve[from + j];
    sumSq += curve[from + j] * curve[from + j];
  }
  const double nd = static_cast<double>(n);
  // On a flat curve, rounding can leave the variance at zero or just below; the 1e-12 floor keeps
  // the root and the later division by sd valid.
  const double var = sumSq / nd - maths::powEs(sum / nd, 2);
  const double sd = std::sqrt(esMax(var, 1e-12));

  // A NaN period leaves no gap to look back over.
  const double gminD = esMax(1, esRound(0.5 * period));
  const double gmaxD = esRound(2 * period);
  const bool gaps = !std::isnan(gminD) && !std::isnan(gmaxD) && gminD <= gmaxD;
  const int64_t gmin = gaps ? static_cast<int64_t>(gminD) : 1;
  const int64_t gmax = gaps ? static_cast<int64_t>(gmaxD) : 0;
  std::vector<double> penalty(static_cast<size_t>(std::max<int64_t>(gmax, 0) + 1), 0.0);
  // With a period of 50 frames, a gap of 55 costs 400 * ln(1.1)^2, about 3.6, and a gap of 100
  // about 192.
  for (int64_t g = gmin; g <= gmax; ++g)
    penalty[g] = -400 * maths::powEs(maths::log(static_cast<double>(g) / period), 2);

  std::vector<double> score(static_cast<size_t>(n), 0.0);
  std::vector<int64_t> link(static_cast<size_t>(n), -1);
  for (int64_t j = 0; j < n; ++j) {
    double best = -std::numeric_limits<double>::infinity();
    int64_t arg = -1;
    if (gaps && j >= gmin) {
      for (int64_t g = gmin; g <= gmax && j - g >= 0; ++g) {
        const double m = score[j - g] + penalty[g];
        if (m > best) {
          arg = j - g;
          best = m;
        }
      }
    }
    // A frame with no predecessor of positive worth starts a new chain, marked by link -1.
    score[j] = (best > 0 ? best : 0) + curve[from + j] / sd;
    link[j] = best > 0 ? arg : -1;
  }

  const double lastPeriod = esRound(period);
  const int64_t start = std::isnan(lastPeriod) ? 0 : std::max<int64_t>(0, n - static_cast<int64_t>(lastPeriod));
  int64_t m = n - 1;
  for (int64_t j = start; j < n; ++j)
    if (score[j] > score[m]) m = j;
  // A link points at least one frame back because gmin is 1 or more, so the walk must end.
  for (int64_t k = m; k >= 0; k = link[k]) out.push_back(k);
  std::reverse(out.begin(), out.end());
}

}  // namespace zent::engine::analysis
