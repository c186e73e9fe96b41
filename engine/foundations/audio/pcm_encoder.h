// The integer PCM encoder of the WAV writer: scaling, triangular dither,
// noise shaping, rounding and clipping, sample by sample in writing order.
// One encoder serves one encoding call; it is not shared between threads.
#pragma once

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
  int32_t encode(double x, size_t channel);

 private:
  double scale_;
  bool dither_;
  DitherGenerator generator_;
  std::vector<double> coefficients_;  // empty without noise shaping
  std::vector<double> history_;       // per channel, most recent error first
};

}  // namespace zent::engine
