#include "engine/foundations/fft/fft.h"

#include <cstring>
#include <new>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr int kLargestSize = 1 << 30;
constexpr double kTwoPi = 6.283185307179586;

bool isPowerOfTwo(int n) { return n >= 1 && n <= kLargestSize && (n & (n - 1)) == 0; }

// The angle of table entry i of a size: (double)i * 2 pi, then divided by size.
double tableAngle(int i, int size) { return static_cast<double>(i) * kTwoPi / size; }

void scale(double* p, int count, double factor) {
  for (int i = 0; i < count; ++i) p[i] = p[i] * factor;
}

}  // namespace

Fft::Fft(int n) {
  if (!isPowerOfTwo(n)) return;
  try {
    int bits = 0;
    while ((1 << bits) < n) ++bits;
    const int half = n / 2;
    cos_.resize(half);
    sin_.resize(half);
    for (int i = 0; i < half; ++i) {
      const double angle = tableAngle(i, n);
      cos_[i] = zent::maths::cos(angle);
      sin_[i] = zent::maths::sin(angle);
    }
    rev_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      rev_[i] = r;
      if (i < r) {
        swaps_.push_back(i);
        swaps_.push_back(r);
      }
    }
    stageCos_.assign(n > 1 ? n - 1 : 0, 0.0);
    stageSin_.assign(stageCos_.size(), 0.0);
    for (int h = 1; h < n; h *= 2) {
      const int stride = n / (2 * h);
      for (int i = 0; i < h; ++i) {
        stageCos_[h - 1 + i] = cos_[i * stride];
        stageSin_[h - 1 + i] = sin_[i * stride];
      }
    }
  } catch (const std::bad_alloc&) {
    *this = Fft(0);
    return;
  }
  n_ = n;
  avx2_ = std::strcmp(kernelsName(), "avx2") == 0;
}

void Fft::forward(double* re, double* im) const {
  if (n_ <= 0) return;
  const int32_t* s = swaps_.data();
  const size_t count = swaps_.size();
  for (size_t k = 0; k < count; k += 2) {
    std::swap(re[s[k]], re[s[k + 1]]);
    std::swap(im[s[k]], im[s[k + 1]]);
  }
  const fftkernels::Stages stages{n_, stageCos_.data(), stageSin_.data()};
  if (avx2_) {
    fftkernels::runAvx2(stages, re, im);
  } else {
    fftkernels::runGeneric(stages, re, im);
  }
}

void Fft::inverse(double* re, double* im) const {
  if (n_ <= 0) return;
  forward(im, re);
  const double factor = 1.0 / n_;
  scale(re, n_, factor);
  scale(im, n_, factor);
}

RealFft::RealFft(int N) : fft_(N >= 2 && isPowerOfTwo(N) ? N / 2 : 0) {
  if (fft_.size() == 0) return;
  const int M = N / 2;
  try {
    workRe_.assign(M, 0.0);
    workIm_.assign(M, 0.0);
    splitCos_.resize(M);
    splitSin_.resize(M);
  } catch (const std::bad_alloc&) {
    *this = RealFft(0);
    return;
  }
  for (int k = 0; k < M; ++k) {
    const double angle = tableAngle(k, N);
    splitCos_[k] = zent::maths::cos(angle);
    splitSin_[k] = zent::maths::sin(angle);
  }
  N_ = N;
  M_ = M;
}

void RealFft::forward(const double* in, double* outRe, double* outIm) {
  const int M = M_;
  if (M <= 0) return;
  double* zr = workRe_.data();
  double* zi = workIm_.data();
  for (int i = 0; i < M; ++i) {
    zr[i] = in[2 * i];
    zi[i] = in[2 * i + 1];
  }
  fft_.forward(zr, zi);
  const double* c = splitCos_.data();
  const double* s = splitSin_.data();
  for (int k = 0; k < M; ++k) {
    const int kk = (M - k) & (M - 1);
    const double er = (zr[k] + zr[kk]) * 0.5;
    const double ei = (zi[k] - zi[kk]) * 0.5;
    const double orr = (zi[k] + zi[kk]) * 0.5;
    const double oi = (zr[kk] - zr[k]) * 0.5;
    outRe[k] = er + c[k] * orr + s[k] * oi;
    outIm[k] = ei + c[k] * oi - s[k] * orr;
  }
  outRe[M] = zr[0] - zi[0];
  outIm[M] = 0.0;
}

void RealFft::inverse(const double* inRe, const double* inIm, double* out) {
  const int M = M_;
  if (M <= 0) return;
  double* zr = workRe_.data();
  double* zi = workIm_.data();
  const double* c = splitCos_.data();
  const double* s = splitSin_.data();
  for (int k = 0; k < M; ++k) {
    const int kk = M - k;
    const double a = (inRe[k] - inRe[kk]) * 0.5;
    const double b = (inIm[k] + inIm[kk]) * 0.5;
    zr[k] = (inRe[k] + inRe[kk]) * 0.5 - (b * c[k] + s[k] * a);
    zi[k] = a * c[k] - b * s[k] + (inIm[k] - inIm[kk]) * 0.5;
  }
  fft_.inverse(zr, zi);
  for (int i = 0; i < M; ++i) {
    out[2 * i] = zr[i];
    out[2 * i + 1] = zi[i];
  }
}

}  // namespace zent::dsp
