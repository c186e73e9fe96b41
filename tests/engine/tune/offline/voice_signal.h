// A synthetic voiced signal for the tune core's tests and benchmark: one
// damped pulse per cycle of a known f0 curve, so the true pulse times are
// known.
#pragma once

#include <cmath>
#include <functional>
#include <vector>

namespace zent::test {

struct VoiceSignal {
  std::vector<double> samples;
  std::vector<double> pulses;  // the pulse times, in samples
  std::vector<double> f0;      // one value per hop: the f0 at that frame's first sample
};

// `seconds` of a pulse train at `rate` whose fundamental follows f0(t) (Hz,
// t in seconds). Each pulse rings at 700 Hz and decays with a 2 ms time
// constant, after a smooth 8-sample attack (so that the sampled train is as
// periodic as the curve). `amplitude` scales it.
inline VoiceSignal makeVoice(double rate, double seconds, double hop, const std::function<double(double)>& f0,
                             double amplitude = 0.5) {
  VoiceSignal v;
  const auto count = static_cast<long>(seconds * rate);
  v.samples.assign(static_cast<size_t>(count), 0.0);
  double phase = 0.3;
  for (long n = 0; n < count; ++n) {
    const double next = phase + f0(static_cast<double>(n) / rate) / rate;
    if (std::floor(next) > std::floor(phase)) {
      v.pulses.push_back(static_cast<double>(n) + (std::floor(next) - phase) / (next - phase));
    }
    phase = next;
  }
  const double decay = 0.002 * rate;
  for (double t : v.pulses) {
    for (auto n = static_cast<long>(std::ceil(t)); n < count && n < t + 12 * decay; ++n) {
      const double tau = static_cast<double>(n) - t;
      const double attack = tau < 8 ? std::pow(std::sin(M_PI * tau / 16), 2) : 1.0;
      v.samples[static_cast<size_t>(n)] +=
          amplitude * attack * std::exp(-tau / decay) * std::cos(2 * M_PI * 700 * tau / rate);
    }
  }
  for (double t = 0; t < static_cast<double>(count); t += hop) v.f0.push_back(f0(t / rate));
  return v;
}

// A sung-like f0 curve (Hz at t seconds): notes of 0.4 s on a scale around
// A3 with a 5.5 Hz vibrato, and 0.1 s of breath (0, unvoiced) every 2 s.
inline double sungF0(double t) {
  static const int steps[] = {0, 2, 4, 5, 7, 9, 7, 5, 4, 2, 0, -3};
  if (std::fmod(t, 2.0) > 1.9) return 0;
  const int note = steps[static_cast<int>(t / 0.4) % 12];
  return 220 * std::pow(2.0, note / 12.0) * (1 + 0.02 * std::sin(2 * M_PI * 5.5 * t));
}

}  // namespace zent::test
