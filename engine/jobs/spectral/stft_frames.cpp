// Windowed frames of one or two channels through one complex transform.
#include "engine/jobs/spectral/stft_frames.h"

#include <algorithm>

namespace zent::engine::jobs::spectral {

StftFrames::StftFrames(int n, size_t channels)
    : n_(n), channels_(channels), fft_(n), window_(dsp::periodicHann(n)), re_(size_t(n)), im_(size_t(n)) {}

namespace {

// x[start + j] * w[j] for j in 0..n-1 into out, zero outside 0..length-1.
void windowed(const float* x, int64_t length, int64_t start, const std::vector<double>& w, double* out) {
  const int64_t n = int64_t(w.size());
  const int64_t first = std::clamp<int64_t>(-start, 0, n);
  const int64_t last = std::clamp<int64_t>(length - start, first, n);
  std::fill(out, out + first, 0.0);
  for (int64_t j = first; j < last; ++j) out[j] = double(x[start + j]) * w[size_t(j)];
  std::fill(out + last, out + n, 0.0);
}

}  // namespace

void StftFrames::forward(const std::vector<const float*>& channels, int64_t length, int64_t start,
                         std::vector<HalfSpectrum>& out) {
  const size_t n = size_t(n_), half = n / 2;
  windowed(channels[0], length, start, window_, re_.data());
  if (channels_ == 1) {
    std::fill(im_.begin(), im_.end(), 0.0);
    fft_.forward(re_.data(), im_.data());
    std::copy(re_.begin(), re_.begin() + long(half) + 1, out[0].re.begin());
    std::copy(im_.begin(), im_.begin() + long(half) + 1, out[0].im.begin());
    return;
  }
  windowed(channels[1], length, start, window_, im_.data());
  fft_.forward(re_.data(), im_.data());
  // Z = X0 + i X1 with X0, X1 Hermitian: X0[k] = (Z[k] + conj Z[n-k]) / 2,
  // X1[k] = (Z[k] - conj Z[n-k]) / 2i.
  HalfSpectrum& a = out[0];
  HalfSpectrum& b = out[1];
  for (size_t k : {size_t(0), half}) {
    a.re[k] = re_[k];
    a.im[k] = 0;
    b.re[k] = im_[k];
    b.im[k] = 0;
  }
  for (size_t k = 1; k < half; ++k) {
    const double zr = re_[k], zi = im_[k], yr = re_[n - k], yi = im_[n - k];
    a.re[k] = 0.5 * (zr + yr);
    a.im[k] = 0.5 * (zi - yi);
    b.re[k] = 0.5 * (zi + yi);
    b.im[k] = 0.5 * (yr - zr);
  }
}

void StftFrames::inverse(const std::vector<HalfSpectrum>& spectra, std::vector<std::vector<double>>& signals) {
  const size_t n = size_t(n_), half = n / 2;
  const HalfSpectrum& a = spectra[0];
  if (channels_ == 1) {
    for (size_t k = 0; k <= half; ++k) {
      re_[k] = a.re[k];
      im_[k] = a.im[k];
    }
    im_[0] = im_[half] = 0;
    for (size_t k = 1; k < half; ++k) {
      re_[n - k] = a.re[k];
      im_[n - k] = -a.im[k];
    }
    fft_.inverse(re_.data(), im_.data());
    std::copy(re_.begin(), re_.end(), signals[0].begin());
    return;
  }
  const HalfSpectrum& b = spectra[1];
  // Z[k] = X0[k] + i X1[k] over the full circle; its inverse is x0 + i x1.
  // Bins 0 and N/2 are taken as real, as the real part of a transform sees them.
  for (size_t k : {size_t(0), half}) {
    re_[k] = a.re[k];
    im_[k] = b.re[k];
  }
  for (size_t k = 1; k < half; ++k) {
    re_[k] = a.re[k] - b.im[k];
    im_[k] = a.im[k] + b.re[k];
    re_[n - k] = a.re[k] + b.im[k];
    im_[n - k] = b.re[k] - a.im[k];
  }
  fft_.inverse(re_.data(), im_.data());
  std::copy(re_.begin(), re_.end(), signals[0].begin());
  std::copy(im_.begin(), im_.end(), signals[1].begin());
}

}  // namespace zent::engine::jobs::spectral
