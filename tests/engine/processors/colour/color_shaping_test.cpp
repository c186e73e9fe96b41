// The colour curves and their anti-aliased shaping: curve values worked by
// hand, the antiderivative differences against numerically integrated
// antiderivatives, constant inputs, and the common lag of every method.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/processors/colour/color_shaping.h"
#include "tests/engine/processors/colour/color_curves.h"
#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

using test::colorCurveRef;

TEST(ColorCurves, MatchValuesWorkedByHand) {
  struct Case {
    int model;
    double u, expected;
  };
  // Worked with Python's math module, bias 0.4.
  const Case cases[] = {{0, 0.5, 0.3936494118755376},  {1, -0.7, -0.6254663174664851}, {2, 0.9, 0.7863956006301205},
                        {3, 0.8, 0.6465453180412198},  {3, -0.8, -0.5171262274687702}, {4, 0.6, 0.6593846719714731},
                        {5, 0.1, 0.6043677771171636},  {9, 0.1, 0.6043677771171636},   {-1, 0.1, 0.6043677771171636}};
  for (const Case& c : cases) {
    double y = 0;
    applyColorCurve(c.model, &c.u, &y, 1, 0.4);
    EXPECT_NEAR(y, c.expected, 1e-15) << c.model << " " << c.u;
  }
  for (double b : {-1.0, 0.3, 1.0}) {
    const double zero = 0;
    double y = 1;
    applyColorCurve(0, &zero, &y, 1, b);
    EXPECT_EQ(y, 0.0);
    applyColorCurve(5, &zero, &y, 1, b);
    EXPECT_DOUBLE_EQ(y, std::tanh(b));
  }
}

// F1 = the integral of the curve from 0, in closed form; (F2(a) - F2(b)) /
// (a - b) is then the mean of F1 over [b, a], by Simpson's rule.
double f1Tanh(double t) { return std::log(std::cosh(t)); }
double f1Exp(double t) { return t >= 0 ? t - (1 - std::exp(-1.3 * t)) / 1.3 : -t + (std::exp(0.91 * t) - 1) / 0.91; }

double meanOf(double (*f)(double), double a, double b) {
  if (a == b) return f(a);
  const int n = 4000;
  const double h = (a - b) / n;
  double sum = f(b) + f(a);
  for (int i = 1; i < n; ++i) sum += f(b + i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3 / (a - b);
}

TEST(ColorCurves, AntiderivativeDifferencesMatchIntegratedOnes) {
  const double pairs[][2] = {{0.3, 0.1},  {-0.3, -1.2}, {2.0, -1.5}, {-0.4, 0.9}, {0.5, 0.50005},
                             {-2.0, -2.00003}, {3.0, 0.0}, {0.0, -0.7}, {7.0, 6.5}, {1e-6, -1e-6}};
  for (const auto& p : pairs) {
    const double a = p[0], b = p[1];
    EXPECT_NEAR(adaaDifference(true, a, b, tanhTail(a), tanhTail(b)), meanOf(f1Tanh, a, b), 1e-10) << a << " " << b;
    EXPECT_NEAR(adaaDifference(false, a, b, 0, 0), meanOf(f1Exp, a, b), 1e-10) << a << " " << b;
  }
}

// Every method at both alignment lengths: a constant comes out as the curve's
// value at it, and a slow sine comes out as the curve of the sine
// alignLength + 2 samples late.
TEST(ColorShaper, ConstantsGiveTheCurveAndEveryMethodLagsAlike) {
  for (int align : {6, 2}) {
    for (int mode = 0; mode < 3; ++mode) {
      for (int model = 0; model < 6; ++model) {
        SCOPED_TRACE("align " + std::to_string(align) + " mode " + std::to_string(mode) + " model " +
                     std::to_string(model));
        ColorShaper s;
        s.prepare(align);
        const double bias = -0.3;
        std::vector<double> z(512, 0.37);
        for (int block = 0; block < 2; ++block) {
          std::vector<double> y = z;
          test::CountAllocations counter;
          s.shape(1, mode, model, bias, y.data(), 512);
          EXPECT_EQ(counter.count(), 0);
          if (block == 1) {
            EXPECT_NEAR(y[100], colorCurveRef(model, 0.37, bias), 1e-12);
          }
        }
        s.reset();
        const int lag = mode == 0 ? 0 : align + 2;
        std::vector<double> x(2048), y(2048);
        for (int j = 0; j < 2048; ++j) x[j] = y[j] = 0.5 * std::sin(2 * M_PI * j / 2000.0);
        for (int at = 0; at < 2048; at += 256) s.shape(0, mode, model, bias, y.data() + at, 256);
        double error = 0, off = 0;
        for (int j = 100; j < 2048; ++j) {
          error = std::fmax(error, std::fabs(y[j] - colorCurveRef(model, x[j - lag], bias)));
          off = std::fmax(off, std::fabs(y[j] - colorCurveRef(model, x[j - lag - 1], bias)));
        }
        EXPECT_LT(error, model == 3 ? 1e-4 : 2e-5);  // model 3 bends sharply at 0
        EXPECT_GT(off, 5e-4);
      }
    }
  }
}

}  // namespace
}  // namespace zent::dsp
