/*
 * Fits a linear prediction model to the sound around a gap and solves for the samples that suit
 * that model best. fitGapModel windows both sides, adds their autocorrelations and passes them to
 * levinsonDurbin; its coefficients then go to interpolateGap, which lists the gap's positions for
 * solveMissingSamples. No state is kept between calls, so the caller carries the model from the
 * fit to the solve and must check the fit's result first.
 */
#include "engine/jobs/vocal_fix/ar_interpolation.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/foundations/maths/maths.h"

namespace zent::engine::jobs::vocal_fix {

std::vector<double> sineSquaredWindow(int64_t length) {
  std::vector<double> w(static_cast<size_t>(length));
  for (int64_t i = 0; i < length; ++i) {
    // The offsets of 1 keep both ends off zero: length 3 gives 0.5, 1, 0.5.
    const double s = maths::sin(M_PI * double(i + 1) / double(length + 1));
    w[size_t(i)] = s * s;
  }
  return w;
}

void autocorrelation(const double* y, int64_t n, int order, double* r) {
  for (int m = 0; m <= order; ++m) {
    double sum = 0;
    for (int64_t i = m; i < n; ++i) sum += y[i] * y[i - m];
    r[m] = sum;
  }
}

bool levinsonDurbin(const double* r, int order, double* a) {
  std::fill(a, a + order + 1, 0.0);
  a[0] = 1;
  double error = r[0];
  // Sized for kArOrder, so order must not exceed it.
  double previous[kArOrder + 1];
  for (int m = 1; m <= order; ++m) {
    // Written as a negation so that a NaN error also fails.
    if (!(error > 0)) return false;
    double sum = r[m];
    for (int j = 1; j < m; ++j) sum += a[j] * r[m - j];
    const double kappa = -sum / error;
    // The update pairs a[j] with a[m - j], so it must read the old values from a copy. For r = 1,
    // 0.5 and order 1, kappa is -0.5, a[1] is -0.5 and the error falls to 0.75.
    std::copy(a, a + m, previous);
    for (int j = 1; j < m; ++j) a[j] = previous[j] + kappa * previous[m - j];
    a[m] = kappa;
    error *= 1 - kappa * kappa;
  }
  return error > 0;
}

bool fitGapModel(const std::vector<double>& x, int64_t gapStart, int64_t gapEnd, int64_t context,
                 std::vector<double>& model) {
  const int64_t length = int64_t(x.size());
  auto at = [&](int64_t i) { return i >= 0 && i < length ? x[size_t(i)] : 0.0; };
  const std::vector<double> w = sineSquaredWindow(context);
  std::vector<double> before(static_cast<size_t>(context)), after(static_cast<size_t>(context));
  for (int64_t i = 0; i < context; ++i) {
    before[size_t(i)] = at(gapStart - context + i) * w[size_t(i)];
    after[size_t(i)] = at(gapEnd + i) * w[size_t(i)];
  }
  // The two sides are two records of one process: their autocorrelations add.
  double r[kArOrder + 1], other[kArOrder + 1];
  autocorrelation(before.data(), context, kArOrder, r);
  autocorrelation(after.data(), context, kArOrder, other);
  for (int m = 0; m <= kArOrder; ++m) r[m] += other[m];
  // Lifting lag 0 slightly above its true value helps keep the recursion's error positive for
  // almost perfectly predictable sound.
  r[0] *= 1.000000001;
  model.assign(kArOrder + 1, 0.0);
  model[0] = 1;
  if (!(r[0] > 0)) return false;
  return levinsonDurbin(r, kArOrder, model.data());
}

void solveMissingSamples(double* x, int64_t length, const double* a, const std::vector<int64_t>& positions) {
  constexpr int64_t kBand = kArOrder;
  const int64_t count = int64_t(positions.size());
  if (count == 0) return;
  double ra[kArOrder + 1];
  // ra[d] is the normal matrix's entry for two missing samples that lie d apart.
  for (int d = 0; d <= kArOrder; ++d) {
    double sum = 0;
    for (int i = 0; i + d <= kArOrder; ++i) sum += a[i] * a[i + d];
    ra[d] = sum;
  }
  const int64_t s = positions.front(), t = positions.back();
  std::vector<uint8_t> missing(size_t(t - s + 1), 0);
  for (int64_t p : positions) missing[size_t(p - s)] = 1;
  // The errors over s .. t + 32 with every missing sample taken as 0.
  std::vector<double> known(static_cast<size_t>(t - s + kBand + 1));
  for (int64_t j = 0; j < int64_t(known.size()); ++j) {
    double sum = 0;
    for (int k = 0; k <= kArOrder; ++k) {
      const int64_t i = s + j - k;
      // Missing samples are skipped, so whatever x holds there has no influence on the result.
      if (i < 0 || i >= length || (i >= s && i <= t && missing[size_t(i - s)])) continue;
      sum += a[k] * x[i];
    }
    known[size_t(j)] = sum;
  }
  std::vector<double> rhs(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) {
    double sum = 0;
    // A missing sample at p enters the errors p to p + 32 with weights a[0] to a[32], which gives
    // its side of the equations.
    for (int k = 0; k <= kArOrder; ++k) sum += a[k] * known[size_t(positions[size_t(i)] - s + k)];
    rhs[size_t(i)] = -sum;
  }
  // Banded Cholesky: row r holds L[r][r - 32 .. r] at offsets 0 .. 32.
  std::vector<double> factor(size_t(count * (kBand + 1)), 0.0);
  auto l = [&](int64_t row, int64_t column) -> double& {
    return factor[size_t(row * (kBand + 1) + (column - row + kBand))];
  };
  const double load = ra[0] * 1e-10;
  for (int64_t r = 0; r < count; ++r) {
    // Positions are ascending and distinct, so rows more than 32 apart are also more than 32
    // samples apart and their entries are 0.
    const int64_t first = std::max<int64_t>(0, r - kBand);
    for (int64_t q = first; q <= r; ++q) {
      const int64_t distance = positions[size_t(r)] - positions[size_t(q)];
      double v = distance <= kBand ? ra[distance] : 0.0;
      if (q == r) v += load;
      for (int64_t m = first; m < q; ++m) v -= l(r, m) * l(q, m);
      if (q == r) {
        // The tiny pivot avoids a square root of a negative value and a division by zero when
        // rounding uses up the diagonal.
        l(r, r) = v > 0 ? std::sqrt(v) : 1e-30;
      } else {
        l(r, q) = v / l(q, q);
      }
    }
  }
  // Both substitutions run in place: forward through L, then backward through its transpose, read
  // as l(m, r).
  std::vector<double>& y = rhs;
  for (int64_t r = 0; r < count; ++r) {
    double v = y[size_t(r)];
    for (int64_t m = std::max<int64_t>(0, r - kBand); m < r; ++m) v -= l(r, m) * y[size_t(m)];
    y[size_t(r)] = v / l(r, r);
  }
  for (int64_t r = count - 1; r >= 0; --r) {
    double v = y[size_t(r)];
    for (int64_t m = r + 1; m <= std::min(count - 1, r + kBand); ++m) v -= l(m, r) * y[size_t(m)];
    y[size_t(r)] = v / l(r, r);
  }
  for (int64_t i = 0; i < count; ++i) x[positions[size_t(i)]] = y[size_t(i)];
}

void interpolateGap(double* first, double* last, int64_t gapStart, int64_t gapEnd, const double* a) {
  // Must come before the cast below, which would turn a negative length into a huge size.
  if (gapStart >= gapEnd) return;
  std::vector<int64_t> positions(static_cast<size_t>(gapEnd - gapStart));
  std::iota(positions.begin(), positions.end(), gapStart);
  solveMissingSamples(first, last - first, a, positions);
}

}  // namespace zent::engine::jobs::vocal_fix
