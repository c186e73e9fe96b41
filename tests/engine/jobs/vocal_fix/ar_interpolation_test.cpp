// Autoregressive gap filling: a cut in two steady sines comes back, a single
// sample follows the closed form, and known samples are never written.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/jobs/vocal_fix/ar_interpolation.h"

namespace zent::engine::jobs::vocal_fix {
namespace {

std::vector<double> twoSines(size_t length) {
  std::vector<double> x(length);
  for (size_t i = 0; i < length; ++i) {
    const double t = double(i) / 44100;
    x[i] = 0.5 * std::sin(2 * M_PI * 440 * t) + 0.2 * std::sin(2 * M_PI * 1234 * t);
  }
  return x;
}

TEST(GapInterpolation, TwentySamplesOfTwoSinesComeBack) {
  const std::vector<double> clean = twoSines(4000);
  std::vector<double> x = clean;
  for (size_t i = 2000; i < 2020; ++i) x[i] = 0;
  std::vector<double> model;
  ASSERT_TRUE(fitGapModel(x, 2000, 2020, 512, model));
  ASSERT_EQ(model.size(), 33u);
  interpolateGap(x.data(), x.data() + x.size(), 2000, 2020, model.data());
  for (size_t i = 0; i < x.size(); ++i) {
    if (i >= 2000 && i < 2020) {
      EXPECT_NEAR(x[i], clean[i], 1e-6) << i;
    } else {
      EXPECT_EQ(x[i], clean[i]) << i;
    }
  }
}

TEST(GapInterpolation, OneSampleIsTheClosedForm) {
  std::vector<double> x = twoSines(3000);
  std::vector<double> model;
  ASSERT_TRUE(fitGapModel(x, 1500, 1501, 512, model));
  // b0 / (Ra[0] (1 + 1e-10)), with b0 the errors around the sample taken as 0.
  double ra0 = 0, b0 = 0;
  for (int k = 0; k <= 32; ++k) ra0 += model[k] * model[k];
  for (int k = 0; k <= 32; ++k) {
    double error = 0;
    for (int j = 0; j <= 32; ++j) {
      if (1500 + k - j != 1500) error += model[j] * x[1500 + k - j];
    }
    b0 -= model[k] * error;
  }
  interpolateGap(x.data(), x.data() + x.size(), 1500, 1501, model.data());
  EXPECT_NEAR(x[1500], b0 / (ra0 * (1 + 1e-10)), 1e-12);
}

TEST(GapInterpolation, SilenceAndTheSignalsEdges) {
  std::vector<double> silent(3000, 0.0);
  silent[1500] = 0.7;
  std::vector<double> model;
  EXPECT_FALSE(fitGapModel(silent, 1500, 1501, 512, model));
  // At the start the model comes from the after side alone.
  const std::vector<double> clean = twoSines(3000);
  std::vector<double> x = clean;
  for (size_t i = 0; i < 10; ++i) x[i] = 9;
  ASSERT_TRUE(fitGapModel(x, 0, 10, 512, model));
  interpolateGap(x.data(), x.data() + x.size(), 0, 10, model.data());
  for (size_t i = 0; i < 10; ++i) EXPECT_LT(std::fabs(x[i]), 1.0) << i;
  for (size_t i = 10; i < x.size(); ++i) ASSERT_EQ(x[i], clean[i]) << i;
}

TEST(MissingSamples, ScatteredPositionsEqualOneGapWhenContiguous) {
  const std::vector<double> clean = twoSines(4000);
  std::vector<double> model;
  ASSERT_TRUE(fitGapModel(clean, 2000, 2020, 512, model));
  std::vector<double> a = clean, b = clean;
  interpolateGap(a.data(), a.data() + a.size(), 2000, 2020, model.data());
  std::vector<int64_t> positions;
  for (int64_t i = 2000; i < 2020; ++i) positions.push_back(i);
  solveMissingSamples(b.data(), int64_t(b.size()), model.data(), positions);
  EXPECT_EQ(a, b);
  // Every other sample of a stretch, from a model of the clean signal.
  std::vector<double> c = clean;
  positions.clear();
  for (int64_t i = 2500; i < 2600; i += 2) {
    positions.push_back(i);
    c[size_t(i)] = 0;
  }
  solveMissingSamples(c.data(), int64_t(c.size()), model.data(), positions);
  for (size_t i = 0; i < c.size(); ++i) EXPECT_NEAR(c[i], clean[i], 1e-6) << i;
}

}  // namespace
}  // namespace zent::engine::jobs::vocal_fix
