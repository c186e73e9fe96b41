/*
 * Applies a grouped linear layer to one row as a one-row matrix product per group, and wraps layer
 * plus rectifier as a pool body over frames.
 */
#include "engine/voice/voxolve_linear.h"

#include <cstddef>

#include "engine/voice/voxolve_kernels.h"

namespace zent::engine::jobs::voxolve {

void groupedLinear(const GroupedLinear& layer, const float* x, float* y) {
  // In the 32-group 3072 to 512 layer these are 96 and 16, so group 1 starts at x + 96, weights +
  // 1536 and y + 16.
  const int inWidth = layer.inputs / layer.groups;
  const int outWidth = layer.outputs / layer.groups;
  const float* weights = layer.weights.data();
  for (int g = 0; g < layer.groups; ++g)
    matrixRows(x + static_cast<ptrdiff_t>(g) * inWidth, 1, inWidth,
               weights + static_cast<ptrdiff_t>(g) * inWidth * outWidth, outWidth,
               y + static_cast<ptrdiff_t>(g) * outWidth);
}

void relu(float* y, int count) { reluRow(y, count); }

PoolBody linearRows(const GroupedLinear& layer, const std::vector<float>& in, std::vector<float>& out) {
  // Each frame writes its own row of out, so ranges on different threads share no output.
  return [&layer, &in, &out](int begin, int end) {
    for (int f = begin; f < end; ++f) {
      float* row = out.data() + static_cast<ptrdiff_t>(f) * layer.outputs;
      groupedLinear(layer, in.data() + static_cast<ptrdiff_t>(f) * layer.inputs, row);
      relu(row, layer.outputs);
    }
  };
}

}  // namespace zent::engine::jobs::voxolve
