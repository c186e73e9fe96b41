#include <cstring>

#include "engine/foundations/fft/fft_kernels.h"

namespace zent::dsp {

namespace {

#define FFT_LANES 2
#define FFT_TARGET
#include "engine/foundations/fft/fft_stages.inc"
#undef FFT_TARGET
#undef FFT_LANES

}  // namespace

void fftkernels::runGeneric(const Stages& stages, double* re, double* im) { runStages(stages, re, im); }

}  // namespace zent::dsp
