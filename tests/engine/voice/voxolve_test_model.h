// A Voxolve model filled in memory with seeded values of the sizes the
// weights reader binds: weights with a spread of 1/sqrt(fan-in), norms with
// scales near 1 and small shifts, so that activations stay near unit scale.
#pragma once

#include <cstdint>

#include "engine/voice/voxolve_model.h"

namespace zent::engine::jobs::voxolve {

VoxolveModel seededModel(uint32_t seed);

}  // namespace zent::engine::jobs::voxolve
