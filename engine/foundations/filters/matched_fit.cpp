// Poles, analogue targets and the numerator fit shared by the matched designs.
#include <algorithm>
#include <cmath>

#include "engine/foundations/filters/filters_internal.h"
#include "engine/foundations/filters/matched.h"

namespace zent::dsp {

using namespace filters_detail;

namespace filters_detail {

// Both comparisons are false for a NaN coefficient, so a NaN denominator counts as unstable. With
// a1 = -1.8 and a2 = 0.81 the second test reads 1.81 > 1.8 and passes.
bool stablePoles(double a1, double a2) { return std::fabs(a2) < 1.0 && 1.0 + a2 > std::fabs(a1); }

bool usableSection(const double* section) {
  return std::isfinite(section[0]) && std::isfinite(section[1]) && std::isfinite(section[2]) &&
         stablePoles(section[3], section[4]);
}

bool numeratorTermsValid(double B0, double B1, double B2) {
  // Written as negated comparisons so that a NaN term is refused before its square root is taken.
  if (!(B0 >= 0.0) || !(B1 >= 0.0)) return false;
  const double W = (std::sqrt(B0) + std::sqrt(B1)) / 2.0;
  return W * W + B2 >= 0.0;
}

// The square roots of B0 and B1 are the response at DC and at Nyquist: b0 + b1 + b2 gives the
// first and b0 - b1 + b2 the second. The product b0 * b2 comes out as -B2 / 4, which supplies the
// middle term. Taking the positive root keeps b0 at least as large as |b2|. B0 = 1 with B1 = B2 =
// 0 gives W = 0.5 and the section 0.5, 0.5, 0. Callers run numeratorTermsValid first, since W * W
// + B2 is the radicand here.
void numeratorFromTerms(double B0, double B1, double B2, double a1, double a2, double* out) {
  const double W = (std::sqrt(B0) + std::sqrt(B1)) / 2.0;
  const double b0 = (W + std::sqrt(W * W + B2)) / 2.0;
  const double b1 = (std::sqrt(B0) - std::sqrt(B1)) / 2.0;
  writeSection(out, b0, b1, W - b0, a1, a2);
}

FrequencyGrid frequencyGrid(double start, double top) {
  return FrequencyGrid{start, top, std::pow(top / start, 1.0 / (kGridPoints - 1))};
}

double FrequencyGrid::at(int k) const {
  // Returned directly so that rounding in the power cannot move the last point off top.
  if (k == kGridPoints - 1) return top;
  return start * std::pow(ratio, k);
}

// The old numerator, divided by b0, becomes the new denominator, so its zeros must pass the pole
// test. On false the section is left untouched.
bool invertSection(double* section) {
  const double b0 = section[0];
  if (!(std::fabs(b0) > 1e-12)) return false;
  const double n1 = section[1] / b0;
  const double n2 = section[2] / b0;
  if (!stablePoles(n1, n2)) return false;
  writeSection(section, 1.0 / b0, section[3] / b0, section[4] / b0, n1, n2);
  return true;
}

}  // namespace filters_detail

double matchedTopFrequency(double rate) { return std::min(0.485 * rate, 21000.0); }

void matchPoles(MatchedDesign& d) {
  const double w = kTwoPi * d.poleFrequency / d.rate;
  const double decay = -w / (2.0 * d.poleQ);
  const double c = std::exp(decay);
  // 1 + a1 + a2 nearly cancels for poles close to DC. Both branches build it from expm1 and a
  // half-angle sine or hyperbolic sine instead, which keeps A0 accurate at low frequencies.
  const double e = std::expm1(decay);
  if (d.poleQ > 0.5) {
    // The pole angle stops at pi; a larger one would fold back below Nyquist.
    const double wd = std::min(w * std::sqrt(1.0 - 1.0 / (4.0 * d.poleQ * d.poleQ)), 3.141592653589793);
    const double sigma = std::sin(wd / 2.0);
    d.a1 = -2.0 * c * std::cos(wd);
    const double root = 4.0 * c * sigma * sigma + e * e;
    d.A0 = root * root;
  } else {
    // At poleQ = 0.5 the root is zero and the two real poles coincide.
    const double wd = w * std::sqrt(1.0 / (4.0 * d.poleQ * d.poleQ) - 1.0);
    const double sigma = std::sinh(wd / 2.0);
    d.a1 = -2.0 * c * std::cosh(wd);
    const double root = e * e - 4.0 * c * sigma * sigma;
    d.A0 = root * root;
  }
  d.a2 = c * c;
  const double nyquist = 1.0 - d.a1 + d.a2;
  d.A1 = nyquist * nyquist;
  d.A2 = -4.0 * d.a2;
}

namespace {

// Here a is frequency over f0 and the result is a power ratio. At a = 1 the peak gives A^4, so
// with A = 10^(dB / 40) a 12 dB peak has A near 1.995 and returns about 15.85. The low shelf runs
// from A^4 at DC to 1 far above f0, the high shelf the other way round.
double analogueTarget(int shape, double a, double A, double Q) {
  const double a2 = a * a;
  const double notchTerm = (1.0 - a2) * (1.0 - a2);
  const double delta = notchTerm + (a / Q) * (a / Q);
  switch (shape) {
    case kMatchedPeak: {
      const double up = A * a / Q;
      const double down = a / (A * Q);
      return (notchTerm + up * up) / (notchTerm + down * down);
    }
    case kMatchedLowShelf:
    case kMatchedHighShelf: {
      const double mid = std::sqrt(A) * a / Q;
      const double low = (A - a2) * (A - a2) + mid * mid;
      const double high = (1.0 - A * a2) * (1.0 - A * a2) + mid * mid;
      return shape == kMatchedLowShelf ? A * A * low / high : A * A * high / low;
    }
    case kMatchedLowPass:
      return 1.0 / delta;
    case kMatchedHighPass:
      return a2 * a2 / delta;
    case kMatchedBandPass:
      return (a / Q) * (a / Q) / delta;
    default:
      return notchTerm / delta;
  }
}

// An ill-conditioned fit (poles very close to DC, a resonance below the grid)
// can give a stable section that misses its target by tens of dB; such a
// section is refused so that the caller falls back to the cookbook form.
constexpr double kFitPowerLimit = 2.0;  // about 3 dB either way

bool nearTargets(const double* section, const double* phis, const double* targets, int count) {
  const double dc = section[0] + section[1] + section[2];
  const double nyquist = section[0] - section[1] + section[2];
  const double middle = -16.0 * section[0] * section[2];
  for (int k = 0; k < count; ++k) {
    const double phi = phis[k];
    const double T = targets[k];
    if (!(T > 0.0)) continue;
    const double power = dc * dc * (1.0 - phi) + nyquist * nyquist * phi + middle * phi * (1.0 - phi);
    const double ratio = power / T;
    // Negated so that a NaN ratio also refuses the section.
    if (!(ratio < kFitPowerLimit && ratio > 1.0 / kFitPowerLimit)) return false;
  }
  return true;
}

}  // namespace

// Needs f0, the target fields and the matched denominator in place, so matchPoles has to run
// before it.
void matchedResponse(MatchedDesign& d) {
  const double s = std::sin(3.141592653589793 * d.evalFrequency / d.rate);
  const double phi = s * s;
  d.phi = phi;
  d.target = analogueTarget(d.shape, d.evalFrequency / d.f0, d.gainFactor, d.shapeQ);
  d.denominator = d.A0 * (1.0 - phi) + d.A1 * phi + d.A2 * 4.0 * phi * (1.0 - phi);
  d.numerator = d.denominator * d.target;
}

bool fitMatchedNumerator(MatchedDesign& d, double* out, int slot, double centreWeight, double gridStart) {
  const double top = matchedTopFrequency(d.rate);
  const double fc = std::min(d.f0, 0.98 * top);
  // At 48000 Hz top is 21000, so fc = 1000 starts the grid at 166.7 Hz, while fc = 5000 starts it
  // at 525.
  const double start = gridStart > 0.0 ? gridStart : std::max(10.0, std::min(fc / 6.0, top / 40.0));
  // phi and T of the grid points and the centre, kept for the final check.
  double phis[kGridPoints + 1];
  double targets[kGridPoints + 1];
  double s11 = 0.0, s12 = 0.0, s22 = 0.0, y1 = 0.0, y2 = 0.0;
  const FrequencyGrid grid = frequencyGrid(start, top);
  for (int k = 0; k <= kGridPoints; ++k) {
    const bool centre = k == kGridPoints;
    d.evalFrequency = centre ? fc : grid.at(k);
    matchedResponse(d);
    phis[k] = d.phi;
    targets[k] = d.numerator;
    const double T = d.numerator;
    if (!(T > 0.0)) continue;
    const double weight = centre ? centreWeight : 1.0;
    const double phi = d.phi;
    // Dividing by T makes the error relative, so quiet parts of the response count as much as loud
    // ones. The fit minimises the weighted square of y - B1 u1 - B2 u2.
    const double u1 = phi / T;
    const double u2 = 4.0 * phi * (1.0 - phi) / T;
    const double y = 1.0 - d.B0 * (1.0 - phi) / T;
    s11 += weight * (u1 * u1);
    s12 += weight * (u1 * u2);
    s22 += weight * (u2 * u2);
    y1 += weight * (y * u1);
    y2 += weight * (y * u2);
  }

  const double det = s11 * s22 - s12 * s12;
  if (det == 0.0 || std::isnan(det)) return false;
  // B1 is held at zero or above because numeratorFromTerms takes its root; B2 keeps the value of
  // the unclamped solution.
  d.B1 = std::max(0.0, (y1 * s22 - y2 * s12) / det);
  d.B2 = (s11 * y2 - y1 * s12) / det;
  if (!numeratorTermsValid(d.B0, d.B1, d.B2)) return false;
  double* section = out + slot;
  // The slot is written before the last checks, so after a false return it may hold a refused
  // section that the caller must overwrite.
  numeratorFromTerms(d.B0, d.B1, d.B2, d.a1, d.a2, section);
  return usableSection(section) && nearTargets(section, phis, targets, kGridPoints + 1);
}

}  // namespace zent::dsp
