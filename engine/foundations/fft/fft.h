// Radix-2 Fourier transforms in double precision, and the periodic Hann window.
//
// Fft is a complex transform of a power-of-two size n, working in place on
// separate real and imaginary arrays. RealFft transforms a real signal of a
// power-of-two length N >= 2 through an Fft of N / 2 points.
//
// Results are the same bits on every machine: the cos and sin tables and the
// window come from the correctly rounded functions of the maths facade, and
// every butterfly is computed in one fixed order: decimation in time after a
// bit-reversal permutation, each butterfly tr = c*xr + d*xi, ti = c*xi - d*xr
// with (c, d) = (cos, sin)(2 pi i / b), b = 2, 4, ..., n (fft_stages.inc). The
// inverse is the forward transform with the arrays exchanged, then times
// 1.0/n. The AVX2 and AVX-512 code paths, which a plan takes from the kernel
// choice (maths/kernel_choice.h) when it is made, give the same bits as the
// portable one.
//
// Any placement of the caller's arrays gives the same bits, but arrays that
// start on a cache line (AlignedDoubles) run fastest: at 2048 points and up,
// arrays off the line took up to 1.6 times as long on the machine measured.
//
// Plans are built once per size (they allocate) and never resized. A size the
// plan cannot serve (not a power of two, too large, or no memory for the
// tables) leaves an empty plan: size() returns 0 and the transforms do
// nothing, so the owner checks size() after construction.
//
// Threads: an Fft is read-only after construction; any number of threads may
// transform their own arrays with one plan at once. A RealFft keeps scratch
// arrays, so one thread at a time uses it. Forward and inverse of both never
// allocate or lock; they may run on the audio thread.
#pragma once

#include <vector>

#include "engine/foundations/fft/aligned_buffer.h"

namespace zent::dsp {

namespace fftkernels {
struct Kernels;
struct Stages;
}

class Fft {
 public:
  // n: a power of two from 1 to 2^30. Anything else gives an empty plan.
  explicit Fft(int n) : Fft(n, false) {}

  int size() const { return n_; }

  // In place, unscaled: X[k] = sum over t of x[t] e^(-2 pi i k t / n).
  void forward(double* re, double* im) const;
  // In place, scaled by 1/n, so inverse(forward(x)) gives x back.
  void inverse(double* re, double* im) const;

 private:
  // The half-size plan of a RealFft keeps every stage's twiddles per stage,
  // as its last stages read them column by column from both ends.
  Fft(int n, bool perStage);
  fftkernels::Stages stages() const;

  int n_ = 0;
  int bits_ = 0;
  std::vector<int> rev_;  // n entries, i with its log2(n) bits reversed
  // The twiddles cos(2 pi i / n) and sin(2 pi i / n), i < n/2, of the stage
  // with half block h are entries i * (n / 2h), i < h. They are laid out per
  // stage, at offset h, so each stage reads them contiguously and those of
  // h >= 8 start on a cache line (the first entry unused): for every stage,
  // or only for those below 1024, those from 1024 on then coming in the
  // order their passes read them (fft_kernels.h).
  AlignedDoubles stageCos_;
  AlignedDoubles stageSin_;
  AlignedDoubles topTwiddles_;
  const fftkernels::Kernels* kernels_ = nullptr;

  friend class RealFft;  // makes and runs its half-size plan
};

class RealFft {
 public:
  // N: a power of two from 2 to 2^30. Anything else gives an empty plan.
  explicit RealFft(int N);
  // The heap bytes a plan of N holds (its tables and work space); 0 for an
  // N that gives an empty plan.
  static size_t bytesFor(int N);

  int size() const { return N_; }

  // in: N samples (not modified). outRe, outIm: bins 0..N/2 (N/2 + 1 each),
  // unscaled; bins 0 and N/2 have an imaginary part of 0.
  void forward(const double* in, double* outRe, double* outIm);
  // inRe, inIm: bins 0..N/2 (not modified). out: N samples, scaled by 2/N, so
  // inverse(forward(x)) gives x back.
  void inverse(const double* inRe, const double* inIm, double* out);

 private:
  int N_ = 0;
  int M_ = 0;
  Fft fft_;
  // The half-size spectrum in one buffer: the real parts, then the
  // imaginary parts imOffset(M) values on, 2 KiB past the real parts modulo
  // 4 KiB. A real part and its imaginary part so stay out of one cache set,
  // which the passes over rows a power of two apart would otherwise crowd,
  // and a store to one array never shares its address modulo 4 KiB with a
  // load from the other a few loop trips on (processors stall such a load
  // as if it depended on the store). Each call starts the real parts at one
  // of the buffer's first kWorkPlaces cache lines (work()): the one that
  // keeps both arrays farthest, modulo 4 KiB, from the caller's three.
  static constexpr int imOffset(int M) { return M + ((256 - M) % 512 + 512) % 512; }
  static constexpr int kWorkPlaces = 32;
  AlignedDoubles work_;
  double* work(const void* a, const void* b, const void* c);
  AlignedDoubles splitCos_;     // M entries, cos(2 pi k / N)
  AlignedDoubles splitSin_;     // M entries, sin(2 pi k / N)
  AlignedDoubles lastTwiddles_;  // fftkernels::Split::last
};

// w[i] = 0.5 - 0.5 cos(2 pi i / N) for i < N: periodic, w[0] = 0. N <= 0 (or
// no memory) gives an empty vector.
std::vector<double> periodicHann(int N);

}  // namespace zent::dsp
