// The last stage of the echo's eight-times saturator: a Kaiser-windowed
// low-pass (beta 11.16, about 110 dB stop band) that halves a 2x signal
// given as its even and odd phases. The pass band reaches min(0.4535 x rate,
// 20 kHz) of the base rate; the cut-off lies halfway to the base Nyquist
// frequency. The tap count T is odd with T mod 4 = 3, so the filter delays
// the 2x signal by (T - 1) / 2 samples.
//
// design allocates (it may let std::bad_alloc out); run is real-time safe.
#pragma once

#include <vector>

namespace zent::dsp {

struct KaiserDecimator {
  std::vector<double> even;         // taps 0, 2, 4, ...
  std::vector<double> odd;          // taps 1, 3, 5, ...
  std::vector<double> evenHistory;  // kept samples, then room for 64 new ones
  std::vector<double> oddHistory;

  // Tap count of the design at a base rate.
  static int tapCount(double rate);
  // Designs the taps for a base rate and clears the histories.
  void design(double rate);
  int taps() const { return static_cast<int>(even.size() + odd.size()); }

  // len (at most 64) output samples from the phases e and o of the 2x
  // signal u = (e[0], o[0], e[1], o[1], ...): y[k] = sum of tap m times
  // u[2k - m], earlier samples from the history.
  void run(const double* e, const double* o, int len, double* y);
  void clear();
};

}  // namespace zent::dsp
