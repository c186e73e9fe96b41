// The equaliser's stereo cascade kernel: a run of biquad sections (several
// bands one after the other) over both channels at once.
//
// A single biquad is bound by its own feedback: every sample waits for the
// previous one. Running the sections as a wavefront (section g on sample
// i - g while section 0 takes sample i) lets all sections and both channels
// advance in the same step. Each section still does exactly the operations of
// a transposed direct form II section run on its own, in the same order, so
// the results are bit for bit those of running the sections one after the
// other. A portable and an AVX2 variant exist, chosen like firSymmetric
// (ZENT_ENGINE_KERNELS=generic forces the portable one).
//
// Real-time safe: no allocation, no locks.
#pragma once

namespace zent::dsp {

// One section shared by both channels: coefficients b0 b1 b2 a1 a2 and their
// per-sample increments (the coefficient at offset t is value - increment *
// t), and each channel's two states.
struct EqCascadeSection {
  const double* coefficients;
  const double* increments;
  double* left;   // z1, z2 of the left channel
  double* right;  // z1, z2 of the right channel
};

// Runs count sections in order over [start, end) of left and right in place.
// A section whose five increments are all 0 runs with fixed coefficients; the
// others take t = phase + (i - start) at sample i. With flush, states below
// 1e-30 become 0 afterwards.
void runEqCascade(const EqCascadeSection* sections, int count, double* left, double* right, int start, int end,
                  int phase, bool flush);
void runEqCascadeGeneric(const EqCascadeSection* sections, int count, double* left, double* right, int start,
                         int end, int phase, bool flush);
// Only call when the processor supports AVX2.
void runEqCascadeAvx2(const EqCascadeSection* sections, int count, double* left, double* right, int start, int end,
                      int phase, bool flush);

}  // namespace zent::dsp
