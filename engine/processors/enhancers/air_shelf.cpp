/*
 * Turns a sample rate, corner, gain and q into biquad coefficients by nonlinear least squares.
 * designAirShelf lays the frequency grid and target into a Fit, takes its first Params from
 * matchedStart or, if that fails, cookbookStart, and writes them to out as the fallback.
 * dampedSteps then refines them while record keeps the candidate with the smallest largest error,
 * and the fallback is replaced only by a result that passes the final checks. Fit carries weight
 * and error between these steps, so error and sum must match the current parameters and weights
 * whenever dampedSteps is entered.
 */
#include "engine/processors/enhancers/air_shelf.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zent::dsp {
namespace {

constexpr int kPoints = 24;
constexpr double kPi = 3.141592653589793;
constexpr double kInf = std::numeric_limits<double>::infinity();

// The fitted parameters; b0 = 1 + a1 + a2 - b1 - b2 gives unit gain at DC.
struct Params {
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  double b0() const { return 1 + a1 + a2 - b1 - b2; }
};

// inverseTarget is the reciprocal of the wanted power, so error is a product minus 1: a power of
// 1.1 where 1 is wanted gives 0.1.
struct Fit {
  double cos1[kPoints], cos2[kPoints], inverseTarget[kPoints], weight[kPoints], error[kPoints];
};

// Squared magnitude on the unit circle, with c1 = cos w and c2 = cos 2w. It is unchanged when b0
// and b2 trade places, which designAirShelf relies on to mirror zeros.
double numeratorPower(const Params& p, double c1, double c2) {
  const double b0 = p.b0();
  return b0 * b0 + p.b1 * p.b1 + p.b2 * p.b2 + 2 * (b0 * p.b1 + p.b1 * p.b2) * c1 + 2 * b0 * p.b2 * c2;
}
double denominatorPower(const Params& p, double c1, double c2) {
  return 1 + p.a1 * p.a1 + p.a2 * p.a2 + 2 * p.a1 * (1 + p.a2) * c1 + 2 * p.a2 * c2;
}

// Fills the relative errors at p; the weighted sum of their squares, or
// +inf when some point has a power that is not positive.
double evaluate(Fit& fit, const Params& p, double* errors) {
  double sum = 0;
  for (int k = 0; k < kPoints; ++k) {
    const double n = numeratorPower(p, fit.cos1[k], fit.cos2[k]);
    const double d = denominatorPower(p, fit.cos1[k], fit.cos2[k]);
    // The negated tests also catch NaN. Later entries of errors stay unwritten, so the array
    // counts only when the sum is finite.
    if (!(n > 0) || !(d > 0)) return kInf;
    errors[k] = n / d * fit.inverseTarget[k] - 1;
    sum += fit.weight[k] * errors[k] * errors[k];
  }
  return sum;
}

// Power alone does not show on which side of the unit circle a pole lies, so an unstable candidate
// gets +inf and loses the comparison in dampedSteps.
double errorSum(Fit& fit, const Params& p, double* errors) {
  return strictlyStable(p.a1, p.a2) ? evaluate(fit, p, errors) : kInf;
}

// Solves the 4x4 system a x = r (augmented in a's last column) by Gaussian
// elimination with partial pivoting; false when a pivot is at most 1e-300.
bool solve4(double (&a)[4][5], double (&x)[4]) {
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int row = col + 1; row < 4; ++row) {
      if (std::fabs(a[row][col]) > std::fabs(a[pivot][col])) pivot = row;
    }
    if (!(std::fabs(a[pivot][col]) > 1e-300)) return false;
    if (pivot != col) std::swap(a[col], a[pivot]);
    for (int row = col + 1; row < 4; ++row) {
      const double f = a[row][col] / a[col][col];
      for (int k = col; k < 5; ++k) a[row][k] -= f * a[col][k];
    }
  }
  for (int row = 3; row >= 0; --row) {
    double s = a[row][4];
    for (int k = row + 1; k < 4; ++k) s -= a[row][k] * x[k];
    x[row] = s / a[row][row];
  }
  return true;
}

// Up to count damped Gauss-Newton iterations on the relative power error.
// current and sum (with fit.error) are kept consistent.
void dampedSteps(Fit& fit, Params& current, double& sum, int count) {
  double lambda = 0.001;
  for (int iteration = 0; iteration < count; ++iteration) {
    double m[4][4] = {}, g[4] = {};
    const double b0 = current.b0();
    for (int k = 0; k < kPoints; ++k) {
      const double c1 = fit.cos1[k], c2 = fit.cos2[k];
      const double n = numeratorPower(current, c1, c2), d = denominatorPower(current, c1, c2);
      const double rho = n * fit.inverseTarget[k] / d;
      const double dnB0 = 2 * b0 + 2 * current.b1 * c1 + 2 * current.b2 * c2;
      const double dnB1 = 2 * current.b1 + 2 * (b0 + current.b2) * c1;
      const double dnB2 = 2 * current.b2 + 2 * current.b1 * c1 + 2 * b0 * c2;
      const double ddA1 = 2 * current.a1 + 2 * (1 + current.a2) * c1;
      const double ddA2 = 2 * current.a2 + 2 * current.a1 * c1 + 2 * c2;
      // Chain rule for the power ratio: b0 rises with a1 and a2 and falls with b1 and b2, so dnB0
      // enters each column with that sign.
      const double j[4] = {rho * (dnB0 / n - ddA1 / d), rho * (dnB0 / n - ddA2 / d), rho * (dnB1 - dnB0) / n,
                           rho * (dnB2 - dnB0) / n};
      const double w = fit.weight[k];
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m[r][c] += w * j[r] * j[c];
        g[r] += w * j[r] * fit.error[k];
      }
    }
    bool accepted = false;
    double before = sum;
    for (int attempt = 0; attempt < 4 && !accepted; ++attempt) {
      double a[4][5];
      for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) a[r][c] = m[r][c];
        // A larger lambda shortens the step; the added 1e-18 keeps a pivot above zero when a
        // column of m is all zero. The matrix is rebuilt for each attempt because solve4
        // overwrites it.
        a[r][r] = a[r][r] * (1 + lambda) + 1e-18;
        a[r][4] = -g[r];
      }
      double delta[4];
      if (!solve4(a, delta)) return;
      const Params trial{current.a1 + delta[0], current.a2 + delta[1], current.b1 + delta[2], current.b2 + delta[3]};
      double errors[kPoints];
      const double trialSum = errorSum(fit, trial, errors);
      // The trial fills its own errors array, so a rejected step leaves fit.error matching
      // current.
      if (trialSum < sum) {
        current = trial;
        sum = trialSum;
        std::copy(errors, errors + kPoints, fit.error);
        accepted = true;
      } else {
        lambda *= 10;
      }
    }
    if (!accepted) return;
    // Stops when the sum fell by at most a millionth, but only under light damping: with a large
    // lambda a small gain may just mean a short step.
    if (before * 1e-6 >= before - sum && lambda <= 0.001) return;
    lambda *= 0.3;
  }
}

// The matched start: zeros where the analogue shelf has them, denominator
// fitted in closed form. False on any failure.
bool matchedStart(const Fit& fit, double rate, double fc, double a, double gain, double q, Params& out) {
  // The analogue zeros lie at the corner divided by sqrt(a), and d is 1 / a, so theta0 is their
  // undamped angle per sample.
  const double d = std::pow(10.0, -gain / 40);
  const double theta0 = 2 * kPi * fc * std::sqrt(d) / rate;
  const double kappa = -theta0 / (2 * q);
  const double r = std::exp(kappa);
  const double rho = std::expm1(kappa);
  double h, l, m;
  if (q > 0.5) {
    const double theta = std::min(theta0 * std::sqrt(1 - 1 / (4 * q * q)), kPi);
    h = std::sin(theta / 2);
    l = -2 * r * std::cos(theta);
    m = 4 * r;
  } else {
    const double theta = theta0 * std::sqrt(1 / (4 * q * q) - 1);
    h = std::sinh(theta / 2);
    l = -2 * r * std::cosh(theta);
    m = -4 * r;
  }
  // p1 equals 1 + l + r * r, the numerator at z = 1, written without the cancellation that a low
  // corner, with r near 1, would bring. p2 is the numerator at z = -1.
  const double p1 = m * h * h + rho * rho;
  const double p2 = 1 - l + r * r;
  double sxx = 0, sxy = 0, syy = 0, sxz = 0, syz = 0;
  for (int k = 0; k < kPoints; ++k) {
    const double s = (1 - fit.cos1[k]) / 2, c = 1 - s;
    const double omega = std::asin(std::sqrt(s)) * rate / (kPi * fc);
    // Numerator power in terms of s = sin^2(w / 2); divided by the shelf's power it gives u, the
    // denominator power wanted here. Only the factors of s and 4 * s * c are fitted, since unit
    // gain at DC fixes the factor of c at p1 * p1. Dividing by u makes the fit relative.
    const double pp = p2 * p2 * s + p1 * p1 * c - 16 * r * r * s * c;
    const double u = pp / airShelfPower(a, q, omega);
    if (!(u > 0)) continue;
    const double x = s / u, y = 4 * s * c / u, z = 1 - p1 * p1 * c / u;
    sxx += x * x;
    sxy += x * y;
    syy += y * y;
    sxz += x * z;
    syz += y * z;
  }
  const double det = syy * sxx - sxy * sxy;
  if (det == 0 || std::isnan(det)) return false;
  const double qq = std::sqrt(std::max((syy * sxz - syz * sxy) / det, 0.0));
  const double v = (std::fabs(p1) + qq) / 2;
  // For denominator coefficients w0, w1, w2 before normalising, v is w0 + w2 and g is (w0 - w2)^2,
  // so w below is w0.
  const double g = v * v + (syz * sxx - sxz * sxy) / det;
  if (!(g >= 0)) return false;
  const double w = (std::sqrt(g) + v) / 2;
  if (!(w > 1e-12)) return false;
  const double a2 = (v - w) / w;
  if (!(a2 < 1 && -a2 < 1)) return false;
  const double t = (std::fabs(p1) - qq) / 2;
  if (!(1 + a2 > std::fabs(t) / w)) return false;
  // b0 needs no entry: with p1 = 1 + l + r * r, Params::b0 works out to 1 / w.
  out = {t / w, a2, l / w, r * r / w};
  return true;
}

// The cookbook high shelf has gain 1 at DC, so its b0 is left to Params::b0.
Params cookbookStart(double rate, double fc, double a, double q) {
  const double theta = 2 * kPi * fc / rate;
  const double c = std::cos(theta);
  const double sigma = std::sqrt(a) * std::sin(theta) / q;
  const double a0 = (a + 1) - (a - 1) * c + sigma;
  Params p;
  p.b1 = -2 * a * ((a - 1) + (a + 1) * c) / a0;
  p.b2 = a * ((a + 1) + (a - 1) * c - sigma) / a0;
  p.a1 = 2 * ((a - 1) - (a + 1) * c) / a0;
  p.a2 = ((a + 1) - (a - 1) * c - sigma) / a0;
  return p;
}

void write(const Params& p, double b0, double b2, BiquadCoeffs& out) { out = {b0, p.b1, b2, p.a1, p.a2}; }

}  // namespace

// For 6 dB, a is 1.4125 and the power rises from 1 at DC through a^2 = 1.995 at omega = 1 to a^4 =
// 3.981 far above.
double airShelfPower(double a, double q, double omega) {
  const double o2 = omega * omega;
  const double mid = a * o2 / (q * q);
  return a * a * ((1 - a * o2) * (1 - a * o2) + mid) / ((a - o2) * (a - o2) + mid);
}

// Needs a non-zero b0. For example (2, 1, 0.5, 0.4, 0.2) becomes (0.5, 0.2, 0.1, 0.5, 0.25).
BiquadCoeffs inverseOf(const BiquadCoeffs& c) { return {1 / c.b0, c.a1 / c.b0, c.a2 / c.b0, c.b1 / c.b0, c.b2 / c.b0}; }

bool strictlyStable(double a1, double a2) {
  return std::fabs(a2) < 0.999999 && a1 < 1 + a2 - 1e-9 && -a1 < 1 + a2 - 1e-9;
}

void designAirShelf(const AirShelfRequest& request, BiquadCoeffs& out) {
  const double rate = request.rate, f0 = request.corner, gain = request.gain, q = request.q;
  out = BiquadCoeffs{};
  if (!(gain > 1e-6)) return;
  const double a = std::pow(10.0, gain / 40);

  Fit fit;
  const double upper = std::min(0.46 * rate, 21000.0);
  const double lower = std::min(1000.0, 0.5 * upper);
  const double step = std::pow(lower / 20, 1.0 / 6);
  for (int k = 0; k < kPoints; ++k) {
    // Six points spaced geometrically from 20 Hz, then 18 spaced evenly from lower to upper. At 48
    // kHz that is 20 to about 521 Hz, then 1000 to 21000 Hz in steps of about 1176 Hz.
    const double f = k < 6 ? 20 * std::pow(step, k) : lower + (k - 6) * (upper - lower) / 17;
    const double w = 2 * kPi * f / rate;
    fit.cos1[k] = std::cos(w);
    fit.cos2[k] = std::cos(2 * w);
    // Uses the requested f0, not the capped fc below, so the fit still aims at the true shelf when
    // the corner lies above 0.45 * rate.
    fit.inverseTarget[k] = 1 / airShelfPower(a, q, f / f0);
    fit.weight[k] = 1;
    fit.error[k] = 0;
  }

  const double fc = std::min(f0, 0.45 * rate);
  Params start;
  if (!matchedStart(fit, rate, fc, a, gain, q, start)) start = cookbookStart(rate, fc, a, q);
  // Stored before the fit, so the returns below leave this start as the result.
  write(start, start.b0(), start.b2, out);
  if (!strictlyStable(start.a1, start.a2)) return;

  Params current = start;
  double sum = evaluate(fit, current, fit.error);
  if (sum == kInf) return;

  Params best;
  double bestLargest = kInf;
  bool found = false;
  // Compares the largest unweighted error, which stays comparable between passes whose weights
  // differ. A later pass that turns out worse therefore cannot displace an earlier candidate.
  const auto record = [&] {
    double errors[kPoints];
    if (errorSum(fit, current, errors) == kInf) return;
    double largest = 0;
    for (double e : errors) largest = std::max(largest, std::fabs(e));
    if (largest < bestLargest) {
      bestLargest = largest;
      best = current;
      found = true;
    }
  };

  dampedSteps(fit, current, sum, 6);
  record();
  for (int pass = 0; pass < 4; ++pass) {
    double total = 0;
    for (int k = 0; k < kPoints; ++k) {
      // Points with large errors gain influence in the next step. The 1e-12 keeps a point that is
      // matched exactly from losing its weight for good, and the scaling below restores a mean
      // weight of 1.
      fit.weight[k] *= std::fabs(fit.error[k]) + 1e-12;
      total += fit.weight[k];
    }
    if (!(total > 0)) break;
    for (double& w : fit.weight) w *= 24 / total;
    // The weights have changed, so the old sum can no longer be compared with a trial's.
    sum = errorSum(fit, current, fit.error);
    dampedSteps(fit, current, sum, 1);
    record();
  }
  if (!found) return;

  double b0 = best.b0(), b2 = best.b2;
  const double b1 = best.b1;
  if (!std::isfinite(b0) || !std::isfinite(b1) || !std::isfinite(b2) || !strictlyStable(best.a1, best.a2)) return;
  const bool minimumPhase = b0 > 0 && b0 > -b2 && b2 < b0 && b0 + b2 > std::fabs(b1);
  if (!minimumPhase) {
    if (!(b0 + b2 > std::fabs(b1) && b2 > 0 && b2 > b0 && b2 > -b0)) return;
    // Both zeros lie outside the unit circle here. Swapping b0 and b2 mirrors them inside, with
    // the same power at every frequency and the same sum, hence the same gain at DC.
    std::swap(b0, b2);
  }
  write(best, b0, b2, out);
}

}  // namespace zent::dsp
