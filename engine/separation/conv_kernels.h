// The convolution loops behind network_eval.h, in a portable and an AVX2
// variant with identical results. Output tensors arrive sized.
#pragma once

#include "engine/separation/network_eval.h"

namespace zent::engine::jobs::convkernels {

struct Kernels {
  void (*strided)(const Tensor& input, const ConvLayer& layer, Tensor& output);
  void (*transposed)(const Tensor& input, const ConvLayer& layer, Tensor& output);
  void (*output)(const Tensor& input, const ConvLayer& layer, Tensor& output);
};

const Kernels& genericKernels();
// Only call when the processor supports AVX2.
const Kernels& avx2Kernels();
// The variant zent::dsp::kernelsName() names.
const Kernels& selectedKernels();

}  // namespace zent::engine::jobs::convkernels
