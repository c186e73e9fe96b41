// The integer PCM encoder of the WAV writer: scaling, triangular dither,
// noise shaping, rounding and clipping, sample by sample in writing order.
// One encoder serves one encoding call; it is not shared between threads.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine {

// Marsaglia's 32-bit xorshift (13, 17, 5); a seed of 0 starts at 0x9e3779b9.
class DitherGenerator {
 public:
  explicit DitherGenerator(uint32_t seed) : state_(seed ? seed : 2654435769u) {}
  uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }

 private:
  uint32_t state_;
};

// Error-feedback coefficients of the noise shaper for a sample rate: 12 taps
// at 48000 and 44100 Hz, 4 taps with zeros at 4 and 14 kHz from 80000 Hz up,
// 2 taps otherwise.
std::vector<double> noiseShapingCoefficients(int32_t rate);

class IntegerEncoder {
 public:
  // bits is 16 or 24; `dither` is a WavDither value (wav_writer.h).
  IntegerEncoder(int bits, int32_t dither, uint32_t seed, int32_t rate, size_t channels);

  // The integer for sample x of channel c, in [-2^(bits-1), 2^(bits-1) - 1].
  int32_t encode(double x, size_t channel) {
    if (!std::isfinite(x)) x = 0.0;
    double u = x * scale_;
    const size_t taps = coefficients_.size();
    double* history = taps ? history_.data() + channel * taps : nullptr;
    for (size_t j = 0; j < taps; ++j) u = u + coefficients_[j] * history[j];
    double v = u;
    if (dither_) {
      const double r1 = generator_.next();
      const double r2 = generator_.next();
      v = ((r1 * kTwoToMinus32 + u) + r2 * kTwoToMinus32) - 1.0;
    }
    double q = roundHalfUp(v);
    if (std::isnan(q)) q = 0.0;
    q = std::clamp(q, -scale_, scale_ - 1.0);
    if (taps) shiftError(history, taps, q - u);
    return static_cast<int32_t>(q);
  }

 private:
  static constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

  // Round half up: the ceiling, lowered by one when more than half above.
  // Below 2^52 in magnitude it is worked in integers, where the compiler
  // keeps both data-dependent steps free of branches; larger values,
  // infinities and NaN are their own.
  static double roundHalfUp(double v) {
    if (!(std::fabs(v) < 4503599627370496.0)) return v;
    const int64_t t = static_cast<int64_t>(v);
    int64_t q = t + static_cast<int64_t>(static_cast<double>(t) < v);
    q -= static_cast<int64_t>(static_cast<double>(q) - 0.5 > v);
    return static_cast<double>(q);
  }

  // Shifts one channel's history and stores the newest error, clamped to +-4.
  static void shiftError(double* history, size_t taps, double error);

  double scale_;
  bool dither_;
  DitherGenerator generator_;
  std::vector<double> coefficients_;  // empty without noise shaping
  std::vector<double> history_;       // per channel, most recent error first
};

}  // namespace zent::engine
