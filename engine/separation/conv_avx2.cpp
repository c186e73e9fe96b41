#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "engine/separation/conv_kernels.h"

namespace zent::engine::jobs::convkernels {

namespace {

// Compiled for AVX2 on their own (no FMA); called only when the processor
// has it.
#define CONV_LANES 8
#define CONV_POSITIONS 6
#define CONV_TARGET __attribute__((target("avx2")))
#include "engine/separation/conv_layers.inc"
#undef CONV_TARGET
#undef CONV_POSITIONS
#undef CONV_LANES

}  // namespace

const Kernels& avx2Kernels() {
  static constexpr Kernels kernels{stridedLayer, transposedLayer, outputLayer};
  return kernels;
}

}  // namespace zent::engine::jobs::convkernels
