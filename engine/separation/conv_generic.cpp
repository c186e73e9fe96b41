/*
 * Builds the portable variant of the convolution loops by including the shared layer source under
 * its own macro settings, and picks between it and the AVX2 variant for callers.
 */
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "engine/foundations/maths/kernels.h"
#include "engine/separation/conv_kernels.h"

namespace zent::engine::jobs::convkernels {

namespace {

#define CONV_LANES 4
#define CONV_POSITIONS 3
#define CONV_TARGET
#include "engine/separation/conv_layers.inc"
#undef CONV_TARGET
#undef CONV_POSITIONS
#undef CONV_LANES

}  // namespace

const Kernels& genericKernels() {
  static constexpr Kernels kernels{stridedLayer, transposedLayer, outputLayer};
  return kernels;
}

const Kernels& selectedKernels() {
  // Asks first, as avx2Kernels needs processor support.
  return zent::dsp::kernelsAvx2() ? avx2Kernels() : genericKernels();
}

}  // namespace zent::engine::jobs::convkernels
