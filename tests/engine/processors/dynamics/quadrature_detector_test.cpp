// The quadrature envelope detector: a steady sine's envelope is its
// amplitude. With two all-pass chains, a^2 + b^2 of a unit sine swings
// between 1 - sin d and 1 + sin d, where d is how far the chains' phase
// difference is from 90 degrees, so the ripple gives d.
#include "engine/processors/dynamics/quadrature_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace zent::dsp {
namespace {

constexpr double kPi = std::numbers::pi;

struct Ripple {
  double low, high;
  double phaseErrorDegrees() const {
    return std::asin((high * high - low * low) / (high * high + low * low)) * 180.0 / kPi;
  }
};

// Envelope range of an amplitude-0.5 sine after `settle` seconds, over 0.25 s
// or four periods, whichever is longer.
Ripple envelopeRipple(double f, double rate, double settle) {
  const QuadratureCoeffs c = designQuadrature(rate);
  QuadratureState state;
  const int start = static_cast<int>(settle * rate);
  const int frames = start + static_cast<int>(std::max(0.25, 4.0 / f) * rate);
  std::vector<double> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) x[static_cast<size_t>(i)] = 0.5 * std::sin(2.0 * kPi * f * i / rate);
  std::vector<double> env(x.size());
  for (int pos = 0; pos < frames; pos += 128) {
    const int n = std::min(128, frames - pos);
    quadratureEnvelope(x.data() + pos, env.data() + pos, n, c, state);
  }
  const auto [lo, hi] = std::minmax_element(env.begin() + start, env.end());
  return {*lo / 0.5, *hi / 0.5};
}

TEST(QuadratureDetector, ChainsAreInQuadratureAcrossTheAudioBand) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    double worstPhase = 0.0, worstLevel = 0.0;
    for (int i = 0; i <= 60; ++i) {
      const double f = 10.0 * std::pow(2000.0, i / 60.0);  // 10 Hz to 20 kHz
      SCOPED_TRACE(::testing::Message() << rate << " Hz, " << f << " Hz");
      const Ripple r = envelopeRipple(f, rate, 1.0);
      EXPECT_LT(r.phaseErrorDegrees(), 1.0);
      if (f >= 20.0) {
        EXPECT_GT(r.low, 0.99);
        EXPECT_LT(r.high, 1.01);
      }
      worstPhase = std::max(worstPhase, r.phaseErrorDegrees());
      worstLevel = std::max({worstLevel, 1.0 - r.low, r.high - 1.0});
    }
    RecordProperty("worst_phase_error_degrees_" + std::to_string(static_cast<int>(rate)), std::to_string(worstPhase));
    RecordProperty("worst_envelope_error_" + std::to_string(static_cast<int>(rate)), std::to_string(worstLevel));
  }
}

TEST(QuadratureDetector, LongSilenceLeavesTheSectionOutputsAtZero) {
  const QuadratureCoeffs c = designQuadrature(48000.0);
  QuadratureState state;
  // The slowest section (c9 about 0.9992) needs some 3.6 s to fall from 1
  // to 1e-30.
  std::vector<double> x(240000, 0.0), env(240000);
  for (size_t i = 0; i < 2000; ++i) x[i] = std::sin(0.01 * static_cast<double>(i));
  for (size_t pos = 0; pos < x.size(); pos += 128) quadratureEnvelope(x.data() + pos, env.data() + pos, 128, c, state);
  for (const QuadratureState::History& h : state.sections) {
    EXPECT_EQ(h.y1, 0.0);
    EXPECT_EQ(h.y2, 0.0);
  }
  EXPECT_EQ(env.back(), 0.0);
}

}  // namespace
}  // namespace zent::dsp
