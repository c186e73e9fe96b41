/*
 * Tests the matched designers by comparing the five coefficients they write with analogue
 * prototypes, cookbook designs and algebraic identities. A table indexed by Kind gives the
 * designers one call signature, so a single loop can run over shapes whose designers take
 * different arguments. The response helpers turn coefficients into a complex value at one
 * frequency, which is then held against the prototype at that frequency. The MatchPoles and
 * MatchedResponse tests work below the designers: they fill a MatchedDesign, call matchPoles on
 * it, and then, where a response is wanted, matchedResponse on the same struct. The tests share
 * constant tables but no mutable state.
 */
#include "engine/foundations/filters/matched.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

#include "engine/foundations/filters/biquad.h"
#include "tests/engine/foundations/filters/response.h"

namespace zent::dsp {
namespace {

using test::Complex;
using test::Prototype;

// The order must match the rows of kKindInfo, since info() uses the value as an index. Failure
// messages print the same number.
enum class Kind { Peak, LowShelf, HighShelf, LowPass, HighPass, BandPass };

using Designer = void (*)(double* out, double rate, double frequency, double gainDb, double q);

// Each matched design with its prototype and its cookbook fallback.
struct KindInfo {
  Prototype prototype;
  // False for the pass filters, whose adapters drop the gain argument, so a caller may hand them
  // any gain.
  bool takesGain;
  Designer matched;
  Designer cookbook;
};

// The lambdas capture nothing, which is what lets them convert to the plain function pointers of
// Designer. They fix the shelf side or discard the gain.
const KindInfo kKindInfo[] = {
    {Prototype::Peak, true, designMatchedPeak, designPeak},
    {Prototype::LowShelf, true,
     [](double* out, double rate, double f, double g, double q) { designMatchedShelf(false, out, rate, f, g, q); },
     designLowShelf},
    {Prototype::HighShelf, true,
     [](double* out, double rate, double f, double g, double q) { designMatchedShelf(true, out, rate, f, g, q); },
     designHighShelf},
    {Prototype::LowPass, false,
     [](double* out, double rate, double f, double, double q) { designMatchedLowPass(out, rate, f, q); },
     [](double* out, double rate, double f, double, double q) { designLowPass(out, rate, f, q); }},
    {Prototype::HighPass, false,
     [](double* out, double rate, double f, double, double q) { designMatchedHighPass(out, rate, f, q); },
     [](double* out, double rate, double f, double, double q) { designHighPass(out, rate, f, q); }},
    {Prototype::BandPass, false,
     [](double* out, double rate, double f, double, double q) { designMatchedBandPass(out, rate, f, q); },
     [](double* out, double rate, double f, double, double q) { designBandPass(out, rate, f, q); }},
};

const KindInfo& info(Kind kind) { return kKindInfo[int(kind)]; }
Prototype prototypeOf(Kind kind) { return info(kind).prototype; }
bool takesGain(Kind kind) { return info(kind).takesGain; }
void designMatched(Kind kind, double* out, double rate, double f, double gainDb, double q) {
  info(kind).matched(out, rate, f, gainDb, q);
}
void designCookbookOf(Kind kind, double* out, double rate, double f, double gainDb, double q) {
  info(kind).cookbook(out, rate, f, gainDb, q);
}

const Kind kKinds[] = {Kind::Peak, Kind::LowShelf, Kind::HighShelf, Kind::LowPass, Kind::HighPass, Kind::BandPass};

// Both roots of z^2 + a1 z + a2 lie inside the unit circle exactly when both conditions hold. With
// a1 = -1.9 and a2 = 0.95, 0.95 < 1 and 1.95 > 1.9, so the section is stable. NaN coefficients
// make the comparisons false and count as unstable.
bool stable(const double* s) { return std::fabs(s[4]) < 1.0 && 1.0 + s[4] > std::fabs(s[3]); }

struct PrototypeCase {
  Kind kind;
  double rate, frequency, gainDb, q;
  double toleranceDb;   // largest magnitude error allowed, dB
  bool nearCentreOnly;  // checked from f0 / 2 to 2 f0 only
};

// Magnitude against the unwarped prototype from 20 Hz to the top of the fit
// (where the prototype is above -60 dB), and phase within one sample of delay
// up to a quarter of the rate: the fitted zeros add at most that.
const PrototypeCase kPrototypeCases[] = {
    {Kind::Peak, 48000, 1000, 12, 1, 0.02, false},
    {Kind::Peak, 48000, 1000, -12, 1, 0.02, false},
    {Kind::Peak, 48000, 10000, 12, 1, 0.3, false},
    {Kind::Peak, 44100, 15000, 18, 0.7071, 1.5, false},
    {Kind::Peak, 96000, 15000, -18, 0.5, 0.04, false},
    {Kind::Peak, 48000, 20, 6, 4, 0.001, false},
    {Kind::Peak, 192000, 30, -9, 2, 0.001, false},
    {Kind::Peak, 48000, 1, 6, 1, 0.001, false},
    {Kind::LowShelf, 48000, 100, 6, 1, 0.001, false},
    {Kind::LowShelf, 48000, 1000, -12, 0.7071, 0.001, false},
    {Kind::LowShelf, 44100, 10000, 18, 0.5, 0.25, false},
    {Kind::LowShelf, 96000, 15000, -18, 2, 0.01, false},
    {Kind::LowShelf, 48000, 20, -6, 0.7071, 0.001, false},
    {Kind::HighShelf, 48000, 100, 6, 1, 0.001, false},
    {Kind::HighShelf, 48000, 1000, -12, 0.7071, 0.001, false},
    {Kind::HighShelf, 44100, 10000, 18, 0.5, 0.25, false},
    {Kind::HighShelf, 96000, 15000, -18, 2, 0.01, false},
    {Kind::HighShelf, 48000, 8000, 6, 0.7071, 0.02, false},
    {Kind::LowPass, 48000, 100, 0, 0.7071, 0.02, false},
    {Kind::LowPass, 48000, 1000, 0, 2, 0.25, false},
    {Kind::LowPass, 44100, 10000, 0, 0.7071, 0.6, false},
    {Kind::LowPass, 96000, 20000, 0, 0.5, 0.002, false},
    {Kind::LowPass, 48000, 15000, 0, 4, 0.2, false},
    {Kind::HighPass, 48000, 100, 0, 0.7071, 0.001, false},
    {Kind::HighPass, 48000, 1000, 0, 2, 0.01, false},
    {Kind::HighPass, 44100, 10000, 0, 0.7071, 0.15, false},
    {Kind::HighPass, 96000, 20000, 0, 0.5, 0.1, false},
    {Kind::HighPass, 48000, 20, 0, 4, 0.001, false},
    {Kind::BandPass, 48000, 100, 0, 1, 0.001, true},
    {Kind::BandPass, 48000, 1000, 0, 4, 0.04, true},
    {Kind::BandPass, 96000, 15000, 0, 2, 1.0, true},
    {Kind::BandPass, 48000, 50, 0, 0.5, 0.001, true},
};

TEST(Matched, FollowsTheUnwarpedAnaloguePrototype) {
  for (const auto& c : kPrototypeCases) {
    double s[5];
    designMatched(c.kind, s, c.rate, c.frequency, c.gainDb, c.q);
    EXPECT_TRUE(stable(s));
    // The prototype has to sit at the clamped frequency the designer works with. The 1 Hz peak is
    // really a 5 Hz design, and comparing it with a 1 Hz prototype would report a false error.
    const double f0 = clampDesignFrequency(c.frequency, c.rate);
    for (double f : test::logFrequencies(20.0, matchedTopFrequency(c.rate), 40)) {
      const Complex h = test::cascadeResponse(s, 1, f, c.rate);
      const Complex p = test::analogueAt(prototypeOf(c.kind), f, f0, c.gainDb, c.q);
      // For a band-pass at 1000 Hz this limits the magnitude check to 500 to 2000 Hz. The phase
      // check below ignores it.
      const bool inBand = !c.nearCentreOnly || (f >= f0 / 2.0 && f <= 2.0 * f0);
      // Deep in a stop band a tiny absolute difference becomes a large one in dB, so the tolerance
      // would mean little there.
      if (test::dB(p) >= -60.0 && inBand) {
        EXPECT_NEAR(test::dB(h), test::dB(p), c.toleranceDb) << int(c.kind) << " f0 " << c.frequency << " at " << f;
      }
      // One sample of delay turns the phase by 360 f / rate degrees: 7.5 degrees at 1000 Hz and 48
      // kHz. The extra 0.01 keeps the bound usable at low frequencies, where that angle is close
      // to zero.
      if (f <= c.rate / 4.0) {
        EXPECT_LE(std::fabs(test::phaseDifferenceDeg(h, p)), 360.0 * f / c.rate + 0.01)
            << int(c.kind) << " f0 " << c.frequency << " at " << f;
      }
    }
  }
}

// Unlike the cookbook peak, the matched bell is not squeezed towards half the
// rate.
TEST(Matched, PeakNearTheTopKeepsItsBell) {
  double matched[5], cookbook[5];
  designMatchedPeak(matched, 48000, 10000, 12, 1);
  designPeak(cookbook, 48000, 10000, 12, 1);
  // 1e-3 Hz stands in for DC, where a peak must leave the level unchanged.
  EXPECT_NEAR(std::abs(test::cascadeResponse(matched, 1, 1e-3, 48000)), 1.0, 1e-12);
  EXPECT_NEAR(test::dB(test::cascadeResponse(matched, 1, 10000, 48000)), 12.0, 1e-9);
  EXPECT_TRUE(stable(matched));
  // The analogue bell still has about 6.1 dB at 16 kHz. The matched design must come within 0.2 dB
  // of that, while the cookbook one must read below about 4.1 dB, which shows that the two designs
  // really differ here.
  const double analogue = test::dB(test::analogueAt(Prototype::Peak, 16000, 10000, 12, 1));
  EXPECT_NEAR(test::dB(test::cascadeResponse(matched, 1, 16000, 48000)), analogue, 0.2);
  EXPECT_LT(test::dB(test::cascadeResponse(cookbook, 1, 16000, 48000)), analogue - 2.0);
}

// Values every matched design holds exactly: DC, the peak's centre, the
// band-pass centre and zeros.
TEST(Matched, ExactAnchors) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (double f : {5.0, 30.0, 440.0, 3000.0, 12000.0, 20000.0}) {
      for (double q : {0.4, 0.7071067811865476, 1.0, 3.0}) {
        for (double gain : {-15.0, -3.0, 0.5, 9.0}) {
          const double linear = std::pow(10.0, gain / 20.0);
          // Rounding grows as 1 / w^2 for low centres.
          const double w = 2.0 * M_PI * clampDesignFrequency(f, rate) / rate;
          // At 5 Hz and 96 kHz, w is about 3.3e-4 and the second term about 9e-7, so it dominates.
          // For centres in the kilohertz range it vanishes and 1e-10 remains.
          const double centreTolerance = 1e-10 + 1e-13 / (w * w);
          double s[5];
          designMatchedPeak(s, rate, f, gain, q);
          // At z = 1 the response is (b0 + b1 + b2) / (1 + a1 + a2), so equal sums mean unity gain
          // at DC.
          EXPECT_NEAR(s[0] + s[1] + s[2], 1.0 + s[3] + s[4], 1e-12);
          // The centre is only held to the exact gain while it lies inside the fitted range, with
          // a 2% margin below its top.
          if (f <= 0.98 * matchedTopFrequency(rate)) {
            EXPECT_NEAR(std::abs(test::cascadeResponse(s, 1, f, rate)) / linear, 1.0, centreTolerance) << f << " " << q;
          }
          designMatchedShelf(false, s, rate, f, gain, q);
          // The low shelf carries its whole gain at DC, whereas the high shelf below must be at
          // unity there.
          EXPECT_NEAR((s[0] + s[1] + s[2]) / (1.0 + s[3] + s[4]) / linear, 1.0, 1e-7) << rate << " " << f;
          designMatchedShelf(true, s, rate, f, gain, q);
          EXPECT_NEAR((s[0] + s[1] + s[2]) / (1.0 + s[3] + s[4]), 1.0, 1e-7) << rate << " " << f;
        }
        double s[5];
        designMatchedLowPass(s, rate, f, q);
        EXPECT_NEAR((s[0] + s[1] + s[2]) / (1.0 + s[3] + s[4]), 1.0, 1e-7) << rate << " " << f;
        designMatchedHighPass(s, rate, f, q);
        // b0 (1, -2, 1) is a double zero at z = 1, so DC is blocked completely. Exact equality is
        // fair because doubling a floating-point number does not round.
        EXPECT_EQ(s[1], -2.0 * s[0]);
        EXPECT_EQ(s[2], s[0]);
        designMatchedBandPass(s, rate, f, q);
        EXPECT_LE(std::fabs(s[0] + s[1] + s[2]), 1e-15);
        // Unity gain with zero phase at the centre: checking the real and imaginary parts catches
        // a sign flip or phase shift that a magnitude check would miss.
        const Complex centre = test::cascadeResponse(s, 1, clampDesignFrequency(f, rate), rate);
        EXPECT_NEAR(centre.real(), 1.0, 1e-8) << rate << " " << f << " " << q;
        EXPECT_NEAR(centre.imag(), 0.0, 1e-8) << rate << " " << f << " " << q;
      }
    }
  }
}

// Inverting a section swaps numerator and denominator and divides by b0 so that the leading
// denominator coefficient is 1 again. The comparison is bit for bit, so a cut fitted separately
// from the boost would fail even if it were just as accurate.
TEST(Matched, CutIsTheExactInverseOfTheBoost) {
  for (double f : {50.0, 1000.0, 10000.0, 20000.0}) {
    for (double gain : {0.25, 6.0, 12.0, 24.0}) {
      for (bool high : {false, true}) {
        double boost[5], cut[5];
        // The roles swap for the high shelf: boost holds the -gain design and cut the +gain one.
        // The direction matters, because inverting an already rounded inverse need not return the
        // same bits.
        designMatchedShelf(high, boost, 48000, f, high ? -gain : gain, 0.8);
        designMatchedShelf(high, cut, 48000, f, high ? gain : -gain, 0.8);
        const double expected[5] = {1.0 / boost[0], boost[3] / boost[0], boost[4] / boost[0], boost[1] / boost[0],
                                    boost[2] / boost[0]};
        for (int i = 0; i < 5; ++i) EXPECT_EQ(cut[i], expected[i]) << f << " " << gain << " " << high;
      }
      double boost[5], cut[5];
      designMatchedPeak(boost, 48000, f, gain, 1.0);
      designMatchedPeak(cut, 48000, f, -gain, 1.0);
      const double expected[5] = {1.0 / boost[0], boost[3] / boost[0], boost[4] / boost[0], boost[1] / boost[0],
                                  boost[2] / boost[0]};
      for (int i = 0; i < 5; ++i) EXPECT_EQ(cut[i], expected[i]) << f << " " << gain;
      // Checks the same property through the responses: boost and cut in series must leave
      // magnitude and phase untouched.
      for (double probe : {20.0, 1000.0, 15000.0}) {
        const Complex product =
            test::cascadeResponse(boost, 1, probe, 48000) * test::cascadeResponse(cut, 1, probe, 48000);
        EXPECT_NEAR(std::abs(product - 1.0), 0.0, 1e-10);
      }
    }
  }
}

TEST(Matched, GainsBelowAMillionthOfADecibelPassThrough) {
  struct Case {
    double gain;
    bool passes;
  };
  const Case cases[] = {{0.0, true}, {-0.0, true}, {9.9e-7, true}, {-9.9e-7, true}, {1.1e-6, false}, {-1.1e-6, false}};
  for (const auto& c : cases) {
    for (Kind kind : {Kind::Peak, Kind::LowShelf, Kind::HighShelf}) {
      // Filled with 7 so that a designer which returns without writing cannot look like a
      // pass-through.
      double s[5] = {7, 7, 7, 7, 7};
      designMatched(kind, s, 48000, 1000, c.gain, 1.0);
      // b0 = 1 with the other coefficients 0 returns the input unchanged.
      const bool passThrough = s[0] == 1.0 && s[1] == 0.0 && s[2] == 0.0 && s[3] == 0.0 && s[4] == 0.0;
      EXPECT_EQ(passThrough, c.passes) << c.gain << " " << int(kind);
    }
  }
}

// Poles that are not stable (a negative q) end in the cookbook fallback.
TEST(Matched, UnstableResultsFallBackToTheCookbook) {
  for (Kind kind : kKinds) {
    for (double q : {-0.3, -2.0}) {
      double matched[5], cookbook[5];
      // A gain of 0 would make the peak and shelves pass through, as tested above, and the
      // fallback would never be reached.
      const double gain = takesGain(kind) ? 6.0 : 0.0;
      // The pole product is exp(-w0 / q), which exceeds 1 for a negative q: about 4.8 for poles at
      // 23952 Hz with q = -2. The requested 30 kHz lies above half the rate, so the frequency
      // clamp takes part too.
      designMatched(kind, matched, 48000, 30000, gain, q);
      designCookbookOf(kind, cookbook, 48000, 30000, gain, q);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(matched[i], cookbook[i]) << int(kind) << " " << q;
    }
  }
}

// Poles close to DC with a high Q make the shelf fit ill-conditioned; a fit
// that misses its target is refused, so the shelf stays near its prototype
// (here through the cookbook form, which is exact enough so low).
TEST(Matched, IllConditionedShelvesStayNearTheirPrototype) {
  struct Case {
    double rate, frequency, gainDb, q;
  };
  const Case cases[] = {{96000, 10, 18, 10}, {192000, 5, -18, 10}, {192000, 40, -6, 20}, {96000, 10, 1, 10},
                        {48000, 5, 24, 20},  {192000, 8, -1, 2},   {44100, 8, 1, 20},    {22050, 5, 24, 20}};
  for (const auto& c : cases) {
    for (bool high : {false, true}) {
      double s[5];
      designMatchedShelf(high, s, c.rate, c.frequency, c.gainDb, c.q);
      const Prototype prototype = high ? Prototype::HighShelf : Prototype::LowShelf;
      for (double f : test::logFrequencies(20.0, matchedTopFrequency(c.rate), 40)) {
        // Several centres lie below 20 Hz, where the sweep starts, so for those the check covers
        // the shelf's upper side only.
        const Complex p = test::analogueAt(prototype, f, clampDesignFrequency(c.frequency, c.rate), c.gainDb, c.q);
        EXPECT_NEAR(test::dB(test::cascadeResponse(s, 1, f, c.rate)), test::dB(p), 1.0)
            << c.rate << " " << c.frequency << " " << c.q << " " << high << " at " << f;
      }
    }
  }
}

// 1 Hz is designed at 5 Hz, 30 kHz at 48 kHz at 23952 Hz.
TEST(Matched, FrequencyClamp) {
  struct Case {
    double frequency, rate, designedAt;
  };
  // The lower limit is a fixed 5 Hz, which also catches negative input; the upper one scales with
  // the rate, 0.499 * 96000 = 47904 Hz. Results must be identical, not merely close.
  const Case cases[] = {{1, 48000, 5}, {-50, 44100, 5}, {30000, 48000, 23952}, {1e9, 96000, 0.499 * 96000}};
  for (const auto& c : cases) {
    for (Kind kind : kKinds) {
      double clamped[5], direct[5];
      designMatched(kind, clamped, c.rate, c.frequency, 7.0, 0.9);
      designMatched(kind, direct, c.rate, c.designedAt, 7.0, 0.9);
      for (int i = 0; i < 5; ++i) EXPECT_EQ(clamped[i], direct[i]) << int(kind) << " " << c.frequency;
    }
  }
}

// A NaN must stay visible in the output. Comparisons with NaN are false, so a range or threshold
// test could otherwise turn a bad input into an ordinary-looking filter.
TEST(Matched, NanInputsGiveNanCoefficients) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (Kind kind : kKinds) {
    double s[5];
    designMatched(kind, s, 48000, nan, 6.0, 1.0);
    EXPECT_TRUE(std::isnan(s[0]) || std::isnan(s[3])) << int(kind);
    designMatched(kind, s, 48000, 1000, 6.0, nan);
    EXPECT_TRUE(std::isnan(s[0]) || std::isnan(s[3])) << int(kind);
    if (takesGain(kind)) {
      designMatched(kind, s, 48000, 1000, nan, 1.0);
      // Stricter than the checks above: a NaN gain must reach b0 itself, not be mistaken for a
      // gain small enough to pass through.
      EXPECT_TRUE(std::isnan(s[0])) << int(kind);
    }
  }
}

// The matched poles are the analogue poles through z = e^(sT).
TEST(MatchPoles, MapsTheAnaloguePoles) {
  struct Case {
    double rate, frequency, q;
  };
  const Case cases[] = {{48000, 1000, 0.7071067811865476},
                        {48000, 1000, 0.5},
                        {48000, 1000, 0.3},
                        {44100, 15000, 4.0},
                        {192000, 5, 10.0},
                        {192000, 5, 0.5},
                        {48000, 23000, 20.0},
                        {96000, 30, 0.1}};
  for (const auto& c : cases) {
    MatchedDesign d;
    d.rate = c.rate;
    d.poleFrequency = c.frequency;
    d.poleQ = c.q;
    matchPoles(d);
    using LongComplex = std::complex<long double>;
    const long double w0 = 2.0L * 3.14159265358979323846L * c.frequency / c.rate;
    // The complex root covers the three pole layouts in one formula: q = 0.7071 gives -0.5 under
    // the root and a conjugate pair, q = 0.5 gives 0 and a double pole, q = 0.3 gives about 1.78
    // and two real poles.
    const LongComplex root = std::sqrt(LongComplex(1.0L / (4.0L * c.q * c.q) - 1.0L, 0.0L));
    const LongComplex p1 = w0 * (-1.0L / (2.0L * c.q) + root);
    const LongComplex p2 = w0 * (-1.0L / (2.0L * c.q) - root);
    long double a1 = -(std::exp(p1) + std::exp(p2)).real();
    const long double a2 = (std::exp(p1) * std::exp(p2)).real();
    // For q below 0.5 the root is NaN and the comparison false, so real poles keep the a1 computed
    // above.
    if (c.frequency / c.rate * std::sqrt(1.0 - 1.0 / (4.0 * c.q * c.q)) > 0.5)
      a1 = 2.0L * std::sqrt(a2);  // w' capped at pi
    EXPECT_NEAR(d.a1, double(a1), 1e-12) << c.frequency << " " << c.q;
    EXPECT_NEAR(d.a2, double(a2), 1e-12) << c.frequency << " " << c.q;
    // Nearly cancels for low poles: at 5 Hz and 192 kHz it is about 2.7e-8, left over from terms
    // near 1 and -2. Hence the long double reference and the relative tolerance on A0.
    const long double dc = 1.0L + a1 + a2;
    EXPECT_NEAR(d.A0 / double(dc * dc), 1.0, 1e-6) << c.frequency << " " << c.q;
    // With phi = sin^2(w / 2), the squared denominator magnitude is A0 (1 - phi) + A1 phi + 4 A2
    // phi (1 - phi). A0 is its value at DC and A1 its value at half the rate.
    EXPECT_NEAR(d.A1, (1.0 - d.a1 + d.a2) * (1.0 - d.a1 + d.a2), 1e-12);
    EXPECT_EQ(d.A2, -4.0 * d.a2);
    for (double f : {10.0, 1000.0, 0.3 * c.rate}) {
      // A numerator of 1 makes the response 1 / D, so the inverse of its squared magnitude is the
      // squared denominator magnitude, found without A0, A1 and A2.
      const double section[5] = {1.0, 0.0, 0.0, d.a1, d.a2};
      const double denominator = 1.0 / std::norm(test::cascadeResponse(section, 1, f, c.rate));
      d.evalFrequency = f;
      d.f0 = c.frequency;
      d.shapeQ = c.q;
      d.gainFactor = 1.0;
      matchedResponse(d);
      EXPECT_NEAR(d.denominator / denominator, 1.0, 1e-6) << c.frequency << " " << c.q << " at " << f;
    }
  }
}

// The boundary between complex and real poles, where both fall on exp(-w0), here about 0.770. That
// gives a1 near -1.539 and a2 near 0.592.
TEST(MatchPoles, QOfOneHalfGivesADoubleRealPole) {
  MatchedDesign d;
  d.rate = 48000;
  d.poleFrequency = 2000;
  d.poleQ = 0.5;
  matchPoles(d);
  const double pole = std::exp(-2.0 * M_PI * 2000 / 48000);
  EXPECT_NEAR(d.a1, -2.0 * pole, 1e-15);
  EXPECT_NEAR(d.a2, pole * pole, 1e-15);
}

TEST(MatchedResponse, TargetIsTheAnalogueSquaredMagnitude) {
  struct Case {
    int shape;
    Prototype prototype;
  };
  // The bare values 7 and 99 must produce the notch target as well, so the notch acts as the
  // default shape.
  const Case cases[] = {{kMatchedPeak, Prototype::Peak},
                        {kMatchedLowShelf, Prototype::LowShelf},
                        {kMatchedHighShelf, Prototype::HighShelf},
                        {kMatchedLowPass, Prototype::LowPass},
                        {kMatchedHighPass, Prototype::HighPass},
                        {kMatchedBandPass, Prototype::BandPass},
                        {kMatchedNotch, Prototype::Notch},
                        {7, Prototype::Notch},
                        {99, Prototype::Notch}};
  for (const auto& c : cases) {
    for (double gainDb : {-12.0, 6.0}) {
      for (double at : {20.0, 700.0, 1000.0, 1500.0, 18000.0}) {
        MatchedDesign d;
        d.rate = 48000;
        d.f0 = 1000;
        d.shape = c.shape;
        // The same A as in the prototype: 6 dB gives 1.413, and the squared magnitude at a peak's
        // centre is A^4, about 3.98.
        d.gainFactor = std::pow(10.0, gainDb / 40.0);
        d.shapeQ = 1.3;
        // The poles differ on purpose from f0 and shapeQ. The target must follow the latter two
        // alone, so mixing up the fields would show.
        d.poleFrequency = 900;
        d.poleQ = 0.9;
        matchPoles(d);
        d.evalFrequency = at;
        matchedResponse(d);
        const double expected = std::norm(test::analogueAt(c.prototype, at, 1000, gainDb, 1.3));
        // Relative above 1 and absolute below it, since the notch target is 0 at its centre and a
        // relative bound would be meaningless.
        EXPECT_NEAR(d.target, expected, 1e-12 * std::max(1.0, expected)) << c.shape << " at " << at;
        EXPECT_NEAR(d.phi, std::pow(std::sin(M_PI * at / 48000), 2.0), 1e-15);
        // The numerator is the squared magnitude the zeros must supply for the given poles to
        // reach the target.
        EXPECT_DOUBLE_EQ(d.numerator, d.denominator * d.target);
      }
    }
  }
}

}  // namespace
}  // namespace zent::dsp
