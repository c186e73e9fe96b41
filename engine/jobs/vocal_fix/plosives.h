// The vocal fix's plosive phase: short bursts of energy below 150 Hz in the
// channels' mean, standing 10 dB above their local medians both against the
// rest of the spectrum and in level, are turned down in every channel's low
// band by exactly that excess, fading over one hop at the edges.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/foundations/filters/biquad.h"

namespace zent::engine::jobs::vocal_fix {

// [first, last) filtered forwards then backwards by the biquad (zero phase,
// zero initial state, no padding).
std::vector<double> zeroPhaseBiquad(const double* first, const double* last, const dsp::BiquadCoeffs& c);

// The 150 Hz, Q 1/sqrt 2 low-pass at `rate`.
dsp::BiquadCoeffs plosiveLowPass(double rate);

// n: frames of channel 0 (at least 1). Returns the number of bursts treated.
int64_t reducePlosives(std::vector<std::vector<double>>& channels, double rate, int64_t n);

}  // namespace zent::engine::jobs::vocal_fix
