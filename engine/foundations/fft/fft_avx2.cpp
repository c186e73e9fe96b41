#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/kernels.h"

namespace zent::dsp {

namespace {

// Compiled for AVX2 on their own; called only when the processor has it.
#define FFT_LANES 4
#define FFT_TARGET __attribute__((target("avx2")))
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

const fftkernels::Kernels& fftkernels::avx2Kernels() {
  static constexpr Kernels kernels{runStages, scaleAll, realForward, realInverse};
  return kernels;
}

const fftkernels::Kernels& fftkernels::selectedKernels() {
  const char* widest = widestKernelsName();
  if (std::strcmp(widest, "avx512") == 0) return avx512Kernels();
  return std::strcmp(widest, "avx2") == 0 ? avx2Kernels() : genericKernels();
}

}  // namespace zent::dsp
