// Meter taps: peaks and RMS per meter frame, pages, and loudness that agrees
// with the loudness meter on the same signal.
#include "engine/mix/meter_tap.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/foundations/loudness/loudness.h"

namespace zent::engine {
namespace {

constexpr double kTwoPi = 6.283185307179586;

std::vector<double> sine(int64_t frames, double rate, double hz, double amplitude) {
  std::vector<double> v(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) v[i] = amplitude * std::sin(kTwoPi * hz * static_cast<double>(i) / rate);
  return v;
}

// Pushes the pair block by block and returns every entry written.
std::vector<MeterEntry> meter(MeterTap& tap, const std::vector<double>& left, const std::vector<double>& right,
                              int32_t block, double gain = 1.0) {
  std::vector<MeterEntry> out;
  for (int64_t b = 0; b * block < static_cast<int64_t>(left.size()); ++b) {
    tap.beginBlock(b);
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(block, static_cast<int64_t>(left.size()) - b * block));
    tap.push<double>(left.data() + b * block, right.data() + b * block, n, nullptr, nullptr, gain);
    for (int32_t k = 0; k < tap.page->count; ++k) out.push_back(tap.pageEntries[k]);
  }
  return out;
}

TEST(MeterTap, PeaksAndRmsByMode) {
  const std::vector<double> s = sine(48000, 48000.0, 1000.0, 1.0);
  std::vector<double> inverted(s);
  for (double& v : inverted) v = -v;
  struct Case {
    uint8_t mode;
    bool invert;
    double gain, peak, rms, sidePeak;
  };
  for (const Case& c : {Case{0, false, 1.0, 1.0, std::sqrt(0.5), 1.0}, Case{0, true, 1.0, 0.0, 0.0, 1.0},
                        Case{1, false, 1.0, std::sqrt(2.0), 1.0, std::sqrt(2.0)},
                        Case{0, false, 0.5, 0.5, 0.5 * std::sqrt(0.5), 0.5}}) {
    SCOPED_TRACE(static_cast<int>(c.mode) * 10 + c.invert);
    MeterTap tap;
    tap.prepare(c.mode, 0, 128, 4, 0, 48000.0);
    const std::vector<MeterEntry> e = meter(tap, s, c.invert ? inverted : s, 128, c.gain);
    ASSERT_EQ(e.size(), 20u);
    EXPECT_NEAR(e[5].peak, c.peak, 1e-6);
    EXPECT_NEAR(e[5].rms, c.rms, 3e-3);  // 1024 frames hold no whole number of periods
    EXPECT_NEAR(e[5].peakLeft, c.sidePeak, 1e-6);
    EXPECT_NEAR(e[5].rmsRight, c.mode == 1 ? c.rms : c.gain * std::sqrt(0.5), 3e-3);
    EXPECT_EQ(e[5].momentary, -1.0);
  }
}

TEST(MeterTap, WindowsPagesAndPartialFrames) {
  MeterTap tap;
  tap.prepare(0, 1, 8192, 2, 0, 48000.0);
  EXPECT_EQ(tap.pageCapacity, 5);
  // A burst that ends 1500 frames before the frame's end shows in the long
  // combined window only.
  std::vector<double> x(2400, 0.0);
  for (int i = 0; i < 300; ++i) x[600 + i] = 0.5;
  tap.beginBlock(0);
  tap.push<double>(x.data(), nullptr, 2400, nullptr, nullptr, 1.0);
  ASSERT_EQ(tap.page->count, 1);
  EXPECT_NEAR(tap.pageEntries[0].rms, std::sqrt(300 * 0.25 / 2048.0), 1e-12);
  EXPECT_EQ(tap.pageEntries[0].rmsLeft, 0.0);
  EXPECT_EQ(tap.pageEntries[0].peakLeft, 0.5);
  EXPECT_EQ(tap.page->blockPeakLeft, 0.5);
  // A tap that starts mid-frame closes its first frame at the next multiple.
  MeterTap late;
  late.prepare(0, 0, 1000, 1, 0, 48000.0);
  late.beginBlock(3);
  std::vector<double> ones(1000, 1.0);
  late.push<double>(ones.data(), ones.data(), 1000, nullptr, nullptr, 1.0);
  EXPECT_EQ(late.page->count, 0);  // the first frame ends at 4800
  late.beginBlock(4);
  late.push<double>(ones.data(), ones.data(), 1000, nullptr, nullptr, 1.0);
  ASSERT_EQ(late.page->count, 1);
  EXPECT_EQ(late.pageEntries[0].peak, 1.0);
  EXPECT_EQ(late.pageEntries[0].rms, 1.0);
  EXPECT_EQ(late.frameEnd, 7200);
  // Blocks that were never pushed: the stream picks up at block 9 (frame
  // 9000) with a fresh frame ending at 9600, reading only what it is given.
  late.beginBlock(9);
  std::vector<double> half(1000, 0.5);
  late.push<double>(half.data(), half.data(), 1000, nullptr, nullptr, 1.0);
  ASSERT_EQ(late.page->count, 1);
  EXPECT_EQ(late.pageEntries[0].peak, 0.5);
  EXPECT_EQ(late.frameEnd, 12000);
}

// Loud and quiet stretches of a sine; the loudest 400 ms and 3 s windows
// lie inside the loud stretch, where the tap's steps and the meter's agree.
TEST(MeterTap, LoudnessAgreesWithTheLoudnessMeter) {
  for (double rate : {48000.0, 44100.0, 44101.0}) {
    SCOPED_TRACE(rate);
    const int64_t frames = static_cast<int64_t>(7.0 * rate);
    std::vector<double> left = sine(frames, rate, 997.0, 1.0), right = sine(frames, rate, 3001.0, 1.0);
    for (int64_t i = 0; i < frames; ++i) {
      const double t = static_cast<double>(i) / rate;
      const double level = t < 2.0 ? 0.05 : (t < 6.0 ? 0.5 : 0.2);
      left[i] *= level;
      right[i] *= level * 0.5;
    }
    MeterTap tap;
    tap.prepare(0, 0, 512, 1, 1, rate);
    const std::vector<MeterEntry> e = meter(tap, left, right, 512);
    double momentaryMax = -1.0, shortTermMax = -1.0;
    for (const MeterEntry& m : e) {
      momentaryMax = std::max(momentaryMax, m.momentaryMax);
      shortTermMax = std::max(shortTermMax, m.shortTerm);
    }
    Audio audio;
    audio.rate = static_cast<int32_t>(rate);
    audio.channels = {left, right};
    const LoudnessReport report = measureLoudness(audio, nullptr);
    auto lufs = [](double z) { return -0.691 + 10.0 * std::log10(z); };
    EXPECT_NEAR(lufs(momentaryMax), report.momentaryMax, 0.02);
    EXPECT_NEAR(lufs(shortTermMax), report.shortTermMax, 0.02);
    EXPECT_EQ(e[0].momentary, -1.0);  // under 400 ms in
    EXPECT_EQ(e[10].shortTerm, -1.0);  // under 3 s in
  }
}

TEST(MeterTap, SilenceCountsBlocks) {
  LoudnessState s;
  s.prepare(48000.0);
  EXPECT_EQ(s.blockLength, 480);
  EXPECT_EQ(s.ringBlocks, 300);
  for (int i = 0; i < 480 * 3; ++i) MeterTap::pushLoudness(s, 0.0f, 0.0f);
  EXPECT_EQ(s.silentBlocks, 3);
  MeterTap::pushLoudness(s, 0.5f, 0.0f);
  for (int i = 1; i < 480; ++i) MeterTap::pushLoudness(s, 0.0f, 0.0f);
  EXPECT_EQ(s.silentBlocks, 0);
  LoudnessState odd;
  odd.prepare(44100.0);
  EXPECT_EQ(odd.blockLength, 60);
  EXPECT_EQ(odd.momentaryBlocks, 294);
  EXPECT_EQ(odd.ringBlocks, 2205);
}

}  // namespace
}  // namespace zent::engine
