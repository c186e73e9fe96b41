// Matched biquad designs and the cut cascade.
//
// Matched designs keep the analogue prototype's response up to the top of the
// audio band: their poles are the analogue poles mapped through z = e^(sT),
// their numerators are fitted to the analogue magnitude on a logarithmic grid
// or solved from exact constraints. Every matched design checks its section and
// falls back to the cookbook form (biquad.h) with the same frequency, signed
// gain and q when the section is not finite or not stable, or when a fitted
// numerator misses its target by more than 3 dB at a point of its fit (an
// ill-conditioned fit: poles very close to DC with a high Q). None reports an
// error.
//
// The numerator is carried as three terms of phi = sin^2(w / 2):
//   |B|^2 = B0 (1 - phi) + B1 phi + B2 4 phi (1 - phi),
// and the squared denominator likewise as A0, A1, A2.
//
// Pure and reentrant apart from the MatchedDesign record the caller passes;
// nothing allocates. Platform maths library throughout.
#pragma once

namespace zent::dsp {

// Analogue target shapes of MatchedDesign::shape; any value above 5 is a notch.
enum MatchedShape : int {
  kMatchedPeak = 0,
  kMatchedLowShelf = 1,
  kMatchedHighShelf = 2,
  kMatchedLowPass = 3,
  kMatchedHighPass = 4,
  kMatchedBandPass = 5,
  kMatchedNotch = 6,
};

// Working record of the matched designers: the caller fills rate, frequency,
// gain and q, the designers fill the rest.
struct MatchedDesign {
  double rate = 48000.0;      // sample rate, Hz
  double frequency = 1000.0;  // design frequency asked for, Hz
  double gain = 0.0;          // dB; 0 for the pass filters
  double q = 0.7071067811865476;
  int shape = kMatchedPeak;  // analogue target of matchedResponse

  double f0 = 0.0;          // the clamped design frequency, Hz
  double gainFactor = 1.0;  // A of the target
  double shapeQ = 0.0;      // Q of the target
  double evalFrequency = 0.0;

  // Outputs of matchedResponse at evalFrequency.
  double phi = 0.0;          // sin^2(pi * evalFrequency / rate)
  double target = 0.0;       // analogue squared magnitude H
  double denominator = 0.0;  // D, squared magnitude of the matched denominator
  double numerator = 0.0;    // T = D * H

  double poleFrequency = 0.0;  // inputs of matchPoles
  double poleQ = 0.0;
  double a1 = 0.0;  // matched denominator
  double a2 = 0.0;
  double A0 = 0.0;  // denominator in phi form
  double A1 = 0.0;
  double A2 = 0.0;
  double B0 = 0.0;  // numerator's fixed DC term
  double B1 = 0.0;  // fitted terms
  double B2 = 0.0;

  double fallback[6] = {};  // unnormalised cookbook coefficients of a fallback
};

// Slope table of the cut cascade, dB per octave; the order is slope / 6.
inline constexpr int kCutSlopeCount = 9;
inline constexpr int kCutSlopes[kCutSlopeCount] = {6, 12, 18, 24, 30, 36, 48, 72, 96};
inline constexpr int kCutMaxSections = 8;

// Butterworth section Qs per slope index; row 0 and unused entries are zero.
// Filled by a static initialiser before main, read-only afterwards.
extern double ButterworthQTable[kCutSlopeCount][kCutMaxSections];
void buildButterworthQTable();

// Top of the fitting grids: min(0.485 * rate, 21000); NaN passes through.
double matchedTopFrequency(double rate);

// Sets a1, a2, A0, A1, A2 from rate, poleFrequency and poleQ. A poleQ of 0.5
// or below (or NaN) takes the hyperbolic branch: two real poles.
void matchPoles(MatchedDesign& design);

// Sets phi, target, denominator and numerator at evalFrequency from rate, f0,
// shape, gainFactor, shapeQ and A0..A2.
void matchedResponse(MatchedDesign& design);

// Least-squares fit of B1 and B2 with B0 given, on 16 log-spaced points from
// gridStart to matchedTopFrequency (gridStart 0: max(10, min(fc / 6, top / 40)))
// plus the centre fc = min(f0, 0.98 * top) weighted by centreWeight. Writes the
// section at the slot and returns whether it is usable: finite, stable and
// within 3 dB of the target at every point of the fit.
bool fitMatchedNumerator(MatchedDesign& design, double* out, int slot, double centreWeight, double gridStart = 0.0);

// The record-level sections clamp frequency into f0 first.
void matchedPeakSection(MatchedDesign& design, double* out);
void matchedShelfSection(MatchedDesign& design, bool high, double* out, int slot);
void matchedLowPassSection(MatchedDesign& design, double* out, int slot);
void matchedHighPassSection(MatchedDesign& design, double* out, int slot);

// Cascade of 6 to 96 dB per octave from slot 0: a matched first-order section
// for odd orders, then Butterworth-spaced matched biquads whose last one has
// its Q scaled by q / (1 / sqrt 2). Returns the number of sections (1 to 8);
// a slope index outside 0..8 writes nothing and returns 0. The record's q is
// left as it was.
int designCutCascade(MatchedDesign& design, int slopeIndex, bool highPass, double* out);

// One-section wrappers.
void designMatchedPeak(double* out, double rate, double frequency, double gainDb, double q);
void designMatchedShelf(bool high, double* out, double rate, double frequency, double gainDb, double q);
void designMatchedHighPass(double* out, double rate, double frequency, double q);
void designMatchedLowPass(double* out, double rate, double frequency, double q);
// Exactly 1 with zero phase at the centre, exactly 0 at DC.
void designMatchedBandPass(double* out, double rate, double frequency, double q);

}  // namespace zent::dsp
