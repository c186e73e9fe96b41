/*
 * Refines a period and a pulse offset by searching a sample ring around a position kept in the
 * caller's state array. trackPeriod scores whole lags near the current period, then fits a
 * parabola through the best score and its neighbours to get a fractional lag. alignPulse finds the
 * sharpest sample step near the expected pulse and moves the offset part of the way there. Both
 * check their values before converting them to integers, and only the state array is written.
 */
#include "engine/tune/kernel/period.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "engine/tune/kernel/tables.h"

namespace zent::tune {

namespace {

// Positions beyond this are treated as lost: they cannot be whole sample
// indices.
constexpr double kLargestIndex = 4503599627370496.0;  // 2^52

// Negative positions wrap as well: as an unsigned value, -1 & mask is the last slot of the ring.
struct Ring {
  const double* data;
  uint64_t mask;
  double operator[](int64_t i) const { return data[static_cast<uint64_t>(i) & mask]; }
};

bool usable(double x) { return std::isfinite(x) && std::fabs(x) < kLargestIndex; }

}  // namespace

void trackPeriod(const double* ring, unsigned mask, double* state, int iPos, int iWidth, int iPeriod, double spread,
                 int iScore) {
  const Ring x{ring, mask};
  const double c = state[iPeriod];
  const double halfRange = std::max(std::ceil(spread * c / 24), 2.0);
  const double width = std::max(roundHalfUp(std::min(state[iWidth], c)), 8.0);
  const double pos = roundHalfUp(state[iPos]);
  if (!usable(c) || !usable(halfRange) || !usable(width) || !usable(pos) || halfRange > 1e9 || width > 1e9) {
    state[iScore] = -2;
    return;
  }
  const auto d = static_cast<int64_t>(halfRange);
  const auto w = static_cast<int64_t>(width);
  const int64_t g = static_cast<int64_t>(pos) - w / 2;
  const auto m = static_cast<int64_t>(roundHalfUp(c));

  double e0 = 0;
  double e1 = 0;
  for (int64_t i = 0; i < w; ++i) {
    e0 += x[g + i] * x[g + i];
    e1 += x[g + m - d + i] * x[g + m - d + i];
  }
  double best = -2;
  int64_t bestLag = 0;
  bool found = false;
  double below = 0;  // score of the lag before the best
  double above = 0;  // score of the lag after the best
  bool aboveScored = false;
  double previous = 0;
  for (int64_t lag = m - d; lag <= m + d; ++lag) {
    // Slides the energy of the lagged window by one sample, adding the one that enters and
    // dropping the one that leaves, so only the dot product is summed afresh for each lag.
    if (lag > m - d) {
      const double in = x[g + lag - 1 + w];
      const double out = x[g + lag - 1];
      e1 += in * in - out * out;
    }
    double score = 0;
    const double energy = e0 * e1;
    // In silence each lag scores 0. The first lag then wins and, lying at the end of the range,
    // leaves the period unchanged.
    if (energy > 1e-30) {
      double dot = 0;
      for (int64_t i = 0; i < w; ++i) dot += x[g + i] * x[g + lag + i];
      score = dot / std::sqrt(energy);
    }
    if (found && lag == bestLag + 1) {
      above = score;
      aboveScored = true;
    }
    if (score > best) {
      best = score;
      bestLag = lag;
      found = true;
      below = previous;
      aboveScored = false;
    }
    previous = score;
  }
  if (found && bestLag > m - d && bestLag < m + d && aboveScored) {
    // Vertex of the parabola through three scores: 0.90, 0.98, 0.94 give den -0.12 and delta 0.17,
    // so lag 480 becomes 480.17.
    const double den = below - 2 * best + above;
    const double delta = clampPlain(den < 0 ? (below - above) * 0.5 / den : 0.0, -0.5, 0.5);
    state[iPeriod] = static_cast<double>(bestLag) + delta;
  }
  state[iScore] = best;
}

void alignPulse(const double* ring, unsigned mask, double* state, int iPos, int iOff, int iPeriod, int iMax) {
  const Ring x{ring, mask};
  const double p = state[iPos] + state[iOff];
  const double reach = std::floor(state[iPeriod] / 3);
  const double start = roundHalfUp(p) - reach;
  if (!usable(p) || !usable(start) || !(reach >= 0) || reach > 1e9) return;
  const auto r = static_cast<int64_t>(reach);
  const auto c0 = static_cast<int64_t>(start);
  double emax = -1;
  int64_t nmax = c0;
  double sum = 0;
  for (int64_t n = c0; n <= c0 + 2 * r; ++n) {
    const double diff = x[n] - 0.9 * x[n - 1];
    const double e = diff * diff;
    if (e > emax) {
      emax = e;
      nmax = n;
    }
    sum += e;
  }
  // The mean includes the peak itself, so a window of seven samples or fewer (a period below 12)
  // can never pass. Silence fails too, as 0 is not above 0.
  if (!(emax > 8 * (sum / static_cast<double>(2 * r + 1)))) return;
  // The neighbours are taken as magnitudes, hence the square root of emax in the parabola below.
  const double a = std::fabs(x[nmax - 1] - 0.9 * x[nmax - 2]);
  const double b = std::fabs(x[nmax + 1] - 0.9 * x[nmax]);
  const double den = a - 2 * std::sqrt(emax) + b;
  const double delta = clampPlain(den < 0 ? (a - b) * 0.5 / den : 0.0, -0.5, 0.5);
  const double limit = state[iMax];
  const double step = clampPlain((static_cast<double>(nmax) + delta - p) * 0.5, -limit, limit);
  state[iOff] = state[iOff] + step;
}

}  // namespace zent::tune
