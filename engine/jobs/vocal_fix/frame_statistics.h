// Statistics the vocal fix's analyses share: interpolated quantiles of values
// that may hold NaN, and a frame's linear autocorrelation through the FFT.
#pragma once

#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::jobs::vocal_fix {

// Sorts `values` (at least one) ascending with NaN last and returns the value
// at position p (n - 1), interpolated between its two neighbours.
double sortedQuantile(std::vector<double>& values, double p);

// re holds a zero-padded frame (the plan's size); on return re holds its
// autocorrelation (the inverse transform of its power spectrum) and im zeros.
void autocorrelationByFft(const dsp::Fft& fft, dsp::AlignedDoubles& re, dsp::AlignedDoubles& im);

}  // namespace zent::engine::jobs::vocal_fix
