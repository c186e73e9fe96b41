#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"

namespace zent::dsp {

namespace {

// Compiled for AVX-512 on their own; called only when the processor has it.
#define FFT_LANES 8
#define FFT_TARGET __attribute__((target("avx512f")))
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

const fftkernels::Kernels& fftkernels::avx512Kernels() {
  static constexpr Kernels kernels{runStages, scaleAll, realForward, realInverse};
  return kernels;
}

}  // namespace zent::dsp
