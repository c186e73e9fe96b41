/*
 * Checks the closed-form biquad designers against the bilinear images of analogue prototypes, at
 * the limits of their frequency range and on NaN input. A table puts the designers behind one
 * common signature, and three of the tests walk it, so a new row is covered by them at once. A
 * section is five doubles in the order b0, b1, b2, a1, a2, with a0 taken as 1. The last test ties
 * that array layout to BiquadCoeffs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/foundations/filters/response.h"

namespace zent::dsp {
namespace {

using test::Prototype;

using Designer = void (*)(double* out, double rate, double frequency, double gainDb, double q);

struct CookbookCase {
  const char* name;
  Prototype prototype;
  // False runs the design once with a gain of 0 dB and leaves it out of the NaN gain check, since
  // its wrapper in the table drops that argument.
  bool takesGain;
  Designer design;
};

const CookbookCase kCookbook[] = {
    {"high-pass", Prototype::HighPass, false,
     [](double* out, double rate, double f, double, double q) { designHighPass(out, rate, f, q); }},
    {"low-pass", Prototype::LowPass, false,
     [](double* out, double rate, double f, double, double q) { designLowPass(out, rate, f, q); }},
    {"band-pass", Prototype::BandPass, false,
     [](double* out, double rate, double f, double, double q) { designBandPass(out, rate, f, q); }},
    {"peak", Prototype::Peak, true, designPeak},
    {"low shelf", Prototype::LowShelf, true, designLowShelf},
    {"high shelf", Prototype::HighShelf, true, designHighShelf},
};

const double kRates[] = {44100.0, 48000.0, 96000.0, 192000.0};
const double kQs[] = {0.3, 0.7071067811865476, 1.0, 4.0, 10.0};
const double kGains[] = {-24.0, -6.0, 6.0, 24.0};

// The cookbook sections are the bilinear transform of their prototypes,
// prewarped at the design frequency: magnitude and phase agree everywhere,
// also next to DC and next to half the rate.
TEST(Cookbook, MatchesTheWarpedAnaloguePrototype) {
  for (const auto& c : kCookbook) {
    for (double rate : kRates) {
      // The first and last values are the clamp limits, 5 Hz and 0.499 times the rate, so the
      // clamp moves none of these designs.
      const double designFrequencies[] = {5.0, 20.0, 1000.0, 10000.0, 0.45 * rate, 0.499 * rate};
      const double probes[] = {1.0, 10.0, 100.0, 1000.0, 10000.0, 0.45 * rate, 0.49 * rate, 0.4999 * rate};
      for (double f0 : designFrequencies) {
        for (double q : kQs) {
          for (double gain :
               c.takesGain ? std::vector<double>(std::begin(kGains), std::end(kGains)) : std::vector<double>{0.0}) {
            double section[5];
            c.design(section, rate, f0, gain, q);
            for (double f : probes) {
              const test::Complex h = test::sectionResponse(section, 2.0 * M_PI * f / rate);
              const test::Complex p = test::bilinearAt(c.prototype, f, f0, gain, q, rate);
              // Rounding (of the coefficients and of 1 -+ z^-1 here) grows as
              // 1 / w^2 next to DC and to half the rate, and with q and gain.
              const double edge = std::min(
                  {clampDesignFrequency(f0, rate), f, rate / 2.0 - f, rate / 2.0 - clampDesignFrequency(f0, rate)});
              const double w = 2.0 * M_PI * edge / rate;
              // At rate 48000 and f = 1, w is about 1.31e-4, so the rounding term 1e-15 / w^2 is
              // about 5.8e-8 and far outweighs the 1e-12 floor.
              const double relative = (1e-12 + 1e-15 / (w * w)) * std::max(q, 1.0) * (1.0 + std::fabs(gain) / 6.0);
              // The absolute 1e-13 keeps the bound usable where the prototype is close to zero, as
              // for a high-pass probed far below its corner.
              EXPECT_LE(std::abs(h - p), relative * std::abs(p) + 1e-13)
                  << c.name << " rate " << rate << " f0 " << f0 << " q " << q << " gain " << gain << " at " << f;
            }
          }
        }
      }
    }
  }
}

TEST(Cookbook, FrequencyClamp) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double frequency, rate, expected;
  };
  const Case cases[] = {
      {1.0, 48000.0, 5.0},         {-100.0, 48000.0, 5.0},      {5.0, 48000.0, 5.0},
      {30000.0, 48000.0, 23952.0}, {23952.0, 48000.0, 23952.0}, {1e12, 44100.0, 0.499 * 44100.0},
      {1000.0, 48000.0, 1000.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clampDesignFrequency(c.frequency, c.rate), c.expected) << c.frequency;
    for (const auto& d : kCookbook) {
      double clamped[5], direct[5];
      d.design(clamped, c.rate, c.frequency, 6.0, 0.9);
      // Designing from the clamped frequency must give equal doubles: 30000 at rate 48000 has to
      // yield the section of 23952, so the designers must apply this same clamp themselves.
      d.design(direct, c.rate, c.expected, 6.0, 0.9);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(clamped[i], direct[i]) << d.name << " " << c.frequency;
    }
  }
  // NaN has to come through the clamp, otherwise a NaN frequency would turn into a valid looking
  // design.
  EXPECT_TRUE(std::isnan(clampDesignFrequency(nan, 48000.0)));
}

TEST(Cookbook, ZeroGainPeakIsAnExactPassThroughResponse) {
  for (double rate : kRates) {
    for (double f0 : {5.0, 1000.0, 20000.0}) {
      for (double q : kQs) {
        double s[5];
        designPeak(s, rate, f0, 0.0, q);
        // With b0 = 1, b1 = a1 and b2 = a2 the numerator and denominator are the same polynomial,
        // so they cancel whatever the frequency, although the poles are still there.
        EXPECT_EQ(s[0], 1.0);
        EXPECT_EQ(s[1], s[3]);
        EXPECT_EQ(s[2], s[4]);
      }
    }
  }
}

TEST(Cookbook, NonFiniteInputsGiveNanCoefficients) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const auto& c : kCookbook) {
    double s[5];
    c.design(s, 48000.0, nan, 6.0, 1.0);
    // Which coefficient turns NaN may differ between designers, so one of b0 and a1 is enough.
    EXPECT_TRUE(std::isnan(s[0]) || std::isnan(s[3])) << c.name;
    c.design(s, 48000.0, 1000.0, 6.0, nan);
    EXPECT_TRUE(std::isnan(s[0]) || std::isnan(s[3])) << c.name;
    if (c.takesGain) {
      c.design(s, 48000.0, 1000.0, nan, 1.0);
      EXPECT_TRUE(std::isnan(s[0])) << c.name;
    }
  }
}

TEST(BiquadCoeffs, SectionRoundTrip) {
  const double section[5] = {0.5, -0.25, 0.125, -1.5, 0.75};
  const BiquadCoeffs c = BiquadCoeffs::fromSection(section);
  EXPECT_EQ(c.b0, 0.5);
  EXPECT_EQ(c.a2, 0.75);
  double back[5];
  c.toSection(back);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(back[i], section[i]);
  double through[5] = {9, 9, 9, 9, 9};
  writePassThrough(through);
  BiquadCoeffs{}.toSection(back);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(through[i], back[i]);
  EXPECT_EQ(through[0], 1.0);
}

}  // namespace
}  // namespace zent::dsp
