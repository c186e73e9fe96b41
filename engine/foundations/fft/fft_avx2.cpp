/*
 * Builds the passes of fft_stages.inc with four AVX2 lanes and gathers their entry points in a
 * constant table of function pointers. Callers reach a table through selectedKernels, which
 * chooses by processor features.
 */
#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/kernel_choice.h"

namespace zent::dsp {

namespace {

#include "engine/foundations/fft/fft_avx2_target.h"
#define FFT_LARGER_FIXED_ROWS fftkernels::avx2LargerFirstPass
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_LARGER_FIXED_ROWS
#undef FFT_SCHEDULED
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

const fftkernels::Kernels& fftkernels::avx2Kernels() {
  static constexpr Kernels kernels{runStages, scaleAll, realForward, realInverse};
  return kernels;
}

const fftkernels::Kernels& fftkernels::selectedKernels() {
  // Widest first: the AVX-512 test must precede the AVX2 one, and the generic table remains when
  // neither may run.
  if (kernelsUse(kFeatureAvx512f)) return avx512Kernels();
  return kernelsAvx2() ? avx2Kernels() : genericKernels();
}

}  // namespace zent::dsp
