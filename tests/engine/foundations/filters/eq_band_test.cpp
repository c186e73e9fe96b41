/*
 * Checks the path from an EQ band record, a flat array of doubles, to filter sections and to the
 * automatic gain of a whole set of bands. Helpers build a record from a few fields and design it
 * into a buffer filled with sentinels, so tests can compare coefficients exactly and notice writes
 * past the end. Shape and slope are stored as doubles and read as unsigned integers, which is why
 * many cases are fractional, negative, huge or NaN. Other tests compare the sections with analogue
 * responses, or with the cookbook designs for the listen and detector filters. The automatic gain
 * is checked against a slower reference that evaluates the complex responses.
 */
#include "engine/foundations/filters/eq_band.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/foundations/filters/matched.h"
#include "tests/engine/foundations/filters/response.h"

namespace zent::dsp {
namespace {

using test::Complex;
using test::Prototype;

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Starts from the default record, so the detector fields and others not passed here keep their
// defaults, while the band itself is switched on. Slope matters to the two cut shapes, 3 and 4;
// its default index 3 is the fourth-order cut.
EqBandRecord band(double shape, double frequency, double gainDb, double q, double slope = 3.0) {
  EqBandRecord b = defaultEqBand();
  b.fields[kEqBandOn] = 1.0;
  b.fields[kEqBandShape] = shape;
  b.fields[kEqBandFrequency] = frequency;
  b.fields[kEqBandGain] = gainDb;
  b.fields[kEqBandQ] = q;
  b.fields[kEqBandSlope] = slope;
  return b;
}

struct Design {
  int sections = 0;
  double coefficients[kEqBandScratchDoubles] = {};
};

Design designOf(const EqBandRecord& b, double rate) {
  Design d;
  // The 99s mark doubles the design did not write; the slope test reads the one just after the
  // last section.
  for (double& v : d.coefficients) v = 99.0;
  d.sections = designEqBand(b, d.coefficients, rate);
  return d;
}

// Compares with exact equality, not a tolerance: both sides must come from the same arithmetic. A
// NaN on both sides fails too, because NaN is not equal to itself.
void expectSameSections(const double* a, const double* b, int sections, const char* what) {
  for (int i = 0; i < sections * 5; ++i) EXPECT_EQ(a[i], b[i]) << what << " at " << i;
}

TEST(EqBandRecord, FieldTable) {
  struct Field {
    int index;
    const char* suffix;
    double defaultValue;
  };
  const Field fields[] = {
      {0, "on", 0},       {1, "f", 1000},  {2, "g", 0},    {3, "q", 1},    {4, "s", 0},
      {5, "sl", 3},       {6, "p", 0},     {7, "d", 0},    {8, "dr", -6},  {9, "dt", -30},
      {10, "da", 10},     {11, "dl", 120}, {12, "dm", 0},  {13, "dk", 0},  {14, "df", 10},
      {15, "dlink", 100}, {16, "dra", 4},  {17, "dkn", 6}, {18, "dau", 0}, {19, "dnb", 0},
  };
  EqBandRecord b = defaultEqBand();
  for (const auto& f : fields) {
    EXPECT_STREQ(eqBandFieldSuffix(f.index), f.suffix);
    EXPECT_EQ(eqBandFieldDefault(f.index), f.defaultValue) << f.suffix;
    EXPECT_EQ(eqBandField(b, f.index), f.defaultValue) << f.suffix;
    // The value differs per index, so an accessor that reached the wrong slot would show. Later
    // fields are still compared with their defaults after this write, which also catches a write
    // that spills into them.
    eqBandField(b, f.index) = 1234.5 + f.index;
    EXPECT_EQ(b.fields[f.index], 1234.5 + f.index);
    // Reads through a const reference to exercise the const accessor as well as the writable one.
    const EqBandRecord& view = b;
    EXPECT_EQ(eqBandField(view, f.index), 1234.5 + f.index);
  }
}

TEST(EqBand, DefaultBandIsOnePassThroughSection) {
  const Design d = designOf(defaultEqBand(), 48000);
  // A band without effect still yields one section, not zero.
  ASSERT_EQ(d.sections, 1);
  const double expected[5] = {1, 0, 0, 0, 0};
  expectSameSections(d.coefficients, expected, 1, "default band");
}

// Shapes are read with toUint32: fractions truncate, negative and huge values
// wrap modulo 2^32, non-finite values count as 0 (the peak).
TEST(EqBand, ShapeNumbersAreReadAsUnsigned32) {
  struct Case {
    double value;
    double canonical;
  };
  // Worked values: -1 wraps to 4294967295, which is no known shape and so falls back to the peak;
  // -4294967294 + 2^32 = 2 is the high shelf; 4294967299.9 truncates to 4294967299 and wraps to 3.
  const Case cases[] = {
      {0.9, 0},          {8, 0},     {9.5, 0},   {1e9, 0},          {-1, 0},   {-0.5, 0},          {kNan, 0},
      {kInf, 0},         {-kInf, 0}, {1.7, 1},   {4294967297.0, 1}, {2.99, 2}, {-4294967294.0, 2}, {3.5, 3},
      {4294967299.9, 3}, {4.01, 4},  {5.999, 5}, {6.5, 6},          {7.2, 7},  {4294967303.0, 7},
  };
  for (double rate : {44100.0, 96000.0}) {
    for (const auto& c : cases) {
      const Design got = designOf(band(c.value, 2500, 5, 1.4), rate);
      // Both sides go through designEqBand, so this proves that two numbers mean the same shape,
      // not which shape that is; the dispatch test below settles the latter.
      const Design want = designOf(band(c.canonical, 2500, 5, 1.4), rate);
      ASSERT_EQ(got.sections, want.sections) << c.value;
      expectSameSections(got.coefficients, want.coefficients, want.sections, "shape");
    }
  }
}

// Each shape value is the matched design of its kind.
TEST(EqBand, ShapesDispatchToTheirDesigners) {
  const double rate = 48000;
  double expected[45];
  designMatchedPeak(expected, rate, 2500, 5, 1.4);
  expectSameSections(designOf(band(0, 2500, 5, 1.4), rate).coefficients, expected, 1, "peak");
  designMatchedShelf(false, expected, rate, 2500, 5, 1.4);
  expectSameSections(designOf(band(1, 2500, 5, 1.4), rate).coefficients, expected, 1, "low shelf");
  designMatchedShelf(true, expected, rate, 2500, 5, 1.4);
  expectSameSections(designOf(band(2, 2500, 5, 1.4), rate).coefficients, expected, 1, "high shelf");
  for (bool highPass : {true, false}) {
    MatchedDesign m;
    m.rate = rate;
    m.frequency = 2500;
    m.q = 1.4;
    const int n = designCutCascade(m, 5, highPass, expected);
    // Slope index 5 is order 6, three sections, so the comparison also covers the order of
    // sections in the cascade. The band's q has to reach the cut design unchanged.
    const Design got = designOf(band(highPass ? 3 : 4, 2500, 5, 1.4, 5), rate);
    ASSERT_EQ(got.sections, n);
    expectSameSections(got.coefficients, expected, n, "cut");
  }
  // Tilt: a low shelf of -g/2 and a high shelf of +g/2 at the band's
  // frequency, both with Q 0.5.
  const Design tilt = designOf(band(7, 2500, 6, 3.0), rate);
  ASSERT_EQ(tilt.sections, 2);
  designMatchedShelf(false, expected, rate, 2500, -3, 0.5);
  designMatchedShelf(true, expected + 5, rate, 2500, 3, 0.5);
  expectSameSections(tilt.coefficients, expected, 2, "tilt");
}

TEST(EqBand, SlopeNumbersAreReadAsUnsigned32) {
  struct Case {
    double slope;
    int sections;  // of the high-pass band
  };
  // An index above 8 after wrapping designs nothing: -1 becomes 4294967295 and 1e10 becomes
  // 1410065408, so both give 0 sections. 4294967298 wraps to 2, which is order 3 with two
  // sections. 1e300 is a multiple of 2^32 as a double, so it wraps to 0 and gives one first-order
  // section.
  const Case cases[] = {
      {kNan, 1},
      {kInf, 1},
      {-kInf, 1},
      {0, 1},
      {0.99, 1},
      {-0.5, 1},
      {1, 1},
      {3, 2},
      {3.9, 2},
      {7, 6},
      {8, 8},
      {8.5, 8},
      {9, 0},
      {-1, 0},
      {1e10, 0},
      {4294967298.0, 2},
      {3.0 * 4294967296.0 + 8, 8},
      {1e300, 1},
  };
  for (const auto& c : cases) {
    for (double shape : {3.0, 4.0}) {
      const Design d = designOf(band(shape, 700, 0, 0.7071067811865476, c.slope), 48000);
      EXPECT_EQ(d.sections, c.sections) << c.slope;
      EXPECT_EQ(d.coefficients[c.sections * 5], 99.0) << "wrote past its sections, slope " << c.slope;
    }
  }
  // A NaN slope is the 6 dB per octave first-order high-pass.
  const Design first = designOf(band(3, 700, 0, 0.7071067811865476, kNan), 48000);
  EXPECT_EQ(first.coefficients[2], 0.0);
  EXPECT_EQ(first.coefficients[4], 0.0);
  // b0 + b1 = 0 puts the zero of the first-order section at DC, which tells the high-pass from a
  // low-pass.
  EXPECT_NEAR(first.coefficients[0] + first.coefficients[1], 0.0, 1e-15);
}

struct ShapeCase {
  double shape, rate, frequency, gainDb, q, slope;
  // Largest allowed difference in dB between the digital and the analogue magnitude, set row by
  // row because the fit is tighter for some designs than for others.
  double toleranceDb;
};

// The band's analogue response: prototypes of the peak, shelves, notch,
// band-pass and tilt; the Butterworth magnitude for the cuts.
Complex bandPrototype(const ShapeCase& c, double f) {
  switch (int(c.shape)) {
    case 0:
      return test::analogueAt(Prototype::Peak, f, c.frequency, c.gainDb, c.q);
    case 1:
      return test::analogueAt(Prototype::LowShelf, f, c.frequency, c.gainDb, c.q);
    case 2:
      return test::analogueAt(Prototype::HighShelf, f, c.frequency, c.gainDb, c.q);
    case 3:
      // Dividing the slope in dB per octave by 6 gives the order. The result is a bare magnitude
      // with zero phase, so the cuts cannot take part in the phase check. Corner and frequency
      // trade places between the high-pass here and the low-pass below.
      return test::butterworthMagnitude(kCutSlopes[int(c.slope)] / 6, c.frequency, f);
    case 4:
      return test::butterworthMagnitude(kCutSlopes[int(c.slope)] / 6, f, c.frequency);
    case 5:
      return test::analogueAt(Prototype::Notch, f, c.frequency, 0, c.q);
    case 6:
      return test::analogueAt(Prototype::BandPass, f, c.frequency, 0, c.q);
    default:
      // The tilt is two shelves in series, so their complex responses multiply: the low shelf gets
      // minus half the gain, the high shelf plus half.
      return test::analogueAt(Prototype::LowShelf, f, c.frequency, -c.gainDb / 2, 0.5) *
             test::analogueAt(Prototype::HighShelf, f, c.frequency, c.gainDb / 2, 0.5);
  }
}

const ShapeCase kShapeCases[] = {
    {0, 48000, 1000, 6, 1, 3, 0.01},
    {0, 48000, 10000, -12, 2, 3, 0.3},
    {0, 96000, 15000, 18, 0.7071, 3, 0.05},
    {0, 44100, 50, -18, 4, 3, 0.001},
    {1, 48000, 200, 9, 0.7071, 3, 0.001},
    {1, 96000, 8000, -6, 1, 3, 0.01},
    {2, 48000, 4000, -9, 0.7071, 3, 0.01},
    {2, 44100, 12000, 12, 0.5, 3, 0.3},
    {3, 48000, 100, 0, 0.7071067811865476, 3, 0.01},
    {3, 44100, 1000, 0, 0.7071067811865476, 0, 0.3},
    {3, 96000, 500, 0, 0.7071067811865476, 8, 0.01},
    {4, 48000, 5000, 0, 0.7071067811865476, 5, 0.2},
    {4, 96000, 2000, 0, 0.7071067811865476, 2, 0.01},
    {4, 44100, 300, 0, 0.7071067811865476, 7, 0.01},
    {5, 48000, 1000, 0, 1, 3, 0.01},
    {5, 48000, 5000, 0, 0.5, 3, 0.35},
    {5, 44100, 12000, 0, 4, 3, 0.15},
    {5, 96000, 100, 0, 1, 3, 0.001},
    {6, 48000, 1000, 0, 1, 3, 0.25},
    {6, 48000, 5000, 0, 4, 3, 0.4},
    {6, 96000, 12000, 0, 1, 3, 0.03},
    {6, 44100, 20, 0, 0.5, 3, 0.04},
    {7, 48000, 1000, 6, 1, 3, 0.01},
    {7, 48000, 12000, -12, 1, 3, 0.15},
    {7, 96000, 5000, 6, 1, 3, 0.005},
};

// Every shape follows its analogue response from 20 Hz to the top of the fit
// (where that response is above -20 dB); phase within one sample of delay up
// to a quarter of the rate for the single-section shapes.
TEST(EqBand, ShapesFollowTheirAnalogueResponses) {
  for (const auto& c : kShapeCases) {
    const Design d = designOf(band(c.shape, c.frequency, c.gainDb, c.q, c.slope), c.rate);
    for (double f : test::logFrequencies(20.0, matchedTopFrequency(c.rate), 50)) {
      const Complex h = test::cascadeResponse(d.coefficients, d.sections, f, c.rate);
      const Complex p = bandPrototype(c, f);
      // Close to a notch or deep in a stopband a tiny absolute error is a large one in dB, so
      // those points are left out of the magnitude check.
      if (test::dB(p) >= -20.0) {
        EXPECT_NEAR(test::dB(h), test::dB(p), c.toleranceDb) << c.shape << " f0 " << c.frequency << " at " << f;
      }
      const bool cut = c.shape == 3 || c.shape == 4;
      if (!cut && f <= c.rate / 4.0) {
        // One sample of delay turns the phase by 360 f / rate degrees: 7.5 degrees at 1000 Hz and
        // rate 48000, and 90 degrees at a quarter of the rate.
        EXPECT_LE(std::fabs(test::phaseDifferenceDeg(h, p)), 360.0 * f / c.rate + 0.01)
            << c.shape << " f0 " << c.frequency << " at " << f;
      }
    }
  }
}

// The notch puts its zero exactly at the band frequency.
TEST(EqBand, NotchZeroSitsOnTheFrequency) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    for (double f : {1.0, 30.0, 1000.0, 9000.0, 30000.0}) {
      for (double q : {0.3, 1.0, 8.0}) {
        const Design d = designOf(band(5, f, 0, q), rate);
        ASSERT_EQ(d.sections, 1);
        // The zero belongs at the clamped frequency: 1 Hz is designed at 5 Hz, and 30000 Hz at
        // rate 44100 at about 22006 Hz. Probing the raw value would miss the notch.
        const double f0 = clampDesignFrequency(f, rate);
        const double* s = d.coefficients;
        // With b2 = b0 and b1 = -2 cos(w) b0 the numerator is b0 (1 - 2 cos(w) z^-1 + z^-2), whose
        // zeros lie on the unit circle at angles +w and -w.
        EXPECT_EQ(s[2], s[0]);
        EXPECT_EQ(s[1], -2.0 * std::cos(2.0 * M_PI * f0 / rate) * s[0]);
        EXPECT_LT(std::abs(test::cascadeResponse(s, 1, f0, rate)), 1e-6) << rate << " " << f << " " << q;
        // a2 is the product of the two poles, so a stable section needs its magnitude below 1;
        // this is a necessary condition, not a full stability test.
        EXPECT_LT(std::fabs(s[4]), 1.0);
      }
    }
  }
}

// The band-pass puts its zero at DC and peaks near 0 dB at its frequency.
TEST(EqBand, BandPassHasAZeroAtDc) {
  for (double f : {20.0, 440.0, 6000.0}) {
    for (double q : {0.5, 2.0, 10.0}) {
      const Design d = designOf(band(6, f, 0, q), 48000);
      const double* s = d.coefficients;
      // At DC z is 1, so the numerator is simply b0 + b1 + b2.
      EXPECT_LT(std::fabs(s[0] + s[1] + s[2]), 1e-12);
      EXPECT_NEAR(test::dB(test::cascadeResponse(s, 1, f, 48000)), 0.0, 0.1) << f << " " << q;
    }
  }
}

enum class Filter { PassThrough, LowPass, HighPass, BandPass };

// Builds the expected section for the listen and detector tests from the cookbook designers. The
// low-pass and high-pass use a fixed Q of 1 / sqrt 2 and ignore the argument, so their table rows
// carry 0 there; the pass-through ignores rate and frequency as well.
void designReference(Filter filter, double* out, double rate, double frequency, double q) {
  switch (filter) {
    case Filter::PassThrough:
      return writePassThrough(out);
    case Filter::LowPass:
      return designLowPass(out, rate, frequency, 0.7071067811865476);
    case Filter::HighPass:
      return designHighPass(out, rate, frequency, 0.7071067811865476);
    case Filter::BandPass:
      return designBandPass(out, rate, frequency, q);
  }
}

TEST(EqBand, ListenFilter) {
  struct Case {
    double shape, q;
    Filter filter;
    double expectedQ;
  };
  // Low shelf and high-pass bands, 1 and 3, are heard through a low-pass; high shelf and low-pass
  // bands, 2 and 4, through a high-pass. Other numbers give a band-pass with the band's own q, not
  // limited even at 0.2 or 20. Wrapping applies here too: 4294967299 is 3, while -3 becomes
  // 4294967293 and takes the band-pass.
  const Case cases[] = {
      {1, 3, Filter::LowPass, 0},     {3, 3, Filter::LowPass, 0},
      {3.7, 3, Filter::LowPass, 0},   {4294967299.0, 3, Filter::LowPass, 0},
      {2, 3, Filter::HighPass, 0},    {4, 3, Filter::HighPass, 0},
      {0, 3, Filter::BandPass, 3},    {5, 0.2, Filter::BandPass, 0.2},
      {6, 20, Filter::BandPass, 20},  {7, 3, Filter::BandPass, 3},
      {8, 3, Filter::BandPass, 3},    {-1, 3, Filter::BandPass, 3},
      {kNan, 3, Filter::BandPass, 3}, {kInf, 3, Filter::BandPass, 3},
      {-3, 3, Filter::BandPass, 3},
  };
  for (const auto& c : cases) {
    // 1 Hz and 40000 Hz lie outside the design range at rate 48000, so got and want must agree
    // after clamping as well.
    for (double f : {1.0, 800.0, 40000.0}) {
      double got[5], want[5];
      designEqListenFilter(band(c.shape, f, 9, c.q), got, 48000);
      designReference(c.filter, want, 48000, f, c.expectedQ);
      expectSameSections(got, want, 1, "listen");
    }
  }
  // The listen filters' alpha is sin w / sqrt 2.
  double s[5];
  designEqListenFilter(band(1, 1000, 0, 1), s, 48000);
  const double w = 2.0 * M_PI * 1000 / 48000;
  // Cookbook alpha is sin w / (2 q), which for q = 1 / sqrt 2 is sin w / sqrt 2. Here w is about
  // 0.1309 and alpha about 0.0923, so a2 is about 0.831.
  const double alpha = std::sin(w) / 1.4142135623730951;
  EXPECT_NEAR(s[4], (1.0 - alpha) / (1.0 + alpha), 1e-15);
}

TEST(EqBand, DetectorFilter) {
  struct Case {
    double shape, q, detectorFrequency, detectorSource;
    Filter filter;
    double frequency;  // of the expected filter
    double expectedQ;
  };
  // The choice runs in order. A detector frequency above 10 wins over source and shape and gives a
  // band-pass there: 10.5 qualifies, 10 and NaN do not. Otherwise a source that reads as 1 passes
  // the signal through, as 1.9 does. Otherwise the shape picks the filter as for listening, at the
  // band's 1500 Hz. Unlike the listen filter, the band-pass limits q to 0.7 to 6, so 0.2 becomes
  // 0.7 and 20 becomes 6.
  const Case cases[] = {
      {0, 1, 10, 1, Filter::PassThrough, 0, 0},
      {3, 1, 10, 1, Filter::PassThrough, 0, 0},
      {0, 1, 10.5, 1, Filter::BandPass, 10.5, 1},
      {0, 1, 10, 1.9, Filter::PassThrough, 0, 0},
      {0, 1, 10, 4294967297.0, Filter::PassThrough, 0, 0},
      {0, 1, kNan, 1, Filter::PassThrough, 0, 0},
      {0, 1, 10, kNan, Filter::BandPass, 1500, 1},
      {0, 1, 10, kInf, Filter::BandPass, 1500, 1},
      {0, 1, 10, 2, Filter::BandPass, 1500, 1},
      {0, 1, 10, 0.99, Filter::BandPass, 1500, 1},
      {1, 1, 10, 0, Filter::LowPass, 1500, 0},
      {3, 1, 10, 0, Filter::LowPass, 1500, 0},
      {2, 1, 10, 2, Filter::HighPass, 1500, 0},
      {4.9, 1, 10, 0, Filter::HighPass, 1500, 0},
      {4294967298.0, 1, 10, 0, Filter::HighPass, 1500, 0},
      {5, 0.2, 10, 0, Filter::BandPass, 1500, 0.7},
      {6, 20, 10, 0, Filter::BandPass, 1500, 6},
      {kNan, 3, -5, 0, Filter::BandPass, 1500, 3},
      {1, 0.2, 200, 1, Filter::BandPass, 200, 0.7},
      {1, 50, 30000, 0, Filter::BandPass, 30000, 6},
  };
  for (const auto& c : cases) {
    EqBandRecord b = band(c.shape, 1500, -4, c.q);
    b.fields[kEqBandDetectorFrequency] = c.detectorFrequency;
    b.fields[kEqBandDetectorSource] = c.detectorSource;
    double got[5], want[5];
    designEqDetectorFilter(b, got, 48000);
    designReference(c.filter, want, 48000, c.frequency, c.expectedQ);
    expectSameSections(got, want, 1, "detector");
  }
  // A NaN q is not clamped away.
  double s[5];
  designEqDetectorFilter(band(0, 1500, 0, kNan), s, 48000);
  EXPECT_TRUE(std::isnan(s[0]));
}

TEST(EqBand, DetectorBandPass) {
  struct Case {
    double frequency, detectorFrequency, expected;
  };
  // A detector frequency above 10 replaces the band's, and the clamp follows that choice: 30000
  // ends at 23952, and a band at 1 Hz with detector frequency 0 ends at 5.
  const Case cases[] = {{1500, 10, 1500}, {1500, 10.5, 10.5},   {1500, kNan, 1500},
                        {1, 0, 5},        {1500, 30000, 23952}, {30000, 10, 23952}};
  for (const auto& c : cases) {
    EqBandRecord b = band(0, c.frequency, 0, 4);
    b.fields[kEqBandDetectorFrequency] = c.detectorFrequency;
    double s[5];
    designEqDetectorBandPass(b, s, 48000);
    const double w = 2.0 * M_PI * c.expected / 48000;
    const double sn = std::sin(w);
    // This is the cookbook band-pass with alpha = sin w, which means a fixed Q of 0.5; the
    // record's q of 4 must have no effect.
    const double expected[5] = {sn / (1 + sn), 0, -sn / (1 + sn), -2 * std::cos(w) / (1 + sn), (1 - sn) / (1 + sn)};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(s[i], expected[i], 1e-15) << c.frequency << " " << c.detectorFrequency;
  }
}

TEST(EqBand, BandwidthCorrection) {
  struct Case {
    double q, dB;
  };
  // q is limited to 0.7 to 6 before the conversion, so 0.3 and -1 give the result of 0.7, and 100
  // that of 6.
  const Case cases[] = {{0.7, -4.858385115971846}, {1, -0.80100704294115},   {2, 4.085092849990865},
                        {6, 9.817597467136567},    {100, 9.817597467136567}, {0.3, -4.858385115971846},
                        {-1, -4.858385115971846}};
  for (const auto& c : cases) EXPECT_NEAR(eqBandwidthDb(c.q), c.dB, 1e-12) << c.q;
  EXPECT_EQ(eqBandwidthDb(0.3), eqBandwidthDb(0.7));
  // NaN must survive the limits instead of turning into one of them.
  EXPECT_TRUE(std::isnan(eqBandwidthDb(kNan)));
}

// Reference for the automatic gain: mean power over 48 log-spaced
// frequencies from 30 Hz to 16 kHz, from the complex responses.
double referenceAutoGain(const std::vector<EqBandRecord>& bands, double rate) {
  double sum = 0.0;
  for (int k = 0; k < 48; ++k) {
    // k = 0 gives 30 Hz and k = 47 gives 16000 Hz, both ends included.
    const double f = 30.0 * std::pow(16000.0 / 30.0, k / 47.0);
    double power = 1.0;
    int designed = 0;
    for (const auto& b : bands) {
      // Written as a negated comparison so that a NaN switch counts as off. The limit counts bands
      // that are on, not positions in the list.
      if (!(b.fields[kEqBandOn] >= 0.5) || designed == kEqMaxDesignedBands) continue;
      ++designed;
      const Design d = designOf(b, rate);
      // The bands act in series, so their squared magnitudes multiply; a band without sections
      // should leave the power at 1.
      power *= std::norm(test::cascadeResponse(d.coefficients, d.sections, f, rate));
    }
    sum += power;
  }
  // The minus sign makes this a compensation: a flat response of +6 dB would give -6 dB.
  return -10.0 * std::log10(sum / 48.0);
}

TEST(EqBands, AutomaticGain) {
  // Room for the largest number of designed bands, because designEqBands lays out one full area
  // per band and gets no size to check against.
  std::vector<double> scratch(kEqMaxDesignedBands * kEqBandScratchDoubles);
  const EqBandRecord boost = band(0, 1000, 6, 1);
  const EqBandRecord cut = band(0, 1000, -6, 1);
  EqBandRecord off = band(0, 1000, 12, 1);
  off.fields[kEqBandOn] = 0.49;

  // A zero or negative count returns a gain of exactly 0 dB, as do a list whose bands are all off
  // and the default band.
  EXPECT_EQ(designEqBands(&boost, 0, scratch.data(), 48000), 0.0);
  EXPECT_EQ(designEqBands(&boost, -3, scratch.data(), 48000), 0.0);
  EXPECT_EQ(designEqBands(&off, 1, scratch.data(), 48000), 0.0);
  const EqBandRecord defaults = defaultEqBand();
  EXPECT_EQ(designEqBands(&defaults, 1, scratch.data(), 48000), 0.0);

  // A boost must be turned down and a cut turned up, each by more than half a dB for a 6 dB peak.
  EXPECT_LT(designEqBands(&boost, 1, scratch.data(), 48000), -0.5);
  EXPECT_GT(designEqBands(&cut, 1, scratch.data(), 48000), 0.5);

  struct Case {
    const char* name;
    std::vector<EqBandRecord> bands;
    double rate;
  };
  EqBandRecord halfOn = band(2, 8000, -9, 0.7);
  halfOn.fields[kEqBandOn] = 0.5;
  // The list covers a switch at exactly 0.5, which counts as on, a cut with slope index 9, which
  // has no sections, and rate 32000, where the highest reference frequency of 16000 Hz falls right
  // on half the rate.
  const std::vector<Case> cases = {
      {"boost", {boost}, 48000},
      {"cut", {cut}, 44100},
      {"mix", {boost, off, band(3, 80, 0, 0.7071067811865476, 8), band(2, 6000, 4, 0.7), band(5, 3000, 0, 2)}, 96000},
      {"tilt and band-pass", {band(7, 1000, 6, 1), band(6, 400, 0, 3), halfOn}, 48000},
      {"empty cut", {band(4, 100, 0, 1, 9), band(0, 200, 3, 2)}, 48000},
      {"near the top", {band(0, 15000, 12, 0.5)}, 32000},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(designEqBands(c.bands.data(), int(c.bands.size()), scratch.data(), c.rate),
                referenceAutoGain(c.bands, c.rate), 1e-9)
        << c.name;
  }
  // The designs land in the scratch, one 45-double area per band that is on.
  const std::vector<EqBandRecord> pair = {off, band(1, 300, 5, 1), band(0, 2000, -3, 2)};
  designEqBands(pair.data(), 3, scratch.data(), 48000);
  // The band that is off leaves no gap: the second record fills the first area and the third
  // record the next.
  expectSameSections(scratch.data(), designOf(pair[1], 48000).coefficients, 1, "first band on");
  expectSameSections(scratch.data() + kEqBandScratchDoubles, designOf(pair[2], 48000).coefficients, 1, "second");
}

TEST(EqBands, AtMost128BandsAreDesigned) {
  std::vector<double> scratch(kEqMaxDesignedBands * kEqBandScratchDoubles);
  // Equal bands make the limit visible in the sum: 128 peaks of 0.25 dB add up to 32 dB at 1000
  // Hz, and any further band would lower the gain.
  std::vector<EqBandRecord> bands(140, band(0, 1000, 0.25, 1));
  const double all = designEqBands(bands.data(), 140, scratch.data(), 48000);
  const double first = designEqBands(bands.data(), 128, scratch.data(), 48000);
  EXPECT_EQ(all, first);
  EXPECT_NEAR(all, referenceAutoGain(std::vector<EqBandRecord>(bands.begin(), bands.begin() + 128), 48000), 1e-9);
  // One boost fewer needs less compensation, so the gain is higher; this shows that the 128th band
  // does count.
  EXPECT_GT(designEqBands(bands.data(), 127, scratch.data(), 48000), first);
  // Bands that are off do not take one of the 128 places.
  bands[3].fields[kEqBandOn] = 0.0;
  // With band 3 off, index 128 moves into the last place, and its 20 dB outweighs the 0.25 dB
  // lost, so the gain drops. If the band that is off kept its place, the gain would rise instead.
  bands[128].fields[kEqBandGain] = 20.0;
  EXPECT_LT(designEqBands(bands.data(), 140, scratch.data(), 48000), all);
}

}  // namespace
}  // namespace zent::dsp
