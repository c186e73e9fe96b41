// The echo's Kaiser decimator: tap counts against the Kaiser estimate
// worked here, the response of the taps on the unit circle, and the
// phase-split run against a direct convolution of the 2x signal.
#include "engine/processors/space/kaiser_decimator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

std::vector<double> allTaps(const KaiserDecimator& d) {
  std::vector<double> taps;
  for (size_t j = 0; j < d.even.size(); ++j) {
    taps.push_back(d.even[j]);
    if (j < d.odd.size()) taps.push_back(d.odd[j]);
  }
  return taps;
}

// Magnitude in dB at f Hz of the filter running at twice the rate.
double responseDb(const std::vector<double>& taps, double f, double rate) {
  std::complex<double> sum = 0;
  for (size_t m = 0; m < taps.size(); ++m) {
    sum += taps[m] * std::polar(1.0, -2 * M_PI * f / (2 * rate) * static_cast<double>(m));
  }
  return 20 * std::log10(std::abs(sum));
}

TEST(KaiserDecimator, TapCounts) {
  // 110 dB Kaiser estimate: ceil((110 - 7.95) / (2.285 dw)), then the next
  // count above it of the form 4n + 3. At 48 kHz dw = 4000 Hz of 96 kHz:
  // 2 pi / 24 = 0.2618, estimate 171, count 175.
  struct Case {
    double rate;
    int taps;
  };
  const Case cases[] = {{22050, 307}, {44100, 307}, {48000, 175}, {88200, 55},
                        {96000, 51},  {176400, 39}, {192000, 39}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    EXPECT_EQ(KaiserDecimator::tapCount(c.rate), c.taps);
    KaiserDecimator d;
    d.design(c.rate);
    EXPECT_EQ(d.taps(), c.taps);
    EXPECT_EQ(d.even.size(), static_cast<size_t>((c.taps + 1) / 2));
    // The echo's eight-times latency from the count: 94 at 48 kHz.
    if (c.rate == 48000) {
      EXPECT_EQ(((c.taps - 1) / 2 + 101) / 2, 94);
    }
  }
}

TEST(KaiserDecimator, PassesTheBandAndStopsTheAliases) {
  for (double rate : {44100.0, 48000.0, 96000.0, 192000.0}) {
    SCOPED_TRACE(rate);
    KaiserDecimator d;
    d.design(rate);
    const std::vector<double> taps = allTaps(d);
    for (size_t m = 0; m < taps.size(); ++m) EXPECT_DOUBLE_EQ(taps[m], taps[taps.size() - 1 - m]);
    EXPECT_NEAR(responseDb(taps, 0, rate), 0.0, 1e-12);
    const double edge = std::min(0.4535 * rate, 20000.0);
    for (double f = 0; f <= edge; f += edge / 200)
      EXPECT_NEAR(responseDb(taps, f, rate), 0.0, 0.001) << f;
    for (double f = 0.5 * rate; f <= rate; f += rate / 400)
      EXPECT_LT(responseDb(taps, f, rate), -100.0) << f;
  }
}

TEST(KaiserDecimator, RunIsTheConvolutionOfThe2xSignal) {
  KaiserDecimator d;
  d.design(48000);
  const std::vector<double> taps = allTaps(d);
  const int n = 300;
  std::mt19937 random(3);
  std::uniform_real_distribution<double> noise(-1, 1);
  std::vector<double> u(2 * n);
  for (double& x : u) x = noise(random);
  std::vector<double> e(n);
  std::vector<double> o(n);
  for (int k = 0; k < n; ++k) {
    e[static_cast<size_t>(k)] = u[static_cast<size_t>(2 * k)];
    o[static_cast<size_t>(k)] = u[static_cast<size_t>(2 * k + 1)];
  }
  std::vector<double> y(n);
  test::CountAllocations allocations;
  for (int at = 0, len = 64; at < n; at += len, len = len == 64 ? 37 : 64) {
    len = std::min(len, n - at);
    d.run(e.data() + at, o.data() + at, len, y.data() + at);
  }
  EXPECT_EQ(allocations.count(), 0);
  for (int k = 0; k < n; ++k) {
    double want = 0;
    for (int m = 0; m < static_cast<int>(taps.size()); ++m) {
      if (2 * k - m >= 0) want += taps[static_cast<size_t>(m)] * u[static_cast<size_t>(2 * k - m)];
    }
    ASSERT_NEAR(y[static_cast<size_t>(k)], want, 1e-12) << k;
  }
  d.clear();
  d.run(std::vector<double>(8, 0.0).data(), std::vector<double>(8, 0.0).data(), 8, y.data());
  for (int k = 0; k < 8; ++k) EXPECT_EQ(y[static_cast<size_t>(k)], 0.0);
}

}  // namespace
}  // namespace zent::dsp
