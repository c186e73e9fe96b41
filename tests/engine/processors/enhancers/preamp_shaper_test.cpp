// The preamp waveshaper: its curve, antiderivatives and region cubics
// against integrals worked in the test, the anti-aliasing step, the
// single-rate path against the anti-aliased polynomial, and the half-band
// chain of the oversampled path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "engine/foundations/oversampler/halfband.h"
#include "engine/processors/enhancers/preamp_curve.h"
#include "engine/processors/enhancers/preamp_shaper.h"
#include "engine/processors/halfband_poly_stage.h"

namespace zent::dsp {
namespace {

// Two independent derivations meet here: the expected values come from small reference functions
// that evaluate the shape formula directly, and the tested values come from PreampCurve and
// PreampShaper set up with the same four numbers. Curve tests probe both signs of every region, so
// a wrong constant in one region shows up by itself. Shaper tests push whole signals through a
// fresh shaper and compare at a fixed lag, 12 samples on one path and 87 on the other. Tolerances
// grow with the power of x that the compared quantity can reach.
constexpr double kPi = 3.141592653589793;

// Model 3's shape: a strong quadratic, a deep knee.
struct Shape {
  // a2 and a3 weigh the square and the cube, u is the magnitude where the knee starts, and r is
  // the level at which the linear part ends up held. For u 0.5 and r 1.26 the knee ends at 2.02
  // and takes away 0.76 there, which leaves 1.26.
  double a2, a3, u, r;
};
constexpr Shape kShapes[] = {{0.03, -0.02, 0.5, 1.26}, {-0.01, -0.004, 1.2, 1.6}, {0.0, 0.0, 0.9, 1.0}};

// set takes the numbers in the order a2, a3, u, r. All four are plain doubles, so a swapped pair
// would still compile.
PreampCurve curveOf(const Shape& s) {
  PreampCurve c;
  c.set(s.a2, s.a3, s.u, s.r);
  return c;
}

// The curve written from its definition: the polynomial, less the knee's
// quadratic between u and 2r - u, held beyond.
double curveReference(const Shape& s, double x) {
  // The knee's quadratic has slope (c - u) / width, which reaches 1 exactly at dc and cancels the
  // slope of the linear term there. The a2 and a3 terms still have a slope at that point, so the
  // held curve can have a corner at dc.
  const double dc = 2 * s.r - s.u, width = 2 * (s.r - s.u);
  const double c = std::min(std::fabs(x), dc);
  const double sign = x < 0 ? -1.0 : 1.0;
  const double xc = sign * c;
  double y = xc + s.a2 * xc * xc + s.a3 * xc * xc * xc;
  // The quadratic is subtracted with the sign of x, which keeps the knee odd. The a2 term is even,
  // so the two halves of the whole curve still differ.
  if (c > s.u) y -= sign * (c - s.u) * (c - s.u) / (2 * width);
  return y;
}

// Integral of g over [0, x] by 5-point Gauss-Legendre on pieces split at
// the breakpoints (each piece a polynomial of degree 9 or less: exact).
template <typename G>
double integral(const Shape& s, G g, double x) {
  // Nodes and weights pair up by index, the centre first and then each mirrored pair, so both
  // tables must keep the same order.
  static const double nodes[5] = {0.0, -0.5384693101056831, 0.5384693101056831, -0.9061798459386640,
                                  0.9061798459386640};
  static const double weights[5] = {0.5688888888888889, 0.4786286704993665, 0.4786286704993665,
                                    0.2369268850561891, 0.2369268850561891};
  const double dc = 2 * s.r - s.u;
  std::vector<double> cuts = {0.0};
  for (double b : {s.u, dc, -s.u, -dc}) {
    // Only breakpoints strictly between 0 and x split the range; one equal to x would add an empty
    // piece.
    if ((x > 0 && b > 0 && b < x) || (x < 0 && b < 0 && b > x)) cuts.push_back(b);
  }
  cuts.push_back(x);
  // Cuts run from 0 towards x, so for negative x they descend and every b - a is negative, which
  // gives the signed integral. With u 0.5, dc 2.02 and x -3 the cuts are 0, -0.5, -2.02, -3.
  std::sort(cuts.begin(), cuts.end(), [x](double a, double b) { return x > 0 ? a < b : a > b; });
  double sum = 0;
  for (size_t i = 0; i + 1 < cuts.size(); ++i) {
    const double a = cuts[i], b = cuts[i + 1];
    for (int k = 0; k < 5; ++k) sum += (b - a) / 2 * weights[k] * g((a + b) / 2 + (b - a) / 2 * nodes[k]);
  }
  return sum;
}

// Each region gets points on both sides of zero, and u and dc are hit exactly to test which region
// a boundary value falls into. The far points, 5 r and 128 r, lie well inside the held part.
std::vector<double> probePoints(const Shape& s) {
  const double dc = 2 * s.r - s.u;
  std::vector<double> xs;
  for (double v : {0.1, s.u * 0.7, s.u, (s.u + dc) / 2, dc, dc * 1.3, 5 * s.r, 128 * s.r}) {
    xs.push_back(v);
    xs.push_back(-v);
  }
  return xs;
}

TEST(PreampCurve, MatchesItsDefinitionAndRegionCubics) {
  for (const Shape& s : kShapes) {
    const PreampCurve c = curveOf(s);
    for (double x : probePoints(s)) {
      SCOPED_TRACE(x);
      EXPECT_NEAR(c.f(x), curveReference(s, x), 1e-13 * (1 + std::fabs(x)));
      const auto& k = c.region[static_cast<size_t>(c.regionOf(x))];
      // The factors 1, 3, 6 and 10 are (n + 1)(n + 2) / 2 for the power n. Integrating twice
      // divides by (n + 1)(n + 2), so the stored numbers are the coefficients of twice the second
      // antiderivative.
      const double cubic = k[0] + 3 * k[1] * x + 6 * k[2] * x * x + 10 * k[3] * x * x * x;
      EXPECT_NEAR(cubic, curveReference(s, x), 1e-12 * (1 + x * x * std::fabs(x)));
      // kappa is what the curve takes away from the unlimited polynomial: zero up to u, then
      // growing with the cube of x once the curve is held.
      EXPECT_NEAR(c.kappa(x), x + s.a2 * x * x + s.a3 * x * x * x - curveReference(s, x),
                  1e-12 * (1 + x * x * std::fabs(x)));
    }
  }
}

TEST(PreampCurve, AntiderivativesAreTheIntegralsOfTheCurve) {
  for (const Shape& s : kShapes) {
    const PreampCurve c = curveOf(s);
    auto f = [&](double x) { return curveReference(s, x); };
    auto F1 = [&](double x) { return integral(s, f, x); };
    auto kappa = [&](double x) { return x + s.a2 * x * x + s.a3 * x * x * x - curveReference(s, x); };
    auto K1 = [&](double x) { return integral(s, kappa, x); };
    for (double x : probePoints(s)) {
      SCOPED_TRACE(x);
      const double scale = 1 + std::pow(std::fabs(x), 5);
      // Subtracting the value at 0 leaves the constant of integration of F1 and F2 free. K1 and K2
      // are compared directly below, so they must be zero at 0.
      EXPECT_NEAR(c.F1(x) - c.F1(0), F1(x), 1e-12 * scale);
      // The second integral nests the first: each node of the outer quadrature runs a full inner
      // one. F1 is at most quartic on a piece, so the rule stays exact.
      EXPECT_NEAR(c.F2(x) - c.F2(0), integral(s, F1, x), 1e-12 * scale);
      EXPECT_NEAR(c.K1(x), K1(x), 1e-12 * scale);
      EXPECT_NEAR(c.K2(x), integral(s, K1, x), 1e-12 * scale);
    }
  }
}

TEST(PreampCurve, IsContinuousAtEveryBreakpoint) {
  for (const Shape& s : kShapes) {
    const PreampCurve c = curveOf(s);
    const double dc = 2 * s.r - s.u;
    for (double b : {s.u, dc, -s.u, -dc, 128 * s.r, -128 * s.r}) {
      // Neighbouring doubles on either side of b fall into different regions, so a mismatch
      // between the regions' integration constants appears as a jump far larger than the rounding
      // allowed.
      const double below = std::nextafter(b, -1e300), above = std::nextafter(b, 1e300);
      for (auto fn : {&PreampCurve::f, &PreampCurve::F1, &PreampCurve::F2, &PreampCurve::K1, &PreampCurve::K2}) {
        EXPECT_NEAR((c.*fn)(below), (c.*fn)(above), 1e-12 * (1 + std::pow(std::fabs(b), 5))) << b;
      }
    }
  }
}

TEST(PreampCurve, AntiAliasingOfASlowRampIsTheCurve) {
  for (const Shape& s : kShapes) {
    const PreampCurve c = curveOf(s);
    // The history starts one and two steps behind the first input, as if the ramp had already been
    // running, so the first output is comparable too.
    double x1 = -3 * s.r - 1e-4, x2 = -3 * s.r - 2e-4;
    for (double x = -3 * s.r; x < 3 * s.r; x += 1e-4) {
      // The result belongs to the middle of the three inputs. The loop never assigns x1 or x2 and
      // relies on adaa to shift them, so the centre has to be copied before the call.
      const double center = x1;
      const double y = c.adaa<false>(x, x1, x2);
      ASSERT_NEAR(y, curveReference(s, center), 2e-5) << x;  // the slope steps at Dc
    }
    // Equal inputs take the direct evaluation; nothing divides by zero.
    x1 = x2 = 1.1 * s.u;
    EXPECT_DOUBLE_EQ(c.adaa<false>(1.1 * s.u, x1, x2), curveReference(s, 1.1 * s.u));
    x1 = x2 = 0.5;
    // 0.5 is not above u in any of the three shapes, so the knee's part alone is exactly zero
    // here.
    EXPECT_DOUBLE_EQ(c.adaa<true>(0.5, x1, x2), 0.0);
  }
}

// The 12-tap interpolator (designHalfband 6, beta 8) as the test builds it.
std::vector<double> polynomialReference(const Shape& s, const std::vector<double>& x) {
  // p2 and p1 are the second and first antiderivatives of the square and cube terms alone. The
  // linear term is left out because it passes through as the plain centre sample, without
  // averaging.
  auto p2 = [&](double v) { return s.a2 * v * v * v * v / 12 + s.a3 * v * v * v * v * v / 20; };
  auto p1 = [&](double v) { return s.a2 * v * v * v / 3 + s.a3 * v * v * v * v / 4; };
  std::vector<double> y(x.size(), 0.0);
  for (size_t n = 13; n < x.size(); ++n) {
    // The three taps centre on x[n - 12], which gives the 12-sample lag. The oldest reaches back
    // 13, so y stays zero before n = 13.
    const double x0 = x[n - 11], x1 = x[n - 12], x2 = x[n - 13];
    // When two neighbours are within 1e-9 the quotient would lose its digits, so its limit is
    // used: the first antiderivative at their midpoint.
    const double d1 = std::fabs(x0 - x1) > 1e-9 ? (p2(x0) - p2(x1)) / (x0 - x1) : p1((x0 + x1) / 2);
    const double d2 = std::fabs(x1 - x2) > 1e-9 ? (p2(x1) - p2(x2)) / (x1 - x2) : p1((x1 + x2) / 2);
    y[n] = x1 + 2 * (d1 - d2) / (x0 - x2);
  }
  return y;
}

// x through a fresh shaper of that shape on one path, in 128-sample blocks.
enum class Path { kSingleRate, kOversampled };
// x is a copy, processed in place and returned. The last block may be short: 4000 samples make 31
// full blocks and one of 32.
std::vector<double> shaped(const Shape& s, std::vector<double> x, Path path) {
  PreampShaper shaper;
  shaper.curve = curveOf(s);
  shaper.reset();
  for (size_t at = 0; at < x.size(); at += 128) {
    const int n = static_cast<int>(std::min<size_t>(128, x.size() - at));
    if (path == Path::kSingleRate) {
      shaper.processSingleRate(x.data() + at, n);
    } else {
      shaper.processOversampled(x.data() + at, n);
    }
  }
  return x;
}

std::vector<double> sineOf(double amplitude, double hz, int frames) {
  std::vector<double> x(static_cast<size_t>(frames));
  for (size_t n = 0; n < x.size(); ++n) x[n] = amplitude * std::sin(2 * kPi * hz * n / 48000.0);
  return x;
}

TEST(PreampShaper, SingleRateBelowHalfTheKneeIsTheAntiAliasedPolynomialTwelveSamplesLate) {
  const Shape s = kShapes[0];
  // The amplitude 0.24 stays under half of u (0.25), so only the polynomial acts and the match can
  // be held to 1e-12.
  const std::vector<double> x = sineOf(0.24, 997, 4000);
  const std::vector<double> y = shaped(s, x, Path::kSingleRate), want = polynomialReference(s, x);
  for (size_t n = 13; n < x.size(); ++n) ASSERT_NEAR(y[n], want[n], 1e-12) << n;
}

TEST(PreampShaper, SingleRateKneeFollowsTheCurveTwelveSamplesLate) {
  const Shape s = kShapes[0];
  // A peak of 1.6 lies between u (0.5) and dc (2.02), so the knee is worked without reaching the
  // held part. At 200 Hz neighbouring samples differ little, which keeps the averaging error
  // small.
  const std::vector<double> x = sineOf(1.6, 200, 6000);
  const std::vector<double> y = shaped(s, x, Path::kSingleRate);
  double worst = 0;
  for (size_t n = 200; n < x.size(); ++n) worst = std::max(worst, std::fabs(y[n] - curveReference(s, x[n - 12])));
  EXPECT_LT(worst, 5e-4);
}

TEST(PreampShaper, SingleRateOutputStaysWithinFourClipLevels) {
  const Shape s = kShapes[1];
  std::vector<double> x(1024);
  // The sign flips every sample and the size cycles from 0 to 6e6, so the input jumps hugely and
  // also returns to zero.
  for (size_t n = 0; n < x.size(); ++n) x[n] = (n % 2 ? 1e6 : -1e6) * (n % 7);
  for (double v : shaped(s, x, Path::kSingleRate)) ASSERT_LE(std::fabs(v), 4 * s.r);
}

// The oversampled path's rate chain with a one-sample delay in place of the
// shaper: 87 samples late and flat to 20 kHz.
std::vector<double> chainImpulseResponse(int length) {
  // length must be a multiple of 128, because each pass reads and writes a full block.
  HalfbandStage first(halfbandDesign40());
  std::vector<HalfbandPolyStage> steps;
  // The stages take blocks of 256, 512 and 1024 samples, each twice the one before, which brings
  // 128 input samples to 2048 at sixteen times the rate.
  for (int i = 0; i < 3; ++i) steps.emplace_back(preampHalfbandDesign(i), 128 << (i + 1));
  std::vector<double> in(length, 0.0), out(length, 0.0);
  in[0] = 1.0;
  std::vector<double> r2(256), r4(512), r8(1024), r16(2048), even(128), odd(128), si(256), so(128);
  double held = 0.0;
  for (int at = 0; at < length; at += 128) {
    first.upsample(in.data() + at, 128, r2.data(), si.data(), so.data());
    steps[0].upsample(r2.data(), 256, r4.data());
    steps[1].upsample(r4.data(), 512, r8.data());
    steps[2].upsample(r8.data(), 1024, r16.data());
    // Each swap hands out the previous sample and keeps the current one. held lives outside the
    // block loop, so the delay carries across block edges.
    for (double& v : r16) std::swap(v, held);
    steps[2].downsample(r16.data(), 1024, r8.data(), true);
    steps[1].downsample(r8.data(), 512, r4.data(), false);
    steps[0].downsample(r4.data(), 256, r2.data(), false);
    // The last stage takes its even and odd samples as separate arrays, so the interleaved
    // double-rate block is split first.
    for (int k = 0; k < 128; ++k) {
      even[k] = r2[2 * k];
      odd[k] = r2[2 * k + 1];
    }
    first.downsample(even.data(), odd.data(), 128, out.data() + at, si.data(), so.data());
  }
  return out;
}

TEST(PreampShaper, RateChainDelaysByEightySevenSamplesAndIsFlatToTwentyKilohertz) {
  const std::vector<double> h = chainImpulseResponse(512);
  const auto peak = std::max_element(h.begin(), h.end(), [](double a, double b) { return std::fabs(a) < std::fabs(b); });
  EXPECT_EQ(peak - h.begin(), 87);
  for (int k = 1; k < 80; ++k) EXPECT_NEAR(h[87 - k], h[87 + k], 1e-12) << k;  // linear phase about 87
  for (double f = 20; f <= 20000; f *= 1.25) {
    std::complex<double> sum = 0;
    // The input was a unit impulse, so the magnitude of this sum is the chain's gain at f, held
    // within 0.01 dB of unity.
    for (size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -2 * kPi * f * n / 48000.0);
    EXPECT_NEAR(20 * std::log10(std::abs(sum)), 0.0, 0.01) << f;
  }
}

TEST(PreampShaper, OversampledPathDelaysAQuietImpulseByEightySevenSamples) {
  std::vector<double> x(512, 0.0);
  x[100] = 1e-3;
  const std::vector<double> y = shaped(kShapes[2], x, Path::kOversampled);  // the three-point average alone
  // The impulse enters at 100 and peaks at 100 + 87 = 187. At 1e-3 it is far below u (0.9), and
  // this shape has no square or cube term.
  EXPECT_EQ(std::max_element(y.begin(), y.end()) - y.begin(), 187);
}

TEST(PreampShaper, OversampledPathHoldsTheClipValueBeyondTheClipPoint) {
  const Shape s = kShapes[0];
  const std::vector<double> y = shaped(s, std::vector<double>(1024, 1e9), Path::kOversampled);  // clamped to 128 r
  // Any point beyond dc (2.02) gives the same held value, about 1.2176, so 10 r serves as well as
  // the clamped input. Sample 1000 lies long after the 87-sample delay, when the filters have
  // settled on the constant.
  EXPECT_NEAR(y[1000], curveReference(s, 10 * s.r), 1e-9);
}

}  // namespace
}  // namespace zent::dsp
