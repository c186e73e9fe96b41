/*
 * Designs the second-order high-pass by starting from a matched design and refitting its gain and
 * two feedback coefficients to the analogue response. The caller first fills the grid with
 * fillHighPassFitGrid for the same rate, then passes it to designAirHighPass. That runs two rounds
 * of a linear least-squares solve and keeps the result only if acceptableHighPass agrees.
 */
#include "engine/processors/enhancers/air_highpass_fit.h"

#include <cmath>
#include <complex>

#include "engine/foundations/filters/matched.h"

namespace zent::dsp {
namespace {

using Complex = std::complex<double>;
constexpr double kTwoPi = 6.283185307179586;
constexpr double kButterworthQ = 0.7071067811865476;

// Solves the 3x3 system m p = r by Gaussian elimination with partial
// pivoting; false when it is singular.
bool solve3(double (&m)[3][4], double (&p)[3]) {
  for (int col = 0; col < 3; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 3; ++row) {
      if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
    }
    // Written as a negated comparison so that a NaN pivot fails too.
    if (!(std::fabs(m[pivot][col]) > 0.0)) return false;
    if (pivot != col) {
      for (int k = 0; k < 4; ++k) std::swap(m[col][k], m[pivot][k]);
    }
    for (int row = col + 1; row < 3; ++row) {
      const double f = m[row][col] / m[col][col];
      for (int k = col; k < 4; ++k) m[row][k] -= f * m[col][k];
    }
  }
  for (int row = 2; row >= 0; --row) {
    double s = m[row][3];
    for (int k = row + 1; k < 3; ++k) s -= m[row][k] * p[k];
    p[row] = s / m[row][row];
  }
  return true;
}

}  // namespace

void fillHighPassFitGrid(double rate, HighPassFitPoint (&grid)[kHighPassFitPoints]) {
  for (int k = 0; k < kHighPassFitPoints; ++k) {
    // The ends are exact: k = 0 gives 300 Hz and k = 15 gives 26 kHz, each point about 1.35 times
    // the one before.
    const double f = 300.0 * std::pow(26000.0 / 300.0, k / 15.0);
    const double omega = kTwoPi * f;
    const double w = omega / rate;
    grid[k] = {omega, std::cos(w), std::sin(w), std::cos(2 * w), std::sin(2 * w)};
  }
}

bool acceptableHighPass(double g, double a1, double a2) {
  return g > 0 && a2 < 1 && 1 + a2 > a1 && 1 + a2 > -a1;
}

bool designAirHighPass(double rate, double corner, const HighPassFitPoint (&grid)[kHighPassFitPoints],
                       BiquadCoeffs& out) {
  double matched[5];
  designMatchedHighPass(matched, rate, corner, kButterworthQ);
  out = BiquadCoeffs::fromSection(matched);
  const double wc = kTwoPi * corner;
  double prev1 = out.a1, prev2 = out.a2;
  double p[3] = {0, 0, 0};
  for (int round = 0; round < 2; ++round) {
    double m[3][4] = {};
    for (const HighPassFitPoint& pt : grid) {
      const double wk = pt.omegaAnalog;
      const Complex t = -wk * wk / Complex(wc * wc - wk * wk, wk * wc / kButterworthQ);
      const Complex z1(pt.cos1, -pt.sin1), z2(pt.cos2, -pt.sin2);  // z^-1, z^-2
      const Complex d = (1.0 - z1) * (1.0 - z1);
      // Multiplying out the denominator makes the error linear in the unknowns; dividing by the
      // previous round's denominator undoes that scaling.
      const double weight = std::norm(t) / std::norm(1.0 + prev1 * z1 + prev2 * z2);
      // The equation solved at each point is g d - a1 t z^-1 - a2 t z^-2 = t.
      const Complex cols[3] = {d, -t * z1, -t * z2};
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) m[i][j] += weight * (std::conj(cols[i]) * cols[j]).real();
        m[i][3] += weight * (std::conj(cols[i]) * t).real();
      }
    }
    // On either failure out still holds the matched design.
    if (!solve3(m, p)) return false;
    prev1 = p[1];
    prev2 = p[2];
  }
  if (!acceptableHighPass(p[0], p[1], p[2])) return false;
  out = {p[0], -2 * p[0], p[0], p[1], p[2]};
  return true;
}

}  // namespace zent::dsp
