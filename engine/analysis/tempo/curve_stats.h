// Small numeric routines the tempo reading's stages share: the median, a
// curve less its local mean, the harmonic peak sum of a lag-indexed curve,
// the normalised lagged correlation of a curve window and two predicates
// over times.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zent::engine::analysis {

// Median of [first, last): the middle of a sorted copy, the mean of the two
// middle values for an even count, 0 for none.
double median(const double* first, const double* last);
inline double median(const std::vector<double>& v) { return median(v.data(), v.data() + v.size()); }

// out[i] = max(0, v[i] - the mean of v over i - half .. i + half, clipped
// at the ends).
void rectifyAboveLocalMean(std::vector<double>& out, const double* first, const double* last, int64_t half);

// 0.5 p(lag/4) + p(lag/2) + p(lag) + p(2 lag) + 1.5 p(4 lag), p(k) the
// largest of values[k-1..k+1] at k = round(m lag), 0 when k is outside
// 1..n-2.
double harmonicPeakSum(const double* first, const double* last, double lag);

// A window [begin, end) of a curve; each mean lagged product is divided by
// norm.
struct LagWindow {
  const std::vector<double>* curve = nullptr;
  int64_t begin = 0;
  int64_t end = 0;
  double norm = 1.0;
};

// The largest of the window's normalised mean lagged products at round(lag)
// - 1, round(lag) and round(lag) + 1; 0 below lag 1 or when the window is no
// longer than round(lag) + 1.
double lagCorrelation(const LagWindow& window, double lag);

// The largest curve value over the five frames around the frame of time t
// (round(t rate / hop)), from 0: an empty window gives 0.
double frameWindowMax(const std::vector<double>& curve, double t, double rate, int32_t hop);

using TimeRanges = std::vector<std::pair<double, double>>;  // [first, second) seconds

// The index of the time nearest t (the first of equal distances; 0 for
// none).
size_t nearestIndex(const std::vector<double>& times, double t);

// Appends [t - margin, t + margin), or stretches the last range to
// t + margin when it reaches within 1e-9 s of the new one's start.
void extendRanges(TimeRanges& ranges, double t, double margin);

// True inside any of the ranges (which must outlive the predicate).
std::function<bool(double)> insideRanges(const TimeRanges* ranges);
// True for lo <= t < hi.
std::function<bool(double)> insideSpan(double lo, double hi);

}  // namespace zent::engine::analysis
