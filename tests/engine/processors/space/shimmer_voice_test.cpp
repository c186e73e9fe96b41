// The reverb's pitch-shifting voice: a standing voice is a plain 100 ms
// delay through two one-pole filters worked here; swept voices move a
// tone's spectral peak by the set interval, with and without splicing.
#include "engine/processors/space/shimmer_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "tests/support/allocation_counter.h"

namespace zent::dsp {
namespace {

constexpr double kRate = 48000;

// Frequency (1 Hz steps in [low, high]) with the largest DFT magnitude.
double spectralPeak(const std::vector<double>& x, double low, double high) {
  double best = 0;
  double bestFrequency = 0;
  for (double f = low; f <= high; f += 1) {
    std::complex<double> sum = 0;
    const std::complex<double> step = std::polar(1.0, -2 * M_PI * f / kRate);
    std::complex<double> z = 1;
    for (size_t k = 0; k < x.size(); ++k) {
      // Hann window against leakage.
      const double w =
          0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(k) / static_cast<double>(x.size()));
      sum += w * x[k] * z;
      z *= step;
    }
    if (std::abs(sum) > best) {
      best = std::abs(sum);
      bestFrequency = f;
    }
  }
  return bestFrequency;
}

struct Voice {
  ShimmerSettings settings;
  ShimmerVoice voice;
  std::vector<double> amount = std::vector<double>(128, 1.0);
  explicit Voice(double ratio) {
    voice.prepare(kRate);
    settings.prepare(kRate, voice.lineSize());
    settings.ratio = ratio;
  }
  // The voice alone (signal out minus signal in, amount 1), in blocks.
  std::vector<double> run(const std::vector<double>& in, bool splice, double& peak) {
    std::vector<double> out = in;
    test::CountAllocations allocations;
    for (size_t at = 0; at < in.size(); at += 128) {
      const int n = static_cast<int>(std::min<size_t>(128, in.size() - at));
      voice.run(settings, splice, out.data() + at, amount.data(), n, peak);
    }
    EXPECT_EQ(allocations.count(), 0);
    for (size_t k = 0; k < in.size(); ++k) out[k] -= in[k];
    return out;
  }
};

TEST(ShimmerVoice, PreparedLengths) {
  Voice v(2.0);
  EXPECT_EQ(v.voice.lineSize(), 8192);  // ceil(0.14 x 48000) + 132 = 6852
  EXPECT_EQ(v.settings.grain, 1920);
  EXPECT_EQ(v.settings.longLength, 4800);
  EXPECT_EQ(v.settings.radius, 576);
  EXPECT_EQ(v.settings.window, 576);
  // 8 kHz: a line of 2048 leaves 2048 - 4 - 800 - 96 - 160 = 988 >= 96 for the search.
  ShimmerVoice low;
  low.prepare(8000);
  ShimmerSettings s;
  s.prepare(8000, low.lineSize());
  EXPECT_EQ(low.lineSize(), 2048);
  EXPECT_EQ(s.radius, 96);
}

TEST(ShimmerVoice, RatioOneIsADelayOf100ms) {
  Voice v(1.0);
  const int n = 6000;
  std::vector<double> in(n, 0.0);
  in[10] = 1.0;
  double peak = 0;
  const std::vector<double> out = v.run(in, false, peak);
  // Head 1 stands at phase 0.5 (weight 1), delay 0.5 N + 100 ms - N / 2.
  const double k150 = 1 - std::exp(-2 * M_PI * 150 / kRate);
  const double k7000 = 1 - std::exp(-2 * M_PI * 7000 / kRate);
  double c = 0;
  double d = 0;
  for (int k = 0; k < n; ++k) {
    const double z = (k >= 4800 && in[static_cast<size_t>(k - 4800)] != 0) ? 1.0 : 0.0;
    c += (z - c) * k150;
    d += ((z - c) - d) * k7000;
    ASSERT_NEAR(out[static_cast<size_t>(k)], d, 1e-12) << k;
  }
  EXPECT_EQ(peak, 1.0);
}

TEST(ShimmerVoice, ShiftsATonesPitch) {
  // The plain voice jumps a head by one grain (40 ms) at each restart, so
  // it keeps a 450 Hz tone (18 whole periods a grain) in phase; a 440 Hz
  // tone needs the splice search to land the heads in phase.
  struct Case {
    double ratio;
    bool splice;
    double tone;
  };
  const double fifth = std::pow(2.0, 7 / 12.0);
  const Case cases[] = {{2.0, false, 450}, {2.0, true, 440},    {0.5, false, 450},
                        {0.5, true, 440},  {fifth, false, 450}, {fifth, true, 440}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ratio);
    SCOPED_TRACE(c.splice);
    Voice v(c.ratio);
    std::vector<double> in(48000);
    for (size_t k = 0; k < in.size(); ++k)
      in[k] = 0.5 * std::sin(2 * M_PI * c.tone * static_cast<double>(k) / kRate);
    double peak = 0;
    const std::vector<double> out = v.run(in, c.splice, peak);
    const std::vector<double> tail(out.begin() + 24000, out.end());
    EXPECT_NEAR(spectralPeak(tail, 150, 1500), c.tone * c.ratio, 3.0);
  }
}

TEST(ShimmerVoice, FeedbackStaysBoundedAndSilenceStaysSilent) {
  Voice v(2.0);
  v.settings.feedback = 0.85;
  std::vector<double> in(96000, 0.0);
  for (size_t k = 0; k < 4800; ++k) in[k] = std::sin(0.05 * static_cast<double>(k));
  double peak = 0;
  const std::vector<double> out = v.run(in, true, peak);
  for (double x : out) ASSERT_LT(std::fabs(x), 4.0);
  Voice quiet(2.0);
  double none = 0;
  const std::vector<double> zeros = quiet.run(std::vector<double>(20000, 0.0), true, none);
  for (double x : zeros) ASSERT_EQ(x, 0.0);
  EXPECT_EQ(none, 0.0);
}

}  // namespace
}  // namespace zent::dsp
