// The loops of the transforms, in a portable and an AVX2 form. Both compute
// every butterfly and every split step exactly as the plain scalar code would
// (only the grouping of stages into passes and the vector width differ), so
// they give identical bits.
#pragma once

namespace zent::dsp::fftkernels {

// The stages with half blocks from 8 up to kCacheBlock / 2 run one block of
// kCacheBlock points after another, while the block stays in the first level
// cache (16 KiB of values). The top stages, from kCacheBlock up to n / 2, run
// over the whole transform in passes of two, and one last pass of one when
// their count is odd.
constexpr int kCacheBlock = 1024;

// Stages in the top pass that starts at half block h.
constexpr int topPassStages(int n, int h) { return n / h >= 4 ? 2 : 1; }

struct Stages {
  int n;                  // transform size, a power of two
  int bits;               // log2 n
  const int* rev;         // n entries, the bit-reversal permutation
  // Per-stage twiddles, stage h at offset h: of every stage, or when `top`
  // is set, of the stages below kCacheBlock.
  const double* cosines;
  const double* sines;
  // Null, or the twiddles of the top stages in the order their passes read
  // them, one stream per pass: for every 8 columns i..i+7 of a pass at half
  // block h, 8 cosines then 8 sines of stage h, and for a pass of two, those
  // of stage 2h at columns i and then i + h. The columns of a pass that lie
  // 8 KiB and more apart would otherwise read twiddles from as many lines of
  // one cache set as they read values.
  const double* top;
};

struct Kernels {
  // The bit-reversal permutation and then every stage (half block 1, 2, 4,
  // ..., n/2), unscaled.
  void (*transform)(const Stages& stages, double* re, double* im);

  // p[i] = p[i] * factor.
  void (*scale)(double* p, int count, double factor);
  // The forward transform of the 2n real samples `in` (n the size of
  // `stages`): the transform of the samples taken in pairs as complex values,
  // with zr, zi as work arrays, split into bins 0..n (cos, sin: the n split
  // twiddles).
  void (*realForward)(const Stages& stages, const double* in, const double* cos, const double* sin, double* zr,
                      double* zi, double* outRe, double* outIm);
  // The inverse of bins 0..n (inRe, inIm) into 2n samples `out`: the merge
  // into the half-size spectrum in zr, zi (work arrays), its inverse
  // transform, and the samples taken from it in pairs.
  void (*realInverse)(const Stages& stages, const double* inRe, const double* inIm, const double* cos,
                      const double* sin, double* zr, double* zi, double* out);
};

const Kernels& genericKernels();
// Only use when the processor supports AVX2 / AVX-512F.
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();
// The widest variant the kernel choice lets run (maths/kernel_choice.h).
const Kernels& selectedKernels();

}  // namespace zent::dsp::fftkernels
