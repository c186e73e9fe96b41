// The full tempo reading of a recording of 8 seconds or more.
#pragma once

#include <functional>
#include <vector>

#include "engine/analysis/tempo/tempo_records.h"

namespace zent::engine::analysis {

// frames: the frame pass's onset data; transients: the picked transients
// (positions at `rate`); mono: the signal. progress (may be empty) hears
// 0.4 .. 0.95. Short, silent or unsteady recordings read "short" or "none";
// std::runtime_error("the tempo reading has no choice to offer") when no
// octave can be offered.
TempoReading readTempo(const TempoFrames& frames, const std::vector<Transient>& transients, double rate,
                       const std::vector<float>& mono, const std::function<void(double)>& progress);

}  // namespace zent::engine::analysis
