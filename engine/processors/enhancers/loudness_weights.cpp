/*
 * Computes the two weight tables, which share one frequency grid and differ only in the tilt that
 * build divides by. The accessors keep each result in a function-local static and return a
 * reference to it.
 */
#include "engine/processors/enhancers/loudness_weights.h"

#include <cmath>

namespace zent::dsp {
namespace {

LoudnessWeights build(bool squareTilt) {
  LoudnessWeights table{};
  double total = 0;
  for (int i = 0; i < LoudnessWeights::kCount; ++i) {
    // Geometric grid: i = 0 gives 20 Hz, i = 47 gives 20 kHz.
    const double f = 20 * std::pow(1000.0, i / 47.0);
    const double x = f / 1681.974450955533;
    // Same form as airShelfPower, with a and its square written out as numbers.
    const double shelf = 1.5848647011308559 *
                         ((1 - 1.2589140960092773 * x * x) * (1 - 1.2589140960092773 * x * x) +
                          (1.5866129822634252 * x) * (1.5866129822634252 * x)) /
                         ((1.2589140960092773 - x * x) * (1.2589140960092773 - x * x) +
                          (1.5866129822634252 * x) * (1.5866129822634252 * x));
    const double y = f / 38.13547087602444;
    const double q = y / 0.5003270373238773;
    const double highPass = y * y * y * y / (q * q + (1 - y * y) * (1 - y * y));
    // At 10 kHz the divisor is 101 with squareTilt and 21 without.
    const double tilt = squareTilt ? 1 + (f / 1000) * (f / 1000) : 1 + f / 500;
    table.frequency[i] = f;
    table.weight[i] = shelf * highPass / tilt;
    total += table.weight[i];
  }
  for (double& w : table.weight) w /= total;
  return table;
}

}  // namespace

const LoudnessWeights& vocalAirWeights() {
  static const LoudnessWeights table = build(true);
  return table;
}

const LoudnessWeights& airPrimeWeights() {
  static const LoudnessWeights table = build(false);
  return table;
}

}  // namespace zent::dsp
