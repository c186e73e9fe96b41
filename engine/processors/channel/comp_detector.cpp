#include "engine/processors/channel/comp_detector.h"

#include <immintrin.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>

#include "engine/foundations/maths/bessel.h"
#include "engine/foundations/maths/kernels.h"
#include "engine/foundations/maths/ring_copy.h"

namespace zent::dsp {
namespace {

constexpr int kTaps = 12;

// The n samples of left and right into to, channels interleaved.
void interleave(const double* left, const double* right, int n, double* to) {
  int k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m128d a = _mm_loadu_pd(left + k), b = _mm_loadu_pd(right + k);
    _mm_storeu_pd(to + 2 * k, _mm_unpacklo_pd(a, b));
    _mm_storeu_pd(to + 2 * k + 2, _mm_unpackhi_pd(a, b));
  }
  for (; k < n; ++k) {
    to[2 * k] = left[k];
    to[2 * k + 1] = right[k];
  }
}

// I0 by the series summed while the divisor stays below 160.
double hilbertI0(double x) { return maths::besselI0(x, 79, 1e-18); }

std::array<double, kTaps> buildHilbertTaps() {
  std::array<double, kTaps> c{};
  const double i07 = hilbertI0(7.0);
  for (int i = 0; i < kTaps; ++i) {
    const double a = 2.0 * i + 1.0;
    const double w = 7.0 * std::sqrt(1.0 - (a / 24.0) * (a / 24.0));
    c[i] = hilbertI0(w) / i07 * 2.0 / (a * std::numbers::pi);
  }
  double s = 0.0;
  for (int i = 0; i < kTaps; ++i) s += 2.0 * c[i] * (i % 2 == 0 ? 1.0 : -1.0);
  for (double& v : c) v /= s;
  return c;
}

const std::array<double, kTaps>& hilbertTaps() {
  static const std::array<double, kTaps> taps = buildHilbertTaps();
  return taps;
}

// Samples [from, n) of the analytic form, both channels in the lanes of one
// register: h = 0 + c0 (x[-1] - x[1]) + c1 (x[-3] - x[3]) + ... in order,
// e = h h + x x. mid is the line at sample 0's centre.
void analyticSamples(const double* mid, int from, int n, double* tL, double* tR, double* pL, double* pR) {
  const std::array<double, kTaps>& c = hilbertTaps();
  for (int l = from; l < n; ++l) {
    const double* at = mid + 2 * l;
    __m128d h = _mm_setzero_pd();
#pragma GCC unroll 12
    for (int k = 0; k < kTaps; ++k) {
      const int d = 2 * (2 * k + 1);
      h = _mm_add_pd(h, _mm_mul_pd(_mm_set1_pd(c[k]), _mm_sub_pd(_mm_loadu_pd(at - d), _mm_loadu_pd(at + d))));
    }
    const __m128d x = _mm_loadu_pd(at);
    const __m128d e = _mm_add_pd(_mm_mul_pd(h, h), _mm_mul_pd(x, x));
    const __m128d t = _mm_sqrt_pd(e);
    _mm_storel_pd(tL + l, t);
    _mm_storeh_pd(tR + l, t);
    if (pL != nullptr) {
      const __m128d p = _mm_mul_pd(_mm_set1_pd(0.5), e);
      _mm_storel_pd(pL + l, p);
      _mm_storeh_pd(pR + l, p);
    }
  }
}

// (L0 R0 L1 R1) and (L2 R2 L3 R3) stored as (L0 L1 L2 L3) and (R0 R1 R2 R3).
__attribute__((target("avx2"), always_inline)) inline void split(__m256d a, __m256d b, double* left,
                                                                  double* right) {
  _mm256_storeu_pd(left, _mm256_permute4x64_pd(_mm256_unpacklo_pd(a, b), 0xD8));
  _mm256_storeu_pd(right, _mm256_permute4x64_pd(_mm256_unpackhi_pd(a, b), 0xD8));
}

// The same four samples at a time: one register holds two samples of both
// channels, as the line does.
__attribute__((target("avx2"))) void analyticAvx2(const double* mid, int n, double* tL, double* tR, double* pL,
                                                   double* pR) {
  using W = __m256d;
  const std::array<double, kTaps>& c = hilbertTaps();
  // eight samples a step, in four sums whose chains of additions overlap
  constexpr int kSums = 4;
  int l = 0;
  for (; l + 2 * kSums <= n; l += 2 * kSums) {
    const double* at = mid + 2 * l;
    W h[kSums];
    for (W& v : h) v = _mm256_setzero_pd();
#pragma GCC unroll 12
    for (int k = 0; k < kTaps; ++k) {
      const int d = 2 * (2 * k + 1);
      const W ck = _mm256_set1_pd(c[k]);
#pragma GCC unroll 4
      for (int j = 0; j < kSums; ++j) {
        const double* x = at + 4 * j;
        h[j] = _mm256_add_pd(h[j], _mm256_mul_pd(ck, _mm256_sub_pd(_mm256_loadu_pd(x - d), _mm256_loadu_pd(x + d))));
      }
    }
#pragma GCC unroll 2
    for (int j = 0; j < kSums; j += 2) {
      const W x0 = _mm256_loadu_pd(at + 4 * j), x1 = _mm256_loadu_pd(at + 4 * j + 4);
      const W e0 = _mm256_add_pd(_mm256_mul_pd(h[j], h[j]), _mm256_mul_pd(x0, x0));
      const W e1 = _mm256_add_pd(_mm256_mul_pd(h[j + 1], h[j + 1]), _mm256_mul_pd(x1, x1));
      split(_mm256_sqrt_pd(e0), _mm256_sqrt_pd(e1), tL + l + 2 * j, tR + l + 2 * j);
      if (pL != nullptr) {
        const W half = _mm256_set1_pd(0.5);
        split(_mm256_mul_pd(half, e0), _mm256_mul_pd(half, e1), pL + l + 2 * j, pR + l + 2 * j);
      }
    }
  }
  analyticSamples(mid, l, n, tL, tR, pL, pR);
}

}  // namespace

bool CompDetector::prepare(int maxChunk, std::string& error) {
  (void)hilbertTaps();
  if (maxChunk > kMaxChunk) {
    error = "the side-chain detector takes chunks of at most " + std::to_string(kMaxChunk) + " samples";
    return false;
  }
  return true;
}

void CompDetector::reset() { history_.fill(0.0); }

void CompDetector::prefetch() const { prefetchRing(history_.data(), 2 * kHistory, 0, 2 * kHistory); }

void CompDetector::run(const double* left, const double* right, int n, bool analytic, double* tL, double* tR,
                       double* pL, double* pR) {
  if (analytic) {
    // The history then the chunk, channels interleaved.
    std::array<double, 2 * (kHistory + kMaxChunk)> line;
    std::memcpy(line.data(), history_.data(), sizeof history_);
    interleave(left, right, n, line.data() + 2 * kHistory);
    const double* mid = line.data() + 2 * kDelay;
    if (kernelsAvx2()) {
      analyticAvx2(mid, n, tL, tR, pL, pR);
    } else {
      analyticSamples(mid, 0, n, tL, tR, pL, pR);
    }
    std::memcpy(history_.data(), line.data() + 2 * n, sizeof history_);
    return;
  }
  for (int l = 0; l < n; ++l) {
    tL[l] = std::fabs(left[l]);
    tR[l] = std::fabs(right[l]);
  }
  if (pL != nullptr) {
    for (int l = 0; l < n; ++l) {
      pL[l] = left[l] * left[l];
      pR[l] = right[l] * right[l];
    }
  }
  // The history moves on by the chunk's samples.
  const int kept = std::max(0, kHistory - n);
  std::memmove(history_.data(), history_.data() + 2 * (kHistory - kept),
               2 * static_cast<size_t>(kept) * sizeof(double));
  const int taken = kHistory - kept;
  interleave(left + (n - taken), right + (n - taken), taken, history_.data() + 2 * kept);
}

}  // namespace zent::dsp
