// The Voxolve network's grouped linear layers: the input row is cut into G
// equal groups and output group g depends only on input group g. Sums start
// from zero and add single-precision products in ascending input order; no
// bias. Nothing here allocates.
#pragma once

#include <vector>

#include "engine/voice/voxolve_model.h"
#include "engine/voice/voxolve_pool.h"

namespace zent::engine::jobs::voxolve {

// y (layer.outputs floats) = the layer applied to x (layer.inputs floats).
void groupedLinear(const GroupedLinear& layer, const float* x, float* y);

// Every value that is not above 0 (a NaN, -0 and negatives) becomes +0.
void relu(float* y, int count);

// A pool body over the frames of a segment: row f of out (layer.outputs
// wide) = relu(layer of row f of in (layer.inputs wide)). The vectors are
// sized by the caller and must outlive the call.
PoolBody linearRows(const GroupedLinear& layer, const std::vector<float>& in, std::vector<float>& out);

}  // namespace zent::engine::jobs::voxolve
