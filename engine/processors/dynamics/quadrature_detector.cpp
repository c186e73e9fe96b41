/*
 * Designs ten all-pass coefficients from elliptic-function series, then runs them as two
 * five-section chains to measure a signal's envelope. The design happens once, apart from the
 * per-sample loop, which takes the finished coefficients and the caller's state. That state must
 * carry over from block to block, or the filters lose their history.
 */
#include "engine/processors/dynamics/quadrature_detector.h"

#include <cmath>
#include <numbers>

namespace zent::dsp {
namespace {

// Sums a theta-function series term by term, up to and including the first
// term whose magnitude is at most 1e-100.
template <typename Term>
double series(int firstIndex, Term term) {
  double sum = 0.0;
  for (int j = firstIndex;; ++j) {
    const double t = term(j);
    sum += t;
    // A NaN term would never pass this test, so q must be a number below 1.
    if (std::fabs(t) <= 1e-100) return sum;
  }
}

// One section: y[n] = c (u[n] + y[n-2]) - u[n-2].
double step(QuadratureState::History& h, double c, double u) {
  const double y = c * (u + h.y2) - h.x2;
  h.x2 = h.x1;
  h.x1 = u;
  h.y2 = h.y1;
  h.y1 = y;
  return y;
}

double flush(double x) { return std::fabs(x) < 1e-30 ? 0.0 : x; }

}  // namespace

QuadratureCoeffs designQuadrature(double rate) {
  constexpr double kPi = std::numbers::pi;
  const double t = 15.0 / rate;
  const double k = std::pow(std::tan((1.0 - 2.0 * t) * kPi * 0.25), 2.0);
  const double kk = std::pow(1.0 - k * k, 0.25);
  const double e = 0.5 * (1.0 - kk) / (1.0 + kk);
  const double e4 = e * e * e * e;
  // The nome q of modulus k, from e + 2e^5 + 15e^9 + 150e^13. At 48 kHz k is about 0.998 and q
  // about 0.305, so the series shrink fast.
  const double q = e * (((150.0 * e4 + 15.0) * e4 + 2.0) * e4 + 1.0);
  QuadratureCoeffs c{};
  for (int i = 0; i < 10; ++i) {
    const double m = i + 1;
    const double num = series(0, [&](int j) {
      return (j % 2 == 0 ? 1.0 : -1.0) * std::pow(q, j * (j + 1.0)) * std::sin((2.0 * j + 1.0) * m * kPi / 21.0);
    });
    const double den = 0.5 + series(1, [&](int j) {
      return (j % 2 == 0 ? 1.0 : -1.0) * std::pow(q, static_cast<double>(j) * j) * std::cos(2.0 * j * m * kPi / 21.0);
    });
    const double w = num * std::pow(q, 0.25) / den;
    const double w2 = w * w;
    const double x = std::sqrt((1.0 - w2 / k) * (1.0 - k * w2)) / (1.0 + w2);
    // An x above 0 puts the coefficient between -1 and 1, which keeps the section's feedback
    // stable.
    c[static_cast<size_t>(i)] = (1.0 - x) / (1.0 + x);
  }
  return c;
}

void quadratureEnvelope(const double* in, double* out, int count, const QuadratureCoeffs& c,
                        QuadratureState& state) {
  for (int n = 0; n < count; ++n) {
    const double x = in[n];
    double a = x, b = state.previous;
    state.previous = x;
    for (int s = 0; s < 5; ++s) {
      a = step(state.sections[2 * s], c[2 * s], a);
      b = step(state.sections[2 * s + 1], c[2 * s + 1], b);
    }
    out[n] = std::sqrt(a * a + b * b);
  }
  // Outputs feed back and could decay into slow subnormals; stored inputs simply shift out after
  // two samples.
  for (QuadratureState::History& h : state.sections) {
    h.y1 = flush(h.y1);
    h.y2 = flush(h.y2);
  }
}

}  // namespace zent::dsp
