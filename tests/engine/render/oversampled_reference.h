// A 32x oversampled true peak worked here, independently of the engine's
// meters: every 1/32 of a sample interpolated by a Kaiser-windowed sinc
// (beta 10) over 64 samples on each side, flat to 0.475 of the rate (22.8
// kHz at 48 kHz) and half down at half the rate, as a converter's
// interpolator is; no parabola. Only the loudest intervals are
// interpolated at every point (channelPeak says which).
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine::test {

class OversampledReference {
 public:
  static constexpr int kFactor = 32;
  static constexpr int kReach = 64;  // samples on each side

  OversampledReference() : taps_(kFactor * 2 * kReach) {
    const double beta = 10.0;
    for (int p = 0; p < kFactor; ++p) {
      double sum = 0;
      for (int j = 0; j < 2 * kReach; ++j) {
        const double t = (j - (kReach - 1)) - static_cast<double>(p) / kFactor;
        const double r = t / kReach;
        const double window = std::cyl_bessel_i(0.0, beta * std::sqrt(1 - r * r)) / std::cyl_bessel_i(0.0, beta);
        const double sinc = t == 0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t);
        taps_[p * 2 * kReach + j] = window * sinc;
        sum += window * sinc;
      }
      for (int j = 0; j < 2 * kReach; ++j) taps_[p * 2 * kReach + j] /= sum;
    }
  }

  // The true peak in dBTP over every channel.
  double truePeakDb(const Audio& a) const {
    double peak = 0;
    for (const std::vector<double>& x : a.channels) peak = std::max(peak, channelPeak(x));
    return 20 * std::log10(peak);
  }

 private:
  // The signal at n + p / 32, samples outside the channel read as 0.
  double at(const std::vector<double>& x, long n, int p) const {
    const double* t = taps_.data() + p * 2 * kReach;
    const long first = n - (kReach - 1), size = static_cast<long>(x.size());
    const long from = std::max(0L, -first), to = std::min(2L * kReach, size - first);
    const double* samples = x.data();
    double sum = 0;
    for (long j = from; j < to; ++j) sum += samples[first + j] * t[j];
    return sum;
  }

  // The quarter points are looked at where a sample reaches a third of the
  // sample peak; every point of an interval where a sample or a quarter
  // point reaches 0.8 of the largest of those (a sine between quarter points
  // rises at most 8 % above them).
  double channelPeak(const std::vector<double>& x) const {
    const long n = static_cast<long>(x.size());
    double sample = 0;
    for (double v : x) sample = std::max(sample, std::fabs(v));
    auto edge = [&](long i) { return i >= 0 && i < n ? std::fabs(x[i]) : 0.0; };
    std::vector<double> coarse(n + 1, 0.0);  // intervals -1 .. n - 1
    double loudest = sample;
    for (long i = -1; i < n; ++i) {
      double c = std::max(edge(i), edge(i + 1));
      if (c < sample / 3) continue;
      for (int p = kFactor / 4; p < kFactor; p += kFactor / 4) c = std::max(c, std::fabs(at(x, i, p)));
      coarse[i + 1] = c;
      loudest = std::max(loudest, c);
    }
    double peak = sample;
    for (long i = -1; i < n; ++i) {
      if (coarse[i + 1] < 0.8 * loudest) continue;
      for (int p = 1; p < kFactor; ++p) peak = std::max(peak, std::fabs(at(x, i, p)));
    }
    return peak;
  }

  std::vector<double> taps_;
};

}  // namespace zent::engine::test
