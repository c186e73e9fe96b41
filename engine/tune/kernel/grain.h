// The grain resampler of all pitch and formant shifting: pitch-synchronous
// overlap-add of one grain, two channels at once. The grain is cut around a
// source position, read at a chosen speed, shaped by an asymmetric
// raised-cosine window (1 at the centre, 0 at the left and right reach),
// stripped of its window-weighted mean and added into output accumulators
// together with its window weight.
//
// Nothing is allocated and nothing is kept between calls (the kernel cache
// is the caller's), so the audio thread may call it once tuneTables() has
// been built.
#pragma once

namespace zent::tune {

// The grain, five consecutive doubles of the caller's block.
constexpr int kGrainAt = 0;      // output position of the grain centre (fractional)
constexpr int kGrainSource = 1;  // source position read at the centre
constexpr int kGrainScale = 2;   // source samples per output sample (1 = unchanged)
constexpr int kGrainLeft = 3;    // reach before the centre, output samples
constexpr int kGrainRight = 4;   // reach after the centre, output samples
constexpr int kGrainValues = 5;

// Interpolation types: 0 four-point cubic, 1 16-tap sinc, 2 banked 16-tap
// sinc, 3 banked 32-tap sinc, 4 banked 16-tap sinc on the float rings plus
// the float add rings at unit speed, 5 banked 16-tap sinc on the float rings.
constexpr int kKernelCache8 = 129 * 16;   // kernel cache of the 16-tap bank (types 2, 4, 5), then its key
constexpr int kKernelCache16 = 129 * 32;  // kernel cache of the 32-tap bank (type 3), then its key

// Adds one grain.
//   block[grainIndex .. + 4]   the grain (at, source, scale, left, right)
//   src0, src1, srcMask, base  double source rings: source position x lies at
//                              index (floor(x) - base) & srcMask
//   grain0, grain1, grainWindow, scratchLength
//                              scratch for the resampled grain and its window;
//                              a grain of more samples than scratchLength adds
//                              nothing
//   sum0, sum1, weight, outMask
//                              accumulators, addressed by output position & outMask
//   type                       0..5 (clamped)
//   kernel                     kernel cache for types 2 to 5 (kKernelCache8 or
//                              kKernelCache16 doubles, then the key; a key of -1
//                              forces a refill); may be null for types 0 and 1
//   low0, low1                 float source rings of types 4 and 5 (srcMask)
//   add0, add1                 float rings type 4 adds at unit speed (srcMask)
//   splitIndex                 index in block of type 4's split offset
//   dcIndex, gainIndex         indices in block of the DC factor and the gain,
//                              negative for 1
// A grain whose values are not finite, or lie beyond 2^52 samples, adds
// nothing.
void addGrain(const double* block, int grainIndex, const double* src0, const double* src1, unsigned srcMask,
              double* grain0, double base, double* grain1, double* grainWindow, long scratchLength, double* sum0,
              double* sum1, double* weight, unsigned outMask, int type, double* kernel, const float* low0,
              const float* low1, const float* add0, const float* add1, int splitIndex, int dcIndex, int gainIndex);

}  // namespace zent::tune
