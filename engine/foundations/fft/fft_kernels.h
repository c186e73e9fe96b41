// Butterfly stages of the complex transform, in a portable and an AVX2 form.
// Both compute every radix-2 butterfly exactly as the portable scalar code
// does (only the grouping of stages into passes and the vector width differ),
// so they give identical bits.
#pragma once

namespace zent::dsp::fftkernels {

struct Stages {
  int n;                  // transform size, a power of two
  const double* cosines;  // per-stage twiddles: stage h at offset h - 1
  const double* sines;
};

// Runs every stage (half block 1, 2, 4, ..., n/2) on bit-reversed data.
void runGeneric(const Stages& stages, double* re, double* im);
// Only call when the processor supports AVX2.
void runAvx2(const Stages& stages, double* re, double* im);

}  // namespace zent::dsp::fftkernels
