#include <cstring>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/kernel_choice.h"

namespace zent::dsp {

namespace {

// Compiled for AVX2 on their own; called only when the processor has it.
#define FFT_LANES 4
#define FFT_TARGET __attribute__((target("avx2")))
// The real forward transform's first and last passes are long chains of
// dependent adds over few loop trips; scheduled before register allocation
// they run about a tenth faster (same operations, same bits). The other
// passes run as fast or faster without.
#if defined(__GNUC__) && !defined(__clang__)
#define FFT_SCHEDULED __attribute__((optimize("schedule-insns", "sched-pressure")))
#endif
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_SCHEDULED
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

const fftkernels::Kernels& fftkernels::avx2Kernels() {
  static constexpr Kernels kernels{runStages, scaleAll, realForward, realInverse};
  return kernels;
}

const fftkernels::Kernels& fftkernels::selectedKernels() {
  if (kernelsUse(kFeatureAvx512f)) return avx512Kernels();
  return kernelsAvx2() ? avx2Kernels() : genericKernels();
}

}  // namespace zent::dsp
