/*
 * Tests the path from samples to band levels: channels of noise, a sine or constants go through
 * measurePowerSpectrum, and bandLevelsDb sums the resulting bins around a list of centres. The
 * centre lists and the range mean are checked on their own. A made-up spectrum skips the transform
 * where the test is about which bins belong to a band, so the expected sums can be worked out by
 * hand. Seeds are fixed, which lets several tests compare results exactly.
 */
#include "engine/jobs/analysis/band_spectrum.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zent::engine::jobs {
namespace {

// Gives N / 2 + 1 = 8193 bins, about 2.93 Hz apart at 48 kHz.
constexpr int N = 16384;

std::vector<double> noise(size_t frames, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> dist(0.0, 0.3);
  std::vector<double> x(frames);
  for (double& v : x) v = dist(rng);
  return x;
}

std::vector<double> sine(double frequency, double rate, size_t frames) {
  std::vector<double> x(frames);
  for (size_t i = 0; i < frames; ++i) x[i] = std::sin(2 * M_PI * frequency * i / rate);
  return x;
}

struct FrameCase {
  size_t length;
  double frames;
};

TEST(BandSpectrum, FramesPerChannelLength) {
  // Frames start every N / 2 samples and only full ones count, with at least one per channel. For
  // 480000 samples that is 1 + floor((480000 - 16384) / 8192) = 57.
  const FrameCase cases[] = {{N, 1}, {N + N / 2 - 1, 1}, {N + N / 2, 2}, {1000, 1}, {0, 1}, {480000, 57}};
  for (const FrameCase& c : cases) {
    const std::vector<std::vector<double>> channels = {std::vector<double>(c.length, 0.25)};
    EXPECT_EQ(measurePowerSpectrum(channelPointers(channels), N, {}, 48000).frames, c.frames) << c.length;
  }
}

// Two channels of 57 frames make 114 steps, so progress runs over all channels together and does
// not restart for the second.
TEST(BandSpectrum, ProgressOncePerFrameEndingAtOne) {
  const std::vector<std::vector<double>> channels(2, noise(480000, 1));
  std::vector<double> calls;
  const PowerSpectrum s =
      measurePowerSpectrum(channelPointers(channels), N, [&](double p) { calls.push_back(p); }, 48000);
  EXPECT_EQ(s.frames, 114);
  ASSERT_EQ(calls.size(), 114u);
  EXPECT_EQ(calls.back(), 1.0);
  EXPECT_EQ(calls.front(), 1.0 / 114);
  EXPECT_EQ(s.fftSize, N);
  EXPECT_EQ(s.rate, 48000);
  EXPECT_EQ(s.power.size(), size_t(N / 2 + 1));
}

TEST(BandSpectrum, NoChannelsGiveZeroBinsAndFloorLevels) {
  // With no frames the progress callback must not run, and the mean must not divide by zero: the
  // bins stay 0 rather than NaN.
  const PowerSpectrum s = measurePowerSpectrum({}, N, [](double) { FAIL(); }, 48000);
  EXPECT_EQ(s.frames, 0);
  for (double bin : s.power) ASSERT_EQ(bin, 0.0);
  for (double level : bandLevelsDb(s, thirdOctaveCentres(), 1.0 / 3)) ASSERT_EQ(level, -200);
}

TEST(BandSpectrum, SilenceReadsFloor) {
  const std::vector<std::vector<double>> channels = {std::vector<double>(100000, 0.0)};
  const PowerSpectrum s = measurePowerSpectrum(channelPointers(channels), N, {}, 48000);
  for (double level : bandLevelsDb(s, thirdOctaveCentres(), 1.0 / 3)) ASSERT_EQ(level, -200);
}

TEST(BandSpectrum, EmptyChannelCountsOneFrameOfNothing) {
  const std::vector<double> x = noise(N, 2);
  const std::vector<std::vector<double>> one = {x};
  const std::vector<std::vector<double>> withEmpty = {x, {}};
  const PowerSpectrum a = measurePowerSpectrum(channelPointers(one), N, {}, 48000);
  const PowerSpectrum b = measurePowerSpectrum(channelPointers(withEmpty), N, {}, 48000);
  EXPECT_EQ(b.frames, 2);
  // The empty channel adds a frame but no power, so the mean over two frames is half of the one.
  for (size_t k = 0; k < a.power.size(); ++k) ASSERT_DOUBLE_EQ(b.power[k], a.power[k] / 2) << k;
}

TEST(BandSpectrum, IdenticalChannelsEqualOneOfThem) {
  const std::vector<double> x = noise(100000, 3);
  const std::vector<std::vector<double>> one = {x};
  const std::vector<std::vector<double>> two = {x, x};
  const PowerSpectrum a = measurePowerSpectrum(channelPointers(one), N, {}, 48000);
  const PowerSpectrum b = measurePowerSpectrum(channelPointers(two), N, {}, 48000);
  // Twice the power over twice the frames: the channels are averaged, not summed.
  for (size_t k = 0; k < a.power.size(); ++k) ASSERT_DOUBLE_EQ(b.power[k], a.power[k]) << k;
}

// A sine of amplitude 1 has a mean square of 0.5, which is -3.0103 dB. Band 16 runs from about 898
// to 1131 Hz, so it holds the whole peak at 1000 Hz.
TEST(BandSpectrum, UnitSineSumsToHalfAndReadsMinusThreeDb) {
  const std::vector<std::vector<double>> channels = {sine(1000, 48000, 480000)};
  const PowerSpectrum s = measurePowerSpectrum(channelPointers(channels), N, {}, 48000);
  double sum = 0;
  for (double bin : s.power) sum += bin;
  EXPECT_NEAR(sum, 0.5, 1e-4);
  const std::vector<double> centres = thirdOctaveCentres();
  const std::vector<double> levels = bandLevelsDb(s, centres, 1.0 / 3);
  EXPECT_NEAR(centres[16], 1007.937, 1e-3);
  EXPECT_NEAR(levels[16], -3.0103, 2e-3);
}

TEST(BandSpectrum, SameBitsOnEveryRun) {
  const std::vector<std::vector<double>> channels = {noise(200000, 4), noise(200000, 5)};
  const PowerSpectrum a = measurePowerSpectrum(channelPointers(channels), N, {}, 44100);
  const PowerSpectrum b = measurePowerSpectrum(channelPointers(channels), N, {}, 44100);
  EXPECT_EQ(a.power, b.power);
}

TEST(BandCentres, ListsInUse) {
  const std::vector<double> thirds = thirdOctaveCentres();
  // Index 28 is the last because the next centre, 25 * 2^(29/3), is about 20319 Hz and over the
  // limit of 20000.
  ASSERT_EQ(thirds.size(), 29u);
  const double firstThirds[] = {25, 31.498, 39.685, 50, 62.996, 79.370, 100};
  for (size_t i = 0; i < 7; ++i) EXPECT_NEAR(thirds[i], firstThirds[i], 1e-3) << i;
  EXPECT_EQ(thirds[0], 25);
  EXPECT_EQ(thirds[3], 50);
  // Whole octaves have to be exact: index 27 is nine octaves up, 25 * 512.
  EXPECT_EQ(thirds[27], 12800);
  EXPECT_NEAR(thirds[25], 8063.5, 0.05);
  EXPECT_NEAR(thirds[26], 10159.4, 0.05);
  EXPECT_NEAR(thirds[28], 16126.99, 0.005);
  EXPECT_EQ(thirds, bandCentres(25, 20000, 3));

  const std::vector<double> twelfths = bandCentres(25, 18000, 12);
  // The next centre would be 25 * 2^9.5, about 18102 Hz, just over 18000.
  ASSERT_EQ(twelfths.size(), 114u);
  EXPECT_NEAR(twelfths[1], 26.487, 1e-3);
  EXPECT_NEAR(twelfths[2], 28.062, 1e-3);
  EXPECT_NEAR(twelfths[3], 29.730, 1e-3);
  EXPECT_NEAR(twelfths[111], 15221.9, 0.05);
  EXPECT_NEAR(twelfths[112], 16127.0, 0.05);
  EXPECT_NEAR(twelfths[113], 17085.95, 0.005);
  EXPECT_EQ(twelfths[108], 12800);
}

// The upper limit is inclusive, so equal limits give one centre. Reversed limits or a NaN limit
// give an empty list.
TEST(BandCentres, EdgeCounts) {
  EXPECT_TRUE(bandCentres(100, 50, 3).empty());
  EXPECT_EQ(bandCentres(100, 100, 3), std::vector<double>{100});
  EXPECT_EQ(bandCentres(100, 200, 1), (std::vector<double>{100, 200}));
  EXPECT_TRUE(bandCentres(100, std::nan(""), 3).empty());
}

// A spectrum whose bin k holds 2^-k or k, so each band's sum names its bins.
PowerSpectrum rampSpectrum(double rate) {
  PowerSpectrum s;
  s.rate = rate;
  s.fftSize = N;
  s.power.resize(N / 2 + 1);
  for (size_t k = 0; k < s.power.size(); ++k) s.power[k] = static_cast<double>(k);
  return s;
}

TEST(BandLevels, BinsOfABand) {
  const PowerSpectrum s = rampSpectrum(48000);
  // 25 Hz third octave: bins 8 and 9.
  EXPECT_EQ(bandLevelsDb(s, {25}, 1.0 / 3)[0], 10 * std::log10(8.0 + 9.0));
  // 1/24 octave: lo 9 > hi 8, the nearest bin to 8.53 is 9.
  EXPECT_EQ(bandLevelsDb(s, {25}, 1.0 / 24)[0], 10 * std::log10(9.0));
  // Exactly half way between bins 8 and 9 goes up.
  EXPECT_EQ(bandLevelsDb(s, {8.5 * 48000 / N}, 1.0 / 100)[0], 10 * std::log10(9.0));
  // Below bin 1: DC never counts, the nearest is clamped to 1.
  EXPECT_EQ(bandLevelsDb(s, {0.5}, 1.0 / 3)[0], 0.0);
  // A band reaching past Nyquist stops at Nyquist.
  EXPECT_EQ(bandLevelsDb(s, {23900}, 1.0 / 3)[0],
            [&] {
              double sum = 0;
              // Starts at bin 7268 and ends at 8192. The powers are whole numbers, so the sum has
              // no rounding and can be compared exactly.
              for (int k = static_cast<int>(std::ceil(23900 / std::pow(2, 1.0 / 6) / (48000.0 / N))); k <= N / 2;
                   ++k)
                sum += k;
              return 10 * std::log10(sum);
            }());
}

// What counts is a band's lower edge: for 12800 Hz it is about 11404 Hz, above 11025, while for
// 10159 Hz it is about 9051 Hz.
TEST(BandLevels, BandsAboveNyquistReadFloor) {
  const PowerSpectrum s = rampSpectrum(22050);
  const std::vector<double> thirds = bandLevelsDb(s, thirdOctaveCentres(), 1.0 / 3);
  // At 22.05 kHz (Nyquist 11025 Hz) the 12800 and 16127 Hz bands start above Nyquist.
  EXPECT_EQ(thirds[27], -200);
  EXPECT_EQ(thirds[28], -200);
  // The 10159 Hz band straddles Nyquist and keeps the bins below it.
  EXPECT_GT(thirds[26], 0);
}

TEST(MeanOverRange, Cases) {
  const std::vector<double> freqs = {10, 20, 30, 40};
  // Both limits are inclusive: the values at 20 and 30 average to 2.5.
  EXPECT_EQ(meanOverRange({1, 2, 3, 4}, freqs, 20, 30), 2.5);
  // Frequencies without a value still count, as zeros: (2 + 0 + 0) / 3.
  EXPECT_EQ(meanOverRange({1, 2}, freqs, 20, 40), 2.0 / 3);
  // A range that holds no frequency gives 0 instead of dividing by zero.
  EXPECT_EQ(meanOverRange({1, 2, 3, 4}, freqs, 41, 50), 0);
  EXPECT_EQ(meanOverRange({}, {}, 0, 100), 0);
}

}  // namespace
}  // namespace zent::engine::jobs
