// Pink noise from white noise drawn at twice the output rate: first-order
// pole-zero sections a factor sqrt(7) apart (-3 dB per octave), a half-band
// decimator back to the output rate and a 10 Hz high-pass. Built in prepare;
// run and clear are real-time safe.
#pragma once

#include <array>
#include <cstdint>

#include "engine/foundations/oversampler/halfband.h"
#include "engine/processors/dynamics_parts.h"

namespace zent::dsp {

// The noise generator: a 32-bit linear congruential step, and a state read
// as a uniform value in [-1, 1).
inline uint32_t nextNoise(uint32_t state) { return state * 1664525u + 1013904223u; }
inline double unitNoise(uint32_t state) { return state / 4294967296.0 * 2.0 - 1.0; }

class PinkFilter {
 public:
  // Sections whose corner lies below the doubled rate, up to 8. Allocates
  // the half-band stage's histories.
  explicit PinkFilter(double rate);

  // n (at most 128) samples at the output rate, made from 2n uniform white
  // samples drawn from the noise state (a 32-bit linear congruential
  // generator, advanced two steps per output sample). Unscaled.
  const double* run(uint32_t& noise, int n);
  // Zeroes every state; keeps the design.
  void clear();

  // The filter's power gain at w radians per sample of the doubled rate.
  double power(double w) const;
  // The gain that gives the output the RMS of white noise with variance
  // 1.5 / 3 from uniform input in [-1, 1].
  double unitGain() const;

 private:
  static constexpr int kMaxSections = 8;
  static constexpr int kMaxBlock = 128;
  int count_ = 0;
  std::array<double, kMaxSections> pole_{}, zero_{}, lastIn_{}, lastOut_{};
  Section highPass_;  // 10 Hz at the output rate
  HalfbandStage decimator_;
  std::array<double, kMaxBlock> even_{}, odd_{}, out_{};
  std::array<double, kMaxBlock + 80> scratchIn_{};
  std::array<double, kMaxBlock> scratchOut_{};
};

}  // namespace zent::dsp
