// The kit's smaller parts: the core model's two forms and its continuation,
// the dry intake, the float delay ring, the 128-step glide, the emphasis
// pair, the bias envelope and Sat2's core residual.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "engine/processors/colour/bias_envelope.h"
#include "engine/processors/colour/core_saturation.h"
#include "engine/processors/colour/delay_ring.h"
#include "engine/processors/colour/dry_input.h"
#include "engine/processors/colour/emphasis.h"

namespace zent::dsp {
namespace {

// One step from rest with only the curve acting: l = -k F(u) / (k F'(u) + 1)
// with no play weights, no input, u = fluxOffset.
double coreStep(double u, double k = 1.0) {
  CoreState s;
  s.leak = k;
  s.outputGain = 1;
  s.fluxOffset = u;
  double x = 0;
  coreSaturation(s, &x, 1);
  return x;
}

TEST(CoreSaturation, RationalFormUpToTheEdgeThenASmoothLine) {
  // u / (1 - u^2) and its slope worked by hand at 0.985:
  // 0.985 / 0.029775 = 33.0814441645676, 1.970225 / 0.029775^2 = 2222.349118528906.
  EXPECT_NEAR(coreStep(0.985), -33.0814441645676 / 2223.349118528906, 1e-13);
  EXPECT_NEAR(coreStep(0.985 + 1e-9), coreStep(0.985), 1e-9);
  EXPECT_NEAR(coreStep(-0.985 - 1e-9), -coreStep(0.985), 1e-9);
  // Beyond the edge the line: F = 33.08... + 2222.35 (u - 0.985).
  EXPECT_NEAR(coreStep(1.2), -(33.08144416456759 + 0.215 * 2222.349118528906) / 2223.349118528906, 1e-12);
  // Near 0, with a small leak, the series form agrees with the rational one
  // (u = 0.15: F = 0.15 / 0.9775, F' = 1.0225 / 0.9775^2), and both meet at
  // u^2 = 0.04.
  const double k = 0.05;
  EXPECT_NEAR(coreStep(0.15, k), -k * (0.15 / 0.9775) / (k * 1.0225 / (0.9775 * 0.9775) + 1), 5e-6);
  EXPECT_NEAR(coreStep(0.2 - 1e-12, k), coreStep(0.2, k), 1e-5);
}

TEST(CoreSaturation, PlayStatesClampAndTinyFluxFlushes) {
  CoreState s;
  s.leak = 0.5;
  s.inputGain = 1;
  s.outputGain = 2;
  s.weight1 = s.weight2 = s.weight3 = 0.1;
  std::vector<double> x(64, 0.3);
  coreSaturation(s, x.data(), 64);
  EXPECT_EQ(s.play1, 0.004);
  EXPECT_EQ(s.play2, 0.02);
  EXPECT_LE(std::fabs(s.play3), 0.1);
  for (double v : x) EXPECT_TRUE(std::isfinite(v));
  CoreState quiet;
  quiet.flux = 1e-31;
  double zero = 0;
  coreSaturation(quiet, &zero, 1);
  EXPECT_EQ(quiet.flux, 0.0);
}

TEST(ReadDryInput, NoInputMonoStereoAndNonFinite) {
  DryBuffers dry;
  dry.left.assign(4, 7.0);
  dry.right.assign(4, 7.0);
  double bad = 0;
  double *l = &bad, *r = &bad;
  EXPECT_TRUE(readDryInput(dry, nullptr, 0, 4, &bad, &l, &r));
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(dry.left[0], 7.0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double a[4] = {0, nan, 0, 0}, b[4] = {0, 0, std::numeric_limits<double>::infinity(), 0.5};
  const double* mono[1] = {a};
  InputBus bus{mono, 1};
  EXPECT_FALSE(readDryInput(dry, &bus, 1, 4, &bad, &l, &r));
  EXPECT_EQ(l, dry.left.data());
  EXPECT_EQ(r, l);
  EXPECT_EQ(dry.left[1], 0.0);
  EXPECT_EQ(bad, 1.0);

  const double* stereo[2] = {a, b};
  InputBus both{stereo, 2};
  EXPECT_FALSE(readDryInput(dry, &both, 1, 4, &bad, &l, &r));
  EXPECT_EQ(r, dry.right.data());
  EXPECT_EQ(dry.right[2], 0.0);
  EXPECT_EQ(dry.right[3], 0.5);
  EXPECT_EQ(bad, 3.0);

  const double zeros[4] = {0, -0.0, 0, 0};
  const double* silent[2] = {zeros, zeros};
  InputBus quiet{silent, 2};
  EXPECT_TRUE(readDryInput(dry, &quiet, 1, 4, &bad, &l, &r));
  EXPECT_TRUE(readDryInput(dry, &quiet, 1, 0, &bad, &l, &r));
  InputBus none{silent, 0};
  EXPECT_TRUE(readDryInput(dry, &none, 1, 4, &bad, &l, &r));
  EXPECT_EQ(l, nullptr);
  EXPECT_EQ(r, nullptr);
}

TEST(DelayRing, PowerOfTwoLengthFloatSamplesAndDistanceReads) {
  DelayRing ring;
  ring.size(5);
  EXPECT_EQ(ring.length(), 8);
  for (int i = 1; i <= 10; ++i) ring.write(i + 0.1);
  EXPECT_EQ(ring.read(0), static_cast<double>(10.1f));
  EXPECT_EQ(ring.read(3), static_cast<double>(7.1f));
  EXPECT_EQ(ring.delay(0.25, 2), static_cast<double>(9.1f));
  ring.clear();
  EXPECT_EQ(ring.read(1), 0.0);
}

TEST(ParamRamp, GlidesIn128StepsLandingExactly) {
  ParamRamp r;
  r.jump(0.1);
  r.glide(0.7, kRampSteps);
  EXPECT_DOUBLE_EQ(r.step, 0.6 * 0.0078125);
  double v = 0;
  for (int i = 0; i < 127; ++i) v = r.advance();
  EXPECT_NEAR(v, 0.1 + 127 * 0.6 / 128, 1e-12);
  EXPECT_EQ(r.advance(), 0.7);
  EXPECT_EQ(r.advance(), 0.7);
}

// Model 1's pair (6 dB above 3 kHz at 48 kHz). Worked with Python:
// t = 1 - exp(-2 pi 3000 / 48000), A = G - (G - 1) t, B = (1 - t) G, and the
// lift |(A - B/z) / (1 - (1 - t)/z)| at 3 kHz and at the Nyquist frequency.
TEST(Emphasis, LiftsTheTopAndTheCutIsItsExactInverse) {
  const Emphasis e = Emphasis::design(6, 3000, 48000);
  EXPECT_NEAR(e.t, 0.32476809334422274, 1e-15);
  EXPECT_NEAR(e.a, 1.6720328705590792, 1e-15);
  EXPECT_NEAR(e.b, 1.3472647772148565, 1e-15);

  // Gain of a steady cosine at f after the boost: its component at f over
  // the last 3200 samples (whole periods), a cosine's amplitude being half
  // its component except at 0 and the Nyquist frequency.
  auto lift = [&](double f) {
    double lowPass = 0, re = 0, im = 0;
    const double w = 2 * M_PI * f / 48000;
    for (int n = 0; n < 8000; ++n) {
      const double y = e.boost(std::cos(w * n), lowPass);
      if (n < 4800) continue;
      re += y * std::cos(w * n);
      im += y * std::sin(w * n);
    }
    const double scale = f == 0 || f == 24000 ? 1.0 : 2.0;
    return scale * std::hypot(re, im) / 3200;
  };
  EXPECT_NEAR(lift(0.0), 1.0, 1e-12);
  EXPECT_NEAR(lift(24000), 1.8023162260568941, 1e-12);
  EXPECT_NEAR(lift(3000), 1.4673315635275352, 1e-12);

  double lowPass = 0, prevIn = 0, prevOut = 0;
  for (int n = 0; n < 5000; ++n) {
    const double x = std::sin(0.37 * n) * 0.6 + std::sin(0.011 * n) * 0.3;
    ASSERT_NEAR(e.cut(e.boost(x, lowPass), prevIn, prevOut), x, 1e-12) << n;
  }
}

// Model 0's row (depth 0.15, 16 Hz, rest bias 0.05) on a constant 0.8 at
// 48 kHz. Two cascaded one-poles from rest give, after n samples,
// s = p^2 (1 - (1 - c)^n - n c (1 - c)^n); worked with Python for n = 497,
// the last frame of a four-frame hold before sample 500.
TEST(BiasEnvelope, FollowsThePowerAndHoldsOverFourFrames) {
  const double c = 1 - std::exp(-2 * M_PI * 16 / 48000);
  BiasEnvelope e;
  double bias = 0;
  for (int n = 0; n < 500; ++n) bias = e.next(0.8, c, 0.15, 0.05, n % 4 == 0);
  EXPECT_NEAR(e.smooth, 0.18046872844114517, 1e-13);
  EXPECT_NEAR(bias, 0.027227449513428568, 1e-13);
  BiasEnvelope quiet;
  EXPECT_EQ(quiet.next(0.0, c, 0.15, 0.05, true), 0.05);
}

// Sat2's model-2 core (leak 8 pi / rate, gains 2 pi / rate and its inverse,
// weights 0.04, 0.025, 0.01) on a 20 Hz sine of 0.9 at drive 16, 48 kHz,
// against the core and its linear reference written in Python straight from
// their equations: the flux nears 0.7, where u / (1 - u^2) bends hard.
TEST(CoreResidual, MatchesTheEquationsWorkedInPython) {
  const double rate = 48000;
  CoreState core;
  core.leak = 8 * M_PI / rate;
  core.inputGain = 2 * M_PI / rate;
  core.outputGain = rate / (2 * M_PI);
  core.weight1 = 0.04;
  core.weight2 = 0.025;
  core.weight3 = 0.01;
  double linear = 0, largest = 0;
  std::vector<double> r(4800);
  for (int n = 0; n < 4800; ++n) {
    r[n] = coreResidual(core, &linear, 0.9 * std::sin(2 * M_PI * 20 * n / rate), 16);
    largest = std::fmax(largest, std::fabs(r[n]));
  }
  EXPECT_NEAR(largest, 0.38571657511968627, 1e-9);
  const std::pair<int, double> expected[] = {{600, -0.08568961792009389}, {1200, -0.07553744394729511},
                                             {1800, 0.0700658599669226},  {2400, 0.12235106773617382},
                                             {3000, 0.01905401888168934}, {3600, -0.06581161723901363},
                                             {4200, 0.029911810856404375}, {4799, 0.09984925313252124}};
  for (const auto& [n, value] : expected) EXPECT_NEAR(r[n], value, 1e-9) << n;
  EXPECT_NEAR(core.flux, -0.6413902933759782, 1e-9);
  // A drive of 0 adds nothing.
  EXPECT_EQ(coreResidual(core, &linear, 0.5, 0.0), 0.0);
}

}  // namespace
}  // namespace zent::dsp
