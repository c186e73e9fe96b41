// The "air" high shelf of the vocal air and air prime enhancers: one biquad
// fitted to the analogue shelf's power response on 24 frequencies (a
// matched start, damped least squares, then reweighting towards the
// smallest largest error). Works also for corners near or above the Nyquist
// frequency. Every result has gain 1 at DC, is strictly stable and has a
// minimum-phase numerator, so its exact inverse is stable too.
//
// Pure, reentrant and allocation-free; platform maths library.
#pragma once

#include "engine/foundations/filters/biquad.h"

namespace zent::dsp {

struct AirShelfRequest {
  double rate;    // Hz
  double corner;  // f0, Hz
  double gain;    // dB
  double q;       // quality factor of the analogue shelf
};

// |T|^2 of the analogue high shelf with A = 10^(gain / 40) at the relative
// frequency omega = f / f0: 1 at DC, 10^(gain / 20) far above the corner.
double airShelfPower(double a, double q, double omega);

// Always writes a usable design; a gain that is not above 1e-6 dB (or NaN)
// gives the pass-through (1, 0, 0, 0, 0). Callers pass finite clamped values.
void designAirShelf(const AirShelfRequest& request, BiquadCoeffs& out);

// The exact inverse of a biquad (b0, b1, b2, a1, a2): its zeros become the
// poles. Stable when the numerator is minimum phase.
BiquadCoeffs inverseOf(const BiquadCoeffs& c);

// Whether a design is strictly stable: |a2| < 0.999999 and |a1| below
// 1 + a2 - 1e-9.
bool strictlyStable(double a1, double a2);

}  // namespace zent::dsp
