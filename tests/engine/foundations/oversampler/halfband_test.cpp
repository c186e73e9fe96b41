#include "engine/foundations/oversampler/halfband.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using zent::dsp::designHalfband;
using zent::dsp::HalfbandDesign;

// The Kaiser-windowed half-band branch in long double with the library's own
// sine: an independent evaluation of the design formula.
std::vector<long double> referenceTaps(int n, long double beta) {
  auto i0 = [](long double x) {
    long double term = 1, sum = 1;
    for (int d = 2; d <= 400; d += 2) {
      term *= (x / d) * (x / d);
      sum += term;
    }
    return sum;
  };
  const int L = 2 * n;
  const long double pi = 3.141592653589793238462643383279L;
  std::vector<long double> h(L);
  long double sum = 0;
  for (int i = 0; i < L; ++i) {
    const long double a = 2 * i - L + 1;
    const long double r = a / L;
    h[i] = std::sin(a * pi / 2) / (pi * a) * i0(beta * std::sqrt(1 - r * r)) / i0(beta);
    sum += h[i];
  }
  for (long double& v : h) v *= 0.5L / sum;
  return h;
}

// Magnitude of the full half-band filter (branch plus the 0.5 centre tap) at
// a frequency given as a fraction of the high rate.
double response(const HalfbandDesign& d, double fraction) {
  const int L = 2 * d.n;
  double sum = 0.5;
  for (int i = 0; i < L; ++i) sum += d.taps[i] * std::cos(2 * M_PI * fraction * (2 * i - L + 1));
  return std::fabs(sum);
}

struct DesignCase {
  int n;
  double beta;
};

TEST(HalfbandDesign, FollowsTheKaiserSincFormulaWithItsProperties) {
  const DesignCase cases[] = {{40, 11}, {9, 12}, {5, 11}, {6, 10}, {4, 10}, {3, 8}, {6, 8}, {1, 8}};
  for (const DesignCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "n " << c.n << " beta " << c.beta);
    const HalfbandDesign d = designHalfband(c.n, c.beta);
    ASSERT_EQ(d.n, c.n);
    ASSERT_EQ(static_cast<int>(d.taps.size()), 2 * c.n);
    const std::vector<long double> want = referenceTaps(c.n, c.beta);
    long double sum = 0;
    for (int i = 0; i < 2 * c.n; ++i) {
      EXPECT_NEAR(d.taps[i], static_cast<double>(want[i]), 4e-15 * std::fabs(static_cast<double>(want[i])))
          << "tap " << i;
      EXPECT_EQ(d.taps[i], d.taps[2 * c.n - 1 - i]) << "symmetry at " << i;
      sum += d.taps[i];
    }
    EXPECT_NEAR(static_cast<double>(sum), 0.5, 1e-15);
    for (int j = 0; j < c.n; ++j) {
      EXPECT_EQ(d.taps[c.n - 1 - j] > 0, j % 2 == 0) << "sign alternates from the centre, step " << j;
    }
  }
}

TEST(HalfbandDesign, SharedDesignsAndTheirResponse) {
  const HalfbandDesign& wide = zent::dsp::halfbandDesign40();
  const HalfbandDesign& narrow = zent::dsp::halfbandDesign9();
  EXPECT_EQ(wide.n, 40);
  EXPECT_EQ(narrow.n, 9);
  EXPECT_EQ(wide.taps, designHalfband(40, 11).taps);
  EXPECT_EQ(narrow.taps, designHalfband(9, 12).taps);
  EXPECT_EQ(&wide, &zent::dsp::halfbandDesign40());

  // The 80-tap design: flat to 0.2 of the high rate (0.4 of the base rate),
  // at least 100 dB down from 0.3 of the high rate. The 18-tap design only
  // serves signals already band-limited to a quarter of its rate.
  for (double f = 0; f <= 0.2; f += 0.001) {
    ASSERT_NEAR(20 * std::log10(response(wide, f)), 0.0, 1e-4) << f;
  }
  for (double f = 0.3; f <= 0.5; f += 0.001) {
    ASSERT_LT(20 * std::log10(response(wide, f)), -100.0) << f;
  }
  for (double f = 0; f <= 0.1; f += 0.001) {
    ASSERT_NEAR(20 * std::log10(response(narrow, f)), 0.0, 1e-4) << f;
  }
  for (double f = 0.4; f <= 0.5; f += 0.001) {
    ASSERT_LT(20 * std::log10(response(narrow, f)), -100.0) << f;
  }
  EXPECT_NEAR(response(wide, 0.25), 0.5, 1e-12) << "half-band: half gain at a quarter of the rate";
}

TEST(HalfbandDesign, EmptyForNoLength) {
  EXPECT_TRUE(designHalfband(0, 11).taps.empty());
  EXPECT_EQ(designHalfband(0, 11).n, 0);
  EXPECT_TRUE(designHalfband(-3, 11).taps.empty());
}

}  // namespace
