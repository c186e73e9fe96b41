// The 6 kHz band split of the formant path and the pitch it hands the
// correction: the FIR split's low and high rings against the response of
// numpy's Kaiser-windowed sinc, with no delay between the bands; the marks'
// period against a numpy model of the one-period correlation search, which
// air partials that are not harmonics of the voice pull off the true pitch.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/engine/tune/main/core_driver.h"

namespace zent::tune::main {
namespace {

constexpr double kRate = 48000;

struct Partial {
  double hz, amplitude;
};

std::vector<double> partials(const std::vector<Partial>& list, std::size_t frames) {
  std::vector<double> x(frames, 0.0);
  for (std::size_t i = 0; i < frames; ++i) {
    for (const Partial& p : list) x[i] += p.amplitude * std::sin(kDriverTwoPi * p.hz * static_cast<double>(i) / kRate);
  }
  return x;
}

// In-phase and quadrature amplitudes of a tone in ring positions [from, from + n).
struct Projection {
  double inPhase, quadrature;
};
Projection project(const std::vector<float>& ring, unsigned mask, std::size_t from, std::size_t n, double hz) {
  double s = 0, c = 0;
  for (std::size_t t = from; t < from + n; ++t) {
    const double a = kDriverTwoPi * hz * static_cast<double>(t) / kRate;
    s += ring[t & mask] * std::sin(a);
    c += ring[t & mask] * std::cos(a);
  }
  return {2 * s / static_cast<double>(n), 2 * c / static_cast<double>(n)};
}

TEST(TuneBandSplit, FirSplitsAtSixKilohertzWithTheBandsAligned) {
  // Responses at 3, 5, 7 and 9.5 kHz of the 6 kHz Kaiser (beta 5) low-pass
  // of each width, from numpy: sinc x np.kaiser(2h + 1, 5), unit sum.
  struct Case {
    std::vector<std::pair<int, double>> settings;
    double half;
    double response[4];
  };
  const Case cases[] = {
      {{{param::kEngine, 20}, {param::kFormant, 3}}, 24, {1.00122, 0.926839, 0.0744729, -0.000940466}},
      {{{param::kEngine, 27}, {param::kFormant, 3}}, 72, {1.00086, 1.00053, 1.54278e-05, 0.000133418}},
      {{{param::kEngine, 27}, {param::kFormant, 3}, {param::kTone, 1}}, 24, {1.00122, 0.926839, 0.0744729, -0.000940466}},
      {{{param::kEngine, 6}, {param::kMode, 2}}, 20, {0.998006, 0.880765, 0.118839, 0.00048799}},
  };
  const double hz[4] = {3000, 5000, 7000, 9500};
  // Channel 0 carries all four tones, channel 1 two of them at other levels.
  const std::vector<Partial> left = {{3000, 0.3}, {5000, 0.1}, {7000, 0.2}, {9500, 0.1}};
  const std::vector<Partial> right = {{3000, 0.05}, {5000, 0.25}, {7000, 0}, {9500, 0.15}};
  const std::vector<double> in0 = partials(left, 24000), in1 = partials(right, 24000);
  for (const Case& c : cases) {
    SCOPED_TRACE("half length " + std::to_string(c.half));
    Core core;
    for (const auto& [row, value] : c.settings) core.set(row, value);
    ASSERT_EQ(core.core.settings.ringFirOn, 1);
    ASSERT_EQ(core.core.settings.ringFirHalf, c.half);
    std::vector<double> out0, out1;
    core.run(in0, in1, out0, out1);
    const TuneCore& t = core.core;
    // 4800 samples hold a whole number of cycles of every tone.
    const std::size_t from = 12000, n = 4800;
    for (std::size_t p = from; p < from + n; ++p) {
      const std::size_t m = p & t.delayRingMask;
      ASSERT_NEAR(t.splitRing0[m] + t.splitRing2[m], t.inputRingL[m], 2e-7) << p;
      ASSERT_NEAR(t.splitRing1[m] + t.splitRing3[m], t.inputRingR[m], 2e-7) << p;
    }
    for (int k = 0; k < 4; ++k) {
      SCOPED_TRACE(std::to_string(hz[k]) + " Hz");
      const double h = c.response[k];
      const Projection low0 = project(t.splitRing0, t.delayRingMask, from, n, hz[k]);
      const Projection high0 = project(t.splitRing2, t.delayRingMask, from, n, hz[k]);
      const Projection low1 = project(t.splitRing1, t.delayRingMask, from, n, hz[k]);
      const Projection high1 = project(t.splitRing3, t.delayRingMask, from, n, hz[k]);
      EXPECT_NEAR(low0.inPhase, left[k].amplitude * h, 2e-6);
      EXPECT_NEAR(high0.inPhase, left[k].amplitude * (1 - h), 2e-6);
      EXPECT_NEAR(low1.inPhase, right[k].amplitude * h, 2e-6);
      EXPECT_NEAR(high1.inPhase, right[k].amplitude * (1 - h), 2e-6);
      // No quadrature part: the low band is centred on the sample it stands for.
      for (const Projection& q : {low0, high0, low1, high1}) EXPECT_NEAR(q.quadrature, 0, 2e-6);
    }
  }
}

TEST(TuneBandSplit, AirPartialsMoveTheMarkPeriodAsTheOnePeriodCorrelationDoes) {
  // A 452 Hz tone with air partials, engine 20 with the formants shifted up
  // 3 semitones. The expected pitch error (cents) comes from a numpy model of
  // the period search: normalised correlation of one period against the next
  // over lags round(P) +- ceil(P / 24), parabolic vertex, 200 marks from
  // 0.42 s. Harmonic air (18 and 25 x 452 Hz) leaves the pitch alone;
  // partials between harmonics pull it, and the output lands off the note by
  // the same amount.
  struct Case {
    std::vector<Partial> air;
    double errorCents;
  };
  const Case cases[] = {
      {{}, 0.01},
      {{{8000, 0.02}}, -7.45},
      {{{11500, 0.015}}, 2.48},
      {{{8000, 0.02}, {11500, 0.015}}, -9.08},
      {{{7000, 0.02}, {9500, 0.015}}, 1.10},
      {{{8136, 0.02}, {11300, 0.015}}, 0.20},
  };
  const double sharp = 69 + 12 * std::log2(452.0 / 440);
  for (const Case& c : cases) {
    SCOPED_TRACE("air of " + std::to_string(c.air.size()) + " partials, " + std::to_string(c.errorCents) + " cents");
    std::vector<double> in = tone(452, 1.2, kRate);
    const std::vector<double> air = partials(c.air, in.size());
    for (std::size_t i = 0; i < in.size(); ++i) in[i] += air[i];
    Core core;
    core.set(param::kEngine, 20);
    core.set(param::kScale, 1);
    core.set(param::kFormant, 3);
    std::vector<double> out0, out1;
    core.run(in, in, out0, out1);
    const FrameRings& f = core.core.frames;
    double detected = 0;
    int count = 0;
    for (std::size_t k = 0; k < 1024; ++k) {
      if (f.frameTag[k] >= 400 && f.frameTag[k] < 800 && f.frameVoiced[k] == 1) {
        detected += f.frameDetected[k];
        ++count;
      }
    }
    ASSERT_GT(count, 350);
    EXPECT_NEAR(100 * (detected / count - sharp), c.errorCents, 0.5);
    const std::size_t latency = static_cast<std::size_t>(core.core.settings.latencySamples);
    const double out = cents(peakFrequency(out0, 24000 + latency, 8192, kRate, 440), 440);
    EXPECT_NEAR(out, -c.errorCents, 1);
  }
}

}  // namespace
}  // namespace zent::tune::main
