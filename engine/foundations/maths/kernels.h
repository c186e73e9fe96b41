// Dispatched DSP kernels.
//
// firSymmetric is the inner loop of every oversampled processor, correlate
// that of the round-trip click detector. A portable and an AVX2 variant
// exist; the dispatched functions run the one the kernel choice names
// (kernel_choice.h: AVX2 where the processor and operating system support
// it, unless ZENT_ENGINE_KERNELS is exactly "generic"). Both variants give
// identical bits for the same input: every output is summed from 0.0 in
// increasing j, each term formed as (x[k + j] + x[k + taps - 1 - j]) * h[j]
// with no fused multiply-add.
//
// None of these allocate or lock; they may run on the audio thread.
#pragma once

#include "engine/foundations/maths/kernel_choice.h"

namespace zent::dsp {

// out[k] = sum over j < taps / 2 of h[j] * (x[k + j] + x[k + taps - 1 - j]),
// for k in [0, n). h holds the first half of a symmetric response (at least
// taps / 2 values), x at least n + taps - 1 samples. taps < 2 gives zeros. For
// an odd count the centre tap is not used, so callers pass even counts.
void firSymmetric(const double* h, int taps, const double* x, int n, double* out);
void firSymmetricGeneric(const double* h, int taps, const double* x, int n, double* out);
// Only call when the processor supports AVX2 (processorHas(kFeatureAvx2)).
void firSymmetricAvx2(const double* h, int taps, const double* x, int n, double* out);

// The two ends of a half-band stage: the filter above (f_k, for k in [0, n))
// joined with the centre branch.
// Up: y[2k] = f_k + f_k and y[2k + 1] = x[k + taps / 2]; y holds 2n samples.
// Down: y[k] = d_k * 0.5 + f_k, where d_k is head[k] for k < split and
// tail[k - split] after. y aliases none of the inputs. scratch: n doubles the
// variant may use.
void halfbandUp(const double* h, int taps, const double* x, int n, double* y, double* scratch);
void halfbandUpGeneric(const double* h, int taps, const double* x, int n, double* y, double* scratch);
void halfbandUpAvx2(const double* h, int taps, const double* x, int n, double* y, double* scratch);
void halfbandDown(const double* h, int taps, const double* x, int n, const double* head, int split,
                  const double* tail, double* y, double* scratch);
void halfbandDownGeneric(const double* h, int taps, const double* x, int n, const double* head, int split,
                         const double* tail, double* y, double* scratch);
void halfbandDownAvx2(const double* h, int taps, const double* x, int n, const double* head, int split,
                      const double* tail, double* y, double* scratch);

// Two up stages in one pass: y gets the 4n samples halfbandUp with hB gives
// for stage B's tapsB - 1 history samples followed by the 2n samples
// halfbandUp with hA gives for x (n inputs after tapsA - 1 history samples),
// bit for bit; historyB is then replaced by the last tapsB - 1 of B's inputs.
// Only with the AVX2 variant, n a multiple of 16, tapsB - 1 <= n / 2,
// n <= 256 and both tap counts in [2, 160]; otherwise returns false and
// touches nothing.
bool halfbandUpTwice(const double* hA, int tapsA, const double* x, const double* hB, int tapsB, double* historyB,
                     int n, double* y);
// Only call when the processor supports AVX2; checks the rest.
bool halfbandUpTwiceAvx2(const double* hA, int tapsA, const double* x, const double* hB, int tapsB,
                         double* historyB, int n, double* y);

// halfbandUpTwice for two channels of the same stages at once, written
// interleaved and scaled: with u_c the 4n samples halfbandUpTwice gives for
// x[c] and historyB[c], y[2i + c] = u_c[i] * scale[2 ((i + 2) / 4) + c],
// then times then[2 ((i + 2) / 4) + c] where then is given (each product
// rounded in that order). y holds 8n samples, scale and then 2 (n + 1).
// The shapes halfbandUpTwice takes; otherwise returns false and touches
// nothing.
bool halfbandUpTwiceBoth(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                         double* const historyB[2], int n, const double* scale, const double* then, double* y);
// Only call when the processor supports AVX2 (AVX-512F); checks the rest.
bool halfbandUpTwiceBothAvx2(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                             double* const historyB[2], int n, const double* scale, const double* then, double* y);
bool halfbandUpTwiceBothAvx512(const double* hA, int tapsA, const double* const x[2], const double* hB, int tapsB,
                               double* const historyB[2], int n, const double* scale, const double* then, double* y);
// The shapes the one-pass up forms take.
bool halfbandUpTwiceFits(int tapsA, int tapsB, int n);

// One down stage for halfbandDownTwice: h the first half of its taps
// coefficients, history its last taps - 1 filtered samples, delay its last
// taps / 2 delayed ones, oldest first (HalfbandStage's down state).
struct HalfbandDownState {
  const double* h = nullptr;
  int taps = 0;
  double* history = nullptr;
  double* delay = nullptr;
};

// Two down stages in one pass, bit for bit what halfbandDown gives for stage
// b on its history then 2n filtered samples, head b.delay and the 2n delayed
// samples (u, 2n samples), then for stage a on its history, carry and the
// odd samples of u, head a.delay and the even samples of u (y, n samples).
// Both histories and delays then hold their stage's last inputs and carry
// u's last sample. The phases come in runs of s = n / 2: vector i (four
// doubles at filtered + 4 i, 32-byte aligned) holds samples i + s q in lane
// q, for i < s; the b.taps - 1 vectors before filtered and the b.taps / 2
// before delayed are the kernel's to write. Only with the AVX2 variant
// (halfbandDownTwiceTakes says when); otherwise returns false and touches
// nothing.
bool halfbandDownTwice(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                       double* delayed, int n, double* y);
// Whether halfbandDownTwice runs these shapes: the AVX2 variant, n a
// multiple of 16 up to 256 and both tap counts even in [2, 160].
bool halfbandDownTwiceTakes(int tapsB, int tapsA, int n);
// The shapes the AVX2 variant takes.
bool halfbandDownTwiceFits(int tapsB, int tapsA, int n);
// Only call when the processor supports AVX2; checks the rest.
bool halfbandDownTwiceAvx2(const HalfbandDownState& b, const HalfbandDownState& a, double& carry, double* filtered,
                           double* delayed, int n, double* y);

// halfbandDownTwice for two channels of the same stages (b[c] and a[c] of
// channel c; the same taps), bit for bit what it gives for each: the phases
// in its runs, both channels' vector i side by side (eight doubles at
// filtered + 8 i, 64-byte aligned, channel 0's four first), with b.taps - 1
// such vectors before filtered and b.taps / 2 before delayed for the kernel
// to write; y[c] gets channel c's n samples. Only with the AVX-512 variant
// (halfbandDownTwiceBothTakes says when); otherwise returns false and
// touches nothing.
bool halfbandDownTwiceBoth(const HalfbandDownState b[2], const HalfbandDownState a[2], double carry[2],
                           double* filtered, double* delayed, int n, double* const y[2]);
bool halfbandDownTwiceBothTakes(int tapsB, int tapsA, int n);
// Only call when the processor supports AVX-512F; checks the rest.
bool halfbandDownTwiceBothAvx512(const HalfbandDownState b[2], const HalfbandDownState a[2], double carry[2],
                                 double* filtered, double* delayed, int n, double* const y[2]);

// out[k] = sum over j < taps of double(x[k + j]) * double(h[j]) for k in
// [0, n), summed from 0.0 in increasing j (each product of two floats is
// exact in double). x holds at least n + taps - 1 samples.
void correlate(const float* x, const float* h, int taps, int n, double* out);
void correlateGeneric(const float* x, const float* h, int taps, int n, double* out);
// Only call when the processor supports AVX2.
void correlateAvx2(const float* x, const float* h, int taps, int n, double* out);

}  // namespace zent::dsp
