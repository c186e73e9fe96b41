#include "engine/foundations/loudness/loudness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "engine/foundations/loudness/true_peak.h"
#include "tests/engine/foundations/loudness/test_signals.h"

namespace zent::engine {
namespace {

using testing::expectSameReport;
using testing::replicate;
using testing::sineSegments;

constexpr double kInf = std::numeric_limits<double>::infinity();

void expectAbsent(const LoudnessReport& r) {
  EXPECT_EQ(r.integrated, -kInf);
  EXPECT_EQ(r.momentaryMax, -kInf);
  EXPECT_EQ(r.shortTermMax, -kInf);
  EXPECT_EQ(r.range, 0.0);
  EXPECT_EQ(r.samplePeak, -kInf);
  EXPECT_EQ(r.truePeak, -kInf);
}

TEST(MeasureLoudness, SilenceOfAnyLengthIsAbsent) {
  for (size_t frames : {0, 1, 4799, 4800, 19200, 48000 * 5}) {
    SCOPED_TRACE(frames);
    std::vector<double> powers;
    expectAbsent(measureLoudness(replicate(std::vector<double>(frames, 0.0), 2), &powers));
    EXPECT_EQ(powers.size(), frames / 4800);
  }
}

TEST(MeasureLoudness, RecordsThatCannotBeMeasuredGiveTheAbsentReportAndNoPowers) {
  std::vector<double> powers = {1.0, 2.0};
  expectAbsent(measureLoudness(Audio{}, &powers));
  EXPECT_TRUE(powers.empty());

  const std::vector<double> tone = sineSegments({{-20, 1}});
  for (int rate : {0, -48000, 4}) {
    powers = {1.0};
    expectAbsent(measureLoudness(replicate(tone, 2, rate), &powers));
    EXPECT_TRUE(powers.empty()) << rate;
  }
}

TEST(MeasureLoudness, ShortInputsLackTheLongerFigures) {
  const struct {
    double seconds;
    bool integrated, momentary, shortTerm;
  } cases[] = {
      {0.39, false, false, false}, {0.4, true, true, false}, {2.99, true, true, false}, {3.0, true, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const LoudnessReport r = measureLoudness(replicate(sineSegments({{-20, c.seconds}}), 2), nullptr);
    EXPECT_EQ(std::isfinite(r.integrated), c.integrated);
    EXPECT_EQ(std::isfinite(r.momentaryMax), c.momentary);
    EXPECT_EQ(std::isfinite(r.shortTermMax), c.shortTerm);
    EXPECT_EQ(r.range, 0.0);  // two short-term powers need 3.1 s
    EXPECT_NEAR(r.samplePeak, -20.0, 0.01);
  }
}

// Exactly four blocks: one momentary window, the same power the integrated
// loudness averages (only the order of the sums differs).
TEST(MeasureLoudness, ExactlyFourHundredSubBlocksGiveOneMomentaryWindow) {
  std::vector<double> powers;
  const LoudnessReport r = measureLoudness(replicate(sineSegments({{-20, 0.4}}), 2), &powers);
  ASSERT_EQ(powers.size(), 4u);
  EXPECT_NEAR(r.momentaryMax, r.integrated, 1e-9);
}

// Only the complete sub-blocks of a trailing partial block count; samples
// after the last complete one are never read.
TEST(MeasureLoudness, PartialBlockCountsOnlyItsCompleteSubBlocks) {
  // Four silent blocks, then 2000 frames of tone (41 whole 48-frame sub-blocks and 32 frames more).
  std::vector<double> samples(4 * 4800, 0.0);
  const std::vector<double> tone = sineSegments({{-20, 2000.0 / 48000}});
  samples.insert(samples.end(), tone.begin(), tone.end());
  LoudnessReport r = measureLoudness(replicate(samples, 2), nullptr);
  EXPECT_EQ(r.integrated, -kInf);  // no whole block holds sound
  EXPECT_TRUE(std::isfinite(r.momentaryMax));

  // Sound only after the last complete sub-block is not measured for loudness,
  // though it still counts for the peaks.
  std::vector<double> tail(4 * 4800 + 2000, 0.0);
  for (size_t n = tail.size() - 30; n < tail.size(); ++n) tail[n] = 0.5;
  r = measureLoudness(replicate(tail, 2), nullptr);
  EXPECT_EQ(r.momentaryMax, -kInf);
  EXPECT_NEAR(r.samplePeak, 20 * std::log10(0.5), 1e-12);
}

// Below 44100 Hz the blocks are those of the audio at 48 kHz: a second at
// 8 Hz gives ten of them.
TEST(MeasureLoudness, RateEightMeasuresTenBlocksASecond) {
  Audio audio = replicate(std::vector<double>(8, 0.5), 1, 8);
  std::vector<double> powers;
  const LoudnessReport r = measureLoudness(audio, &powers);
  ASSERT_EQ(powers.size(), 10u);
  EXPECT_TRUE(std::isfinite(r.momentaryMax));
  EXPECT_EQ(r.shortTermMax, -kInf);
}

// A 1 kHz sine at -20 dBFS on two channels reads -20 LUFS: the weighting is
// unity at 1 kHz but for the 0.691 the loudness offsets, and two channels add
// 3.01 dB to the sine's -3.01 dB mean square. At these rates the weighting
// cannot be designed at the audio's own rate (below 3364 Hz its shelf does
// not exist), so the audio is weighted at 48 kHz. The peaks stay the
// samples' own: at 3000 Hz the samples of the sine fall at 0 and +-120
// degrees, 1.25 dB under its crest.
TEST(MeasureLoudness, LowRatesReadACalibrationToneAtItsLevel) {
  for (const int rate : {3000, 3363, 3364, 4000, 5512, 7999}) {
    SCOPED_TRACE(rate);
    const size_t frames = static_cast<size_t>(4 * rate);  // 4 s
    std::vector<double> tone(frames);
    double largest = 0.0;
    for (size_t n = 0; n < frames; ++n) {
      tone[n] = 0.1 * std::sin(2 * M_PI * 1000.0 * static_cast<double>(n) / static_cast<double>(rate));
      largest = std::max(largest, std::fabs(tone[n]));
    }
    const Audio audio = replicate(tone, 2, rate);
    std::vector<double> powers;
    const LoudnessReport r = measureLoudness(audio, &powers);
    EXPECT_NEAR(r.integrated, -20.0, 0.02);
    EXPECT_NEAR(r.momentaryMax, -20.0, 0.02);
    EXPECT_NEAR(r.shortTermMax, -20.0, 0.02);
    EXPECT_LT(r.range, 0.05);
    EXPECT_EQ(powers.size(), 40u);  // 4 s in 100 ms blocks
    EXPECT_NEAR(integratedAfterGain(powers, -6.0), r.integrated - 6.0, 1e-9);
    EXPECT_DOUBLE_EQ(r.samplePeak, 20 * std::log10(largest));
    EXPECT_GE(r.truePeak, r.samplePeak);
  }
}

// Sines at -20 dBFS on two channels read, at every rate from 7999 to
// 44100 Hz, what libebur128 reads on the same sine converted to 48 kHz by
// `sox -v` (-20.9561, -19.9933 and -16.8833 LUFS at each of these rates, to
// 0.0007 LU), within 0.05 LU. Weighted at the audio's own rate the 3 kHz
// sine read 0.42 LU high at 8000 Hz, 0.08 at 22050 Hz and 0.03 at 32000 Hz;
// at 44100 Hz, still so weighted, it reads 0.005 high.
TEST(MeasureLoudness, SinesReadAsAt48kHzAtEveryRate) {
  const struct {
    double frequency;
    double reference;  // LUFS
  } sines[] = {{200, -20.9561}, {1000, -19.9933}, {3000, -16.8833}};
  for (const int rate : {7999, 8000, 11025, 16000, 22050, 32000, 44099, 44100}) {
    for (const auto& sine : sines) {
      SCOPED_TRACE(::testing::Message() << rate << " Hz, a " << sine.frequency << " Hz sine");
      std::vector<double> tone(static_cast<size_t>(4 * rate));  // 4 s
      for (size_t n = 0; n < tone.size(); ++n) tone[n] = 0.1 * std::sin(2 * M_PI * sine.frequency * n / rate);
      const LoudnessReport r = measureLoudness(replicate(tone, 2, rate), nullptr);
      EXPECT_NEAR(r.integrated, sine.reference, 0.05);
      EXPECT_NEAR(r.shortTermMax, sine.reference, 0.05);
    }
  }
}

TEST(MeasureLoudness, GatingIgnoresQuietPassagesAndSilence) {
  // Programme at -20 with long stretches at -80 (under the absolute gate)
  // and at -45 (under the relative gate) reads as the programme alone.
  const LoudnessReport r = measureLoudness(
      replicate(sineSegments({{-80, 10}, {-20, 10}, {-45, 10}, {-20, 10}}), 2), nullptr);
  EXPECT_NEAR(r.integrated, -20.0, 0.1);
  // Nothing above -70 LUFS: no integrated loudness, though the peaks exist.
  const LoudnessReport quiet = measureLoudness(replicate(sineSegments({{-75, 5}}), 2), nullptr);
  EXPECT_EQ(quiet.integrated, -kInf);
  EXPECT_NEAR(quiet.samplePeak, -75.0, 0.01);
}

struct LayoutCase {
  int channels;
  uint32_t mask;
  int loudChannel;
  double weight;
};

class ChannelWeights : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ChannelWeights, FollowCountAndMask) {
  const LayoutCase& c = GetParam();
  const std::vector<double> tone = sineSegments({{-20, 2}});
  Audio audio = replicate(std::vector<double>(tone.size(), 0.0), c.channels);
  audio.channelMask = c.mask;
  audio.channels[c.loudChannel] = tone;
  const LoudnessReport r = measureLoudness(audio, nullptr);
  const LoudnessReport mono = measureLoudness(replicate(tone, 1), nullptr);
  if (c.weight == 0) {
    EXPECT_EQ(r.integrated, -kInf);
  } else {
    EXPECT_NEAR(r.integrated, mono.integrated + 10 * std::log10(c.weight), 1e-9);
  }
  EXPECT_NEAR(r.samplePeak, -20.0, 0.01);  // every channel counts for peaks
}

// BS.1770-4's weights by speaker: the low-frequency channel 0, the
// surround pair (side, or back where there is no side pair) 1.41, others 1.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ChannelWeights,
    ::testing::Values(LayoutCase{6, 0x60F, 3, 0.0}, LayoutCase{6, 0x60F, 4, 1.41}, LayoutCase{6, 0, 3, 0.0},
                      LayoutCase{6, 0, 5, 1.41}, LayoutCase{6, 0, 2, 1.0}, LayoutCase{6, 0x3F, 4, 1.41},
                      LayoutCase{6, 0x3F, 3, 0.0}, LayoutCase{5, 0, 3, 1.41}, LayoutCase{5, 0x37, 4, 1.41},
                      LayoutCase{5, 0x607, 2, 1.0}, LayoutCase{8, 0x63F, 3, 0.0}, LayoutCase{8, 0x63F, 5, 1.41},
                      LayoutCase{8, 0x63F, 6, 1.0}, LayoutCase{8, 0, 4, 1.0}, LayoutCase{7, 0x70F, 4, 1.0},
                      LayoutCase{7, 0x70F, 6, 1.41}, LayoutCase{4, 0x7, 3, 1.0}, LayoutCase{4, 0x33, 2, 1.41},
                      LayoutCase{12, 0x2D63F, 4, 1.41}, LayoutCase{12, 0x2D63F, 11, 1.0}, LayoutCase{2, 0x3, 1, 1.0},
                      LayoutCase{3, 0, 2, 1.0}));

TEST(MeasureLoudness, NonFiniteSamplesMeasureAsZero) {
  for (const int rate : {48000, 4000}) {  // weighted as it is, and converted first
    SCOPED_TRACE(rate);
    std::vector<double> clean = sineSegments({{-20, 4}}, rate);
    std::vector<double> dirty = clean;
    const size_t step = static_cast<size_t>(rate / 10 + 1);
    for (size_t n = 100; n < dirty.size(); n += step) dirty[n] = (n % 2) ? kInf : std::nan("");
    for (size_t n = 100; n < clean.size(); n += step) clean[n] = 0.0;
    expectSameReport(measureLoudness(replicate(dirty, 2, rate), nullptr),
                     measureLoudness(replicate(clean, 2, rate), nullptr));
  }
}

TEST(MeasureLoudness, TruePeakMatchesTheTruePeakMeterAndIsNeverBelowTheSamplePeak) {
  Audio audio;
  audio.rate = 44100;
  audio.channels = {sineSegments({{-3, 1}}, 44100), sineSegments({{-1, 1}}, 44100)};
  for (size_t n = 0; n < audio.channels[1].size(); n += 7) audio.channels[1][n] *= -1;  // harsh, full of overs
  const LoudnessReport r = measureLoudness(audio, nullptr);
  EXPECT_EQ(r.truePeak, measureTruePeak(audio));
  EXPECT_GE(r.truePeak, r.samplePeak);
}

TEST(MeasureLoudness, UnequalChannelLengthsReadAsZeroPadded) {
  for (const int rate : {48000, 4000}) {
    SCOPED_TRACE(rate);
    Audio audio = replicate(sineSegments({{-20, 5}}, rate), 2, rate);
    audio.channels[1].resize(1000);
    Audio padded = audio;
    padded.channels[1].resize(audio.channels[0].size(), 0.0);
    expectSameReport(measureLoudness(audio, nullptr), measureLoudness(padded, nullptr));
  }
}

TEST(BlockPowers, IntegratedAfterGainMovesWithTheGain) {
  std::vector<double> powers;
  const LoudnessReport r = measureLoudness(replicate(sineSegments({{-30, 8}, {-24, 8}}), 2), &powers);
  EXPECT_EQ(integratedFromBlocks(powers), r.integrated);
  EXPECT_EQ(integratedAfterGain(powers, 0.0), r.integrated);
  EXPECT_NEAR(integratedAfterGain(powers, 6.0), r.integrated + 6.0, 1e-9);
  EXPECT_NEAR(integratedAfterGain(powers, -12.5), r.integrated - 12.5, 1e-9);
  // Pushed under the absolute gate, nothing is left.
  EXPECT_EQ(integratedAfterGain(powers, -60.0), -kInf);
  EXPECT_EQ(integratedFromBlocks({}), -kInf);
  EXPECT_EQ(integratedFromBlocks({1e-3, 1e-3, 1e-3}), -kInf);  // under four blocks
}

TEST(GatePowers, AbsoluteThenRelativeGate) {
  // L(1e-2) = -20.691, L(1e-4) = -40.691, L(1e-8) = -80.691 (under -70).
  const std::vector<double> powers = {1e-2, 0.0, 1e-8, 1e-4, 1e-2, -1.0};
  EXPECT_EQ(gatePowers(powers.data(), powers.data() + powers.size(), -10.0), (std::vector<double>{1e-2, 1e-2}));
  EXPECT_EQ(gatePowers(powers.data(), powers.data() + powers.size(), -30.0),
            (std::vector<double>{1e-2, 1e-4, 1e-2}));
  EXPECT_TRUE(gatePowers(powers.data() + 1, powers.data() + 3, -10.0).empty());
  EXPECT_TRUE(gatePowers(powers.data(), powers.data(), -10.0).empty());
}

TEST(Counters, OversAndNonFiniteSamples) {
  Audio audio = replicate({0.5, 1.0, -1.0, 1.0000001, -1.5, kInf, -kInf, std::nan("")}, 2);
  audio.channels[1].push_back(2.0);  // counted too: every sample of every channel
  EXPECT_EQ(countOvers(audio), 5);
  EXPECT_EQ(countNonFinite(audio), 6);
  EXPECT_EQ(countOvers(Audio{}), 0);
}

}  // namespace
}  // namespace zent::engine
