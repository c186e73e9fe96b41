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

}  // namespace zent::tune::test
