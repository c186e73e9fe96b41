#include "engine/voice/voxolve_linear.h"

#include <cstddef>

#include "engine/voice/voxolve_kernels.h"

namespace zent::engine::jobs::voxolve {

void groupedLinear(const GroupedLinear& layer, const float* x, float* y) {
  const int inWidth = layer.inputs / layer.groups;
  const int outWidth = layer.outputs / layer.groups;
  const float* weights = layer.weights.data();
  for (int g = 0; g < layer.groups; ++g) {
    float* out = y + static_cast<ptrdiff_t>(g) * outWidth;
    for (int o = 0; o < outWidth; ++o) out[o] = 0.0f;
    for (int i = 0; i < inWidth; ++i) {
      const int row = g * inWidth + i;
      const float value = x[row];
      const float* w = weights + static_cast<ptrdiff_t>(row) * outWidth;
      addScaled(out, w, value, outWidth);
    }
  }
}

void relu(float* y, int count) {
  for (int k = 0; k < count; ++k) y[k] = y[k] > 0.0f ? y[k] : 0.0f;
}

PoolBody linearRows(const GroupedLinear& layer, const std::vector<float>& in, std::vector<float>& out) {
  return [&layer, &in, &out](int begin, int end) {
    for (int f = begin; f < end; ++f) {
      float* row = out.data() + static_cast<ptrdiff_t>(f) * layer.outputs;
      groupedLinear(layer, in.data() + static_cast<ptrdiff_t>(f) * layer.inputs, row);
      relu(row, layer.outputs);
    }
  };
}

}  // namespace zent::engine::jobs::voxolve
