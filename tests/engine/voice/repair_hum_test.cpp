// Hum detection, tracking and notches with hand-worked values and
// synthetic hum: frame grids, prominence, the notch choice, the tracker's
// drift and clamp, and the notches' depth at the edges.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

#include "engine/voice/repair.h"

namespace zent::engine::jobs {
namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;

// Hum of `harmonics` harmonics at f(t) (phase integrated sample by sample).
std::vector<float> humSignal(double rate, double seconds, const std::function<double(double)>& f, int harmonics,
                             double level = 0.1) {
  std::vector<float> x(static_cast<size_t>(rate * seconds));
  double phase = 0.3;
  for (size_t i = 0; i < x.size(); ++i) {
    double v = 0;
    for (int h = 1; h <= harmonics; ++h) v += level / h * std::sin(h * phase);
    x[i] = static_cast<float>(v);
    phase += kTwoPi * f(static_cast<double>(i) / rate) / rate;
  }
  return x;
}

TEST(RepairHumFrames, StartsOfTheHumSpectrum) {
  constexpr int32_t n = 32768;
  struct Case {
    int64_t length;
    std::vector<int64_t> starts;
  };
  const Case cases[] = {
      {0, {0}},
      {1000, {0}},
      {n, {0}},
      {n + n / 2 - 1, {0}},             // K = 0
      {n + n / 2, {0, n / 2}},          // K = 1
      {2 * n, {0, n / 2, n}},           // K = 2
      {n + 5 * n / 2, {0, n / 2, n, 3 * n / 2, 2 * n, 5 * n / 2}},
  };
  for (const Case& c : cases) EXPECT_EQ(humFrameStarts(c.length, n), c.starts) << c.length;
  // K = 100: 64 frames spread over 0 .. 100 half frames, halves going up
  // (1 * 100 / 63 = 1.59 -> 2, 63 -> 100).
  const std::vector<int64_t> many = humFrameStarts(n + 100 * (n / 2) + 7, n);
  ASSERT_EQ(many.size(), 64u);
  EXPECT_EQ(many[1], 2 * (n / 2));
  EXPECT_EQ(many[63], 100 * (n / 2));
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(many[i], (n / 2) * static_cast<int64_t>(std::floor(i * 100.0 / 63 + 0.5)));
  EXPECT_EQ(humFrameSize(70000), 32768);
  EXPECT_EQ(humFrameSize(70001), 65536);
}

TEST(RepairHumFrames, ThreeFramesKeepTheHighest) {
  // 2N samples: frames at 0, N/2 and N; each bin holds the largest power.
  constexpr int32_t n = 32768;
  std::vector<float> x(2 * n);
  std::mt19937 generator(3);
  std::normal_distribution<float> normal(0, 0.1f);
  for (float& v : x) v = normal(generator);
  const std::vector<double> spectrum = humSpectrum(x, 48000);
  ASSERT_EQ(spectrum.size(), static_cast<size_t>(n / 2 + 1));
  for (int k : {0, 1, 34, 1000, 16384}) {
    double highest = 0;
    for (int start : {0, n / 2, n}) {
      long double re = 0, im = 0;
      for (int j = 0; j < n; ++j) {
        const double w = 0.5 - 0.5 * std::cos(kTwoPi * j / n);
        const double v = x[static_cast<size_t>(start + j)] * w;
        re += v * std::cos(kTwoPi * static_cast<double>((static_cast<int64_t>(k) * j) % n) / n);
        im -= v * std::sin(kTwoPi * static_cast<double>((static_cast<int64_t>(k) * j) % n) / n);
      }
      highest = std::max(highest, static_cast<double>(re * re + im * im));
    }
    EXPECT_NEAR(spectrum[static_cast<size_t>(k)], highest, 1e-9 * highest) << k;
  }
  EXPECT_EQ(humSpectrum({}, 48000), std::vector<double>(16385, 0.0));
}

TEST(RepairHumStrength, ProminenceOverTheNeighbours) {
  std::vector<double> p(100, 1.0);
  p[50] = 100;
  EXPECT_NEAR(peakStrength(p, 50), 20, 1e-12);
  p[50] = 1e7;
  EXPECT_EQ(peakStrength(p, 50), 60);
  p[50] = 0.1;
  EXPECT_NEAR(peakStrength(p, 50), -10, 1e-12);
  p[50] = 0;
  EXPECT_EQ(peakStrength(p, 50), 0);
  // Bins within 3 do not count; the median of the 18 others does.
  p.assign(100, 0.0);
  p[50] = 5;
  for (int i = 47; i <= 53; ++i) p[static_cast<size_t>(i)] = 5;
  EXPECT_EQ(peakStrength(p, 50), 60);  // median 0
  for (int i = 38; i <= 46; ++i) p[static_cast<size_t>(i)] = 0.5;  // 9 of 18 at 0.5, 9 at 0
  EXPECT_NEAR(peakStrength(p, 50), 10 * std::log10(5 / 0.25), 1e-12);
  // At the spectrum's edge only the bins 4..12 to the right count.
  std::vector<double> edge(20, 2.0);
  edge[0] = 20;
  EXPECT_NEAR(peakStrength(edge, 0), 10, 1e-12);
  EXPECT_EQ(peakStrength(std::vector<double>(3, 1.0), 1), 0);  // no neighbour
}

TEST(RepairHumSearch, FamiliesThresholdAndTies) {
  // 48000 Hz: bins of 1.46484375 Hz; harmonic 1 of the 50 Hz family is bin 34.
  std::vector<double> p(16385, 1.0);
  HumReading reading = findHum(p, 3, 48000);
  EXPECT_EQ(reading.frequency, 0);  // equal sums (0): the 50 Hz family, nothing found
  EXPECT_EQ(reading.strength, 0);
  EXPECT_EQ(reading.strengths, std::vector<double>(3, 0.0));
  p[34] = std::pow(10.0, 1.49);  // 14.9 dB: reported, not found
  reading = findHum(p, 2, 48000);
  EXPECT_NEAR(reading.strength, 14.9, 1e-12);
  EXPECT_EQ(reading.frequency, 0);
  EXPECT_EQ(reading.strengths, std::vector<double>(2, 0.0));
  p[34] = 100;  // 20 dB, neighbours equal: no parabolic offset
  reading = findHum(p, 0, 48000);
  EXPECT_NEAR(reading.strength, 20, 1e-12);
  EXPECT_DOUBLE_EQ(reading.frequency, 34 * 1.46484375);
  EXPECT_TRUE(reading.strengths.empty());
  // The 60 Hz family wins with a greater sum (bin 41 = 60.06 Hz at 21 dB).
  p[41] = std::pow(10.0, 2.1);
  reading = findHum(p, 1, 48000);
  EXPECT_NEAR(reading.strength, 21, 1e-12);
  EXPECT_DOUBLE_EQ(reading.frequency, 41 * 1.46484375);
  ASSERT_EQ(reading.strengths.size(), 1u);
  EXPECT_NEAR(reading.strengths[0], 21, 1e-12);
  // Equal sums choose 50 Hz.
  p[41] = 100;
  EXPECT_DOUBLE_EQ(findHum(p, 1, 48000).frequency, 34 * 1.46484375);
}

TEST(RepairHumSearch, WindowsEmptyAt768kHz) {
  // Bins of 11.71875 Hz: no bin lies within 1 Hz per harmonic number of
  // k * 60 Hz, so each harmonic reads its nearest bin (5, 10, 15, 20).
  std::vector<double> p(32769, 1.0);
  p[20] = 1000;
  const HumReading reading = findHum(p, 1, 768000);
  EXPECT_NEAR(reading.strength, 30, 1e-12);
  EXPECT_DOUBLE_EQ(reading.frequency, 20 * 11.71875 / 4);
}

TEST(RepairHumNotches, ChoiceFromTheStrengths) {
  struct Case {
    std::vector<double> strengths;
    int32_t harmonics;
    std::vector<int32_t> notched;
  };
  const Case cases[] = {
      {{7, 7, 7, 7, 7, 7, 7, 7, 7, 12, 12, 12}, 12, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {{7, 2, 7}, 3, {1, 2, 3}},
      {{7, 2}, 2, {1}},
      {{7, 2, 7}, 2, {1}},                      // 3 is beyond H
      {{5.9, 6, 10}, 3, {2, 3}},
      {{}, 4, {}},
      {{20, 20}, 4, {1, 2}},                    // a short list
      {{20, 20, 20}, 0, {}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 7, 12, 12}, 11, {}},  // 9 to 11 see two strong ones
      {{0, 0, 0, 0, 0, 0, 0, 0, 20, 0, 0, 0}, 12, {}},  // an isolated partial
      {{0, 0, 0, 0, 0, 0, 0, 0, 10, 10, 10, 5, 10}, 13, {9, 10, 11, 12, 13}},
  };
  for (const Case& c : cases) {
    const std::vector<int32_t> notched = chooseNotches(c.strengths, c.harmonics);
    EXPECT_EQ(notched, c.notched) << c.strengths.size() << " strengths, H = " << c.harmonics;
  }
}

TEST(RepairHumTrack, ConstantTracksAndTheGrid) {
  const auto at50 = [](double) { return 50.0; };
  // Too short, no frequency, no harmonic at or under 8 or under the limit.
  EXPECT_EQ(trackHum(humSignal(48000, 71999 / 48000.0, at50, 1), {1}, 48000, 50).frequencies,
            std::vector<double>{50});
  EXPECT_EQ(trackHum(humSignal(48000, 3, at50, 1), {1}, 48000, 0).frequencies, std::vector<double>{0});
  EXPECT_EQ(trackHum(humSignal(48000, 3, at50, 1), {9, 10}, 48000, 50).frequencies, std::vector<double>{50});
  EXPECT_EQ(trackHum(humSignal(3000, 3, at50, 1), {27}, 3000, 50).frequencies, std::vector<double>{50});
  // 72000 samples at 48000 Hz: Q = 2, values at 30000 and 42000.
  HumTrack track = trackHum(humSignal(48000, 1.5, at50, 3), {1, 2, 3}, 48000, 50);
  EXPECT_EQ(track.start, 30000);
  EXPECT_EQ(track.step, 12000);
  ASSERT_EQ(track.frequencies.size(), 2u);
  for (double f : track.frequencies) EXPECT_NEAR(f, 50, 1e-3);
  // At 44100 Hz the hop is 11025 and the first value sits at 27562.5.
  track = trackHum(humSignal(44100, 2, at50, 1), {1}, 44100, 50);
  EXPECT_EQ(track.start, 27562.5);
  EXPECT_EQ(track.step, 11025);
  EXPECT_EQ(track.frequencies.size(), (88200u - 44100) / 11025);
}

TEST(RepairHumTrack, DriftIsFollowedAndClamped) {
  // A hum 0.03 Hz above the plan's frequency.
  HumTrack track = trackHum(humSignal(48000, 20, [](double) { return 50.03; }, 4), {1, 2, 3, 4}, 48000, 50);
  ASSERT_EQ(track.frequencies.size(), (960000u - 48000) / 12000);
  for (size_t i = 4; i + 4 < track.frequencies.size(); ++i) EXPECT_NEAR(track.frequencies[i], 50.03, 0.005) << i;
  // A slow drift of 0.1 Hz over the recording.
  track = trackHum(humSignal(48000, 20, [](double t) { return 60 + 0.005 * t; }, 3), {1, 2, 3}, 48000, 60);
  for (size_t i = 4; i + 4 < track.frequencies.size(); ++i) {
    const double t = (track.start + track.step * static_cast<double>(i)) / 48000;
    EXPECT_NEAR(track.frequencies[i], 60 + 0.005 * t, 0.005) << i;
  }
  // 1.5 Hz above, on the fundamental alone: clamped to +1 Hz.
  track = trackHum(humSignal(48000, 10, [](double) { return 51.5; }, 1), {1}, 48000, 50);
  for (size_t i = 2; i + 2 < track.frequencies.size(); ++i) EXPECT_EQ(track.frequencies[i], 51) << i;
}

TEST(RepairHumTrack, ValueBetweenAndBeyondThePoints) {
  const HumTrack track{100, 10, {50, 51, 53}};
  const double cases[][2] = {{0, 40}, {100, 50}, {105, 50.5}, {110, 51}, {115, 52}, {120, 53}, {130, 55}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(track.valueAt(c[0]), c[1]) << c[0];
  EXPECT_EQ((HumTrack{0, 1, {60}}).valueAt(12345), 60);
}

TEST(RepairHumNotch, HumRemovedToTheEdgesAndOtherTonesKept) {
  constexpr double rate = 48000;
  const HumTrack track{0, 1, {50}};
  for (double seconds : {4.0, 0.5}) {  // the shorter fits its whole length
    const std::vector<float> hum = humSignal(rate, seconds, [](double) { return 50.0; }, 4);
    std::vector<double> x(hum.begin(), hum.end());
    std::vector<double> tone(x.size());
    for (size_t i = 0; i < x.size(); ++i) tone[i] = 0.1 * std::sin(kTwoPi * 440 * static_cast<double>(i) / rate + 1);
    std::vector<double> humOnly = x;
    removeHum(humOnly, track, {1, 2, 3, 4}, rate, 1);
    double residue = 0;
    for (double v : humOnly) residue = std::max(residue, std::fabs(v));
    EXPECT_LT(residue, 0.1 * 1e-2) << seconds;  // 40 dB under the fundamental, edges included
    std::vector<double> mixed(x.size());
    for (size_t i = 0; i < x.size(); ++i) mixed[i] = x[i] + tone[i];
    removeHum(mixed, track, {1, 2, 3, 4}, rate, 1);
    // Away from the edges the 440 Hz tone passes with its phase.
    double error = 0;
    for (size_t i = x.size() / 4; i < 3 * x.size() / 4; ++i) error = std::max(error, std::fabs(mixed[i] - tone[i]));
    EXPECT_LT(error, 2e-3) << seconds;
  }
  // Harmonics at or above 0.45 * rate are dropped with all after them.
  std::vector<double> x(3000, 0.5), y = x;
  removeHum(y, track, {27, 2}, 3000, 1);
  EXPECT_EQ(x, y);
  std::vector<double> empty;
  removeHum(empty, track, {1}, 48000, 1);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace zent::engine::jobs
