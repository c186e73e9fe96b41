// The air enhancer's oversampled high-pass: the matched second-order
// Butterworth high-pass refined by a weighted least-squares fit of
// g (1 - z^-1)^2 / (1 + a1 z^-1 + a2 z^-2) to the analogue prototype on 16
// geometric points from 300 Hz to 26 kHz. Pure, reentrant, allocation-free;
// platform maths library.
#pragma once

#include "engine/foundations/filters/biquad.h"

namespace zent::dsp {

// One point of the fit grid at the oversampled rate.
struct HighPassFitPoint {
  double omegaAnalog;  // 2 pi f
  double cos1, sin1, cos2, sin2;  // of w = 2 pi f / rate and of 2w
};
constexpr int kHighPassFitPoints = 16;

void fillHighPassFitGrid(double rate, HighPassFitPoint (&grid)[kHighPassFitPoints]);

// Whether g (1 - z^-1)^2 / (1 + a1 z^-1 + a2 z^-2) is taken: g > 0 and the
// denominator inside the stability triangle.
bool acceptableHighPass(double g, double a1, double a2);

// Writes the matched high-pass at (rate, corner, 1/sqrt 2) into out and
// replaces it by the refined fit when that is acceptable; returns whether the
// fit was taken.
bool designAirHighPass(double rate, double corner, const HighPassFitPoint (&grid)[kHighPassFitPoints],
                       BiquadCoeffs& out);

}  // namespace zent::dsp
