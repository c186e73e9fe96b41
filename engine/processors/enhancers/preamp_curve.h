// The preamp's static soft-clipping curve and its second-order
// anti-aliasing.
//
// f(x) = x + a2 x^2 + a3 x^3 minus a quadratic knee between u and the clip
// point Dc = 2r - u, held flat beyond Dc. F1 and F2 are its first and second
// antiderivatives; kappa is the knee's deviation from the polynomial over the
// whole line, with K1 and K2 its antiderivatives. Between the breakpoints
// (-Dc, -u, u, Dc) the curve is one cubic per region. Pure arithmetic:
// real-time safe.
#pragma once

#include <array>

namespace zent::dsp {

struct PreampCurve {
  double a2 = 0.0, a3 = 0.0;  // quadratic and cubic coefficients
  double u = 1.0;             // knee start
  double r = 1.0;             // clip level
  double C = 0.0;             // knee width 2 (r - u)
  double Dc = 1.0;            // clip point 2 r - u
  // Per region (see regionOf): k0, k1 / 3, k2 / 6, k3 / 10 of its cubic.
  std::array<std::array<double, 4>, 5> region{};

  // Sets the constants and everything derived from them; u < r.
  void set(double a2, double a3, double u, double r);

  // 0: x <= -Dc, 1: -Dc < x < -u, 2: |x| <= u, 3: u < x < Dc, 4: x >= Dc.
  int regionOf(double x) const {
    if (x <= -Dc) return 0;
    if (x < -u) return 1;
    if (x <= u) return 2;
    return x < Dc ? 3 : 4;
  }

  double f(double x) const;
  double F1(double x) const;
  double F2(double x) const;
  double kappa(double x) const;
  double K1(double x) const;
  double K2(double x) const;

  // One second-order anti-aliased step of f (Knee false) or kappa (Knee
  // true) for the new input x0; x1 and x2 hold the two previous inputs (x1
  // newer) and are shifted on.
  template <bool Knee>
  double adaa(double x0, double& x1, double& x2) const;
};

}  // namespace zent::dsp
