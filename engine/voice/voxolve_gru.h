// One GRU layer of the Voxolve network (256 inputs, 256 units, gates r, z,
// n) advanced over the frames of a segment: the input projections of all
// frames in parallel on a pool, then the recurrence frame by frame on the
// calling thread. Single precision, every product and sum its own
// operation, expf and tanhf from the C library.
#pragma once

#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

inline constexpr int kGruUnits = 256;

// input: steps x 256 floats; output: steps x 256, the state after each
// frame; state (256) is read before frame 0 and left after the last frame.
// Allocates steps x 768 + 768 floats.
void gru(const float* input, int steps, const GruLayer& layer, std::vector<float>& state, float* output,
         const Pool& pool);

}  // namespace zent::engine::jobs::voxolve
