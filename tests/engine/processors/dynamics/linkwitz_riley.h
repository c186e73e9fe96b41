// Reference responses of the four-band Linkwitz-Riley split, worked from the
// analog Butterworth prototype: a bilinear design prewarped at its crossover
// fc has exactly the prototype's response at s = j tan(w/2) / tan(wc/2).
// And the spectrum of a measured impulse response.
#pragma once

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace zent::test::lr {

using Complex = std::complex<double>;

inline Complex prototypeS(double f, double fc, double rate) {
  return {0.0, std::tan(std::numbers::pi * f / rate) / std::tan(std::numbers::pi * fc / rate)};
}
inline Complex butterworthDen(Complex s) { return s * s + std::numbers::sqrt2 * s + 1.0; }
inline Complex lowPass4(double f, double fc, double rate) {
  const Complex h = 1.0 / butterworthDen(prototypeS(f, fc, rate));
  return h * h;
}
inline Complex highPass4(double f, double fc, double rate) {
  const Complex s = prototypeS(f, fc, rate);
  const Complex h = s * s / butterworthDen(s);
  return h * h;
}
inline Complex allPass2(double f, double fc, double rate) {
  const Complex s = prototypeS(f, fc, rate);
  return (s * s - std::numbers::sqrt2 * s + 1.0) / butterworthDen(s);
}

// Band 1 .. 4 of the split of crossovers fc, with the all-passes that line
// the lower bands up with the upper ones (the signal path), or without them
// (the key path).
inline std::array<Complex, 4> bands(double f, const std::array<double, 3>& fc, double rate, bool allPasses = true) {
  const Complex ap2 = allPasses ? allPass2(f, fc[1], rate) : 1.0;
  const Complex ap3 = allPasses ? allPass2(f, fc[2], rate) : 1.0;
  const Complex hp1 = highPass4(f, fc[0], rate), hp2 = highPass4(f, fc[1], rate);
  return {lowPass4(f, fc[0], rate) * ap2 * ap3, hp1 * lowPass4(f, fc[1], rate) * ap3,
          hp1 * hp2 * lowPass4(f, fc[2], rate), hp1 * hp2 * highPass4(f, fc[2], rate)};
}

// The spectrum of h at f.
inline Complex dtft(const std::vector<double>& h, double f, double rate) {
  Complex sum = 0.0, turn = 1.0;
  const Complex step = std::polar(1.0, -2.0 * std::numbers::pi * f / rate);
  for (double v : h) {
    sum += v * turn;
    turn *= step;
  }
  return sum;
}

inline std::vector<double> logSpaced(double from, double to, int count) {
  std::vector<double> f;
  for (int i = 0; i < count; ++i) f.push_back(from * std::pow(to / from, i / (count - 1.0)));
  return f;
}

}  // namespace zent::test::lr
