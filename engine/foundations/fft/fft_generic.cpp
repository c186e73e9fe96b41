/*
 * Builds the same passes with two lanes and an empty target attribute, so this table needs no
 * processor feature check.
 */
#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"

namespace zent::dsp {

namespace {

#define FFT_LANES 2
#define FFT_TARGET
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

const fftkernels::Kernels& fftkernels::genericKernels() {
  static constexpr Kernels kernels{runStages, scaleAll, realForward, realInverse};
  return kernels;
}

}  // namespace zent::dsp
