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

// The real transform's own tables, for a half-size transform of n points.
struct Split {
  const double* cos;  // n entries, cos(2 pi k / 2n)
  const double* sin;  // n entries, sin(2 pi k / 2n)
  // Null below 64 points; else the twiddles of the forward transform's last
  // stage and split in the order its loop reads them (lastTwiddleCount
  // values): for every 8 columns i..i+7 (i = 1, 9, 17, .. up to n/4) with
  // their partners j..j+7 = n/2 - i - 7.., 8 values each of the stage's
  // cosines and sines at i, at j, then the split's cosines and sines at i,
  // n/2 + j, n/2 + i and j. Read as one stream, they share no cache set with
  // the columns, whose pairs n/2 apart crowd one set from 1024 points on.
  const double* last;
};

// The size of Split::last for n points.
constexpr int lastTwiddleCount(int n) { return n >= 64 ? 3 * n : 0; }

struct Kernels {
  // The bit-reversal permutation and then every stage (half block 1, 2, 4,
  // ..., n/2), unscaled.
  void (*transform)(const Stages& stages, double* re, double* im);

  // p[i] = p[i] * factor.
  void (*scale)(double* p, int count, double factor);
  // The forward transform of the 2n real samples `in` (n the size of
  // `stages`): the transform of the samples taken in pairs as complex values,
  // with zr, zi as work arrays, split into bins 0..n.
  void (*realForward)(const Stages& stages, const double* in, const Split& split, double* zr, double* zi,
                      double* outRe, double* outIm);
  // The inverse of bins 0..n (inRe, inIm) into 2n samples `out`: the merge
  // into the half-size spectrum in zr, zi (work arrays), its inverse
  // transform, and the samples taken from it in pairs.
  void (*realInverse)(const Stages& stages, const double* inRe, const double* inIm, const Split& split, double* zr,
                      double* zi, double* out);
};

// The AVX2 first pass of the real forward transform (the bit reversal from
// interleaved values and the first three stages) for n = 4096 and 8192,
// with the row distance compiled in; only when the processor supports AVX2.
// A file of its own, so that the smaller sizes' passes keep their places to
// each other in the AVX2 code (their speed moves by up to a sixth with
// where they lie modulo 4 KiB).
void avx2LargerFirstPass(const Stages& stages, const double* in, double* re, double* im);

const Kernels& genericKernels();
// Only use when the processor supports AVX2 / AVX-512F.
const Kernels& avx2Kernels();
const Kernels& avx512Kernels();
// The widest variant the kernel choice lets run (maths/kernel_choice.h).
const Kernels& selectedKernels();

}  // namespace zent::dsp::fftkernels
