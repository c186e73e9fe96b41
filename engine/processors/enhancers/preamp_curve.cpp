/*
 * Evaluates a soft-clipping cubic with a quadratic knee, and averages it over three successive
 * inputs to reduce aliasing. set derives the knee width, the clip point and the per-region cubics,
 * so it has to run before the region table is used. adaa forms divided differences of the second
 * antiderivative and falls back on the first antiderivative or the curve itself where inputs
 * nearly coincide. The caller owns the input history that adaa shifts.
 */
#include "engine/processors/enhancers/preamp_curve.h"

#include <cmath>

namespace zent::dsp {
namespace {

constexpr double kTiny = 1e-9;

double sign(double x) { return x < 0.0 ? -1.0 : 1.0; }

}  // namespace

void PreampCurve::set(double a2In, double a3In, double uIn, double rIn) {
  a2 = a2In;
  a3 = a3In;
  u = uIn;
  r = rIn;
  // With u = 0.5 and r = 1, C is 1 and Dc is 1.5. Without a2 and a3, f(1.5) = 1.5 - 1/2 = 1 = r,
  // so knee and flat part meet without a step. Equal u and r would make C zero, and half divides
  // by it.
  C = 2.0 * (r - u);
  Dc = 2.0 * r - u;
  const double half = 1.0 / (2.0 * C);
  const double k[5][4] = {
      {-r + a2 * Dc * Dc - a3 * Dc * Dc * Dc, 0.0, 0.0, 0.0},
      {u * u * half, 1.0 + u / C, a2 + half, a3},
      {0.0, 1.0, a2, a3},
      {-u * u * half, 1.0 + u / C, a2 - half, a3},
      {r + a2 * Dc * Dc + a3 * Dc * Dc * Dc, 0.0, 0.0, 0.0},
  };
  // The divisors fit the closed form over three inputs, whose sums hold 3, 6 and 10 products. For
  // three equal inputs x they cancel, and the form gives back the cubic at x.
  for (int i = 0; i < 5; ++i) region[i] = {k[i][0], k[i][1] / 3.0, k[i][2] / 6.0, k[i][3] / 10.0};
}

double PreampCurve::f(double x) const {
  const double c = std::fabs(x);
  const double s = sign(x);
  if (c >= Dc) return s * r + a2 * Dc * Dc + a3 * s * Dc * Dc * Dc;
  const double poly = x + a2 * x * x + a3 * x * x * x;
  if (c <= u) return poly;
  return poly - s * (c - u) * (c - u) / (2.0 * C);
}

double PreampCurve::kappa(double x) const { return x + a2 * x * x + a3 * x * x * x - f(x); }

double PreampCurve::K1(double x) const {
  const double c = std::fabs(x);
  if (c <= u) return 0.0;
  if (c < Dc) return (c - u) * (c - u) * (c - u) / (6.0 * C);
  const double s = sign(x);
  const double d2 = Dc * Dc, d3 = d2 * Dc;
  // The constants continue the knee branch: at c = Dc both give C * C / 6, because Dc - r is C /
  // 2. A jump here would show up as a spike in adaa's differences.
  return s * a2 * ((c * c * c - d3) / 3.0 - d2 * (c - Dc)) + a3 * ((c * c * c * c - d3 * Dc) / 4.0 - (c - Dc) * d3) +
         C * C / 6.0 + ((c - r) * (c - r) - C * C / 4.0) / 2.0;
}

double PreampCurve::K2(double x) const {
  const double c = std::fabs(x);
  if (c <= u) return 0.0;
  const double s = sign(x);
  if (c < Dc) {
    const double k = c - u;
    return s * k * k * k * k / (24.0 * C);
  }
  const double e = c - Dc;
  const double d2 = Dc * Dc, d3 = d2 * Dc, d4 = d3 * Dc, d5 = d4 * Dc;
  const double c2 = c * c, c4 = c2 * c2;
  const double cr = c - r;
  return s * (a3 * ((c4 * c - d5) / 20.0 - d4 * e / 4.0 - d3 * e * e / 2.0) + (-C * C * C / 8.0 + cr * cr * cr) / 6.0 +
              C * C * e / 24.0 + C * C * C / 24.0) +
         a2 * ((c4 - d4) / 12.0 - d3 * e / 3.0 - d2 * e * e / 2.0);
}

double PreampCurve::F1(double x) const {
  const double x2 = x * x;
  return x2 / 2.0 + a2 * x2 * x / 3.0 + a3 * x2 * x2 / 4.0 - K1(x);
}

double PreampCurve::F2(double x) const {
  const double x2 = x * x;
  return x2 * x / 6.0 + a2 * x2 * x2 / 12.0 + a3 * x2 * x2 * x / 20.0 - K2(x);
}

template <bool Knee>
double PreampCurve::adaa(double x0, double& x1, double& x2) const {
  auto first = [this](double x) { return Knee ? K1(x) : F1(x); };
  auto second = [this](double x) { return Knee ? K2(x) : F2(x); };
  double y;
  if (std::fabs(x0 - x2) > kTiny) {
    // A near-zero gap would divide rounding noise by almost nothing, so the slope of the second
    // antiderivative is replaced by the first at the midpoint.
    const double d1 = std::fabs(x0 - x1) > kTiny ? (second(x0) - second(x1)) / (x0 - x1) : first((x0 + x1) / 2.0);
    const double d2 = std::fabs(x1 - x2) > kTiny ? (second(x1) - second(x2)) / (x1 - x2) : first((x1 + x2) / 2.0);
    y = 2.0 * (d1 - d2) / (x0 - x2);
  } else {
    const double m = (x0 + x2) / 2.0;
    if (std::fabs(m - x1) > kTiny) {
      // The limit of the same divided difference as x0 and x2 merge at m while x1 stays apart.
      y = (2.0 / (m - x1)) * (first(m) + (second(x1) - second(m)) / (m - x1));
    } else {
      y = Knee ? kappa((m + x1) / 2.0) : f((m + x1) / 2.0);
    }
  }
  x2 = x1;
  x1 = x0;
  return y;
}

// The template body is visible only in this source file, so other files can link just these two
// instances.
template double PreampCurve::adaa<false>(double, double&, double&) const;
template double PreampCurve::adaa<true>(double, double&, double&) const;

}  // namespace zent::dsp
