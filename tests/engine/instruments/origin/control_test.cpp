// The control tick and the performance keys: scene blends of layer gains and
// cutoffs, the morph glide of the scene keys, stutter lengths, octave keys,
// the scene sequencer, kill, and routes that cannot apply.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/engine/instruments/origin/origin_fixture.h"

namespace zent::instruments::test {
namespace {

// Checks the state that the control step computes, mostly by playing timed key events through the
// fixture and then reading the engine's getters instead of its sound. Control runs once per 16
// frames on the engine's running counter, so runs are measured in multiples of 16 wherever a tick
// count matters. Each make starts a fresh engine, while successive runs continue the same one, so
// within a test the order of runs is part of the expected numbers.
class OriginControl : public OriginFixture {};

double db(double gain) { return 20.0 * std::log10(gain); }

// Gains blend linearly in dB and cutoffs by ratio: halfway between 0 and -12 dB is -6 dB, and
// halfway between 200 and 20000 Hz is sqrt(200 * 20000) = 2000 Hz, not 10100. Scene 1 sits at
// corner (1, 0) and scene 3 at (1, 1).
TEST_F(OriginControl, SceneBlendsOfGainAndCutoff) {
  const struct {
    const char* what;
    Params params;
    double gainDb, cutoff;
  } cases[] = {
      {"no scene value", {{"morphX", 1}, {"morphY", 1}}, 0.0, 20000.0},
      {"s1 gain at x = 1", {{"s1.body.gain", -12}, {"morphX", 1}}, -12.0, 20000.0},
      {"s1 gain at x = 0.5", {{"s1.body.gain", -12}, {"morphX", 0.5}}, -6.0, 20000.0},
      {"s3 gain at the far corner", {{"s3.body.gain", -20}, {"morphX", 1}, {"morphY", 1}}, -20.0, 20000.0},
      {"cutoff 200 to 20000 at x = 0.5", {{"s0.body.cutoff", 200}, {"s1.body.cutoff", 20000}, {"morphX", 0.5}}, 0.0,
       2000.0},
      {"the tone macro: two octaves up at 100", {{"body.cutoff", 1000}, {"tone", 100}}, 0.0, 4000.0},
  };
  for (const auto& c : cases) {
    make(c.params);
    // Sixteen frames hold exactly one tick, the one at frame 0, which is enough because the target
    // gain is read and not a smoothed one.
    run({}, 16);
    EXPECT_NEAR(db(origin->layerMix(0).targetGain), c.gainDb, 1e-9) << c.what;
    EXPECT_NEAR(origin->layerMix(0).cutoff, c.cutoff, 1e-9 * c.cutoff) << c.what;
  }
}

// The values fit two straight lines in dB that meet at 50: 0.36 dB per unit below, so 25 gives -9,
// and 0.12 dB per unit above, so 100 gives +6.
TEST_F(OriginControl, TextureMacroSetsTheTextureLayerLevel) {
  const struct {
    double texture, gainDb;
  } cases[] = {{50, 0.0}, {0, -18.0}, {100, 6.0}, {25, -9.0}};
  for (const auto& c : cases) {
    make({{"texture.on", 1}, {"texture", c.texture}});
    run({}, 16);
    EXPECT_NEAR(db(origin->layerMix(2).targetGain), c.gainDb, 1e-9) << c.texture;
  }
}

// A full glide takes 360 ticks, 5760 frames or 0.12 s at 48 kHz. The runs go one tick past it
// because repeated subtraction of 1/360 need not land on zero, while the exact comparisons require
// the end position to be exact.
TEST_F(OriginControl, SceneKeysGlideTheMorphPosition) {
  make({{"perfKeys", 1}, {"morphX", 1}, {"morphY", 1}});
  run({{0, noteOn(24, 1)}}, 16);  // tick 0 sees the key: one step of 1/360
  EXPECT_NEAR(origin->morphX(), 1.0 - 1.0 / 360, 1e-12);
  EXPECT_NEAR(origin->morphY(), 1.0 - 1.0 / 360, 1e-12);
  EXPECT_EQ(activeVoices(), 0);
  run({}, 16 * 358);  // 359 steps
  EXPECT_GT(origin->morphX(), 0.0);
  run({}, 32);  // 361: arrived, whatever the rounding of the last step
  EXPECT_EQ(origin->morphX(), 0.0);
  EXPECT_EQ(origin->morphY(), 0.0);
  // Key 25 held as well, pressed later: corner 1 at (1, 0).
  run({{0, noteOn(25, 2)}}, 16 * 180);
  EXPECT_NEAR(origin->morphX(), 0.5, 1e-9);
  run({}, 16 * 181);
  EXPECT_EQ(origin->morphX(), 1.0);
  EXPECT_EQ(origin->morphY(), 0.0);
  // Releasing 25 returns toward the still held 24.
  run({{0, noteOff(2)}}, 16 * 361);
  EXPECT_EQ(origin->morphX(), 0.0);
}

TEST_F(OriginControl, StutterLengthsFollowTheLastPressedKey) {
  make({{"perfKeys", 1}, {"bpm", 120}});
  // The reference stays valid only while this engine lives; another make would replace it.
  const OriginStutter& s = origin->stutterState();
  run({{0, noteOn(29, 1)}}, 16);
  EXPECT_EQ(s.length, 12000);  // half a beat
  EXPECT_EQ(s.crossfade, 192);
  EXPECT_EQ(s.slot, 5);
  run({{0, noteOn(30, 2)}}, 16);
  EXPECT_EQ(s.length, 6000);  // a quarter beat, pressed last
  EXPECT_EQ(s.slot, 6);
  run({{0, noteOff(2)}}, 16);
  EXPECT_EQ(s.length, 12000);
  EXPECT_EQ(s.slot, 5);
  run({{0, noteOff(1)}}, 16);
  EXPECT_FALSE(s.on);
  EXPECT_EQ(s.length, 0);  // still silent, so it ends at once
  EXPECT_EQ(s.slot, -1);
}

TEST_F(OriginControl, StutterRepeatsTheRecordedStretch) {
  make({{"perfKeys", 1}, {"bpm", 240}, {"body.attack", 0}, {"body.sustain", 100}, {"body.loop", 1}});
  // Quarter beat at 240 bpm: 3000 frames recorded, then replayed.
  const Stereo out = run({{0, noteOn(60, 1)}, {4800, noteOn(30, 2)}}, 4800 + 3000 + 6000);
  const int64_t b = 3000, start = 4800 + b + 192;  // past the seam crossfade
  // Frame i is compared one period later and one earlier. The first i, 7992, looks back to 4992,
  // inside the stretch recorded from 4800, so this matches replay against the live recording as
  // well as replay against replay.
  for (int64_t i = start; i < start + 2000; ++i) {
    EXPECT_FLOAT_EQ(out.left[static_cast<size_t>(i)], out.left[static_cast<size_t>(i + b)]) << i;
    EXPECT_FLOAT_EQ(out.left[static_cast<size_t>(i)], out.left[static_cast<size_t>(i - b)]) << i;
  }
}

TEST_F(OriginControl, RestartingASoundingStutterLeavesAFadingTail) {
  make({{"perfKeys", 1}, {"body.attack", 0}, {"body.sustain", 100}});
  const OriginStutter& s = origin->stutterState();
  run({{0, noteOn(60, 1)}, {0, noteOn(29, 2)}}, 12000 + 1000);  // recorded, then repeating
  EXPECT_EQ(s.wet, 1.0);
  EXPECT_EQ(s.tailCount, 0);
  // Frame 13,000 is not a multiple of 16; the next tick comes 8 frames later. A tail already 16
  // frames shorter after this run shows that the restart happens at the key event and does not
  // wait for the tick.
  run({{0, noteOn(30, 3)}}, 16);
  EXPECT_EQ(s.tailLength, 192);  // the old stutter's crossfade
  EXPECT_EQ(s.tailCount, 192 - 16);
  EXPECT_EQ(s.tailGain, 1.0);
  EXPECT_EQ(s.length, 6000);
  EXPECT_EQ(s.wet, 0.0);
  run({}, 176);
  EXPECT_EQ(s.tailCount, 0);
}

// The octave keys add up: 31 halves the step, 32 doubles it, and both held cancel to 1.0.
// Releasing 31 first therefore leaves 2.0.
TEST_F(OriginControl, OctaveKeysShiftEverySoundingVoice) {
  make({{"perfKeys", 1}});
  const struct {
    TimedEvent event;
    double step;
  } steps[] = {
      {{0, noteOn(60, 1)}, 1.0}, {{0, noteOn(31, 2)}, 0.5},  {{0, noteOn(32, 3)}, 1.0},
      {{0, noteOff(2)}, 2.0},    {{0, noteOff(3)}, 1.0},
  };
  for (const auto& s : steps) {
    run({s.event}, 16);
    const OriginVoice* v = firstVoice(0);
    ASSERT_NE(v, nullptr);
    EXPECT_DOUBLE_EQ(v->players[v->current].step, s.step);
  }
}

TEST_F(OriginControl, SequencerStepsEveryHalfSecondAndStops) {
  make({{"seq", 1}, {"seqRate", 0}, {"seqGlide", 0}, {"body.release", 0}});
  const double corners[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
  run({{0, noteOn(60, 1)}}, 16);
  EXPECT_TRUE(origin->sequencerRunning());
  for (int step = 0; step < 6; ++step) {
    // The first run stops at frame 12,000, half a step in, and later ones advance a whole
    // 24,000-frame step, so each reading is far from a step change. Steps 4 and 5 check the wrap
    // to the first corners.
    run({}, step == 0 ? 12000 - 16 : 24000);  // the middle of each step
    EXPECT_EQ(origin->morphX(), corners[step % 4][0]) << step;
    EXPECT_EQ(origin->morphY(), corners[step % 4][1]) << step;
  }
  // The key ends at frame 132,000; the tick there is the first without it.
  run({{0, noteOff(1)}}, 24000 - 32);
  EXPECT_TRUE(origin->sequencerRunning());
  EXPECT_EQ(origin->morphY(), 1.0);  // step 6, corner 2
  run({}, 64);  // the tick at 155,984 has counted 24,000 idle frames
  EXPECT_FALSE(origin->sequencerRunning());
  EXPECT_EQ(origin->morphY(), 0.0);
}

TEST_F(OriginControl, KillFadesOutAndBackIn3Milliseconds) {
  make({{"perfKeys", 1}, {"body.attack", 0}, {"body.sustain", 100}});
  run({{0, noteOn(60, 1)}}, 1024);
  const Stereo out = run({{0, noteOn(35, 2)}, {1024, noteOff(2)}}, 2048, 64);
  EXPECT_GT(peak(out, 0, 143), 0.0);
  EXPECT_EQ(peak(out, 144, 1024), 0.0);
  EXPECT_GT(peak(out, 1024, 1025), 0.0);
  EXPECT_EQ(origin->killGain(), 1.0);
  // The fade lasts 144 frames, 3 ms at 48 kHz. Stopping at 143 and then adding one frame shows
  // that the gain moves per frame and not in steps of a 16-frame tick.
  run({{0, noteOn(35, 3)}}, 143);
  EXPECT_GT(origin->killGain(), 0.0);
  run({}, 1);
  EXPECT_EQ(origin->killGain(), 0.0);
  run({{0, noteOff(3)}}, 143);
  EXPECT_LT(origin->killGain(), 1.0);
  run({}, 1);
  EXPECT_EQ(origin->killGain(), 1.0);
}

// Velocity differs per voice, so it has no single value for the shared echo. The note is played at
// full velocity, so a route let through would show as 1.0 instead of 0.
TEST_F(OriginControl, PerVoiceSourcesDoNotReachGlobalDestinations) {
  const struct {
    const char* what;
    Params params;
    double echo;
  } cases[] = {
      {"velocity to echo", {{"mod1Src", 6}, {"mod1Dst", 15}, {"mod1Amount", 100}}, 0.0},
      {"wheel to echo", {{"mod1Src", 8}, {"mod1Dst", 15}, {"mod1Amount", 50}}, 0.5},
      {"space to echo", {{"space", 40}, {"mod1Src", 16}, {"mod1Dst", 15}, {"mod1Amount", 100}}, 0.4},
  };
  for (const auto& c : cases) {
    make(c.params);
    NoteEvent wheel;
    wheel.type = Modulation;
    wheel.value = 1.0;
    run({{0, wheel}, {0, noteOn(60, 1, 1.0)}}, 64);
    EXPECT_NEAR(origin->echoAmount(), c.echo, 1e-12) << c.what;
  }
}

TEST_F(OriginControl, HoldKeyHoldsGranularVoices) {
  make({{"perfKeys", 1}, {"body.on", 0}, {"texture.on", 1}});
  // The note's own key goes up at frame 32 while key 28 is down, so the voice is held and not
  // released; lifting key 28 then releases it.
  run({{0, noteOn(28, 1)}, {16, noteOn(60, 2)}, {32, noteOff(2)}}, 48);
  ASSERT_NE(firstVoice(2), nullptr);
  EXPECT_TRUE(firstVoice(2)->held);
  run({{0, noteOff(1)}}, 16);
  EXPECT_FALSE(firstVoice(2)->held);
  EXPECT_TRUE(firstVoice(2)->released);
}

}  // namespace
}  // namespace zent::instruments::test
