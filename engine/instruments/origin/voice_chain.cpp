// Drive and filter coefficients, computed at control ticks.
#include "engine/instruments/origin/voice_chain.h"

#include <algorithm>
#include <numbers>

namespace zent::instruments::origin {

void VoiceDrive::set(double drive) {
  if (drive <= 0.0) {
    gain = 0.0;
    return;
  }
  const double g = std::pow(10.0, 1.5 * drive);
  if (g != gain) {
    gain = g;
    normaliser = 0.25 / std::tanh(0.25 * g);
  }
}

void VoiceFilter::set(double cutoff, double resonance, double envAmount, double envelope, int type, double rate) {
  // The rate limit is applied last so it wins over the 20 Hz floor, keeping the tan argument below
  // a quarter turn.
  const double c = std::min(std::max(std::exp2(5.0 * envAmount * envelope) * cutoff, 20.0), 0.45 * rate);
  const double g = std::tan(std::numbers::pi * c / rate);
  k = 2.0 - 1.9 * resonance;
  a1 = 1.0 / (1.0 + g * (g + k));
  a2 = g * a1;
  a3 = g * a2;
  // The b set has fixed damping 2, unaffected by resonance, and keeps old values for other types.
  if (type == 1) {
    b1 = 1.0 / (1.0 + g * (g + 2.0));
    b2 = g * b1;
    b3 = g * b2;
  }
}

}  // namespace zent::instruments::origin
