// Windowed analysis frames of the repair job (one FFT plan, one window and
// one pair of work arrays, made once per call and reused for every frame),
// and a phase rotor for sinusoids without a sine and cosine per sample.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "engine/foundations/fft/fft.h"
#include "engine/foundations/maths/maths.h"
#include "shared/audio/large_pages.h"

namespace zent::engine::jobs {

class FrameSpectrum {
 public:
  // Throws std::bad_alloc when the plan or the arrays cannot be made.
  explicit FrameSpectrum(int32_t size)
      : fft_(size), window_(dsp::periodicHann(size)), re_(static_cast<size_t>(size)), im_(static_cast<size_t>(size)) {
    if (fft_.size() != size || static_cast<int32_t>(window_.size()) != size) throw std::bad_alloc();
  }

  int32_t size() const { return fft_.size(); }
  const std::vector<double>& window() const { return window_; }
  const dsp::Fft& fft() const { return fft_; }
  double* re() { return re_.data(); }
  double* im() { return im_.data(); }

  // Transforms x[start + j] * w[j] (0 outside [0, length)) into re/im.
  template <typename T>
  void transform(const T* x, int64_t length, int64_t start) {
    load(x, length, start, re_.data(), im_.data());
    fft_.forward(re_.data(), im_.data());
  }

  // The windowed frame into caller arrays (re), zeros in im; no transform.
  template <typename T>
  void load(const T* x, int64_t length, int64_t start, double* re, double* im) const {
    const int64_t n = fft_.size();
    const int64_t from = std::clamp<int64_t>(-start, 0, n);
    const int64_t to = std::clamp<int64_t>(length - start, from, n);
    std::fill(re, re + from, 0.0);
    for (int64_t j = from; j < to; ++j) re[j] = static_cast<double>(x[start + j]) * window_[static_cast<size_t>(j)];
    std::fill(re + to, re + n, 0.0);
    std::fill(im, im + n, 0.0);
  }

  // re^2 + im^2 of bin k, k <= N/2.
  double power(int32_t k) const { return re_[k] * re_[k] + im_[k] * im_[k]; }

 private:
  dsp::Fft fft_;
  std::vector<double> window_;
  dsp::AlignedDoubles re_;
  dsp::AlignedDoubles im_;
};

// e^(i w k) for k = first, first + 1, ...: exact (maths facade) every 1024
// steps, turned by one complex multiplication in between.
class Rotor {
 public:
  Rotor(double omega, int64_t first)
      : omega_(omega), k_(first), stepCos_(maths::cos(omega)), stepSin_(maths::sin(omega)) {
    anchor();
  }
  double cos() const { return c_; }
  double sin() const { return s_; }
  void next() {
    ++k_;
    if (k_ % kAnchor == 0) {
      anchor();
      return;
    }
    const double c = c_ * stepCos_ - s_ * stepSin_;
    s_ = s_ * stepCos_ + c_ * stepSin_;
    c_ = c;
  }

 private:
  static constexpr int64_t kAnchor = 1024;
  void anchor() {
    c_ = maths::cos(omega_ * static_cast<double>(k_));
    s_ = maths::sin(omega_ * static_cast<double>(k_));
  }
  double omega_;
  int64_t k_;
  double stepCos_, stepSin_;
  double c_ = 1, s_ = 0;
};

}  // namespace zent::engine::jobs
