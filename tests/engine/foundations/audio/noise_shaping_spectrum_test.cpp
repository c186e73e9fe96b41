// The spectrum of the requantisation error: flat with plain triangular
// dither, pushed toward high frequencies by noise shaping.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundations/audio/wav_writer.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine {
namespace {

constexpr size_t kSegment = 1024;
constexpr size_t kSegments = 48;

// Mean power per bin of `x` over the bins between f0 and f1, averaged over
// Hann-windowed segments (Goertzel per bin), scaled so that white noise of
// variance v gives v.
double bandPower(const std::vector<double>& x, double rate, double f0, double f1) {
  std::vector<double> window(kSegment);
  double windowPower = 0.0;
  for (size_t n = 0; n < kSegment; ++n) {
    window[n] = 0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(n) / kSegment);
    windowPower += window[n] * window[n];
  }
  const size_t k0 = static_cast<size_t>(std::ceil(f0 / rate * kSegment));
  const size_t k1 = static_cast<size_t>(std::floor(f1 / rate * kSegment));
  double total = 0.0;
  size_t count = 0;
  for (size_t s = 0; s + 1 <= x.size() / kSegment; ++s) {
    const double* seg = x.data() + s * kSegment;
    for (size_t k = k0; k <= k1; ++k) {
      const double coeff = 2.0 * std::cos(2.0 * M_PI * static_cast<double>(k) / kSegment);
      double s1 = 0.0, s2 = 0.0;
      for (size_t n = 0; n < kSegment; ++n) {
        const double s0 = seg[n] * window[n] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
      }
      total += s1 * s1 + s2 * s2 - coeff * s1 * s2;
      ++count;
    }
  }
  return total / static_cast<double>(count) / windowPower;
}

// The error (written integer minus the scaled input) of a 16-bit encoding of
// a quiet random signal.
std::vector<double> requantisationError(int32_t rate, int32_t dither) {
  Audio audio;
  audio.rate = rate;
  const auto ints = test::randomIntegers(kSegment * kSegments, 24, 9);
  std::vector<double> input;
  for (int64_t v : ints) input.push_back(static_cast<double>(v) / 8388608.0 * 0.01);
  audio.channels = {input};
  std::vector<uint8_t> file;
  std::string error;
  EXPECT_TRUE(encodeWav(audio, kWavInt16, dither, 0, file, error)) << error;
  std::vector<double> e;
  for (size_t i = 0; i < input.size(); ++i) {
    const int16_t q = static_cast<int16_t>(file[44 + 2 * i] | file[45 + 2 * i] << 8);
    e.push_back(q - input[i] * 32768.0);
  }
  return e;
}

double decibels(double ratio) { return 10.0 * std::log10(ratio); }

struct Band {
  double f0, f1;
  double maxDb;  // shaped over plain dither, at most
  double minDb;  // and at least
};

struct ShapeCase {
  int32_t rate;
  std::vector<Band> bands;
};

TEST(NoiseShapingSpectrum, NoiseMovesToHighFrequencies) {
  const ShapeCase cases[] = {
      {44100, {{2000, 5000, -15, -30}, {15000, 20000, 20, 12}}},
      {48000, {{2000, 5000, -15, -30}, {15000, 20000, 20, 12}}},
      {96000, {{3800, 4200, -30, -200}, {13800, 14200, -30, -200}, {30000, 45000, 25, 12}}},
      {32000, {{50, 1000, -7, -15}, {14000, 16000, 13, 7}}},
  };
  for (const ShapeCase& c : cases) {
    const auto plain = requantisationError(c.rate, kTriangularDither);
    const auto shaped = requantisationError(c.rate, kShapedDither);
    // Plain triangular dither plus rounding: white, variance 1/4 per sample.
    const double flat = bandPower(plain, c.rate, 100, c.rate / 2.0 - 100);
    EXPECT_NEAR(flat, 0.25, 0.02) << c.rate;
    for (const Band& b : c.bands) {
      const double ratio = decibels(bandPower(shaped, c.rate, b.f0, b.f1) / bandPower(plain, c.rate, b.f0, b.f1));
      EXPECT_LE(ratio, b.maxDb) << c.rate << " Hz, band " << b.f0 << "-" << b.f1;
      EXPECT_GE(ratio, b.minDb) << c.rate << " Hz, band " << b.f0 << "-" << b.f1;
    }
  }
}

}  // namespace
}  // namespace zent::engine
