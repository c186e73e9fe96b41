// The loops of the transforms, in a portable and an AVX2 form. Both compute
// every butterfly and every split step exactly as the plain scalar code would
// (only the grouping of stages into passes and the vector width differ), so
// they give identical bits.
#pragma once

namespace zent::dsp::fftkernels {

struct Stages {
  int n;                  // transform size, a power of two
  int bits;               // log2 n
  const int* rev;         // n entries, the bit-reversal permutation
  const double* cosines;  // per-stage twiddles: stage h at offset h - 1
  const double* sines;
};

struct Kernels {
  // The bit-reversal permutation and then every stage (half block 1, 2, 4,
  // ..., n/2), unscaled.
  void (*transform)(const Stages& stages, double* re, double* im);
  // The same transform of n values stored interleaved in `in` (real, imaginary,
  // ...), written to re and im.
  void (*transformFrom)(const Stages& stages, const double* in, double* re, double* im);
  // p[i] = p[i] * factor.
  void (*scale)(double* p, int count, double factor);
  // out[2i] = re[i] * factor, out[2i + 1] = im[i] * factor, for i < m.
  void (*interleaveScaled)(const double* re, const double* im, int m, double factor, double* out);
  // The real transform's split of bins 0..m-1 from the half-size spectrum z
  // (cos, sin: m entries of the split tables).
  void (*realSplit)(const double* zr, const double* zi, const double* cos, const double* sin, int m, double* outRe,
                    double* outIm);
  // The inverse's merge of bins 0..m into the half-size spectrum z.
  void (*realMerge)(const double* inRe, const double* inIm, const double* cos, const double* sin, int m,
                    double* zr, double* zi);
};

const Kernels& genericKernels();
// Only use when the processor supports AVX2 / AVX-512F.
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();
// The variant of the process's DSP kernel selection.
const Kernels& selectedKernels();

}  // namespace zent::dsp::fftkernels
