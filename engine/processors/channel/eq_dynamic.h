// The detector and gain computer of a dynamic equaliser band.
//
// The detector filters a mono mix of the detector pair (chosen by the band's
// placement) and follows its magnitude with the band's attack and release;
// it also keeps a long-term power, an optional wide band-pass envelope for
// the neighbourhood reference, and one envelope per channel for unlinked
// stereo. The gain computer turns the envelopes into a gain change in dB by
// the smooth 10 dB step or, with the ratio law, by ratio and soft knee,
// limited by the band's range.
//
// Real-time safe: no allocation, no locks.
#pragma once

#include "engine/processors/channel/eq_band_state.h"

namespace zent::dsp {

// Eq-wide constants of the detector.
struct EqDetectorConstants {
  double longRise;    // long-term power rising, 0.4 s
  double longFall;    // long-term power falling, 2 s
  double amountStep;  // per-sample step of the automatic and neighbourhood fades, 20 ms
};

// Runs the detector over [start, end) of the detector pair.
void runEqDetector(EqBandState& s, const EqDetectorConstants& k, const double* left,
                   const double* right, int start, int end);

// Sets the envelopes below 1e-20 and the detector states and powers below
// 1e-30 to 0.
void flushEqDetector(EqBandState& s);

struct EqDynamicGain {
  double left;
  double right;
};

// Gain changes in dB for the left and right channel from the current
// envelopes; also sets meterLevelDb and meterGainDb. ratioLaw selects ratio
// and knee instead of the smooth step.
EqDynamicGain computeEqDynamicGain(EqBandState& s, bool ratioLaw);

}  // namespace zent::dsp
