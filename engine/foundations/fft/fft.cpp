#include "engine/foundations/fft/fft.h"

#include <algorithm>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "engine/foundations/fft/fft_kernels.h"
#include "engine/foundations/maths/maths.h"

namespace zent::dsp {

namespace {

constexpr int kLargestSize = 1 << 30;
constexpr double kTwoPi = 6.283185307179586;

bool isPowerOfTwo(int n) { return n >= 1 && n <= kLargestSize && (n & (n - 1)) == 0; }

// The angle of table entry i of a size: (double)i * 2 pi, then divided by size.
double tableAngle(int i, int size) { return static_cast<double>(i) * kTwoPi / size; }

std::uintptr_t address(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// The work arrays keep away, modulo 4 KiB, from the caller's arrays: a load
// within a few cache lines, modulo 4 KiB, of a store just made to another
// array waits as if it read the stored value (on the Zen 4 measured the
// last forward pass took up to a quarter longer with the outputs one line
// from the work arrays so). The work arrays lie 2 KiB apart modulo 4 KiB, so
// both keep away from an address when their start does modulo 2 KiB.
constexpr std::uintptr_t kFold = 2048;
constexpr std::uintptr_t kLine = 64;

// The line, below kFold / kLine, from base that lies modulo kFold in the
// middle of the widest gap between a, b and c modulo kFold.
int farthestLine(const double* base, const void* a, const void* b, const void* c) {
  std::uintptr_t q[3] = {address(a) % kFold, address(b) % kFold, address(c) % kFold};
  if (q[0] > q[1]) std::swap(q[0], q[1]);
  if (q[1] > q[2]) std::swap(q[1], q[2]);
  if (q[0] > q[1]) std::swap(q[0], q[1]);
  std::uintptr_t from = q[2], gap = q[0] + kFold - q[2];
  if (q[1] - q[0] > gap) from = q[0], gap = q[1] - q[0];
  if (q[2] - q[1] > gap) from = q[1], gap = q[2] - q[1];
  const std::uintptr_t target = (from + gap / 2) % kFold;
  return static_cast<int>((target + kFold - address(base) % kFold) % kFold / kLine);
}

}  // namespace

Fft::Fft(int n, bool perStage) {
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
    // Every stage's twiddles are entries of the last stage's: stage h takes
    // every (n / 2h)-th.
    const int half = n / 2;
    std::vector<double> cosines(half), sines(half);
    for (int i = 0; i < half; ++i) {
      const double angle = tableAngle(i, n);
      cosines[i] = zent::maths::cos(angle);
      sines[i] = zent::maths::sin(angle);
    }
    const int perStageSize = perStage ? n : std::min(n, fftkernels::kCacheBlock);
    stageCos_.assign(perStageSize, 0.0);
    stageSin_.assign(perStageSize, 0.0);
    for (int h = 1; h < perStageSize; h *= 2) {
      for (int i = 0; i < h; ++i) {
        stageCos_[h + i] = cosines[i * (n / (2 * h))];
        stageSin_[h + i] = sines[i * (n / (2 * h))];
      }
    }
    if (perStageSize < n) topTwiddles_.reserve(2 * (n - perStageSize));
    for (int h = perStageSize; h < n;) {
      const int stages = fftkernels::topPassStages(n, h);
      // The twiddles of one stage of the pass: 8 cosines, then 8 sines, from
      // column i.
      const auto append = [&](int stage, int i) {
        for (const std::vector<double>* table : {&cosines, &sines})
          for (int k = i; k < i + 8; ++k) topTwiddles_.push_back((*table)[k * (n / (2 * stage))]);
      };
      for (int i = 0; i < h; i += 8) {
        append(h, i);
        if (stages == 2) {
          append(2 * h, i);
          append(2 * h, i + h);
        }
      }
      h *= stages == 2 ? 4 : 2;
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
  return fftkernels::Stages{n_, bits_, rev_.data(), stageCos_.data(), stageSin_.data(),
                            topTwiddles_.empty() ? nullptr : topTwiddles_.data()};
}

void Fft::inverse(double* re, double* im) const {
  if (n_ <= 0) return;
  forward(im, re);
  const double factor = 1.0 / n_;
  kernels_->scale(re, n_, factor);
  kernels_->scale(im, n_, factor);
}

size_t RealFft::bytesFor(int N) {
  if (N < 2 || !isPowerOfTwo(N)) return 0;
  const size_t n = static_cast<size_t>(N / 2);  // the complex plan's points
  const size_t M = n;
  const size_t complexPlan = n * sizeof(int) + 2 * n * sizeof(double);  // bit reversal, stage twiddles
  const size_t work = kWorkPlaces * kLine / sizeof(double) + static_cast<size_t>(imOffset(N / 2)) + M;
  return complexPlan + (work + 2 * M + static_cast<size_t>(fftkernels::lastTwiddleCount(N / 2))) * sizeof(double);
}

RealFft::RealFft(int N) : fft_(N >= 2 && isPowerOfTwo(N) ? N / 2 : 0, true) {
  if (fft_.size() == 0) return;
  const int M = N / 2;
  try {
    work_.assign(kWorkPlaces * kLine / sizeof(double) + imOffset(M) + M, 0.0);
    splitCos_.resize(M);
    splitSin_.resize(M);
    lastTwiddles_.reserve(fftkernels::lastTwiddleCount(M));
  } catch (const std::bad_alloc&) {
    *this = RealFft(0);
    return;
  }
  for (int k = 0; k < M; ++k) {
    const double angle = tableAngle(k, N);
    splitCos_[k] = zent::maths::cos(angle);
    splitSin_[k] = zent::maths::sin(angle);
  }
  if (fftkernels::lastTwiddleCount(M) > 0) {
    // The last stage's twiddles are entries h.. of the per-stage tables.
    const int h = M / 2;
    const double* stageCos = fft_.stageCos_.data() + h;
    const double* stageSin = fft_.stageSin_.data() + h;
    const auto append = [this](const double* table, int from) {
      lastTwiddles_.insert(lastTwiddles_.end(), table + from, table + from + 8);
    };
    for (int i = 1; 2 * i <= h; i += 8) {
      const int j = h - i - 7;
      append(stageCos, i), append(stageSin, i), append(stageCos, j), append(stageSin, j);
      append(splitCos_.data(), i), append(splitSin_.data(), i);
      append(splitCos_.data(), h + j), append(splitSin_.data(), h + j);
      append(splitCos_.data(), h + i), append(splitSin_.data(), h + i);
      append(splitCos_.data(), j), append(splitSin_.data(), j);
    }
  }
  N_ = N;
  M_ = M;
}

double* RealFft::work(const void* a, const void* b, const void* c) {
  static_assert(kWorkPlaces == kFold / kLine);
  return work_.data() + farthestLine(work_.data(), a, b, c) * (kLine / sizeof(double));
}

void RealFft::forward(const double* in, double* outRe, double* outIm) {
  if (M_ <= 0) return;
  double* re = work(in, outRe, outIm);
  const fftkernels::Split split{splitCos_.data(), splitSin_.data(), lastTwiddles_.data()};
  fft_.kernels_->realForward(fft_.stages(), in, split, re, re + imOffset(M_), outRe, outIm);
}

void RealFft::inverse(const double* inRe, const double* inIm, double* out) {
  if (M_ <= 0) return;
  double* re = work(inRe, inIm, out);
  const fftkernels::Split split{splitCos_.data(), splitSin_.data(), lastTwiddles_.data()};
  fft_.kernels_->realInverse(fft_.stages(), inRe, inIm, split, re, re + imOffset(M_), out);
}

}  // namespace zent::dsp
