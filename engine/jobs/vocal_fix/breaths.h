// The vocal fix's breath phase: the channels' mean measured every 10 ms
// (in-band level, pitch periodicity, spectral centroid, share above 4 kHz);
// stretches of quiet, unvoiced, not too bright hops near voiced sound are
// turned down by breathDb with 15 ms raised-cosine edges. Stretches with
// voice on both sides are left alone.
#pragma once

#include <cstdint>
#include <vector>

namespace zent::engine::jobs::vocal_fix {

// n: frames of channel 0 (at least 1); breathDb 3 to 30. Returns the number
// of stretches turned down.
int64_t reduceBreaths(std::vector<std::vector<double>>& channels, double rate, int64_t n, double breathDb);

}  // namespace zent::engine::jobs::vocal_fix
