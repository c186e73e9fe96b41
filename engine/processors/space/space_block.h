// Small pieces of the block loop shared by the reverb and the echo.
// Real-time safe.
#pragma once

#include <algorithm>
#include <cmath>

#include "engine/processors/signal.h"

namespace zent::dsp {

// Raises peak to |v| when that is larger; a NaN wins and stays.
inline void raisePeak(double& peak, double v) {
  const double m = std::fabs(v);
  if (!std::isnan(peak) && !(m <= peak)) peak = m;
}

// The start of a process call: false when nothing is to run (no output
// channel; silence on every output before a usable prepare or beyond the
// prepared block size). Otherwise outputs past the second are zeroed.
inline bool admitBlock(double* const* outputs, int outputChannels, int frames, int capacity) {
  if (outputChannels < 1) return false;
  if (capacity == 0 || frames > capacity) {
    if (frames > 0) clearOutputs(outputs, outputChannels, frames);
    return false;
  }
  clearOutputs(outputs + std::min(outputChannels, 2), outputChannels - 2, std::max(frames, 0));
  return true;
}

}  // namespace zent::dsp
