#include "engine/foundations/fft/fft.h"

#include <new>
#include <utility>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr int kLargestSize = 1 << 30;
constexpr double kTwoPi = 6.283185307179586;

bool isPowerOfTwo(int n) { return n >= 1 && n <= kLargestSize && (n & (n - 1)) == 0; }

// The angle of table entry i of a size: (double)i * 2 pi, then divided by size.
double tableAngle(int i, int size) { return static_cast<double>(i) * kTwoPi / size; }

}  // namespace

Fft::Fft(int n) {
  if (!isPowerOfTwo(n)) return;
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  try {
    rev_.assign(n, 0);
    for (int i = 0; i < n; ++i) {
      int r = 0;
      for (int b = 0; b < bits; ++b) r |= ((i >> b) & 1) << (bits - 1 - b);
      rev_[i] = r;
    }
    // The last stage (h = n/2) reads the whole table: entry i at n/2 - 1 + i.
    // Earlier stages take every (n / 2h)-th entry of it.
    const int half = n / 2;
    stageCos_.assign(n - 1, 0.0);
    stageSin_.assign(n - 1, 0.0);
    for (int i = 0; i < half; ++i) {
      const double angle = tableAngle(i, n);
      stageCos_[half - 1 + i] = zent::maths::cos(angle);
      stageSin_[half - 1 + i] = zent::maths::sin(angle);
    }
    for (int h = 1; h < half; h *= 2) {
      const int stride = n / (2 * h);
      for (int i = 0; i < h; ++i) {
        stageCos_[h - 1 + i] = stageCos_[half - 1 + i * stride];
        stageSin_[h - 1 + i] = stageSin_[half - 1 + i * stride];
      }
    }
  } catch (const std::bad_alloc&) {
    *this = Fft(0);
    return;
  }
  n_ = n;
  bits_ = bits;
  kernels_ = &fftkernels::selectedKernels();
}

void Fft::forward(double* re, double* im) const {
  if (n_ <= 0) return;
  kernels_->transform(stages(), re, im);
}

fftkernels::Stages Fft::stages() const {
  return fftkernels::Stages{n_, bits_, rev_.data(), stageCos_.data(), stageSin_.data()};
}

void Fft::inverse(double* re, double* im) const {
  if (n_ <= 0) return;
  forward(im, re);
  const double factor = 1.0 / n_;
  kernels_->scale(re, n_, factor);
  kernels_->scale(im, n_, factor);
}

RealFft::RealFft(int N) : fft_(N >= 2 && isPowerOfTwo(N) ? N / 2 : 0) {
  if (fft_.size() == 0) return;
  const int M = N / 2;
  try {
    work_.assign(2 * M + kWorkSkew, 0.0);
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
  const fftkernels::Kernels& k = *fft_.kernels_;
  double* zr = workRe();
  double* zi = workIm();
  // The half-size transform of the samples taken in pairs as complex values.
  k.transformFrom(fft_.stages(), in, zr, zi);
  k.realSplit(zr, zi, splitCos_.data(), splitSin_.data(), M, outRe, outIm);
  outRe[M] = zr[0] - zi[0];
  outIm[M] = 0.0;
}

void RealFft::inverse(const double* inRe, const double* inIm, double* out) {
  const int M = M_;
  if (M <= 0) return;
  const fftkernels::Kernels& k = *fft_.kernels_;
  double* zr = workRe();
  double* zi = workIm();
  k.realMerge(inRe, inIm, splitCos_.data(), splitSin_.data(), M, zr, zi);
  // The half-size inverse: the forward transform with the arrays exchanged,
  // then the 1/M scaling, done while unpacking.
  fft_.forward(zi, zr);
  k.interleaveScaled(zr, zi, M, 1.0 / M, out);
}

}  // namespace zent::dsp
