// The designs of zent-tape2's tape machine: the machine constants by tape
// speed, equalisation standard and tape formulation; a least-squares fit of
// an analogue first-order shelf to a digital first-order section; the record
// emphasis and its exact inverse; the hiss shape and its A-weighted level
// normaliser; playback head loss; the bias shelf; the HF-sense high-pass; the
// head-bump trio; and the modulation set of wow, flutter and scrape.
//
// Every function is pure: a function of the rate and the settings passed in.
// Sections are (b0, b1, b2, a1, a2) with a0 = 1. None allocates; they call
// the C library's maths and are meant for prepare and parameter reads, not
// for every sample.
#pragma once

#include <array>

#include "engine/processors/colour/ramped_biquad.h"

namespace zent::dsp {

// Speed 0, 1, 2 (0.5, 1 and 2 times 0.381 m/s); standard 0 (NAB) and 1 (IEC);
// tape formulation 0 and 1.
struct TapeMachineTable {
  double speedFactor[3];
  double highTimeConstant[2][3];  // T1 in s, by standard then speed
  double lowTimeConstant[2][3];   // T2 in s; 0: none
  double driveOffsetDb[2];        // by tape
  double modulationMultiplier[3];
  double curveShape[2];  // by tape
  double hissDb[3];
  double biasSlopeDb[3];  // per unit of bias below 0.6
  double hfSenseScale[2];  // k2, by tape
  double hissGain[2];      // by tape
};

extern const TapeMachineTable tapeMachineTable;

// A first-order section (c0 + c1 z^-1) / (1 - p z^-1).
struct ShelfSection {
  double c0, c1, p;
};

// The section whose magnitude best matches (on a log grid of 40 points from
// 200 Hz to min(20500, 0.49 rate)) the analogue power
// dcGain^2 (1 + (w / zeroOmega)^2) / (1 + (w / poleOmega)^2), w in rad/s,
// with its DC gain exact. Equal corners give the plain gain.
ShelfSection fitShelfSection(double rate, double zeroOmega, double poleOmega, double dcGain);

// |H| of a section at hz.
double sectionMagnitude(const SectionCoefficients& c, double hz, double rate);

// Record emphasis of a speed and standard, and its exact inverse.
SectionCoefficients designEmphasis(int speed, int standard, double rate);
SectionCoefficients invertSection(const SectionCoefficients& c);

// The hiss shape of a speed and standard, and the gain that gives uniform
// noise in [-1, 1) through it a unit A-weighted RMS level from 20 Hz to
// min(20000, 0.49 rate).
SectionCoefficients designHissShape(int speed, int standard, double rate);
double hissNormaliser(const SectionCoefficients& shape, double rate);

// Gap and spacing loss of the playback head ("hfloss" 0 to 1 sets the
// spacing): a two-pole low-pass at the loss's -6 dB point with a fitted
// numerator, unity at DC.
SectionCoefficients designHeadLoss(int speed, double hfloss, double rate);

// A first-order shelf above about 10 kHz x speed factor, lifting the highs
// for bias below 0.6 and cutting them above; the identity at 0.6.
SectionCoefficients designBiasShelf(int speed, double bias, double rate);

// The head bump: peak at 35 Hz x speed factor, dip at twice that, and a low
// shelf at half of it, scaled by "bump" (0 to 1).
std::array<SectionCoefficients, 3> designBump(int speed, double bump, double rate);

struct EqualisationSet {
  SectionCoefficients emphasis, deEmphasis, hissShape;
  double hissNormaliser;
};
EqualisationSet equalisationSet(int speed, int standard, double rate);

// Six oscillators (two of wow, four of flutter) and three noise band-passes
// (wow, flutter, scrape).
struct SpeedSet {
  SectionCoefficients hfSense;  // two matched first-order high-passes
  double k3;                    // the HF-sense rate
  double rotationCos[6], rotationSin[6], amplitude[6];
  SectionCoefficients noise[3];
  double noiseGain[3];
};
SpeedSet speedSet(int speed, double rate);

}  // namespace zent::dsp
