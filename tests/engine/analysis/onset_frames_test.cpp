// Bin bands, frame geometry and the frame pass's reach; whole analyses of
// short, empty and fixed inputs.
#include "engine/analysis/onset_frames.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "engine/analysis/tempo_json.h"
#include "tests/support/bit_hash.h"

namespace zent::engine::analysis {
namespace {

// Repeatable noise from -0.5 to 0.5. The seed is a by-value copy, so equal seeds give equal
// samples on each call.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::vector<float> x(n);
  for (float& v : x) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<float>(static_cast<int32_t>(seed) / 4294967296.0);
  }
  return x;
}

TEST(BinBands, At44100With1024Points) {
  const BinBands b = buildBinBands(1024, 44100);
  // Bins are 44100 / 1024 = 43.07 Hz apart: low is bins 1..4, mid 5..92 (88 bins) and high
  // 117..512 (396 bins). Bin 0 belongs to no band.
  EXPECT_EQ(b.lowCount, 4);
  EXPECT_EQ(b.lowBins, 4);
  EXPECT_EQ(b.midBins, 88);
  EXPECT_EQ(b.highBins, 396);
  EXPECT_EQ(b.band[0], 0);
  EXPECT_EQ(b.band[1], 1);
  EXPECT_EQ(b.band[4], 1);
  EXPECT_EQ(b.band[5], 2);
  EXPECT_EQ(b.band[92], 2);
  // The bins from 4005 to 4996 Hz lie between mid and high and count for neither.
  for (int k = 93; k <= 116; ++k) EXPECT_EQ(b.band[k], 0) << k;
  EXPECT_EQ(b.band[117], 3);
  EXPECT_EQ(b.band[512], 3);
  // Bins 2 (86.1 Hz) and 59 (2540.9 Hz) fall just outside the range that gets a pitch class.
  EXPECT_EQ(b.pitchClass[2], -1);
  EXPECT_EQ(b.pitchClass[3], 0);   // 129.2 Hz, C
  EXPECT_EQ(b.pitchClass[10], 9);  // 430.7 Hz, A
  EXPECT_EQ(b.pitchClass[58], 3);  // 2497.9 Hz, D#
  EXPECT_EQ(b.pitchClass[59], -1);
}

TEST(OnsetFrameSize, ChangesAbove70000Hz) {
  EXPECT_EQ(onsetFrameSize(70000).size, 1024);
  EXPECT_EQ(onsetFrameSize(70000).hop, 256);
  EXPECT_EQ(onsetFrameSize(70001).size, 2048);
  EXPECT_EQ(onsetFrameSize(70001).hop, 512);
}

TEST(FramePass, ReachesTheLastWholeFrameOnly) {
  // 100 samples: one frame, zero-padded on both sides.
  const std::vector<double> one = runFramePass(noise(100, 1), 44100, nullptr, {});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_GT(one[0], 0.0);
  // 10000 samples: frames 0..37 (37 * 256 + 512 <= 10000 < 38 * 256 + 512).
  const std::vector<double> curve = runFramePass(noise(10000, 2), 44100, nullptr, {});
  // The curve has a value for each hop position, 10000 / 256 + 1 = 40, so the two positions past
  // the last whole frame exist but stay 0.
  ASSERT_EQ(curve.size(), 40u);
  for (size_t i = 1; i <= 37; ++i) EXPECT_GT(curve[i], 0.0) << i;
  EXPECT_EQ(curve[38], 0.0);
  EXPECT_EQ(curve[39], 0.0);
}

TEST(FramePass, ReportsEvery1024thFrame) {
  std::vector<double> heard;
  const size_t samples = 3000 * 256;
  runFramePass(noise(samples, 3), 44100, nullptr, [&](double p) { heard.push_back(p); });
  // The curve has 768000 / 256 + 1 = 3001 values, the divisor below. A third report would fall on
  // frame 3071, past the end.
  ASSERT_EQ(heard.size(), 2u);  // frames 1023 and 2047 of 0..3000
  EXPECT_DOUBLE_EQ(heard[0], 1023.0 / 3001);
  EXPECT_DOUBLE_EQ(heard[1], 2047.0 / 3001);
}

TEST(TempoFrames, StopAt600Seconds) {
  const TempoFrames f = makeTempoFrames(700 * 44100, 44100);
  // 600 s hold 26460000 samples: 26460000 / 256 gives 103359 whole hops, plus 1 for the frame at
  // 0.
  EXPECT_EQ(f.frameCount, 103360);
  EXPECT_EQ(f.chroma.size(), 12u * 103360);
  EXPECT_EQ(f.hop, 256);
  // 96000 Hz is above the 70000 Hz limit, so the hop is 512 and the count 864000 / 512 + 1 = 1688.
  EXPECT_EQ(makeTempoFrames(9 * 96000, 96000).frameCount, 9 * 96000 / 512 + 1);
  EXPECT_EQ(makeTempoFrames(9 * 96000, 96000).highBins, buildBinBands(2048, 96000).highBins);
}

TEST(AnalyseTempo, ShortOrEmptyInputsGiveAnEmptyAnalysis) {
  for (const auto& channels : {std::vector<std::vector<float>>{}, std::vector<std::vector<float>>{noise(63, 4)}}) {
    std::vector<double> heard;
    const TempoAnalysis a = analyseTempo(channels, [&](double p) { heard.push_back(p); }, 44100);
    EXPECT_EQ(writeTempoJson(a), R"({"transients":[],"bpm":0,"bpmConfidence":0})");
    // Exactly one report, 0.04, is made before the early return.
    EXPECT_EQ(heard, std::vector<double>{0.04});
  }
  // No progress function: the same analysis, nothing reported.
  EXPECT_TRUE(analyseTempo({noise(63, 4)}, {}, 44100).transients.empty());
}

// Clicks every 0.4 s at 44.1 kHz, a NaN among them: every position stays
// inside the signal.
TEST(AnalyseTempo, NanSampleKeepsPositionsInsideTheSignal) {
  std::vector<float> x(3 * 44100, 0.0f);
  // 17640 samples are 0.4 s, and the bound keeps the whole 200-sample click inside the buffer.
  for (size_t at = 4410; at + 200 < x.size(); at += 17640)
    for (size_t j = 0; j < 200; ++j) x[at + j] = static_cast<float>(0.9 * std::exp(-0.02 * j));
  // Sample 88205 lies in the silence between the clicks at 74970 and 92610.
  x[2 * 44100 + 5] = NAN;
  const TempoAnalysis a = analyseTempo({x}, {}, 44100);
  // An empty list would let the loop below pass without checking anything. A NaN position fails
  // there too, as comparisons with NaN are false.
  ASSERT_FALSE(a.transients.empty());
  for (const Transient& t : a.transients) {
    EXPECT_GE(t.position, 0.0);
    EXPECT_LT(t.position, static_cast<double>(x.size()));
  }
}

// A fixed loop's result text, hashed once: every build and kernel set must
// give these bytes.
TEST(AnalyseTempo, FixedInputGivesFixedBytes) {
  std::vector<float> x(5 * 48000, 0.0f);
  const std::vector<float> burst = noise(2000, 9);
  for (size_t at = 1000; at + 2000 < x.size(); at += 22050)
    for (size_t j = 0; j < 2000; ++j) x[at + j] += static_cast<float>(burst[j] * std::exp(-0.003 * j));
  // The second channel differs from the first: noise from another seed, at most 0.005 in size.
  std::vector<float> other = noise(x.size(), 5);
  for (float& v : other) v *= 0.01f;
  const std::string text = writeTempoJson(analyseTempo({x, other}, {}, 48000));
  // The hash covers the text byte by byte, so a change to the seeds, gains or number format can
  // change it. The text is printed on a mismatch.
  EXPECT_EQ(test::fnv1a(text.data(), text.size()), 4640897415500834598u) << text;
}

// A 10 s loop with a bar-wise chord: the full tempo reading's text, hashed
// once, the same in every build.
TEST(AnalyseTempo, FullReadingGivesFixedBytes) {
  const double rate = 16000, beat = 0.5 * rate;
  std::vector<float> x(static_cast<size_t>(10 * rate), 0.0f);
  const std::vector<float> burst = noise(1200, 21);
  // A beat is 8000 samples and the buffer 160000, so k runs from 0 to 18. A 1200-sample burst
  // therefore ends before the next beat and inside the buffer.
  for (size_t k = 0; (k + 1) * beat < x.size(); ++k) {
    const size_t at = static_cast<size_t>(k * beat);
    const double gain = k % 4 == 0 ? 1.0 : 0.5;
    for (size_t j = 0; j < burst.size(); ++j)
      x[at + j] += static_cast<float>(gain * burst[j] * std::exp(-0.004 * static_cast<double>(j)));
  }
  for (size_t i = 0; i < x.size(); ++i) {
    // Integer division numbers the bars of 32000 samples (2 s): bars 0, 2 and 4 sound at 261.63
    // Hz, bars 1 and 3 at 349.23 Hz.
    const double f = (i / static_cast<size_t>(4 * beat)) % 2 == 0 ? 261.63 : 349.23;
    x[i] += static_cast<float>(0.05 * std::sin(2 * M_PI * f * static_cast<double>(i) / rate));
  }
  const TempoAnalysis a = analyseTempo({x}, {}, rate);
  // Checked before the hash, so that a missing reading fails as such and not as a wrong hash.
  ASSERT_TRUE(a.hasReading);
  const std::string text = writeTempoJson(a);
  EXPECT_EQ(test::fnv1a(text.data(), text.size()), 5377161337165295888u) << text;
}

}  // namespace
}  // namespace zent::engine::analysis
