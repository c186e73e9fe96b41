// Bar position, octave choice and downbeat placement on hand-made inputs.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "engine/analysis/tempo/bar_position.h"
#include "engine/analysis/tempo/downbeat.h"
#include "engine/analysis/tempo/octave_choice.h"

namespace zent::engine::analysis {
namespace {

TEST(BarPosition, SlotsOffsetsAndHead) {
  EXPECT_EQ(tickSlot(-3), 29);
  EXPECT_EQ(tickSlot(35), 3);
  EXPECT_EQ(positionOffset(14), -2);
  EXPECT_EQ((14 - positionOffset(14)) * 0.25, 4);
  EXPECT_EQ(positionOffset(5), 1);
  EXPECT_EQ(headSlotOf(1.005, 0, 0.5), 8);   // 5 ms after the tick of index 8
  EXPECT_EQ(headSlotOf(1.025, 0, 0.5), -1);  // 25 ms after
  EXPECT_EQ(headSlotOf(-0.245, 0, 0.5), 14);  // index -2 wraps
}

TEST(BarPosition, WeakAttacksTurnTheMidAccentOver) {
  std::array<std::array<double, 16>, 6> z{};
  for (int e = 0; e < 6; ++e)
    for (int s = 0; s < 16; ++s) z[e][s] = std::sin(1.3 * s + e);
  const std::array<double, 12> strong = barFeatures(z, 6, false, 6);
  const std::array<double, 12> weak = barFeatures(z, 6, true, 6);
  EXPECT_EQ(weak[3], -strong[3]);
  EXPECT_EQ(weak[8], 0);
  EXPECT_EQ(weak[9], 0);
  EXPECT_NE(strong[9], 0);
  EXPECT_EQ(strong[10], 0);  // position 6 is not on a beat
  EXPECT_EQ(strong[11], 1);  // the head slot
}

OctaveCandidate candidate(double factor, double bpm, double score, double backbeat = 0, double runShare = 0,
                          double loudShare = 0) {
  OctaveCandidate c;
  c.factor = factor;
  c.bpm = bpm;
  c.score = score;
  c.backbeat = backbeat;
  c.runShare = runShare;
  c.loudShare = loudShare;
  return c;
}

TEST(OctaveChoice, Rules) {
  OctaveReading r;
  r.candidates = {candidate(0.5, 85, 1.0), candidate(1, 170, 0.2)};
  pickOctave(r);
  EXPECT_EQ(r.chosen.bpm, 85);
  EXPECT_FALSE(r.halfTime);
  EXPECT_EQ(r.reason, "");  // 0.8 apart
  // A top backbeat of 0.35 with runs of 0.06 and its double present: half
  // time, the double on equal scores.
  r.candidates = {candidate(0.5, 60, 0.5, 0.35, 0.06), candidate(1, 120, 0.5)};
  pickOctave(r);
  EXPECT_TRUE(r.halfTime);
  EXPECT_EQ(r.reason, "half-time");
  EXPECT_TRUE(r.ambiguous);
  EXPECT_EQ(r.chosen.factor, 1);
  // Two in-range scores 0.69 apart: both fit; 0.7 apart: no reason.
  r.candidates = {candidate(1, 100, 1.0), candidate(2, 200, 0.31)};
  pickOctave(r);
  EXPECT_EQ(r.reason, "both-fit");
  r.candidates = {candidate(1, 100, 1.0), candidate(2, 200, 0.3)};
  pickOctave(r);
  EXPECT_EQ(r.reason, "");
  EXPECT_NEAR(r.confidence, std::exp(1.0) / (std::exp(1.0) + std::exp(0.3)), 1e-12);
  // No candidate at all (a grid period outside 20..600 per minute).
  r.candidates.clear();
  EXPECT_THROW(pickOctave(r), std::runtime_error);
}

TEST(Downbeat, FadeInHead) {
  // 8 kHz, loud from 2 s; a fade-in from 1.25 s (1.5 beats of 0.5 s earlier)
  // whose second half is 8 dB (moves the head) or 5 dB (does not) above its
  // first half.
  for (const double rise : {8.0, 5.0}) {
    std::vector<float> x(4 * 8000, 0.0f);
    const float upper = 0.002f, lower = static_cast<float>(0.002 * std::pow(10.0, -rise / 20));
    for (size_t i = 10000; i < 13000; ++i) x[i] = lower;
    for (size_t i = 13000; i < 16000; ++i) x[i] = upper;
    for (size_t i = 16000; i < x.size(); ++i) x[i] = 0.1f;
    EXPECT_EQ(musicHead(x, 8000, 2.0, 0.5), rise == 8.0 ? 1.25 : 2.0) << rise;
  }
}

TEST(Downbeat, PickupPhaseConfidenceAndSilentHead) {
  const std::vector<float> silence(8000, 0.0f);
  BarReading bar;
  bar.best = 4;
  bar.beatIndex = 0;
  bar.anchor = 1.8;  // bar lines every 2 s at 1.8 + 2k
  bar.probabilities.fill(0.0);
  bar.probabilities[4] = 0.5;
  bar.probabilities[12] = 0.3;
  bar.probabilities[0] = 0.1;
  OctaveCandidate chosen;
  chosen.factor = 1;
  for (double t = -0.2; t < 10; t += 0.5) chosen.beats.push_back(t);
  DownbeatInputs in;
  in.mono = &silence;
  in.rate = 8000;
  in.period = 0.5;
  in.steadyVerdict = true;
  in.bar = &bar;
  in.chosen = &chosen;
  in.firstSound = 0.1;  // the first bar line at or after -0.15 s is 1.8 s: 3.4 beats on
  in.silentHead = 1.798;
  Downbeat d = placeDownbeat(in);
  ASSERT_TRUE(d.hasTime);
  EXPECT_DOUBLE_EQ(d.time, 1.8);
  EXPECT_EQ(d.pickupBeats, 3);
  EXPECT_EQ(d.barPhase, 0);  // beat 4 of the list
  EXPECT_TRUE(d.headSilentToDownbeat);
  EXPECT_DOUBLE_EQ(d.confidence, 0.5);
  in.silentHead = 1.7979;
  EXPECT_FALSE(placeDownbeat(in).headSilentToDownbeat);
  in.firstSound = 0.0;  // the bar line at -0.2 s lies before the first sound
  d = placeDownbeat(in);
  EXPECT_DOUBLE_EQ(d.time, -0.2);
  EXPECT_EQ(d.pickupBeats, 0);
  // At double tempo a bar spans 8 positions: best and best + 8 count.
  chosen.factor = 2;
  EXPECT_DOUBLE_EQ(placeDownbeat(in).confidence, 0.8);
}

}  // namespace
}  // namespace zent::engine::analysis
