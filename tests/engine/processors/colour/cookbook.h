// The audio-EQ cookbook's second-order designs written from their published
// formulas, and the complex response of a section, as references for the
// tape tests.
#pragma once

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include <gtest/gtest.h>

namespace zent::test {

struct Cookbook {
  double b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;

  std::complex<double> at(double hz, double rate) const {
    const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / rate), z2 = z1 * z1;
    return (b0 + b1 * z1 + b2 * z2) / (a0 + a1 * z1 + a2 * z2);
  }
};

enum class Shape { LowPass, HighPass, BandPass, Peak, LowShelf, HighShelf };

// The designers limit the frequency to 5 Hz .. 0.499 x rate first.
inline Cookbook cookbook(Shape shape, double rate, double hz, double q, double db = 0) {
  hz = std::min(std::max(hz, 5.0), 0.499 * rate);
  const double w = 2 * M_PI * hz / rate, cw = std::cos(w), alpha = std::sin(w) / (2 * q);
  const double a = std::pow(10.0, db / 40), root = 2 * std::sqrt(a) * alpha;
  switch (shape) {
    case Shape::LowPass:
      return {(1 - cw) / 2, 1 - cw, (1 - cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::HighPass:
      return {(1 + cw) / 2, -(1 + cw), (1 + cw) / 2, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::BandPass:
      return {alpha, 0, -alpha, 1 + alpha, -2 * cw, 1 - alpha};
    case Shape::Peak:
      return {1 + alpha * a, -2 * cw, 1 - alpha * a, 1 + alpha / a, -2 * cw, 1 - alpha / a};
    case Shape::LowShelf:
      return {a * ((a + 1) - (a - 1) * cw + root), 2 * a * ((a - 1) - (a + 1) * cw), a * ((a + 1) - (a - 1) * cw - root),
              (a + 1) + (a - 1) * cw + root,      -2 * ((a - 1) + (a + 1) * cw),    (a + 1) + (a - 1) * cw - root};
    case Shape::HighShelf:
      return {a * ((a + 1) + (a - 1) * cw + root), -2 * a * ((a - 1) + (a + 1) * cw), a * ((a + 1) + (a - 1) * cw - root),
              (a + 1) - (a - 1) * cw + root,       2 * ((a - 1) - (a + 1) * cw),      (a + 1) - (a - 1) * cw - root};
  }
  return {};
}

// A biquad run in direct form I from the design.
struct CookbookFilter {
  Cookbook k;
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  double run(double x) {
    const double y = (k.b0 * x + k.b1 * x1 + k.b2 * x2 - k.a1 * y1 - k.a2 * y2) / k.a0;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
  }
};

// The single-bin DFT of x[from ...] at hz, taking x[origin] as time 0.
inline std::complex<double> spectrumAt(const std::vector<double>& x, double hz, double rate, int from, int origin) {
  std::complex<double> sum = 0;
  const double w = -2 * M_PI * hz / rate;
  for (size_t n = static_cast<size_t>(from); n < x.size(); ++n) sum += x[n] * std::polar(1.0, w * double(int(n) - origin));
  return sum;
}

// An impulse of `level` at frame `at` came out of each channel with the
// complex response expected(hz) x level, `latency` frames late: within
// 0.01 dB and 0.1 degree from 20 Hz to 0.4 x rate.
template <typename Response>
void expectImpulseResponse(const std::vector<std::vector<double>>& out, int at, int latency, double rate, double level,
                           Response expected) {
  for (double hz = 20; hz < 0.4 * rate; hz *= 1.25) {
    for (size_t ch = 0; ch < out.size(); ++ch) {
      const std::complex<double> ratio = spectrumAt(out[ch], hz, rate, at, at + latency) / (expected(hz) * level);
      ASSERT_NEAR(20 * std::log10(std::abs(ratio)), 0.0, 0.01) << hz << " Hz, channel " << ch;
      ASSERT_NEAR(std::arg(ratio) * 180 / M_PI, 0.0, 0.1) << hz << " Hz, channel " << ch;
    }
  }
}

}  // namespace zent::test
