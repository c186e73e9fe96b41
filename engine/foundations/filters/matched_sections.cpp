// The matched peak, shelves, pass filters and band-pass.
#include <algorithm>
#include <cmath>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/filters_internal.h"
#include "engine/foundations/filters/matched.h"

namespace zent::dsp {

using namespace filters_detail;

namespace {

// Smaller gains in either direction skip the design and take the pass-through branch. A NaN gain
// fails that comparison and goes on to the design.
constexpr double kSilentGainDb = 1e-6;

MatchedDesign makeDesign(double rate, double frequency, double gainDb, double q) {
  MatchedDesign d;
  d.rate = rate;
  d.frequency = frequency;
  d.gain = gainDb;
  d.q = q;
  return d;
}

void startDesign(MatchedDesign& d) { d.f0 = clampDesignFrequency(d.frequency, d.rate); }

void setPoles(MatchedDesign& d, double frequency, double q) {
  d.poleFrequency = frequency;
  d.poleQ = q;
  matchPoles(d);
}

void setTarget(MatchedDesign& d, int shape, double gainFactor, double q) {
  d.shape = shape;
  d.gainFactor = gainFactor;
  d.shapeQ = q;
}

// Works from the signed gain and the caller's q, not from the boost or pole values, so it can
// replace a section at any stage, even after a failed inversion. startDesign must have set f0.
void fallBack(MatchedDesign& d, Cookbook form, double* section) {
  designCookbook(form, section, d.rate, d.f0, d.gain, d.q, d.fallback);
}

// Forms the section from B0 (= A0), B1, B2 when the terms allow it and keeps
// it when usable.
bool tryPeakTerms(MatchedDesign& d, double* section) {
  if (!numeratorTermsValid(d.B0, d.B1, d.B2)) return false;
  numeratorFromTerms(d.B0, d.B1, d.B2, d.a1, d.a2, section);
  return usableSection(section);
}

// A boost of |gain|: DC and the centre exact, first fitted on the grid, then
// with zero slope at the centre.
bool designPeakBoost(MatchedDesign& d, double A, double* section) {
  const double top = matchedTopFrequency(d.rate);
  const double fc = std::min(d.f0, 0.98 * top);
  d.evalFrequency = fc;
  matchedResponse(d);
  const double phiC = d.phi;
  const double Dc = d.denominator;
  const double Tc = d.numerator;
  const double w = 1.0 - phiC;
  d.B0 = d.A0;
  // Making the centre exact ties the two unknowns together: B1 = K - 4 w B2. Only B2 is left to
  // fit.
  const double K = (Tc - w * d.A0) / phiC;

  const double start = std::max(10.0, std::min(fc / 4.0, top / 16.0));
  double sumE2 = 0.0;
  double sumYE = 0.0;
  const FrequencyGrid grid = frequencyGrid(start, top);
  for (int k = 0; k < kGridPoints; ++k) {
    d.evalFrequency = grid.at(k);
    matchedResponse(d);
    const double phi = d.phi;
    const double T = d.numerator;
    // E is what one unit of B2 adds once B1 has been replaced through K, and y is the error left
    // at B2 = 0. Both are relative to T, so the best B2 is sumYE / sumE2.
    const double E = (4.0 * phi * (1.0 - phi) - 4.0 * w * phi) / T;
    const double y = 1.0 - (K * phi + d.A0 * (1.0 - phi)) / T;
    sumE2 += E * E;
    sumYE += y * E;
  }
  if (sumE2 > 0.0) {
    d.B2 = sumYE / sumE2;
    d.B1 = K - 4.0 * w * d.B2;
    if (tryPeakTerms(d, section)) return true;
  }

  // The second attempt solves two equations at the centre: the numerator equals G times the
  // denominator, and their slopes in phi keep the same ratio. S is G times the denominator's
  // slope.
  const double G = A * A * A * A;
  const double S = G * (4.0 * (w - phiC) * d.A2 + d.A1 - d.A0);
  d.B2 = (Dc * G - phiC * S - d.A0) / (4.0 * phiC * phiC);
  d.B1 = S + d.A0 + 4.0 * (phiC - w) * d.B2;
  return tryPeakTerms(d, section);
}

}  // namespace

void matchedPeakSection(MatchedDesign& d, double* out) {
  startDesign(d);
  if (std::fabs(d.gain) < kSilentGainDb) {
    writePassThrough(out);
    return;
  }
  const double A = std::pow(10.0, std::fabs(d.gain) / 40.0);
  // The target's denominator has damping a / (A Q), so the poles need a Q of A times q. At 12 dB
  // and q = 1 that is about 2.
  setPoles(d, d.f0, A * d.q);
  setTarget(d, kMatchedPeak, A, d.q);
  // A cut is the boost of the same size inverted, so the two mirror each other. If the inversion
  // is refused, the cookbook form is designed with the negative gain.
  if (designPeakBoost(d, A, out) && (d.gain >= 0.0 || invertSection(out))) return;
  fallBack(d, Cookbook::Peak, out);
}

void matchedShelfSection(MatchedDesign& d, bool high, double* out, int slot) {
  double* section = out + slot;
  startDesign(d);
  if (std::fabs(d.gain) < kSilentGainDb) {
    writePassThrough(section);
    return;
  }
  // Always the shelf whose lows are louder; inverted for the other direction.
  const double A = std::pow(10.0, (high ? -1.0 : 1.0) * std::fabs(d.gain) / 40.0);
  const double rootA = std::sqrt(A);
  // The root of A moves the poles to where the target's denominator has its corner. For 12 dB at
  // 1000 Hz rootA is about 1.413 for a low shelf and 0.708 for a high one, and both place the
  // poles near 708 Hz.
  setPoles(d, high ? d.f0 * rootA : d.f0 / rootA, d.q);
  setTarget(d, high ? kMatchedHighShelf : kMatchedLowShelf, A, d.q);
  // Fixes the DC gain exactly: A^4 in power for the low shelf, 1 for the high shelf.
  d.B0 = high ? d.A0 : A * A * A * A * d.A0;
  if (fitMatchedNumerator(d, out, slot, 6.0)) {
    // The high shelf is designed as a cut, so +6 dB is fitted as -6 dB and then inverted.
    const bool asDesigned = high ? d.gain <= 0.0 : d.gain >= 0.0;
    if (asDesigned || invertSection(section)) return;
  }
  fallBack(d, high ? Cookbook::HighShelf : Cookbook::LowShelf, section);
}

void matchedLowPassSection(MatchedDesign& d, double* out, int slot) {
  startDesign(d);
  setPoles(d, d.f0, d.q);
  setTarget(d, kMatchedLowPass, 1.0, d.q);
  // Equal DC terms above and below give exactly unit gain at DC.
  d.B0 = d.A0;
  if (fitMatchedNumerator(d, out, slot, 6.0)) return;
  fallBack(d, Cookbook::LowPass, out + slot);
}

void matchedHighPassSection(MatchedDesign& d, double* out, int slot) {
  // The numerator is b0 (1 - z^-1)^2, so only b0 is fitted.
  startDesign(d);
  setPoles(d, d.f0, d.q);
  setTarget(d, kMatchedHighPass, 1.0, d.q);
  const double top = matchedTopFrequency(d.rate);
  const double start = std::min(d.f0 / 2.0, top / 4.0);
  double sumR = 0.0;
  double sumR2 = 0.0;
  const FrequencyGrid grid = frequencyGrid(start, top);
  for (int k = 0; k < kGridPoints; ++k) {
    d.evalFrequency = grid.at(k);
    matchedResponse(d);
    const double r = d.phi * d.phi / d.numerator;
    sumR += r;
    sumR2 += r * r;
  }
  // The squared numerator is 16 b0^2 phi^2, so the relative error at a point is 1 - 16 b0^2 r.
  // Least squares gives 16 b0^2 = sumR / sumR2.
  const double b0 = std::sqrt(sumR / sumR2) / 4.0;
  double* section = out + slot;
  // A zero or NaN sum gives a b0 that is not finite, which ends in the cookbook form.
  if (std::isfinite(b0) && stablePoles(d.a1, d.a2)) {
    writeSection(section, b0, -2.0 * b0, b0, d.a1, d.a2);
    return;
  }
  fallBack(d, Cookbook::HighPass, section);
}

void designMatchedPeak(double* out, double rate, double frequency, double gainDb, double q) {
  MatchedDesign d = makeDesign(rate, frequency, gainDb, q);
  matchedPeakSection(d, out);
}

void designMatchedShelf(bool high, double* out, double rate, double frequency, double gainDb, double q) {
  MatchedDesign d = makeDesign(rate, frequency, gainDb, q);
  matchedShelfSection(d, high, out, 0);
}

void designMatchedHighPass(double* out, double rate, double frequency, double q) {
  MatchedDesign d = makeDesign(rate, frequency, 0.0, q);
  matchedHighPassSection(d, out, 0);
}

void designMatchedLowPass(double* out, double rate, double frequency, double q) {
  MatchedDesign d = makeDesign(rate, frequency, 0.0, q);
  matchedLowPassSection(d, out, 0);
}

void designMatchedBandPass(double* out, double rate, double frequency, double q) {
  // A zero at DC, and exactly 1 with zero phase at the centre.
  MatchedDesign d = makeDesign(rate, frequency, 0.0, q);
  startDesign(d);
  setPoles(d, d.f0, q);
  const double w = kTwoPi * d.f0 / rate;
  const double s1 = std::sin(w);
  const double c1 = std::cos(w);
  const double s2 = std::sin(2.0 * w);
  const double c2 = std::cos(2.0 * w);
  // Numerator and denominator are set equal at the centre, real and imaginary parts separately. R
  // is the imaginary part; b1 is eliminated through it, which leaves one equation for b2.
  const double R = -(d.a1 * s1 + d.a2 * s2);
  const double t = (c1 - 1.0) / s1;
  const double b2 = (t * R + (c2 * d.a2 + (c1 * d.a1 + 1.0))) / (c2 - 1.0 - s2 * t);
  const double b1 = (-R - s2 * b2) / s1;
  // Taking b0 as -b1 - b2 makes the coefficients sum to zero, which is the zero at DC.
  writeSection(out, -b1 - b2, b1, b2, d.a1, d.a2);
  if (!usableSection(out)) fallBack(d, Cookbook::BandPass, out);
}

}  // namespace zent::dsp
