// The colour curves and their anti-aliased shaping at the oversampled rate.
//
// Six curves f(u) (model 0 to 5, bias b):
//   0  tanh(u + 0.6 b) - tanh(0.6 b)
//   1  1.06 u / (|u|^2.2 + 1)^(1/2.2)
//   2  1.25 (2/pi) atan(1.6 (0.15 b u^2 + u))
//   3  1 - exp(-1.3 u) above 0, -(1 - exp(0.91 u)) below
//   4  sin(1.2 u)
//   5  tanh(3 u + b)
// ColorShaper runs a channel's interleaved high-rate block through one of
// them: mode 0 sample by sample; modes 1 and 2 by the plain curve, a
// three-point quadrature of a triangular kernel (models 1 and 2 in mode 2) or
// a second-order antiderivative scheme (models 3 and 5), each aligned to the
// same lag of alignLength + 2 high-rate samples.
//
// Everything here is real-time safe except ColorShaper::prepare.
#pragma once

#include <vector>

namespace zent::dsp {

// out[i] = f_model(in[i]); a model outside 0 to 4 is model 5. in may be out.
void applyColorCurve(int model, const double* in, double* out, int count, double bias);

// The first divided difference (F2(a) - F2(b)) / (a - b) of the second
// antiderivative of tanh (tanhCurve) or of model 3's curve, with the
// fallbacks for close points; tailA and tailB are tanh's tail terms of a and
// b (unused for model 3).
double adaaDifference(bool tanhCurve, double a, double b, double tailA, double tailB);

// tanh's tail term: F2(x) = x|x|/2 - ln2 |x| + pi^2/24 + tail, odd in x.
double tanhTail(double x);

class ColorShaper {
 public:
  static constexpr int kMaxSamples = 512;  // high-rate samples per call

  // alignLength: 6 at 8x, 2 at 4x. Allocates.
  void prepare(int alignLength);
  // The heap bytes prepare holds.
  static size_t bytesFor() { return (kMaxSamples + 2 + 2 * (3 * kMaxSamples + 3)) * sizeof(double); }
  // Zeroes both channels' memory and alignment.
  void reset();

  // Shapes n interleaved high-rate samples z of one channel in place.
  void shape(int channel, int aaMode, int model, double bias, double* z, int n);

 private:
  struct Memory {
    double lastIn = 0, lastIn2 = 0, lastOut = 0, lastOut2 = 0;
    double align[8] = {};
    int alignPos = 0;
  };
  void shapeQuadrature(Memory& m, int model, double bias, const double* z, int n);
  void shapeAntiderivative(Memory& m, int model, double bias, const double* z, int n);

  Memory memory_[2];
  int alignLength_ = 6;
  std::vector<double> shaped_, quadPoints_, quadValues_;
};

}  // namespace zent::dsp
