/*
 * Stateless numeric helpers over curves, time lists and time ranges. Fractional lags and times are
 * rounded to a whole index before lookup, and a window that falls outside the curve yields 0
 * instead of a read past its ends. extendRanges builds the list that an insideRanges predicate
 * later tests.
 */
#include "engine/analysis/tempo/curve_stats.h"

#include <algorithm>
#include <cmath>

#include "engine/analysis/base/es_math.h"

namespace zent::engine::analysis {

double median(const double* first, const double* last) {
  const size_t n = static_cast<size_t>(last - first);
  if (n == 0) return 0.0;
  std::vector<double> sorted(first, last);
  std::stable_sort(sorted.begin(), sorted.end());
  return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void rectifyAboveLocalMean(std::vector<double>& out, const double* first, const double* last, int64_t half) {
  const int64_t n = last - first;
  // The output is cleared before the input is read, so first must not point into out.
  out.assign(static_cast<size_t>(n), 0.0);
  std::vector<double> prefix(static_cast<size_t>(n + 1), 0.0);
  // Prefix sums make each window mean one subtraction, whatever half is. For {0, 3, 0} and half 1
  // the means are 1.5, 1 and 1.5, which gives {0, 2, 0}.
  for (int64_t k = 0; k < n; ++k) prefix[k + 1] = prefix[k] + first[k];
  for (int64_t i = 0; i < n; ++i) {
    const int64_t start = std::max<int64_t>(0, i - half);
    const int64_t end = std::min<int64_t>(n, i + half + 1);
    const double mean = (prefix[end] - prefix[start]) / static_cast<double>(end - start);
    out[i] = esMax(0.0, first[i] - mean);
  }
}

double harmonicPeakSum(const double* first, const double* last, double lag) {
  const double n = static_cast<double>(last - first);
  const auto peak = [&](double m) {
    const double k = esRound(m * lag);
    // The test is negated so that a NaN lag also gives 0, and its bounds keep both neighbours of k
    // readable. For lag 100 the peaks sit near 25, 50, 100, 200 and 400; a 300-value curve loses
    // the last term.
    if (!(1 <= k && k < n - 1)) return 0.0;
    const int64_t i = static_cast<int64_t>(k);
    return esMax(esMax(first[i - 1], first[i]), first[i + 1]);
  };
  return (((0.5 * peak(0.25) + peak(0.5)) + peak(1)) + peak(2)) + 1.5 * peak(4);
}

double lagCorrelation(const LagWindow& window, double lag) {
  const double L = esRound(lag);
  const int64_t b = window.begin, e = window.end;
  // Past this test even the longest lag, L + 1, has at least one product to average.
  if (!(L >= 1) || L + 1 >= static_cast<double>(e - b)) return 0.0;
  const double* x = window.curve->data();
  const int64_t l = static_cast<int64_t>(L);
  double best = 0.0;
  for (int64_t k = l - 1; k <= l + 1; ++k) {
    const int64_t count = e - k - b;
    double a = 0.0;
    if (count > 0) {
      double sum = 0.0;
      for (int64_t i = b; i < e - k; ++i) sum += x[i] * x[i + k];
      a = sum / static_cast<double>(count);
    }
    a /= window.norm;
    // The first lag seeds best instead of 0, so a window that correlates negatively at all three
    // lags returns a negative value.
    best = k == l - 1 ? a : esMax(best, a);
  }
  return best;
}

double frameWindowMax(const std::vector<double>& curve, double t, double rate, int32_t hop) {
  const double f = esRound(t * rate / hop);
  double top = 0.0;
  const double last = static_cast<double>(curve.size()) - 1;
  for (double j = esMax(0, f - 2); j <= esMin(last, f + 2); j += 1) top = esMax(top, curve[static_cast<size_t>(j)]);
  return top;
}

size_t nearestIndex(const std::vector<double>& times, double t) {
  size_t near = 0;
  for (size_t j = 1; j < times.size(); ++j)
    if (std::fabs(times[j] - t) < std::fabs(times[near] - t)) near = j;
  return near;
}

void extendRanges(TimeRanges& ranges, double t, double margin) {
  // Only the last range is compared, so times must arrive in ascending order; an earlier t could
  // pull the end of that range back. With margin 0.5, times 1.0 and 1.8 merge into [0.5, 2.3).
  if (ranges.empty() || ranges.back().second + 1e-9 < t - margin)
    ranges.push_back({t - margin, t + margin});
  else
    ranges.back().second = t + margin;
}

std::function<bool(double)> insideRanges(const TimeRanges* ranges) {
  return [ranges](double t) {
    for (const auto& r : *ranges)
      if (r.first <= t && t < r.second) return true;
    return false;
  };
}

std::function<bool(double)> insideSpan(double lo, double hi) {
  return [lo, hi](double t) { return lo <= t && t < hi; };
}

}  // namespace zent::engine::analysis
