// The tape machine's designs against their analogue targets: emphasis and
// its exact inverse, the hiss normaliser under A-weighting worked here from
// its published pole frequencies, the head-loss fit, the bias shelf, the
// head-bump trio and the HF-sense high-pass; and the saturation's curve and
// hysteresis.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/processors/colour/tape_hysteresis.h"
#include "engine/processors/colour/tape_machine.h"
#include "tests/engine/processors/colour/cookbook.h"
#include "tests/engine/processors/harness.h"

namespace zent::dsp {
namespace {

constexpr double kRates[] = {32000, 44100, 48000, 96000};
constexpr double kSpeedFactor[] = {0.5, 1, 2};

double db(double x) { return 20 * std::log10(x); }

// The analogue shelf power (1 + (w / zero)^2) / (1 + (w / pole)^2).
double shelfPower(double hz, double zero, double pole) {
  const double w = 2 * M_PI * hz;
  return (1 + (w / zero) * (w / zero)) / (1 + (w / pole) * (w / pole));
}

std::vector<double> filtered(const SectionCoefficients& c, const std::vector<double>& x) {
  Section s;
  s.c = c;
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) y[i] = s.run(x[i]);
  return y;
}

TEST(TapeMachine, EmphasisFollowsItsTimeConstantsAndDeEmphasisUndoesIt) {
  // T1 and T2 (s) by standard and speed; 0: no low time constant.
  const double t1[2][3] = {{50e-6, 50e-6, 17.5e-6}, {70e-6, 35e-6, 17.5e-6}};
  const double t2[2][3] = {{3180e-6, 3180e-6, 0}, {0, 0, 0}};
  const std::vector<double> x = test::noise(3, 0.5, 4000);
  for (double rate : kRates) {
    for (int speed = 0; speed < 3; ++speed) {
      for (int standard = 0; standard < 2; ++standard) {
        SCOPED_TRACE(std::to_string(rate) + " speed " + std::to_string(speed) + " standard " + std::to_string(standard));
        const SectionCoefficients e = designEmphasis(speed, standard, rate);
        const SectionCoefficients d = invertSection(e);
        const std::vector<double> back = filtered(d, filtered(e, x));
        for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], x[i], 1e-12) << i;
        const double low = t2[standard][speed];
        if (low == 0) {
          EXPECT_EQ(e[2], 0.0);
          EXPECT_EQ(e[4], 0.0);
        }
        // The analogue record curve: a lift between 2700 s Hz and 1 / (2 pi T1),
        // and below 1 / (2 pi T2) a lift towards 1 / 0.3.
        for (double hz = 200; hz < std::min(16000.0, 0.4 * rate); hz *= 1.3) {
          double power = shelfPower(hz, 2 * M_PI * 2700 * kSpeedFactor[speed], 1 / t1[standard][speed]);
          if (low > 0) power *= shelfPower(hz, 1 / low, 0.3 / low) / 0.09;
          ASSERT_NEAR(db(sectionMagnitude(e, hz, rate)), 10 * std::log10(power), 0.25) << hz;
        }
      }
    }
  }
}

// The standard A-weighting: poles at 20.6, 107.7, 737.9 and 12194 Hz, set
// to 1 at 1 kHz.
double aWeighting(double hz) {
  auto raw = [](double f) {
    const double f2 = f * f, a = 20.6 * 20.6, b = 107.7 * 107.7, c = 737.9 * 737.9, d = 12194.0 * 12194.0;
    return d * f2 * f2 / ((f2 + a) * std::sqrt((f2 + b) * (f2 + c)) * (f2 + d));
  };
  return raw(hz) / raw(1000);
}

// Uniform noise in [-1, 1) has the one-sided density (1 / 3) / (rate / 2);
// through the hiss shape and its normaliser, its A-weighted power from 20 Hz
// to min(20000, 0.49 rate) must be 1.
TEST(TapeMachine, TheHissNormaliserGivesUnitAWeightedLevel) {
  for (double rate : kRates) {
    for (int speed = 0; speed < 3; ++speed) {
      for (int standard = 0; standard < 2; ++standard) {
        const SectionCoefficients shape = designHissShape(speed, standard, rate);
        const double norm = hissNormaliser(shape, rate), top = std::min(20000.0, 0.49 * rate);
        double power = 0;
        const int steps = 200000;
        const double step = (top - 20) / steps;
        for (int k = 0; k <= steps; ++k) {
          const double f = 20 + k * step, h = sectionMagnitude(shape, f, rate) * aWeighting(f) * norm;
          power += (k == 0 || k == steps ? 0.5 : 1.0) * h * h * step;
        }
        power *= 2 / (3 * rate);
        EXPECT_NEAR(10 * std::log10(power), 0.0, 0.05) << rate << " speed " << speed << " standard " << standard;
      }
    }
  }
}

// Gap and spacing loss: exp(-2 k d) sinc(k g / 2)^2 with k = 2 pi f / v.
double headLossPower(int speed, double hfloss, double hz) {
  const double v = 0.381 * kSpeedFactor[speed], d = 2.9e-6 * hfloss * hfloss + 1e-7, k = 2 * M_PI * hz / v;
  const double y = k * 3e-6 / 2, sinc = std::sin(y) / y;
  return std::exp(-2 * k * d) * sinc * sinc;
}

TEST(TapeMachine, HeadLossFollowsTheGapAndSpacingLoss) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (int speed = 0; speed < 3; ++speed) {
      double previous = 1e9;
      for (double hfloss : {0.0, 0.3, 0.6, 1.0}) {
        SCOPED_TRACE(std::to_string(rate) + " speed " + std::to_string(speed) + " hfloss " + std::to_string(hfloss));
        const SectionCoefficients c = designHeadLoss(speed, hfloss, rate);
        EXPECT_NEAR(sectionMagnitude(c, 0, rate), 1.0, 1e-12);
        // Over its fit band, down to -20 dB of loss, the fit keeps within 1.5 dB.
        for (double hz = 200; hz < std::min(20500.0, 0.45 * rate); hz *= 1.2) {
          const double target = 10 * std::log10(headLossPower(speed, hfloss, hz));
          if (target < -20) break;
          ASSERT_NEAR(db(sectionMagnitude(c, hz, rate)), target, 1.5) << hz;
        }
        // A larger hfloss (and a lower speed) lowers the response at 8 kHz.
        const double at8k = sectionMagnitude(c, 8000, rate);
        EXPECT_LT(at8k, previous);
        previous = at8k;
        if (speed > 0) {
          EXPECT_LT(sectionMagnitude(designHeadLoss(speed - 1, hfloss, rate), 8000, rate), at8k);
        }
      }
    }
  }
}

TEST(TapeMachine, TheBiasShelfMovesTheHighsByItsSlope) {
  const double slope[] = {7.0, 5.0, 2.5};
  for (int speed = 0; speed < 3; ++speed) {
    for (double rate : kRates) EXPECT_EQ(designBiasShelf(speed, 0.6, rate), (SectionCoefficients{1, 0, 0, 0, 0}));
    for (double bias : {0.0, 0.3, 0.9, 1.0}) {
      // The analogue shelf: corners at 10 kHz s / e and 10 kHz s x e, e = 10^(c / 40).
      const double c = (0.6 - bias) * slope[speed], e = std::pow(10.0, c / 40), w0 = 2 * M_PI * 10000 * kSpeedFactor[speed];
      const SectionCoefficients shelf = designBiasShelf(speed, bias, 96000);
      EXPECT_EQ(shelf[2], 0.0);
      EXPECT_EQ(shelf[4], 0.0);
      EXPECT_NEAR(sectionMagnitude(shelf, 0, 96000), 1.0, 1e-9);
      for (double hz = 200; hz < 30000; hz *= 1.3) {
        ASSERT_NEAR(db(sectionMagnitude(shelf, hz, 96000)), 10 * std::log10(shelfPower(hz, w0 / e, w0 * e)), 0.1)
            << "speed " << speed << " bias " << bias << " " << hz;
      }
    }
  }
  // Bias 0 lifts the far highs by 4.2, 3 and 1.5 dB.
  EXPECT_NEAR(db(sectionMagnitude(designBiasShelf(0, 0, 192000), 60000, 192000)), 4.2, 0.1);
  EXPECT_NEAR(db(sectionMagnitude(designBiasShelf(1, 0, 192000), 90000, 192000)), 3.0, 0.15);
  EXPECT_NEAR(db(sectionMagnitude(designBiasShelf(2, 0, 384000), 190000, 384000)), 1.5, 0.1);
}

TEST(TapeMachine, TheBumpTrioIsAPeakADipAndALowShelf) {
  for (int speed = 0; speed < 3; ++speed) {
    for (double bump : {0.0, 0.5, 1.0, 3.0}) {
      const double s = kSpeedFactor[speed], g = 4 * std::min(bump, 1.0);
      const std::array<SectionCoefficients, 3> trio = designBump(speed, bump, 48000);
      const test::Cookbook expected[] = {test::cookbook(test::Shape::Peak, 48000, 35 * s, 1.4, g),
                                         test::cookbook(test::Shape::Peak, 48000, 70 * s, 1.6, -0.45 * g),
                                         test::cookbook(test::Shape::LowShelf, 48000, 17.5 * s, 0.7, -1.5 * g)};
      for (int k = 0; k < 3; ++k) {
        for (double hz : {10.0, 17.5 * s, 35 * s, 70 * s, 300.0, 1000.0}) {
          ASSERT_NEAR(sectionMagnitude(trio[k], hz, 48000), std::abs(expected[k].at(hz, 48000)), 1e-9)
              << speed << " " << bump << " " << k << " " << hz;
        }
      }
    }
  }
}

// Two first-order high-passes at 16 kHz x speed factor: the digital pair
// matches the analogue pair's gain at half the rate, passes nothing at DC
// and rises as the analogue pair does (12 dB per octave) at low frequencies.
TEST(TapeMachine, TheHfSenseHighPassMatchesTheAnaloguePairAtHalfTheRate) {
  for (double rate : kRates) {
    for (int speed = 0; speed < 3; ++speed) {
      const SpeedSet set = speedSet(speed, rate);
      const double corner = 16000 * kSpeedFactor[speed];
      auto analogue = [&](double hz) { return (hz / corner) * (hz / corner) / (1 + (hz / corner) * (hz / corner)); };
      EXPECT_NEAR(sectionMagnitude(set.hfSense, rate / 2, rate), analogue(rate / 2), 1e-12) << rate;
      EXPECT_NEAR(sectionMagnitude(set.hfSense, 0, rate), 0.0, 1e-15);
      for (double hz = 20; hz < 0.01 * rate; hz *= 2) {
        const double rise = db(sectionMagnitude(set.hfSense, 2 * hz, rate) / sectionMagnitude(set.hfSense, hz, rate));
        EXPECT_NEAR(rise, db(analogue(2 * hz) / analogue(hz)), 0.05) << rate << " " << speed << " " << hz;
      }
      EXPECT_DOUBLE_EQ(set.k3, 2 * M_PI * 4000 * kSpeedFactor[speed] / rate);
    }
  }
}

// g(f) = f / (f^4 + a f^2 + 1)^(1/4).
double tapeCurve(double f, double a) { return f / std::pow(f * f * f * f + a * f * f + 1, 0.25); }

HysteresisState saturation(double blend) {
  HysteresisState h;
  h.k[0] = 2 / (8 * 48000.0);
  h.k[1] = 100 / (8 * 48000.0);
  h.retarget(2, blend, 0.3, true, 1024);
  return h;
}

// A 50 Hz sine of 0.8 at 8 x 48 kHz as (FIR, direct) pairs of 256.
void sinePairs(int block, double* fir, double* direct) {
  for (int i = 0; i < 256; ++i) {
    fir[i] = 0.8 * std::sin(2 * M_PI * 50 * (512 * block + 2 * i) / 384000);
    direct[i] = 0.8 * std::sin(2 * M_PI * 50 * (512 * block + 2 * i + 1) / 384000);
  }
}

TEST(TapeSaturation, BlendOneIsThePlainCurveOnceTheGlideEnds) {
  HysteresisState plain = saturation(1), gliding = saturation(0.95);
  gliding.retarget(2, 1, 0.3, false, 1024);
  double fir[256], direct[256], fir2[256], direct2[256];
  for (int block = 0; block < 16; ++block) {
    sinePairs(block, fir, direct);
    sinePairs(block, fir2, direct2);
    double x[256];
    for (int i = 0; i < 256; ++i) x[i] = fir[i];
    plain.process(fir, direct, 256);
    gliding.process(fir2, direct2, 256);
    for (int i = 0; i < 256; ++i) {
      ASSERT_NEAR(fir[i], tapeCurve(2 * x[i], 0.3), 1e-15) << block << " " << i;
      // 1024 samples of glide: two blocks of 256 pairs.
      if (block >= 2) {
        ASSERT_NEAR(fir2[i], fir[i], 1e-15) << block << " " << i;
      }
    }
    if (block == 0) {
      EXPECT_NE(fir2[200], fir[200]);
    }
  }
}

// Below bias 0.6 the blend is at least 0.95: the state takes up to 5 % of
// the output, and lags, so a rising and a falling pass through 0 differ.
TEST(TapeSaturation, BelowBlendOneTheStateTakesUpToFivePercent) {
  HysteresisState h = saturation(0.95);
  double fir[256], direct[256], largest = 0, rising = 0, falling = 0;
  for (int block = 0; block < 60; ++block) {
    sinePairs(block, fir, direct);
    double x[256];
    for (int i = 0; i < 256; ++i) x[i] = fir[i];
    h.process(fir, direct, 256);
    for (int i = 0; i < 256; ++i) {
      const double g = tapeCurve(2 * x[i], 0.3);
      largest = std::max(largest, std::fabs(fir[i] - g));
      const int n = 512 * block + 2 * i;
      if (block > 30 && n % 7680 == 0) rising = fir[i];      // x = 0 going up
      if (block > 30 && n % 7680 == 3840) falling = fir[i];  // x = 0 going down
    }
  }
  EXPECT_LE(largest, 0.05 * 2 * tapeCurve(1.6, 0.3));
  EXPECT_GT(largest, 1e-4);
  EXPECT_LT(rising, 0.0);
  EXPECT_GT(falling, 0.0);
}

}  // namespace
}  // namespace zent::dsp
