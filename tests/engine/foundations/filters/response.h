// Frequency responses of designed sections and of the analogue prototypes
// they are designed from, evaluated independently of the designers.
#pragma once

#include <complex>
#include <vector>

namespace zent::dsp::test {

using Complex = std::complex<double>;

// H(e^jw) of one section (b0, b1, b2, a1, a2).
Complex sectionResponse(const double* section, double w);
// Product of `count` sections at `frequency` Hz.
Complex cascadeResponse(const double* sections, int count, double frequency, double rate);

enum class Prototype { Peak, LowShelf, HighShelf, LowPass, HighPass, BandPass, Notch };

// H(s) of the analogue prototype, s normalised to the design frequency;
// A = 10^(gainDb / 40) for the peak and shelves.
Complex analogueResponse(Prototype prototype, Complex s, double A, double q);
// The prototype at `frequency` Hz, unwarped (s = j f / f0) ...
Complex analogueAt(Prototype prototype, double frequency, double f0, double gainDb, double q);
// ... and through the bilinear transform prewarped at f0.
Complex bilinearAt(Prototype prototype, double frequency, double f0, double gainDb, double q, double rate);

// Order-N Butterworth magnitude with its corner at f0.
double butterworthMagnitude(int order, double frequency, double f0);

double dB(double magnitude);
double dB(Complex h);
// Difference of two phases in degrees, wrapped to (-180, 180].
double phaseDifferenceDeg(Complex a, Complex b);

// `count` log-spaced frequencies from `low` to `high`.
std::vector<double> logFrequencies(double low, double high, int count);

}  // namespace zent::dsp::test
