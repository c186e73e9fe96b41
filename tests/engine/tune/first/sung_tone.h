// A sung-like test voice: the harmonics of a gliding fundamental (up to
// 5 kHz) shaped by three vowel formants, phase-continuous, made by the tests.
// Without the vowel the harmonics fall as 1/k^2 (a plain instrument tone).
#pragma once

#include <cmath>
#include <functional>
#include <numbers>
#include <vector>

namespace zent::tune::test {

// f0(t) in Hz for t in seconds; a fundamental of 0 is silence.
inline std::vector<double> sungTone(const std::function<double(double)>& f0, int frames, double rate = 48000,
                                    double level = 0.3, bool vowel = true) {
  constexpr double formants[3][2] = {{700, 130}, {1220, 70}, {2600, 160}};  // centre, bandwidth (Hz)
  const auto envelope = [&](double f) {
    double sum = 0;
    for (const auto& formant : formants) {
      const double x = (f - formant[0]) / (formant[1] / 2);
      sum += 1 / (1 + x * x);
    }
    return sum + 0.05;
  };
  std::vector<double> out(static_cast<size_t>(frames), 0.0);
  double phase = 0;
  for (int i = 0; i < frames; ++i) {
    const double f = f0(i / rate);
    if (f <= 0) {
      phase = 0;
      continue;
    }
    phase += 2 * std::numbers::pi * f / rate;
    double v = 0;
    for (int k = 1; k * f < 5000; ++k) v += (vowel ? envelope(k * f) / k : 1.0 / (k * k)) * std::sin(k * phase);
    out[static_cast<size_t>(i)] = v;
  }
  double peak = 0;
  for (double v : out) peak = std::max(peak, std::fabs(v));
  if (peak > 0) {
    for (double& v : out) v *= level / peak;
  }
  return out;
}

inline double centsToRatio(double cents) { return std::pow(2.0, cents / 1200); }

// The benchmarks' line: four seconds (1500 blocks of 128 at 48 kHz) of notes
// between 120 and 300 Hz, 0.5 s each with a 40 ms breath, 5.5 Hz vibrato of
// 30 cents.
inline const std::vector<double>& benchmarkLine() {
  static const std::vector<double> voice = [] {
    const double notes[8] = {130.8, 146.8, 164.8, 196.0, 220.0, 261.6, 293.7, 123.5};
    const auto f0 = [&](double t) {
      const int k = static_cast<int>(t / 0.5) % 8;
      if (std::fmod(t, 0.5) > 0.46) return 0.0;
      return notes[k] * std::pow(2.0, 30 * std::sin(2 * std::numbers::pi * 5.5 * t) / 1200);
    };
    return sungTone(f0, 128 * 1500);
  }();
  return voice;
}

}  // namespace zent::tune::test
