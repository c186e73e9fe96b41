/*
 * Evaluates digital sections and analogue prototypes one frequency at a time. Sections are
 * multiplied into a cascade, while analogueAt and bilinearAt share analogueResponse and differ
 * only in the point on the imaginary axis they pass to it. No state is kept between calls.
 */
#include "tests/engine/foundations/filters/response.h"

#include <cmath>
#include <numbers>

namespace zent::dsp::test {

Complex sectionResponse(const double* s, double w) {
  const Complex z1 = std::polar(1.0, -w);
  return (s[0] + s[1] * z1 + s[2] * z1 * z1) / (1.0 + s[3] * z1 + s[4] * z1 * z1);
}

Complex cascadeResponse(const double* sections, int count, double frequency, double rate) {
  Complex h = 1.0;
  // Sections lie back to back, five doubles each. A count of 0 leaves the response at 1.
  for (int i = 0; i < count; ++i) h *= sectionResponse(sections + 5 * i, 2.0 * std::numbers::pi * frequency / rate);
  return h;
}

Complex analogueResponse(Prototype prototype, Complex s, double A, double q) {
  const Complex s2 = s * s;
  const Complex poles = s2 + s / q + 1.0;
  const double root = std::sqrt(A);
  switch (prototype) {
    case Prototype::Peak:
      return (s2 + s * A / q + 1.0) / (s2 + s / (A * q) + 1.0);
    case Prototype::LowShelf:
      // At s = 0 this is A * A, the full gain; for large s it tends to 1.
      return A * (s2 + root / q * s + A) / (A * s2 + root / q * s + 1.0);
    case Prototype::HighShelf:
      return A * (A * s2 + root / q * s + 1.0) / (s2 + root / q * s + A);
    case Prototype::LowPass:
      return 1.0 / poles;
    case Prototype::HighPass:
      return s2 / poles;
    case Prototype::BandPass:
      return (s / q) / poles;
    case Prototype::Notch:
      return (s2 + 1.0) / poles;
  }
  return 0.0;
}

Complex analogueAt(Prototype prototype, double frequency, double f0, double gainDb, double q) {
  return analogueResponse(prototype, Complex(0.0, frequency / f0), std::pow(10.0, gainDb / 40.0), q);
}

Complex bilinearAt(Prototype prototype, double frequency, double f0, double gainDb, double q, double rate) {
  // The ratio is 1 at f0, so both forms agree there.
  const double warped = std::tan(std::numbers::pi * frequency / rate) / std::tan(std::numbers::pi * f0 / rate);
  return analogueResponse(prototype, Complex(0.0, warped), std::pow(10.0, gainDb / 40.0), q);
}

double butterworthMagnitude(int order, double frequency, double f0) {
  return 1.0 / std::sqrt(1.0 + std::pow(frequency / f0, 2.0 * order));
}

double dB(double magnitude) { return 20.0 * std::log10(magnitude); }

double dB(Complex h) { return dB(std::abs(h)); }

// Dividing first wraps the result: 170 minus -170 degrees gives -20, not 340.
double phaseDifferenceDeg(Complex a, Complex b) { return std::arg(a / b) * 180.0 / std::numbers::pi; }

std::vector<double> logFrequencies(double low, double high, int count) {
  std::vector<double> out;
  // Needs a count of at least 2, since 1 makes the exponent 0 / 0.
  for (int i = 0; i < count; ++i) out.push_back(low * std::pow(high / low, i / double(count - 1)));
  return out;
}

}  // namespace zent::dsp::test
