// The quadrature envelope detector of the multiband compressor.
//
// Two chains of five all-pass sections in z^-2 whose outputs differ in phase
// by 90 degrees across the audio band (order 21, a transition width of
// 15 Hz at each end); chain B takes the input one sample late. The envelope
// is the magnitude of the pair, sqrt(a^2 + b^2).
//
// Real-time safe: no allocation.
#pragma once

#include <array>

namespace zent::dsp {

using QuadratureCoeffs = std::array<double, 10>;

// The ten coefficients for a sample rate above 30 Hz: chain A uses the even
// ones, chain B the odd ones, in cascade order.
QuadratureCoeffs designQuadrature(double rate);

// The running state of one detector (one band of one channel).
struct QuadratureState {
  // Last two inputs and outputs of one section.
  struct History {
    double x1 = 0.0, x2 = 0.0, y1 = 0.0, y2 = 0.0;
  };
  double previous = 0.0;  // the last input, chain B's next one
  std::array<History, 10> sections{};

  void clear() { *this = QuadratureState{}; }
};

// Writes the envelope of count input samples to out (which may be the input)
// and moves the state on. Section outputs below 1e-30 in magnitude are
// stored as 0 at the end of the call.
void quadratureEnvelope(const double* in, double* out, int count, const QuadratureCoeffs& c,
                        QuadratureState& state);

}  // namespace zent::dsp
