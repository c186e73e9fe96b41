#include <cstring>

#include "engine/foundations/fft/fft_kernels.h"

namespace zent::dsp {

namespace {

// Compiled for AVX2 on their own; called only when the processor has it.
#define FFT_LANES 4
#define FFT_TARGET __attribute__((target("avx2")))
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

__attribute__((target("avx2"))) void fftkernels::runAvx2(const Stages& stages, double* re, double* im) {
  runStages(stages, re, im);
}

}  // namespace zent::dsp
