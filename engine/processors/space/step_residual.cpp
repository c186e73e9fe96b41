#include "engine/processors/space/step_residual.h"

#include <cmath>
#include <numbers>

#include "engine/foundations/maths/bessel.h"

namespace zent::dsp {
namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kBeta = 9.0;
constexpr double kCutoff = 0.9;  // of the Nyquist frequency
constexpr int kHalfWidth = 16;   // samples either side of the step
constexpr int kSteps = 512;      // table points per sample

// The Kaiser-windowed sinc at t samples from its centre.
double kernel(double t, double i0Beta) {
  const double r = t / kHalfWidth;
  const double window = maths::besselI0(kBeta * std::sqrt(std::max(0.0, 1.0 - r * r))) / i0Beta;
  if (t == 0.0) return kCutoff * window;
  const double x = kCutoff * kPi * t;
  return window * kCutoff * std::sin(x) / x;
}

struct Builder : StepResidualTables {
  Builder() {
    const double i0Beta = maths::besselI0(kBeta);
    constexpr int points = 2 * kHalfWidth * kSteps + 1;
    static double y[points];
    static double s[points];
    for (int i = 0; i < points; ++i) y[i] = kernel(-kHalfWidth + static_cast<double>(i) / kSteps, i0Beta);
    // Running integral of the kernel by Simpson's rule over pairs of steps.
    s[0] = 0.0;
    for (int i = 0; 2 * i + 2 < points; ++i) {
      const double a = y[2 * i], b = y[2 * i + 1], c = y[2 * i + 2];
      s[2 * i + 1] = s[2 * i] + (5.0 * a + 8.0 * b - c) / (12.0 * kSteps);
      s[2 * i + 2] = s[2 * i] + (a + 4.0 * b + c) / (3.0 * kSteps);
    }
    const double total = s[points - 1];
    for (int j = 0; j < kResidualRows; ++j) {
      for (int k = 0; k < kResidualEntries; ++k) {
        residual[j][k] = s[kSteps * j + k] / total - (j >= kHalfWidth ? 1.0 : 0.0);
      }
    }
    // The kernel's response at the waveform's fundamental against its sum.
    constexpr int taps = 8 * kHalfWidth;
    double d[taps + 1];
    for (int i = 0; i <= taps; ++i) d[i] = kernel(i / 8.0, i0Beta);
    double sum = 0.0;
    for (int i = 1; i <= taps; ++i) sum += d[i];
    sum = d[0] + 2.0 * sum;
    for (int i = 0; i < kCompensationEntries; ++i) {
      const double f = (0.3 + 0.001 * i) * 2.0 * kPi / 8.0;
      double c = 0.0;
      for (int j = 1; j <= taps; ++j) c += d[j] * std::cos(j * f);
      compensation[i] = sum / (d[0] + 2.0 * c);
    }
  }
};

}  // namespace

const StepResidualTables& stepResidualTables() {
  static const Builder tables;
  return tables;
}

}  // namespace zent::dsp
