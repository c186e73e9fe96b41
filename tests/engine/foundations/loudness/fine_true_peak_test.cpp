#include "engine/foundations/loudness/fine_true_peak.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/loudness/true_peak.h"
#include "engine/foundations/maths/kernels.h"

namespace zent::engine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Audio record(std::vector<std::vector<double>> channels, int rate = 48000) {
  Audio a;
  a.rate = rate;
  a.channels = std::move(channels);
  return a;
}

// A sine of the given peak that rises and falls over 0.1 s raised-cosine
// fades: between the fades its true peak is its amplitude.
std::vector<double> fadedSine(double amplitude, double hz, double phase, int rate, int frames) {
  const int fade = rate / 10;
  std::vector<double> x(static_cast<size_t>(frames));
  for (int n = 0; n < frames; ++n) {
    const int edge = std::min(n, frames - 1 - n);
    const double envelope = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
    x[n] = amplitude * envelope * std::sin(2 * M_PI * hz * n / rate + phase);
  }
  return x;
}

// The fine meter reads a tone's amplitude up to 23 kHz at 48 kHz (0.479 of
// the rate), at whatever phase its samples fall.
TEST(FineTruePeak, ReadsTonesUpToTheTopOfTheBand) {
  const struct {
    int rate;
    double hz, amplitude;
  } cases[] = {{48000, 997, 0.5},   {48000, 10000, 0.9},  {48000, 16000, 0.5}, {48000, 20000, 0.7},
               {48000, 22000, 0.5}, {48000, 23000, 0.5},  {44100, 20000, 0.8}, {44100, 21100, 0.5},
               {96000, 40000, 0.5}, {192000, 30000, 0.5}, {8000, 3800, 0.5}};
  for (const auto& c : cases) {
    for (const double phase : {0.0, 0.4, 1.1, 2.9}) {
      SCOPED_TRACE(testing::Message() << c.rate << " Hz rate, " << c.hz << " Hz, phase " << phase);
      const Audio a = record({fadedSine(c.amplitude, c.hz, phase, c.rate, c.rate / 2)}, c.rate);
      EXPECT_NEAR(measureFineTruePeak(a), 20 * std::log10(c.amplitude), 0.005);
    }
  }
}

// A band-limited pulse (a 0.4-of-the-rate windowed sinc) peaks at its
// centre, between two samples: the same bits wherever it lies, at the start,
// at the end and across the meter's groups and chunks of intervals.
TEST(FineTruePeak, APulseReadsTheSameWhereverItLies) {
  constexpr int kHalf = 200;
  std::vector<double> pulse(2 * kHalf);
  for (int n = 0; n < 2 * kHalf; ++n) {
    const double t = n - (kHalf - 0.5) - 0.13;  // the centre 0.37 of a sample after n = 199
    const double r = t / kHalf;
    const double window = 0.5 + 0.5 * std::cos(M_PI * r);
    pulse[n] = 0.8 * window * std::sin(0.8 * M_PI * t) / (0.8 * M_PI * t);
  }
  const double alone = measureFineTruePeak(record({pulse}));
  EXPECT_NEAR(alone, 20 * std::log10(0.8), 0.005);
  for (const int before : {1, 2, 3, 4, 5, 819, 820, 821, 822, 823, 1000, 2043, 2044, 5000}) {
    for (const int after : {0, 1, 3, 700}) {
      std::vector<double> x(before, 0.0);
      x.insert(x.end(), pulse.begin(), pulse.end());
      x.resize(x.size() + after, 0.0);
      EXPECT_EQ(measureFineTruePeak(record({x})), alone) << before << " before, " << after << " after";
    }
  }
}

TEST(FineTruePeak, EdgeCases) {
  std::vector<double> impulse(100, 0.0);
  impulse[50] = 1.0;
  const double single = measureFineTruePeak(record({impulse}));
  EXPECT_GE(single, 0.0);
  EXPECT_NEAR(single, 0.0, 1e-9);

  EXPECT_EQ(measureFineTruePeak(record({std::vector<double>(4800, 0.0)})), -kInf);
  EXPECT_EQ(measureFineTruePeak(Audio{}), -kInf);
  EXPECT_EQ(measureFineTruePeak(record({impulse}, 0)), -kInf);
  EXPECT_EQ(measureFineTruePeak(record({std::vector<double>(100, kInf)})), -kInf);
  EXPECT_EQ(measureFineTruePeak(record({std::vector<double>(100, std::nan(""))})), -kInf);
  EXPECT_EQ(measureFineTruePeak(record({{}, {}})), -kInf);

  // The loudest channel counts, wherever it is; non-finite samples read as 0.
  const std::vector<double> quiet = fadedSine(0.1, 1000, 0, 48000, 24000);
  std::vector<double> loud = fadedSine(0.6, 21000, 0.7, 48000, 24000);
  loud[10] = kInf;
  loud[11] = std::nan("");
  EXPECT_NEAR(measureFineTruePeak(record({quiet, loud})), 20 * std::log10(0.6), 0.005);
  EXPECT_EQ(measureFineTruePeak(record({quiet, loud})), measureFineTruePeak(record({loud, quiet})));
}

// The loudness report carries the fine meter's true peak when asked, and
// everything else as the standard report has it.
TEST(FineTruePeak, FillsTheLoudnessReportWhenAsked) {
  const Audio a = record({fadedSine(0.5, 22000, 0.4, 48000, 48000), fadedSine(0.3, 440, 0, 48000, 48000)});
  std::vector<double> standardPowers, finePowers;
  const LoudnessReport standard = measureLoudness(a, &standardPowers);
  const LoudnessReport fine = measureLoudness(a, &finePowers, TruePeakMeter::kFine);
  EXPECT_EQ(fine.truePeak, measureFineTruePeak(a));
  EXPECT_EQ(standard.truePeak, measureTruePeak(a));
  EXPECT_EQ(fine.integrated, standard.integrated);
  EXPECT_EQ(fine.samplePeak, standard.samplePeak);
  EXPECT_EQ(fine.range, standard.range);
  EXPECT_EQ(finePowers, standardPowers);
}

// Deliveries' bytes follow the meter's figure, so both kernel forms must
// give the same bits, on noise shaped every way the interpolation meets.
class FineTruePeakKernels : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("ZENT_ENGINE_KERNELS");
    zent::dsp::selectKernels();
  }
  // The figure with the kernels that ZENT_ENGINE_KERNELS `choice` selects.
  static double measureWith(const char* choice, const Audio& a) {
    setenv("ZENT_ENGINE_KERNELS", choice, 1);
    zent::dsp::selectKernels();
    return measureFineTruePeak(a);
  }
};

TEST_F(FineTruePeakKernels, GiveTheSameBits) {
  if (!zent::dsp::processorHas(zent::dsp::kFeatureAvx2)) GTEST_SKIP() << "no AVX2";
  std::mt19937_64 rng(11);
  std::normal_distribution<double> normal;
  const struct {
    const char* name;
    double (*sample)(std::mt19937_64&, std::normal_distribution<double>&, int);
  } cases[] = {
      {"white noise", [](auto& r, auto& d, int) { return 0.3 * d(r); }},
      {"alternating noise", [](auto& r, auto& d, int n) { return (n % 2 ? 0.2 : -0.2) * (1 + 0.1 * d(r)); }},
      {"bursts", [](auto& r, auto& d, int n) { return n % 3000 < 200 ? d(r) : 1e-3 * d(r); }},
      {"huge values", [](auto& r, auto& d, int n) { return n % 700 == 3 ? 1.6e308 : d(r); }},
  };
  for (const auto& c : cases) {
    std::vector<double> x(20000);
    for (int n = 0; n < 20000; ++n) x[n] = c.sample(rng, normal, n);
    const Audio a = record({x, std::vector<double>(x.rbegin(), x.rend())});
    const double portable = measureWith("generic", a);
    const double wide = measureWith("avx2", a);
    EXPECT_EQ(std::memcmp(&portable, &wide, sizeof portable), 0) << c.name << ": " << portable << " vs " << wide;
  }
}

}  // namespace
}  // namespace zent::engine
