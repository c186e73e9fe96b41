// The EBU loudness conformance signals (Tech 3341 and Tech 3342), built from
// their published definitions, with the published figures and tolerances.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/foundations/loudness/loudness.h"
#include "engine/foundations/loudness/true_peak.h"
#include "tests/engine/foundations/loudness/test_signals.h"

namespace zent::engine {
namespace {

using testing::replicate;
using testing::Segment;
using testing::sineSegments;

constexpr double kSilence = -INFINITY;

// A stereo sine sequence and its published figure.
struct SequenceCase {
  std::string name;
  std::vector<Segment> segments;
  double expected;
};

class IntegratedConformance : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(IntegratedConformance, StereoSineSequenceReadsItsPublishedLoudness) {
  const SequenceCase& c = GetParam();
  const LoudnessReport r = measureLoudness(replicate(sineSegments(c.segments), 2), nullptr);
  EXPECT_NEAR(r.integrated, c.expected, 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Tech3341, IntegratedConformance,
    ::testing::Values(
        // Cases 1 and 2 (steady tones) are checked with their momentary and short-term figures below.
        SequenceCase{"case3", {{-36, 10}, {-23, 60}, {-36, 10}}, -23.0},
        SequenceCase{"case4", {{-72, 10}, {-36, 10}, {-23, 60}, {-36, 10}, {-72, 10}}, -23.0},
        SequenceCase{"case5", {{-26, 20}, {-20, 20.1}, {-26, 20}}, -23.0},
        // Digital silence around the programme is gated away as well.
        SequenceCase{"silenceAround", {{kSilence, 5}, {-23, 20}, {kSilence, 5}}, -23.0}),
    [](const auto& info) { return info.param.name; });

// Cases 1 and 2.
TEST(LoudnessConformance, SteadySineReadsTheSameMomentaryShortTermAndIntegrated) {
  for (double level : {-23.0, -33.0}) {
    const LoudnessReport r = measureLoudness(replicate(sineSegments({{level, 20}}), 2), nullptr);
    EXPECT_NEAR(r.momentaryMax, level, 0.1);
    EXPECT_NEAR(r.shortTermMax, level, 0.1);
    EXPECT_NEAR(r.integrated, level, 0.1);
    EXPECT_NEAR(r.samplePeak, level, 0.01);
    EXPECT_NEAR(r.truePeak, level, 0.2);
  }
}

// Case 6: 5.1 with the surrounds weighted 1.41 and the low-frequency channel
// left out (it carries a loud tone here that must not count).
TEST(LoudnessConformance, FivePointOneWeighsSurroundsAndDropsTheLowFrequencyChannel) {
  Audio audio;
  audio.rate = 48000;
  audio.channelMask = 0x60F;
  for (double level : {-28.0, -28.0, -24.0, -10.0, -30.0, -30.0}) {
    audio.channels.push_back(sineSegments({{level, 20}}));
  }
  const LoudnessReport r = measureLoudness(audio, nullptr);
  EXPECT_NEAR(r.integrated, -23.0, 0.1);
  EXPECT_NEAR(r.samplePeak, -10.0, 0.01);  // the low-frequency channel still counts for peaks
}

// The same case in every layout that holds it: five channels L R C Ls Rs,
// or six with a loud low-frequency channel at 3, whether the mask names the
// surrounds side or back, or the audio declares no mask at all.
struct SurroundLayout {
  const char* name;
  int channels;
  uint32_t mask;
};

class SurroundConformance : public ::testing::TestWithParam<SurroundLayout> {};

TEST_P(SurroundConformance, ReadsMinus23) {
  const SurroundLayout& c = GetParam();
  Audio audio;
  audio.rate = 48000;
  audio.channelMask = c.mask;
  const std::vector<double> five = {-28.0, -28.0, -24.0, -30.0, -30.0};
  const std::vector<double> six = {-28.0, -28.0, -24.0, -10.0, -30.0, -30.0};
  for (double level : c.channels == 5 ? five : six) audio.channels.push_back(sineSegments({{level, 2}}));
  EXPECT_NEAR(measureLoudness(audio, nullptr).integrated, -23.0, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Layouts, SurroundConformance,
                         ::testing::Values(SurroundLayout{"sixSide", 6, 0x60F}, SurroundLayout{"sixBack", 6, 0x3F},
                                           SurroundLayout{"sixNoMask", 6, 0}, SurroundLayout{"fiveSide", 5, 0x607},
                                           SurroundLayout{"fiveBack", 5, 0x37}, SurroundLayout{"fiveNoMask", 5, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

// Tones at -20 and -30 dBFS in turn, so that every window of one period
// reads -23: case 9 (1.34 s and 1.66 s, short-term) and case 12 (0.18 s and
// 0.22 s, momentary).
Audio alternatingTones(double loudSeconds, double quietSeconds, int periods) {
  std::vector<Segment> segments;
  for (int i = 0; i < periods; ++i) {
    segments.push_back({-20, loudSeconds});
    segments.push_back({-30, quietSeconds});
  }
  return replicate(sineSegments(segments), 2);
}

TEST(LoudnessConformance, WindowsOverAlternatingTonesReadMinus23) {
  EXPECT_NEAR(measureLoudness(alternatingTones(1.34, 1.66, 10), nullptr).shortTermMax, -23.0, 0.1);
  EXPECT_NEAR(measureLoudness(alternatingTones(0.18, 0.22, 20), nullptr).momentaryMax, -23.0, 0.1);
}

// Cases 10 and 13: one burst at -23 (3 s, or 0.4 s) after silence of varying
// length; the maximum must be found wherever the burst starts.
TEST(LoudnessConformance, BurstMaximaAreFoundAtAnyOffset) {
  for (double offset : {0.0, 0.0004, 0.0371, 0.25, 0.6789, 1.0993}) {
    SCOPED_TRACE(offset);
    const LoudnessReport shortBurst =
        measureLoudness(replicate(sineSegments({{kSilence, offset}, {-23, 3.0}, {kSilence, 0.5}}), 2), nullptr);
    EXPECT_NEAR(shortBurst.shortTermMax, -23.0, 0.1);
    const LoudnessReport momentBurst =
        measureLoudness(replicate(sineSegments({{kSilence, offset}, {-23, 0.4}, {kSilence, 0.5}}), 2), nullptr);
    EXPECT_NEAR(momentBurst.momentaryMax, -23.0, 0.1);
  }
}

class RangeConformance : public ::testing::TestWithParam<SequenceCase> {};

TEST_P(RangeConformance, StereoSineSequenceReadsItsPublishedRange) {
  const SequenceCase& c = GetParam();
  const LoudnessReport r = measureLoudness(replicate(sineSegments(c.segments), 2), nullptr);
  EXPECT_NEAR(r.range, c.expected, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Tech3342, RangeConformance,
                         ::testing::Values(SequenceCase{"case1", {{-20, 20}, {-30, 20}}, 10.0},
                                           SequenceCase{"case2", {{-20, 20}, {-15, 20}}, 5.0},
                                           SequenceCase{"case3", {{-40, 20}, {-20, 20}}, 20.0},
                                           SequenceCase{"case4",
                                                     {{-50, 20}, {-35, 20}, {-20, 20}, {-35, 20}, {-50, 20}},
                                                     15.0}),
                         [](const auto& info) { return info.param.name; });

// The true-peak cases: a sine at a quarter of the rate whose samples fall at a
// phase offset from its crests. Tolerance +0.2 / -0.4 dB.
struct TruePeakCase {
  std::string name;
  int rate;
  double amplitude;
  double phaseDegrees;
};

class TruePeakConformance : public ::testing::TestWithParam<TruePeakCase> {};

TEST_P(TruePeakConformance, QuarterRateSineReadsItsCrest) {
  const TruePeakCase& c = GetParam();
  std::vector<double> samples(static_cast<size_t>(c.rate));
  const double phase = c.phaseDegrees * M_PI / 180.0;
  // 20 ms raised-cosine fades keep the edges free of the ringing of an abrupt start.
  const size_t fade = static_cast<size_t>(c.rate / 50);
  for (size_t n = 0; n < samples.size(); ++n) {
    const size_t edge = std::min(n, samples.size() - 1 - n);
    const double gain = edge < fade ? 0.5 - 0.5 * std::cos(M_PI * edge / fade) : 1.0;
    samples[n] = gain * c.amplitude * std::sin(M_PI / 2 * n + M_PI / 2 + phase);
  }
  const Audio audio = replicate(samples, 2, c.rate);
  const double expected = 20 * std::log10(c.amplitude);
  const double truePeak = measureTruePeak(audio);
  EXPECT_LE(truePeak, expected + 0.2);
  EXPECT_GE(truePeak, expected - 0.4);
  EXPECT_EQ(measureLoudness(audio, nullptr).truePeak, truePeak);
}

INSTANTIATE_TEST_SUITE_P(
    Tech3341, TruePeakConformance,
    ::testing::Values(TruePeakCase{"case15", 48000, 0.5, 0.0}, TruePeakCase{"case16", 48000, 0.5, 45.0},
                      TruePeakCase{"case17", 48000, 0.5, 60.0}, TruePeakCase{"case18", 48000, 0.5, 67.5},
                      TruePeakCase{"case19", 48000, 1.41, 45.0}, TruePeakCase{"at44100", 44100, 1.0, 45.0},
                      TruePeakCase{"at96000", 96000, 1.0, 45.0}, TruePeakCase{"at96000off", 96000, 1.0, 30.0},
                      TruePeakCase{"at192000", 192000, 1.0, 67.5}),
    [](const auto& info) { return info.param.name; });

TEST(TruePeakConformance, InterSamplePeakOfAQuarterRateSineIsThreeDecibelsOverItsSamples) {
  std::vector<double> samples(48000);
  for (size_t n = 0; n < samples.size(); ++n) samples[n] = std::sin(M_PI / 2 * n + M_PI / 4);
  const LoudnessReport r = measureLoudness(replicate(samples, 1), nullptr);
  EXPECT_NEAR(r.samplePeak, -3.01, 0.01);
  EXPECT_NEAR(r.truePeak - r.samplePeak, 3.01, 0.2);
}

}  // namespace
}  // namespace zent::engine
