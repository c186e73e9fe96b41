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

// Below the top stages (or with every stage's twiddles per stage), passes of
// three, two or one stage: the stages in the pass that starts at half block
// h when the stages stop below `end`. Passes of three stop where their eight
// points would lie 4 KiB or more apart (too many streams in one cache set).
constexpr int kLargestRadix8 = 64;
constexpr int passStages(int h, int end) {
  const int left = __builtin_ctz(static_cast<unsigned>(end)) - __builtin_ctz(static_cast<unsigned>(h));
  return left >= 3 && left != 4 && h <= kLargestRadix8 ? 3 : left >= 2 ? 2 : 1;
}

// The passes from half block h up to `end`.
constexpr int passesBelow(int h, int end) {
  int passes = 0;
  for (; h < end; h <<= passStages(h, end)) ++passes;
  return passes;
}

// The stages (1 or 2) of the last pass to which the real transform's forward
// joins its split, for a half-size transform of n >= 64 points with every
// stage's twiddles per stage: one, whose columns fit in the registers,
// unless that takes a pass more than two.
constexpr int splitPassStages(int n) {
  const int block = n < kCacheBlock ? n : kCacheBlock;
  const auto passes = [&](int end) {
    return passesBelow(8, end < block ? end : block) + (end > block ? passesBelow(block, end) : 0);
  };
  return passes(n / 2) == passes(n / 4) ? 1 : 2;
}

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
  // splitStages: splitPassStages(n).
  void (*realForward)(const Stages& stages, int splitStages, const double* in, const double* cos, const double* sin,
                      double* zr, double* zi, double* outRe, double* outIm);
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
// The variant of the process's DSP kernel selection.
const Kernels& selectedKernels();

}  // namespace zent::dsp::fftkernels
