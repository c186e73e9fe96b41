// The echo's loop saturator: the oversampled forms delay a quiet signal by
// exactly their stated latency, and a hard-driven 15 kHz tone leaves alias
// products at least 80 dB down in the eight-times form.
#include "engine/processors/space/loop_saturator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

constexpr double kRate = 48000;

std::vector<double> runBlocks(LoopSaturator& s, LoopSaturator::Form form, int style,
                              std::vector<double> x, double drive, int block) {
  test::CountAllocations allocations;
  for (size_t at = 0; at < x.size(); at += static_cast<size_t>(block)) {
    const int n = static_cast<int>(std::min<size_t>(static_cast<size_t>(block), x.size() - at));
    s.run(form, style, x.data() + at, n, drive, drive);
  }
  EXPECT_EQ(allocations.count(), 0);
  return x;
}

TEST(LoopSaturator, CurvesAreUnityAtSmallLevels) {
  for (int style : {0, 1, 2}) {
    for (double g : {1.0, 3.0}) {
      EXPECT_NEAR(LoopSaturator::curve(style, 1e-4, g), 1e-4, 1e-11);
      EXPECT_LT(LoopSaturator::curve(style, 10.0, g), 1.0 / g + 1e-12);
    }
  }
  EXPECT_NEAR(LoopSaturator::curve(0, 0.5, 2.0), 1.0 / std::sqrt(2.0) / 2.0, 1e-15);
  EXPECT_NEAR(LoopSaturator::curve(1, 0.5, 2.0), std::tanh(1.0) / 2.0, 1e-15);
}

TEST(LoopSaturator, OversampledFormsDelayByTheirLatency) {
  struct Case {
    LoopSaturator::Form form;
    int latency;
    int block;
  };
  const Case cases[] = {{LoopSaturator::Form::Base, 0, 128},
                        {LoopSaturator::Form::Four, 88, 128},
                        {LoopSaturator::Form::Four, 88, 37},
                        {LoopSaturator::Form::Eight, 94, 128},
                        {LoopSaturator::Form::Eight, 94, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency);
    SCOPED_TRACE(c.block);
    LoopSaturator s;
    s.prepare(kRate);
    EXPECT_EQ(s.latency(c.form), c.latency);
    // 1 kHz at -80 dB: the curves are linear there, so only the filters act.
    std::vector<double> x(4800);
    for (size_t k = 0; k < x.size(); ++k)
      x[k] = 1e-4 * std::sin(2 * M_PI * 1000 * static_cast<double>(k) / kRate);
    const std::vector<double> y = runBlocks(s, c.form, 1, x, 3.0, c.block);
    double error = 0;
    for (size_t k = 1000; k < x.size(); ++k)
      error = std::max(error, std::fabs(y[k] - x[k - static_cast<size_t>(c.latency)]));
    EXPECT_LT(error, 1e-4 * 1e-3);
  }
  LoopSaturator s44;
  s44.prepare(44100);
  EXPECT_EQ(s44.latency(LoopSaturator::Form::Eight), 127);
  LoopSaturator s96;
  s96.prepare(96000);
  EXPECT_EQ(s96.latency(LoopSaturator::Form::Eight), 63);
}

// Magnitudes of the DFT bins 0 .. n/2 of a block.
std::vector<double> spectrum(const double* x, int n) {
  std::vector<double> bins(static_cast<size_t>(n / 2 + 1));
  for (int b = 0; b <= n / 2; ++b) {
    std::complex<double> sum = 0;
    for (int k = 0; k < n; ++k) sum += x[k] * std::polar(1.0, -2 * M_PI * b * k / n);
    bins[static_cast<size_t>(b)] = std::abs(sum);
  }
  return bins;
}

TEST(LoopSaturator, DrivenToneAliasesStayLowWhenOversampledEightTimes) {
  // 15 kHz over 4800 samples is 1500 whole periods: every harmonic and
  // every alias of one falls on a bin, so no window is needed.
  LoopSaturator s;
  s.prepare(kRate);
  const int n = 4800;
  std::vector<double> x(3 * n);
  for (size_t k = 0; k < x.size(); ++k)
    x[k] = std::sin(2 * M_PI * 15000 * static_cast<double>(k) / kRate);
  const auto aliasDb = [&](LoopSaturator::Form form, int style) {
    s.clear(true);
    const std::vector<double> y = runBlocks(s, form, style, x, 3.0, 128);
    const std::vector<double> bins = spectrum(y.data() + 2 * n, n);
    double worst = 0;
    for (size_t b = 0; b < bins.size(); ++b) {
      if (b != 1500) worst = std::max(worst, bins[b]);
    }
    return 20 * std::log10(worst / bins[1500]);
  };
  for (int style : {0, 1}) {
    SCOPED_TRACE(style);
    EXPECT_LT(aliasDb(LoopSaturator::Form::Eight, style), -80.0);
    // At the base rate the third harmonic folds to 3 kHz, plainly audible.
    EXPECT_GT(aliasDb(LoopSaturator::Form::Base, style), -40.0);
  }
}

}  // namespace
}  // namespace zent::dsp
