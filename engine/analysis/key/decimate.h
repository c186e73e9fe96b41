// The key analysis's rate reduction: a factor of max(1, floor(rate / 22050))
// with a (16a + 1)-tap Hann-windowed sinc low-pass cut at 0.45 / a.
#pragma once

#include <vector>

namespace zent::engine::analysis {

int keyDecimationFactor(double rate);

// h[0..16a]: sin(2 pi fc d) / (pi d) (2 fc at d = 0), d = j - 8a, times the
// periodic Hann value of j over 16a points.
std::vector<double> keyDecimationTaps(int factor);

// floor(n / a) samples: y[k] = sum of h[j] x[a k + j - 8a] (outside samples
// zero) over the taps' sum, stored as float.
std::vector<float> decimateForKey(const std::vector<float>& x, int factor);

}  // namespace zent::engine::analysis
