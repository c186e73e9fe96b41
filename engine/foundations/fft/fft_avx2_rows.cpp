#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"

namespace zent::dsp {

namespace {

// The same passes as fft_avx2.cpp, of which this file uses only the first
// pass of two sizes: the rest goes unused here.
#include "engine/foundations/fft/fft_avx2_target.h"
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#include "engine/foundations/fft/fft_stages.inc"
#pragma GCC diagnostic pop
#undef FFT_SCHEDULED
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

__attribute__((target("avx2"))) void fftkernels::avx2LargerFirstPass(const Stages& stages, const double* in, double* re,
                                                                     double* im) {
  if (stages.bits == kLargestFixedRows + 1) reversalAndFirstStagesFromOf<kLargestFixedRows + 1>(stages, in, re, im);
  else reversalAndFirstStagesFromOf<kLargestFixedRows + 2>(stages, in, re, im);
}

}  // namespace zent::dsp
