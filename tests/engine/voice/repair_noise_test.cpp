// Noise profiles and the noise gate: pause selection, tonal floors, the gate's
// pass-through and progress, with hand-worked values.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

#include "engine/voice/repair.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::jobs {
namespace {

using Channels = std::vector<std::vector<double>>;

Channels whiteNoise(int channels, size_t length, double level, unsigned seed) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal(0, level);
  Channels x(static_cast<size_t>(channels), std::vector<double>(length));
  for (auto& channel : x)
    for (double& v : channel) v = normal(generator);
  return x;
}

TEST(RepairMedian, OddEvenEmptyAndNaNLast) {
  const double values[] = {5, 1, 4, 2, 3, NAN, INFINITY, -1};
  EXPECT_EQ(medianOf(values, 0, 4), 3);      // 1 2 3 4 5
  EXPECT_EQ(medianOf(values, 0, 3), 3);      // 1 2 4 5: (2 + 4) / 2
  EXPECT_EQ(medianOf(values, 3, 2), 0);      // empty
  EXPECT_EQ(medianOf(values, 4, 6), INFINITY);  // 3 inf NaN
  EXPECT_EQ(medianOf(values, 3, 7), 3);      // -1 2 3 inf NaN
  EXPECT_TRUE(nanLastLess(INFINITY, NAN));
  EXPECT_FALSE(nanLastLess(NAN, INFINITY));
  EXPECT_FALSE(nanLastLess(NAN, NAN));
}

// A flat profile of ones with one line `rise` dB high at bin 200.
std::vector<double> lineProfile(double rise, size_t at = 200) {
  std::vector<double> profile(1025, 1.0);
  profile[at] = std::pow(10.0, rise / 10);
  return profile;
}

TEST(RepairTonalFloor, LinesDeepenTheFiveBinsAroundThem) {
  struct Case {
    double rise;
    double reduction;
    size_t at;
    double expected;  // dB on bins at-2 .. at+2
  };
  const Case cases[] = {
      {20, 12, 200, 32},   // 20 dB above the side medians
      {70, 12, 200, 60},   // capped
      {50, 12, 200, 60},   // 62 capped too
      {8.9, 12, 200, 12},  // under 9 dB: nothing
      {9.5, 3, 200, 12.5},
      {20, 12, 7, 12},     // left window 1..3 holds 3 bins
      {20, 12, 8, 32},     // 1..4 holds 4
      {20, 12, 1017, 12},  // right window 1021..1023 holds 3 bins
      {20, 12, 1016, 32},
  };
  for (const Case& c : cases) {
    const std::vector<double> r = binReductions(lineProfile(c.rise, c.at), c.reduction);
    for (size_t b = 0; b < r.size(); ++b) {
      const bool near = b + 2 >= c.at && b <= c.at + 2;
      EXPECT_NEAR(r[b], near ? c.expected : c.reduction, 1e-9) << c.rise << " dB at " << c.at << ", bin " << b;
    }
  }
  // No reduction: no tonal treatment either.
  for (double r : binReductions(lineProfile(40), 0)) EXPECT_EQ(r, 0);
}

// The gate's output for x, which it cleans in place.
Channels gated(Channels x, const std::vector<double>& profile, const std::function<void(double)>& progress,
               double reduction, double sensitivity) {
  reduceNoise(x, profile, progress, 48000, reduction, sensitivity);
  return x;
}

TEST(RepairGate, ZeroProfilePassesTheInput) {
  const Channels x = whiteNoise(2, 10000, 0.3, 1);
  const Channels y = gated(x, std::vector<double>(1025, 0.0), [](double) {}, 12, 0);
  ASSERT_EQ(y.size(), 2u);
  for (size_t c = 0; c < 2; ++c) {
    ASSERT_EQ(y[c].size(), x[c].size());
    for (size_t i = 0; i < x[c].size(); ++i) ASSERT_NEAR(y[c][i], x[c][i], 1e-12) << c << " " << i;
  }
  EXPECT_TRUE(gated({}, std::vector<double>(1025, 0.0), [](double) {}, 12, 0).empty());
  EXPECT_TRUE(gated({{}}, std::vector<double>(1025, 0.0), [](double) {}, 12, 0)[0].empty());
}

TEST(RepairGate, ProgressEvery256Frames) {
  struct Case {
    size_t length;
    std::vector<double> expected;
  };
  // Frames: (L - 1) / 512 + 4.
  const Case cases[] = {
      {1, {}},
      {512 * 251 + 1, {}},                                    // 255 frames
      {512 * 252 + 1, {0.1 + 0.85}},                          // 256 frames: o = 255 is the last
      {512 * 508 + 1, {0.1 + 0.85 * 256 / 512.0, 0.1 + 0.85}},  // 512 frames
  };
  for (const Case& c : cases) {
    std::vector<double> seen;
    gated(whiteNoise(1, c.length, 0.1, 2), std::vector<double>(1025, 1.0), [&](double p) { seen.push_back(p); }, 12,
          0);
    ASSERT_EQ(seen.size(), c.expected.size()) << c.length;
    for (size_t i = 0; i < seen.size(); ++i) EXPECT_DOUBLE_EQ(seen[i], c.expected[i]);
  }
}

TEST(RepairGate, SharedGainsAndSensitivity) {
  // Noise in the left channel only: the right channel's silence stays
  // silence, and the left is gated by the gains the mean power decides.
  Channels x = whiteNoise(2, 48000, 0.1, 3);
  std::fill(x[1].begin(), x[1].end(), 0.0);
  std::vector<double> profile(1025, 0.0);
  for (auto& p : profile) p = 0.01 * 2048 * 0.375;  // about the noise's power per bin
  const Channels y = gated(x, profile, [](double) {}, 12, 0);
  for (double v : y[1]) ASSERT_EQ(v, 0.0);
  // A threshold 12 dB lower lets more through than one 12 dB higher.
  auto energy = [](const std::vector<double>& v) {
    double sum = 0;
    for (double s : v) sum += s * s;
    return sum;
  };
  const double low = energy(gated(x, profile, [](double) {}, 12, -12)[0]);
  const double high = energy(gated(x, profile, [](double) {}, 12, 12)[0]);
  EXPECT_GT(low, 4 * high);
  // With sensitivity +12 the noise sits 12 dB under the thresholds: gated to the floor.
  EXPECT_NEAR(10 * std::log10(energy(x[0]) / high), 12, 0.3);
}

TEST(RepairGate, NoAllocationPerFrame) {
  const std::vector<double> profile(1025, 1.0);
  long counts[2];
  const size_t lengths[2] = {4096, 409600};
  for (int i = 0; i < 2; ++i) {
    Channels x = whiteNoise(2, lengths[i], 0.1, 4);
    zent::test::CountAllocations allocations;
    reduceNoise(x, profile, [](double) {}, 48000, 12, 0);
    counts[i] = allocations.count();
  }
  EXPECT_EQ(counts[0], counts[1]);
}

TEST(RepairPauses, TargetsAndOrder) {
  struct Case {
    size_t frames;
    int32_t group;
    int64_t expected;
  };
  // Equal loudness everywhere: groups are taken from the first on.
  const Case cases[] = {{100, 1, 16}, {300, 1, 30}, {10, 1, 10}, {100, 8, 16}, {301, 8, 32}, {3, 8, 3}};
  for (const Case& c : cases) {
    std::vector<uint8_t> valid(c.frames, 1), selected(c.frames, 0);
    const std::vector<double> loudness(c.frames, -3.0);
    EXPECT_EQ(selectPauses(valid, loudness, c.group, nullptr, selected), c.expected) << c.frames;
    for (size_t f = 0; f < c.frames; ++f) EXPECT_EQ(selected[f], f < static_cast<size_t>(c.expected) ? 1 : 0);
  }
}

TEST(RepairPauses, QuietestFlatGroupsAndTheLoudOnesDropped) {
  // Six groups of 8 frames; group 1 has an invalid frame.
  std::vector<uint8_t> valid(48, 1);
  valid[12] = 0;
  std::vector<double> loudness(48);
  const double groupLoudness[6] = {-10, -20, -9, -9.5, NAN, -5};
  for (size_t f = 0; f < 48; ++f) loudness[f] = groupLoudness[f / 8];
  // T = 40 frames: target 16, so groups 0 (-10) and 3 (-9.5) are taken.
  std::vector<uint8_t> selected(48, 0);
  EXPECT_EQ(selectPauses(valid, loudness, 8, nullptr, selected), 16);
  for (size_t f = 0; f < 48; ++f) EXPECT_EQ(selected[f], (f / 8 == 0 || f / 8 == 3) ? 1 : 0) << f;
  // Only flat groups count: 2 (-9), 5 (-5) and 4 (NaN, sorted last).
  const std::vector<uint8_t> flat = {0, 0, 1, 0, 1, 1};
  std::fill(selected.begin(), selected.end(), 0);
  EXPECT_EQ(selectPauses(valid, loudness, 8, &flat, selected), 16);
  for (size_t f = 0; f < 48; ++f) EXPECT_EQ(selected[f], (f / 8 == 2 || f / 8 == 5) ? 1 : 0) << f;
}

TEST(RepairPauses, FlatGroupsLouderThanTheMedianBySixDecibelsAreDropped) {
  // 30 groups of 8 (T = 240, target 24 frames): the three flat groups are
  // taken; their median is -10 and -3 lies more than 6 dB (1.38 nepers) above.
  const double taken[3] = {-10, -10.5, -3};
  for (double third : {-3.0, -8.7}) {
    std::vector<uint8_t> valid(240, 1), selected(240, 0), flat(30, 0);
    std::vector<double> loudness(240, 0.0);
    for (size_t g = 0; g < 3; ++g) {
      flat[g] = 1;
      for (size_t f = 8 * g; f < 8 * g + 8; ++f) loudness[f] = g == 2 ? third : taken[g];
    }
    const bool dropped = third > -10 + 1.3815510557964275;
    EXPECT_EQ(selectPauses(valid, loudness, 8, &flat, selected), dropped ? 16 : 24) << third;
    for (size_t f = 0; f < 240; ++f) EXPECT_EQ(selected[f], f < (dropped ? 16u : 24u) ? 1 : 0) << f;
  }
  std::vector<uint8_t> valid(48, 0), selected(48, 0);
  const std::vector<double> loudness(48, -1.0);
  // Nothing usable: nothing marked.
  std::fill(valid.begin(), valid.end(), 0);
  std::fill(selected.begin(), selected.end(), 0);
  EXPECT_EQ(selectPauses(valid, loudness, 1, nullptr, selected), 0);
}

TEST(RepairProfile, FramesOfShortRecordings) {
  // 1000 samples without learn: five zero-padded frames from -1536, all
  // valid; the profile is their mean power, which holds the whole
  // recording's energy (Parseval, window sum of squares over the hop grid).
  const Channels x = whiteNoise(1, 1000, 0.1, 5);
  const NoiseProfile p = learnNoiseProfile(x, false, 48000);
  ASSERT_EQ(p.profile.size(), 1025u);
  double total = 0;
  for (double v : p.profile) total += v;
  EXPECT_GT(total, 0);
  // With learn there is no whole frame: zeros, pauses true.
  const NoiseProfile learned = learnNoiseProfile(x, true, 48000);
  EXPECT_TRUE(learned.pauses);
  for (double v : learned.profile) EXPECT_EQ(v, 0);
  // Digital silence in one quarter of every frame leaves nothing valid.
  Channels gappy = whiteNoise(2, 48000, 0.1, 6);
  for (size_t start = 0; start < 48000; start += 1024)
    for (size_t i = start; i < start + 512; ++i) gappy[0][i] = gappy[1][i] = 0;
  const NoiseProfile none = learnNoiseProfile(gappy, false, 48000);
  EXPECT_FALSE(none.pauses);
  for (double v : none.profile) EXPECT_EQ(v, 0);
  EXPECT_EQ(learnNoiseProfile({}, false, 96000).profile.size(), 2049u);
}

}  // namespace
}  // namespace zent::engine::jobs
