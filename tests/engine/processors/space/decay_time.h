// Decay-time measurement by Schroeder backward integration, for the reverb's
// unit and end-to-end tests.
#pragma once

#include <cmath>
#include <vector>

namespace zent::test {

// Reverberation time from an impulse response: the Schroeder energy decay
// curve fitted by least squares between -5 and -35 dB, extrapolated to
// 60 dB (T30).
inline double reverberationTime(const std::vector<double>& h, double rate) {
  std::vector<double> edc(h.size() + 1, 0.0);
  for (size_t i = h.size(); i-- > 0;) edc[i] = edc[i + 1] + h[i] * h[i];
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  int count = 0;
  for (size_t i = 0; i < h.size(); ++i) {
    const double db = 10 * std::log10(edc[i] / edc[0]);
    if (db > -5) continue;
    if (db < -35) break;
    const double t = static_cast<double>(i) / rate;
    sx += t, sy += db, sxx += t * t, sxy += t * db;
    ++count;
  }
  const double slope = (count * sxy - sx * sy) / (count * sxx - sx * sx);
  return -60 / slope;
}

}  // namespace zent::test
