// The mono mix the vocal fix analyses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

// One channel: a copy of it. Otherwise samples 0 .. n - 1 of every channel
// added in channel order, then scaled by 1 / channels.
std::vector<double> meanOfChannels(const std::vector<std::vector<double>>& channels, int64_t n);

}  // namespace zent::engine::jobs::vocal_fix
