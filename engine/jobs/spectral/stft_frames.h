// Windowed Fourier frames of one or two real channels, for the spectral job.
//
// A frame of size N starts at any sample position: samples before 0 or at or
// beyond the channel's length count as 0, and every sample is multiplied by the
// periodic Hann window at its index. Two channels share one complex transform
// (the first as its real part, the second as its imaginary part) and are split
// into their own bins 0..N/2 afterwards; the inverse packs two half spectra the
// same way and returns both real signals from one transform. One channel runs
// alone with a zero imaginary part. Results are the same bits on every run.
//
// Buffers are made at construction; forward and inverse never allocate. One
// thread at a time uses an object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/foundations/fft/fft.h"

namespace zent::engine::jobs::spectral {

// Bins 0..N/2 of one channel.
struct HalfSpectrum {
  std::vector<double> re;
  std::vector<double> im;
};

class StftFrames {
 public:
  // n: a power of two of at least 4; channels: 1 or 2.
  StftFrames(int n, size_t channels);

  int size() const { return n_; }
  const std::vector<double>& window() const { return window_; }

  // The frame of `length` samples per channel starting at `start`, into
  // out[c] (bins 0..N/2; bins 0 and N/2 have imaginary part 0).
  void forward(const std::vector<const float*>& channels, int64_t length, int64_t start,
               std::vector<HalfSpectrum>& out);

  // Real signals (N samples each, scaled by 1/N) of the Hermitian spectra
  // whose bins 0..N/2 are in spectra[c], into signals[c].
  void inverse(const std::vector<HalfSpectrum>& spectra, std::vector<std::vector<double>>& signals);

 private:
  int n_;
  size_t channels_;
  dsp::Fft fft_;
  std::vector<double> window_;
  dsp::AlignedDoubles re_;
  dsp::AlignedDoubles im_;
};

}  // namespace zent::engine::jobs::spectral
