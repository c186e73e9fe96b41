// Processing state of one equaliser band, and the biquad cascades that run it.
//
// A band keeps its smoothing (frequency, gain and Q ramp to their targets in
// 8 steps over 128 samples, then follow a 6 ms one-pole), its dynamic
// detector, and up to 9 biquad sections in two coefficient sets: primary
// (every placement) and secondary (the right channel of a stereo dynamic
// band). Each set interpolates from its active towards its target
// coefficients over one 16-sample control step.
//
// Everything here is real-time safe: no allocation, no locks.
#pragma once

#include <cstdint>

#include "engine/foundations/filters/eq_band.h"

namespace zent::dsp {

inline constexpr int kEqSections = kEqBandMaxSections;  // room per band
inline constexpr int kEqCoefficients = kEqSections * 5;
inline constexpr int kEqControlStep = 16;
inline constexpr int kEqBlock = 128;

// Where a band acts.
enum EqPlacement : uint32_t {
  kEqStereo = 0,
  kEqLeft = 1,
  kEqRight = 2,
  kEqMid = 3,
  kEqSide = 4,
};

struct EqCoefficientSet {
  double active[kEqCoefficients];
  double target[kEqCoefficients];
  double increment[kEqCoefficients];
};

// A value with a two-stage smoother: target -> ramped (linear or geometric
// steps) -> smoothed (one-pole).
struct EqSmoothed {
  double target;
  double ramped;
  double smoothed;
  double step;

  void jump(double v) {
    target = ramped = smoothed = v;
  }
};

// A value with the ramp stage only.
struct EqRamped {
  double target;
  double ramped;
  double step;
};

struct EqBandState {
  // Switches.
  bool active;
  uint32_t shape;
  uint32_t slope;
  uint32_t placement;
  bool dynamic;
  bool dynamicFadingOut;
  bool forceDesign;  // the next design goes straight into the active set
  bool moving;       // some smoothing still runs
  bool usesKey;

  // Static smoothing (step: freqStep / qStep ratios, gainStep dB).
  EqSmoothed freq;
  EqSmoothed gain;
  EqSmoothed q;
  int rampCount;

  // Dynamic smoothing.
  EqSmoothed range;
  EqSmoothed threshold;
  EqSmoothed detectorFreq;  // step is a ratio
  EqRamped knee;
  EqRamped ratioSlope;
  EqRamped linkShare;
  int dynamicRampCount;
  uint32_t mode;
  uint32_t detectorSource;
  int autoOn;
  int neighbourOn;
  double autoAmount;
  double neighbourAmount;

  // Detector.
  double attack;
  double release;
  double envelope;
  double longTermPower;
  double bandPassEnvelope;
  double bandPass[5];
  double bandPassState[2];
  double bandwidthCorrection;
  double detector[5];
  double detectorState[2];
  double channelEnvelope[2];
  double channelDetectorState[2][2];
  double meterGainDb;
  double meterLevelDb;

  EqBandRecord designRecord;

  // Cascade.
  int sectionCount;
  EqCoefficientSet primary;
  EqCoefficientSet secondary;
  bool crossfadePending;
  double filterState[2][kEqSections][2];  // channel slot, section, state

  // Fade.
  bool fading;
  int fadePosition;
};

// Every field at its reset value: targets at the band defaults, coefficients
// and states 0, meterLevelDb -180.
void resetEqBandState(EqBandState& s);

// Zeroes the filter states of the cascade.
void clearEqFilterStates(EqBandState& s);
// Zeroes the envelopes, band-pass and detector states and the per-channel
// detector states (not the cascade, not the long-term power).
void clearEqDetector(EqBandState& s);

// True when nothing of the band moves or rings any more.
bool isBandSettled(const EqBandState& s);

// Runs the band's sections over signal[start, end) in place, channel slot
// `slot`. Coefficients at the t-th sample are value - increment * (phase + t).
// With flush, states below 1e-30 become 0 afterwards.
void runBandCascade(EqBandState& s, const double* coefficients, const double* increments, int slot,
                    double* signal, int start, int end, int phase, bool flush);

// Applies the band by placement over [start, end) of left and right; the
// secondary set serves the right channel of a stereo placement. scratch and
// scratchCopy are work areas at least `end` long.
void applyBandCascade(EqBandState& s, double* left, double* right, int start, int end, int phase,
                      bool flush, const double* secondaryCoefficients,
                      const double* secondaryIncrements, double* scratch, double* scratchCopy);

}  // namespace zent::dsp
