/*
 * Checks the settings derived from rate and pitch range, then the tracker that uses them, on
 * synthetic signals. trackPitch fills per-frame arrays of pitch, strength, level and brightness,
 * plus three candidate slots per frame. Frame k is centred on sample 240k at 48 kHz and reaches
 * 848 samples to either side, which the frame ranges in these tests rely on. PeriodPicker, run on
 * one frame at a time, serves as the reference for the tracker's paired transforms.
 */
#include "engine/analysis/pitch/pitch_track.h"

#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/pitch/period_picker.h"

namespace zent::engine::analysis {
namespace {

std::vector<float> sine(double hz, double rate, size_t count, double amplitude = 0.5) {
  std::vector<float> x(count);
  for (size_t i = 0; i < count; ++i) x[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * i / rate));
  return x;
}

TEST(PitchSettings, Table) {
  struct Case {
    double rate;
    int64_t samples;
    double minHz, maxHz;
    double expectMin, expectMax;
    // The expected frame holds two periods of a pitch one semitone below minHz: 48000 / 60 = 800
    // samples, times 2^(1/12) is 847.6, rounded up to 848 and doubled to 1696. The hop is 5 ms,
    // rounded to whole samples.
    int32_t frameLength, hop;
    // Samples over hop, rounded up: 240 samples make 1 frame, 241 make 2.
    int64_t frames;
  };
  const double nan = NAN;
  for (const Case& c : {
           Case{48000, 48000, 60, 1600, 60, 1600, 1696, 240, 200},
           Case{44100, 400, 50, 800, 50, 800, 1870, 221, 2},       // 220.5 rounds up
           Case{3000, 3000, 110, 375, 110, 375, 58, 15, 200},      // too short a frame for the picker
           Case{48000, 0, 60, 1600, 60, 1600, 1696, 240, 0},
           Case{48000, 400, 60, 1600, 60, 1600, 1696, 240, 2},
           Case{48000, 241, 60, 1600, 60, 1600, 1696, 240, 2},
           Case{48000, 240, 60, 1600, 60, 1600, 1696, 240, 1},
           Case{48000, 1, 10, 9000, 20, 6000, 5086, 240, 1},        // min raised to 20, max lowered to rate / 8
           Case{48000, 1, 500, 600, 500, 1000, 204, 240, 1},        // max raised to twice min
           Case{48000, 1, 4000, 600, 4000, 6000, 26, 240, 1},       // twice min, then rate / 8
           Case{48000, 1, nan, nan, 60, 1600, 1696, 240, 1},
           Case{16000, 1, 100, nan, 100, 1600, 340, 80, 1},         // min(1600, rate / 8)
           Case{0, 1, 60, 1600, 60, 1600, 1696, 240, 1},            // rate 0 counts as 48000
       }) {
    const PitchSettings s = pitchSettings(c.rate, c.samples, c.minHz, c.maxHz);
    EXPECT_EQ(s.minHz, c.expectMin) << c.rate << " " << c.minHz;
    EXPECT_EQ(s.maxHz, c.expectMax) << c.rate << " " << c.maxHz;
    EXPECT_EQ(s.frameLength, c.frameLength) << c.rate << " " << c.minHz;
    EXPECT_EQ(s.hop, c.hop) << c.rate;
    EXPECT_EQ(s.frames, c.frames) << c.samples;
  }
  const PitchSettings s = pitchSettings(48000, 1, 60, 1600);
  EXPECT_EQ(48000 / s.maxHz, 30);
  EXPECT_EQ(48000 / s.minHz, 800);
  EXPECT_EQ(s.candidates, 3);
}

TEST(TrackPitch, ASineHasOneCandidateAtItsPeriod) {
  const std::vector<float> x = sine(220, 48000, 24000);
  PitchTrack track;
  std::vector<double> reports;
  trackPitch(x, track, [&](double p) { reports.push_back(p); }, 48000, 60, 1600);
  ASSERT_EQ(track.rawPitch.size(), 100u);
  ASSERT_EQ(track.candidatePitch.size(), 300u);
  // These frames lie wholly inside the signal: frame 5 starts at sample 352 and frame 94 ends at
  // 23407 of 24000. The level sum below can therefore index x without a bounds check.
  for (size_t k = 5; k < 95; ++k) {
    EXPECT_NEAR(track.rawPitch[k], 220, 0.05) << k;
    EXPECT_EQ(track.candidateCount[k], 1) << k;
    EXPECT_EQ(track.candidatePitch[3 * k], track.rawPitch[k]);
    EXPECT_GT(track.strength[k], 0.99f);
    EXPECT_EQ(track.brightness[k], 0);  // 255 sin^2(pi 220 / 48000) = 0.05
    // The level against the frame's samples summed here.
    double sum = 0;
    for (int i = 0; i < 1696; ++i) {
      const double v = x[k * 240 + i - 848];
      sum += v * v;
    }
    EXPECT_NEAR(track.level[k], std::sqrt(sum / 1696), 1e-6);
  }
  EXPECT_TRUE(reports.empty());  // 100 frames: no report
}

TEST(TrackPitch, BrightnessSilenceAndBrokenSamples) {
  // 3 kHz: 255 sin^2(pi / 16) = 9.7, read as 10.
  const std::vector<float> bright = sine(3000, 48000, 9600);
  PitchTrack track;
  trackPitch(bright, track, {}, 48000, 60, 1600);
  EXPECT_EQ(track.brightness[20], 10);

  std::vector<float> x(9600, 0.0f);
  const std::vector<float> tone = sine(200, 48000, 4800);
  std::copy(tone.begin(), tone.end(), x.begin() + 4800);
  x[7200] = NAN;
  // The track still holds the 40 frames of the bright tone, so the silent frames also show that
  // old values are replaced.
  trackPitch(x, track, {}, 48000, 60, 1600);
  ASSERT_EQ(track.level.size(), 40u);
  for (size_t k = 0; k < 10; ++k) {  // silence
    EXPECT_EQ(track.level[k], 0);
    EXPECT_EQ(track.brightness[k], 0);
    EXPECT_EQ(track.candidateCount[k], 0);
  }
  // Frames around the NaN (30 reaches samples 6352..8047) have no level and no candidate.
  for (size_t k = 27; k <= 33; ++k) {
    // Sample 7200 lies in frame k when 240k - 848 <= 7200 <= 240k + 847, which holds for k = 27 to
    // 33.
    EXPECT_EQ(track.level[k], 0) << k;
    EXPECT_EQ(track.candidateCount[k], 0) << k;
    EXPECT_EQ(track.rawPitch[k], 0) << k;
  }
  // Frame 24 covers samples 4912 to 6607, after the tone starts and before the NaN.
  EXPECT_NEAR(track.rawPitch[24], 200, 0.05);
}

// The two frames shared by one FFT give the picks of each frame on its own.
TEST(TrackPitch, TwoFramesPerTransformMatchOneAtATime) {
  std::vector<float> x(48000 / 2 + 37);
  unsigned seed = 5;
  for (size_t i = 0; i < x.size(); ++i) {
    seed = seed * 1103515245u + 12345u;
    const double noise = static_cast<double>(seed >> 8) / 16777216.0 - 0.5;
    // A rising tone, so neighbouring frames differ and a mix-up within a pair would show. Its
    // momentary frequency is 150 + 0.04i Hz, about 1111 Hz at the end and still below the 1600 Hz
    // limit. The fixed seed repeats the same noise in each run.
    x[i] = static_cast<float>(0.4 * std::sin(2 * M_PI * (150 + 0.02 * i) * i / 48000) + 0.05 * noise);
  }
  PitchTrack track;
  trackPitch(x, track, {}, 48000, 60, 1600);
  ASSERT_EQ(track.rawPitch.size(), 101u);  // odd: the last frame alone
  PeriodPicker picker(1696);
  int compared = 0;
  for (size_t k = 0; k < 101; ++k) {
    std::vector<double> frame(1696, 0.0);
    for (int i = 0; i < 1696; ++i) {
      // Signed, because the first frames start before the signal: frame 0 begins at sample -848.
      // Positions outside the signal keep the zeros of the frame.
      const long at = static_cast<long>(k) * 240 + i - 848;
      if (at >= 0 && at < static_cast<long>(x.size())) frame[static_cast<size_t>(i)] = x[static_cast<size_t>(at)];
    }
    // The lowest pitch is a semitone under 60 Hz, as in the frame length, so the longest period of
    // 847.6 samples just fits half the frame.
    const int count = picker.pick(frame.data(), 1696, nullptr, 0, 48000, 60 / std::pow(2.0, 1.0 / 12), 0.18);
    if (track.candidateCount[k] == 0) continue;
    ASSERT_GT(count, 0) << k;
    // The chosen pitch comes from one of the frame's own candidates.
    bool found = false;
    // The picker's lags are refined before comparing, and refine works on the frame last given to
    // pick, so both calls must stay in the same pass.
    for (int j = 0; j < count; ++j) found = found || std::fabs(48000 / picker.refine(picker.lags()[j]) - track.rawPitch[k]) < 1e-6;
    EXPECT_TRUE(found) << k;
    ++compared;
  }
  // Frames without a candidate are skipped above; this keeps the test from passing on too few
  // comparisons.
  EXPECT_GT(compared, 90);
}

TEST(TrackPitch, ProgressEvery200Frames) {
  // The second report counts 400 frames even when there are 399, giving 380 / 399 = 0.952 instead
  // of 0.95.
  for (const auto& [frames, expected] :
       {std::pair<size_t, std::vector<double>>{400, {200 * 0.95 / 400, 400 * 0.95 / 400}},
        {399, {200 * 0.95 / 399, 400 * 0.95 / 399}}}) {
    const std::vector<float> x((frames - 1) * 240 + 1, 0.0f);
    PitchTrack track;
    std::vector<double> reports;
    trackPitch(x, track, [&](double p) { reports.push_back(p); }, 48000, 60, 1600);
    EXPECT_EQ(track.level.size(), frames);
    EXPECT_EQ(reports, expected);
  }
  // 3000 Hz "high": frames too short for any candidate.
  PitchTrack track;
  // The frame is 58 samples here, under the 64 that the picker needs.
  trackPitch(sine(200, 3000, 3000), track, {}, 3000, 110, NAN);
  for (uint8_t c : track.candidateCount) EXPECT_EQ(c, 0);
}

}  // namespace
}  // namespace zent::engine::analysis
