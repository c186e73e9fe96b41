// The vocal fix's declip phase: flat runs on a channel's own highest or lowest
// value are rebuilt by autoregressive interpolation from the sound around
// them, and a rebuilt sample that falls back inside the clip level is pinned
// to it and the rest solved again.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

// Rate class of the vocal fix: 1 up to 70000 Hz, 2 up to 140000 Hz, 4 above.
int64_t rateFactor(double rate);

// Per channel: runs of 2 or more samples within |peak| 1e-5 of the channel's
// peak (each polarity only when it has 3 or more runs), grouped (gaps below
// 256 f samples, at most 1500 f clipped samples per group) and rebuilt over
// 512 f samples of context in three model passes. Returns the number of runs
// found over all channels. Samples outside the runs are never written.
int64_t repairClipping(std::vector<std::vector<double>>& channels, double rate);

}  // namespace zent::engine::jobs::vocal_fix
