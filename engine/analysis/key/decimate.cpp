/*
 * Lowers a signal's sample rate by a whole factor ahead of the key analysis. The factor follows
 * from the rate, the taps follow from the factor, and decimateForKey convolves signal and taps
 * just at the samples it keeps. Outputs near the two ends go through a sum with bounds checks,
 * those between through a loop that computes four at once.
 */
#include "engine/analysis/key/decimate.h"

#include <algorithm>
#include <cmath>

#include "engine/foundations/maths/maths.h"

namespace zent::engine::analysis {

namespace {
constexpr double kTwoPi = 6.283185307179586;
constexpr double kPi = 3.141592653589793;
}  // namespace

// 44100 gives 2 and 96000 gives 4. A rate below 22050 gives 1, so it is kept as it is.
int keyDecimationFactor(double rate) { return static_cast<int>(std::max(1.0, std::floor(rate / 22050))); }

std::vector<double> keyDecimationTaps(int factor) {
  const int N = 16 * factor;
  const double fc = 0.45 / factor;
  const int c = N / 2;
  std::vector<double> h(static_cast<size_t>(N + 1));
  for (int j = 0; j <= N; ++j) {
    const double d = j - c;
    // At the centre tap the quotient would be 0 / 0, so its limit 2 fc is used.
    const double sinc = d != 0 ? maths::sin(kTwoPi * fc * d) / (kPi * d) : 2 * fc;
    h[j] = sinc * (0.5 - 0.5 * maths::cos(kTwoPi * j / N));
  }
  return h;
}

std::vector<float> decimateForKey(const std::vector<float>& x, int factor) {
  const std::vector<double> h = keyDecimationTaps(factor);
  // Dividing by the taps' sum gives a constant input a gain of 1. The ends divide by the same full
  // sum, so they fade as if silence lay outside.
  double S = 0.0;
  for (double v : h) S += v;
  const long n = static_cast<long>(x.size());
  const long a = factor;
  const long c = 8 * a;
  const long taps = static_cast<long>(h.size());
  const long count = n / a;
  std::vector<float> y(static_cast<size_t>(count));
  // One output's sum over the taps inside the signal, tap by tap.
  const auto edge = [&](long k) {
    const long base = a * k - c;
    const long first = std::max(0L, -base);
    const long last = std::min(taps - 1, n - 1 - base);
    double sum = 0.0;
    for (long j = first; j <= last; ++j) sum += h[j] * x[base + j];
    y[k] = static_cast<float>(sum / S);
  };
  // Away from the ends four outputs run side by side, each still summed tap
  // by tap in order, so the results are those of the loop above.
  const long innerFrom = std::min(count, (c + a - 1) / a);
  // One past the last output whose taps all lie inside x. With n = 100 and a factor of 2, (100 -
  // 33 + 16) / 2 + 1 = 42: output 41 reads up to x[98], output 42 would read x[100].
  const long innerTo = std::max(innerFrom, std::min(count, (n - taps + c) / a + 1));
  long k = 0;
  for (; k < innerFrom; ++k) edge(k);
  for (; k + 4 <= innerTo; k += 4) {
    const float* p = x.data() + (a * k - c);
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    for (long j = 0; j < taps; ++j) {
      const double w = h[j];
      s0 += w * p[j];
      s1 += w * p[j + a];
      s2 += w * p[j + 2 * a];
      s3 += w * p[j + 3 * a];
    }
    y[k] = static_cast<float>(s0 / S);
    y[k + 1] = static_cast<float>(s1 / S);
    y[k + 2] = static_cast<float>(s2 / S);
    y[k + 3] = static_cast<float>(s3 / S);
  }
  // Takes the up to three inner outputs left over from the groups of four, then the tail.
  for (; k < count; ++k) edge(k);
  return y;
}

}  // namespace zent::engine::analysis
