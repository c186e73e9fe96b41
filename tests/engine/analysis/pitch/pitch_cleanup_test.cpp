#include "engine/analysis/pitch/pitch_cleanup.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

// A tracked record of `frames` frames at 48 kHz (hop 240) holding the given
// raw pitch, strength 1 and level 0.5 unless changed.
PitchTrack trackOf(size_t frames, double hz) {
  PitchTrack t;
  t.rawPitch.assign(frames, hz);
  t.candidatePitch.assign(3 * frames, 0.0);
  for (size_t k = 0; k < frames; ++k) t.candidatePitch[3 * k] = hz;
  t.strength.assign(frames, 1.0f);
  t.level.assign(frames, 0.5f);
  t.candidateStrength.assign(3 * frames, 0.0f);
  t.candidateCount.assign(frames, 1);
  t.brightness.assign(frames, 0);
  return t;
}

int64_t samplesFor(size_t frames) { return static_cast<int64_t>((frames - 1) * 240 + 1); }

TEST(GateVoicing, StrengthAndLevel) {
  PitchTrack t = trackOf(6, 220);
  t.strength[1] = 0.59f;
  t.strength[2] = 0.6f;
  t.level[0] = 1.0f;  // loudest: threshold 10^(-50/20) = 0.00316
  t.level[3] = 0.0031f;
  t.level[4] = 0.0032f;
  t.rawPitch[5] = 0;
  gateVoicing(t, samplesFor(6), 48000, 60, 1600);
  EXPECT_EQ(t.voiced, (std::vector<uint8_t>{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(t.rawPitch, (std::vector<double>{220, 0, 220, 0, 220, 0}));
  EXPECT_EQ(t.hop, 240);
  EXPECT_EQ(t.frameLength, 1696);
  EXPECT_EQ(t.frames, 6);
  EXPECT_EQ(t.rate, 48000);
  EXPECT_EQ(t.voicingStrength, 0.6);
  // pitch is the 5-frame median of the gated raw pitch.
  EXPECT_EQ(t.pitch, (std::vector<double>{220, 0, 220, 0, 220, 0}));

  // Loudest 0.1: the absolute floor 0.001 decides.
  PitchTrack quiet = trackOf(3, 220);
  quiet.level = {0.1f, 0.00099f, 0.0011f};
  gateVoicing(quiet, samplesFor(3), 48000, 60, 1600);
  EXPECT_EQ(quiet.voiced, (std::vector<uint8_t>{1, 0, 1}));
}

TEST(GateSibilance, BrightnessAsAFrequency) {
  PitchTrack t = trackOf(4, 220);
  t.brightness = {255, 0, 13, 14};  // rate / 2, 0, 3480 Hz, 3613 Hz
  gateVoicing(t, samplesFor(4), 48000, 60, 1600);
  gateSibilance(t);
  EXPECT_EQ(t.voiced, (std::vector<uint8_t>{0, 1, 1, 0}));
  EXPECT_EQ(t.rawPitch, (std::vector<double>{0, 220, 220, 0}));
}

TEST(FixOctaves, AgainstTheLocalMedian) {
  struct Case {
    double hz;
    double candidate;  // a second candidate, 0 for none
    double expected;
    uint8_t voiced;
  };
  for (const Case& c : {Case{440, 221, 221, 1}, Case{440, 0, 220, 1}, Case{440, 300, 220, 1},
                        Case{110, 0, 220, 1}, Case{660, 0, 220, 1}, Case{330, 0, 0, 0}, Case{311, 0, 311, 1}}) {
    PitchTrack t = trackOf(41, 220);
    t.voiced.assign(41, 1);
    t.rawPitch[20] = c.hz;
    if (c.candidate > 0) {
      t.candidatePitch[61] = c.candidate;
      t.candidateCount[20] = 2;
    }
    fixOctaves(t);
    EXPECT_NEAR(t.rawPitch[20], c.expected, 1e-9) << c.hz;
    EXPECT_EQ(t.voiced[20], c.voiced) << c.hz;
    EXPECT_EQ(t.rawPitch[19], 220);
  }
  // Fewer than five pitches within 20 frames: left alone.
  PitchTrack sparse = trackOf(41, 0);
  sparse.voiced.assign(41, 0);
  for (size_t k : {0, 10, 20, 30}) sparse.rawPitch[k] = 220;
  sparse.rawPitch[20] = 440;
  fixOctaves(sparse);
  EXPECT_EQ(sparse.rawPitch[20], 440);
}

TEST(MedianPitch, FiveFrames) {
  std::vector<double> out;
  medianPitch({200, 300}, out, 5);
  EXPECT_NEAR(out[0], 244.94897427831782, 1e-12);
  medianPitch({200, 0, 300, 250, 0, 0, 0, 100}, out, 5);
  EXPECT_EQ(out, (std::vector<double>{std::sqrt(200.0 * 300), 0, 250, std::sqrt(250.0 * 300), 0, 0, 0, 100}));
}

TEST(ReestimateTransitions, OnlyWhereVoicedNeighboursMove) {
  // The sound is a 205 Hz sine; the track says 200 Hz, then 211 Hz.
  std::vector<float> x(48000 / 4);
  for (size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 205 * i / 48000.0));
  PitchTrack t = trackOf(50, 200);
  gateVoicing(t, static_cast<int64_t>(x.size()), 48000, 60, 1600);
  ASSERT_EQ(t.pitch.size(), 50u);
  for (size_t k = 21; k < 50; ++k) t.pitch[k] = 211;
  t.pitch[40] = 0;
  t.pitch[45] = 211 * 1.02;  // neighbours 211 and 211: no move
  reestimateTransitions(t, x);
  EXPECT_NEAR(t.pitch[20], 205, 0.05);
  EXPECT_NEAR(t.pitch[21], 205, 0.05);
  EXPECT_EQ(t.pitch[19], 200);
  EXPECT_EQ(t.pitch[22], 211);
  EXPECT_EQ(t.pitch[45], 211 * 1.02);

  // First and last frames, and frames next to an unvoiced one, stay.
  PitchTrack edges = trackOf(4, 200);
  gateVoicing(edges, static_cast<int64_t>(x.size()), 48000, 60, 1600);
  edges.pitch = {200, 211, 0, 211};
  reestimateTransitions(edges, x);
  EXPECT_EQ(edges.pitch, (std::vector<double>{200, 211, 0, 211}));
}

}  // namespace
}  // namespace zent::engine::analysis
