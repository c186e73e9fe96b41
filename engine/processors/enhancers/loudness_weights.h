// The tables with which the vocal air and air prime enhancers estimate how
// much louder their equalisation makes a typical signal: 48 frequencies
// from 20 Hz to 20 kHz and weights summing to 1, from the analogue power of
// the BS.1770 K-weighting pre-filter divided by a spectral tilt. Each table
// is built once on first use (thread-safe) and then only read.
#pragma once

#include <array>

namespace zent::dsp {

struct LoudnessWeights {
  static constexpr int kCount = 48;
  std::array<double, kCount> frequency;  // Hz
  std::array<double, kCount> weight;     // sums to 1
};

// Tilt 1 + (f / 1000)^2.
const LoudnessWeights& vocalAirWeights();
// Tilt 1 + f / 500.
const LoudnessWeights& airPrimeWeights();

}  // namespace zent::dsp
