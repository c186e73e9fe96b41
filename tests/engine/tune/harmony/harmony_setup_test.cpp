// The harmoniser's set-up: ring sizes per rate, the reported latency and
// what the parameter refresh makes of the stored values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/tune/harmony/tune_harmony.h"
#include "tests/support/allocation_counter.h"

namespace zent::tune {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The name goes in with its length, and a negative index means no such parameter. ASSERT_GE
// returns only from this helper, so after a misspelt name the test is marked failed but the
// calling test carries on with the old value.
void set(ZentTuneHarmony& h, const std::string& name, double value) {
  const int index = h.parameterIndex(name.data(), name.size());
  ASSERT_GE(index, 0) << name;
  h.setParameter(index, value);
}

// One block of silence: the refresh runs, nothing else of note.
void runSilence(ZentTuneHarmony& h, int frames) {
  std::vector<double> in(static_cast<size_t>(frames), 0.0), left(in.size()), right(in.size());
  // Both input channels point at the same zeros, while left and right need separate storage
  // because process writes them.
  const double* channels[] = {in.data(), in.data()};
  const dsp::InputBus bus{channels, 2};
  double* outs[] = {left.data(), right.data()};
  // Counting starts after the vectors are built, so their allocations stay out and the zero below
  // covers process alone.
  test::CountAllocations count;
  h.process(&bus, 1, outs, 2, frames);
  EXPECT_EQ(count.count(), 0);
}

// Sizes are read straight after prepare, without a block, so prepare alone must settle them.
TEST(HarmonySetup, RingSizesPerRate) {
  struct Case {
    double rate;
    int maxFrames;
    ZentTuneHarmony::Sizes sizes;
  };
  // Worked from the sizing rules: frame 2 ceil(1.05 A / 80), nsdf ceil(A/80) + 3,
  // the rings powers of two.
  const Case cases[] = {
      {48000, 512, {316, 153, 512, 8192, 2048, 4096, 512}},
      {44100, 128, {290, 141, 512, 8192, 2048, 4096, 128}},
      {96000, 64, {316, 153, 512, 16384, 4096, 8192, 64}},
      {48000, 0, {316, 153, 512, 8192, 2048, 4096, 1}},
  };
  for (const Case& c : cases) {
    ZentTuneHarmony h;
    h.prepare(c.maxFrames, c.rate);
    const ZentTuneHarmony::Sizes s = h.sizes();
    // With A = 12000 the frame is 2 ceil(157.5) = 316 and nsdf 150 + 3 = 153, which the 48000 and
    // 96000 rows share; 44100 fits A = 11025, giving 2 ceil(144.7) = 290 and 138 + 3 = 141.
    EXPECT_EQ(s.frame, c.sizes.frame) << c.rate;
    EXPECT_EQ(s.nsdf, c.sizes.nsdf) << c.rate;
    EXPECT_EQ(s.analysisRing, c.sizes.analysisRing) << c.rate;
    EXPECT_EQ(s.sourceRing, c.sizes.sourceRing) << c.rate;
    EXPECT_EQ(s.dryRing, c.sizes.dryRing) << c.rate;
    EXPECT_EQ(s.voiceRing, c.sizes.voiceRing) << c.rate;
    // The input size follows maxFrames but never drops to zero: the row with maxFrames 0 expects
    // 1.
    EXPECT_EQ(s.input, c.sizes.input) << c.rate;
  }
}

TEST(HarmonySetup, LatencyFollowsTypeAndTightAtOnce) {
  struct Case {
    // A type beyond the range reads as the nearest end (7.4 gives 1380, -3 gives 631) and NaN as
    // type 1. Tight is on from 0.5 upwards; NaN and minus infinity read as on, while a finite -1
    // reads as off.
    double type, tight, rate;
    int latency;
  };
  const Case cases[] = {
      {1, 1, 48000, 1004}, {1, 0, 48000, 0},      {0, 1, 48000, 631},   {2, 1, 48000, 1380},
      {7.4, 1, 48000, 1380}, {kNaN, 1, 48000, 1004}, {-3, 1, 48000, 631}, {1, kNaN, 48000, 1004},
      {1, 0.5, 48000, 1004}, {1, 0.49, 48000, 0},  {0, 1, 44100, 580},   {1, 1, 44100, 922},
      {2, 1, 44100, 1268},  {1, -kInf, 44100, 922}, {1, -1, 44100, 0},
  };
  for (const Case& c : cases) {
    ZentTuneHarmony h;
    h.prepare(128, c.rate);
    // This block runs with the default settings, so the changes below arrive on an instance that
    // has already processed audio.
    runSilence(h, 128);
    set(h, "type", c.type);
    set(h, "hTight", c.tight);
    EXPECT_EQ(h.latency(), c.latency) << c.type << " " << c.tight << " " << c.rate;  // before any block
    runSilence(h, 128);
    EXPECT_EQ(h.latency(), c.latency) << c.type << " " << c.tight << " " << c.rate;
  }
  ZentTuneHarmony fresh;
  EXPECT_EQ(fresh.latency(), 1004);  // 48000 Hz until prepared
}

TEST(HarmonySetup, DelayAndLookAheadFollowTheVoiceType) {
  ZentTuneHarmony h;
  h.prepare(128, 48000);
  // Nothing is set yet, so this block shows the default type's delay, 1004 samples; the change to
  // type 0 is likewise read after a block.
  runSilence(h, 128);
  EXPECT_EQ(h.voiceDelay(), 1004);
  set(h, "type", 0);
  runSilence(h, 128);
  EXPECT_EQ(h.voiceDelay(), 631);
}

// g cos(theta) and g sin(theta), theta = (pan + 1) pi / 4, g from the dB levels.
struct PanGains {
  double left, right;
};
// The two squared gains add up to g squared at every pan, and the dB levels add: -3 and +6 make +3
// dB, g about 1.413. At pan 0 theta is pi / 4 and each side gets 0.707 g.
PanGains panLaw(double pan, double levelDb, double voicesDb) {
  const double g = std::pow(10.0, levelDb / 20) * std::pow(10.0, voicesDb / 20);
  const double theta = (pan + 1) * std::numbers::pi / 4;
  return {g * std::cos(theta), g * std::sin(theta)};
}

TEST(HarmonyRefresh, PanLawAndLevels) {
  struct Case {
    double pan, level, voices;  // stored values
    // What the refresh should make of the stored values: pan held to -1..1, level to -96..12,
    // voices to -60..12. A NaN pan reads as centre, not as this voice's default of -0.35.
    double readPan, readLevel, readVoices;
  };
  const Case cases[] = {
      {-0.35, -6, 0, -0.35, -6, 0}, {0.35, -8, 0, 0.35, -8, 0}, {-1, 0, 0, -1, 0, 0},
      {1, 0, 0, 1, 0, 0},           {0, -3, 6, 0, -3, 6},       {-5, 20, 20, -1, 12, 12},
      {kNaN, kNaN, kNaN, 0, -6, 0}, {0.6, -100, -70, 0.6, -96, -60},
  };
  for (const Case& c : cases) {
    ZentTuneHarmony h;
    set(h, "hv1Pan", c.pan);
    set(h, "hv1Lvl", c.level);
    set(h, "hVoices", c.voices);
    h.prepare(128, 48000);
    // One frame is enough because the gains start on their targets; a ramp would still be near its
    // start here.
    runSilence(h, 1);
    const PanGains want = panLaw(c.readPan, c.readLevel, c.readVoices);
    const ZentTuneHarmony::Voice& v = h.voice(0);
    EXPECT_NEAR(v.leftGain, want.left, 1e-15) << c.pan;
    EXPECT_NEAR(v.rightGain, want.right, 1e-15) << c.pan;
    EXPECT_EQ(v.leftTarget, v.leftGain);  // the first block after prepare jumps
    EXPECT_EQ(v.panRamp, 0);
  }
  // Full left puts nothing on the right: sin 0 is 0.
  ZentTuneHarmony h;
  set(h, "hv1Pan", -1);
  h.prepare(128, 48000);
  runSilence(h, 1);
  EXPECT_EQ(h.voice(0).rightGain, 0.0);
}

TEST(HarmonyRefresh, LevelChangesRampOver128Samples) {
  ZentTuneHarmony h;
  h.prepare(512, 48000);
  // This block uses up the jump that follows prepare. Without it the changes below would land at
  // once and there would be no ramp to measure.
  runSilence(h, 16);
  const double before = h.voice(0).leftGain;
  set(h, "hv1Lvl", 0);
  set(h, "hLead", -6);
  runSilence(h, 64);
  const double after = panLaw(-0.35, 0, 0).left;
  EXPECT_NEAR(h.voice(0).leftTarget, after, 1e-15);
  EXPECT_NEAR(h.voice(0).leftGain, before + (after - before) * 64 / 128, 1e-14);
  EXPECT_EQ(h.voice(0).panRamp, 64);
  // The lead heads from 1 to 0.501 (-6 dB), so halfway through the ramp it stands at about 0.751.
  EXPECT_NEAR(h.lead().gain, 1 + (std::pow(10.0, -6.0 / 20) - 1) * 64 / 128, 1e-14);
  // Blocks of 64, 63 and 1 show that the ramp counts samples, not blocks, and carries over block
  // borders down to its last step.
  runSilence(h, 63);
  EXPECT_EQ(h.voice(0).panRamp, 1);
  runSilence(h, 1);
  EXPECT_EQ(h.voice(0).panRamp, 0);
  EXPECT_EQ(h.voice(0).leftGain, h.voice(0).leftTarget);  // lands exactly
  EXPECT_EQ(h.lead().gain, h.lead().target);
  EXPECT_EQ(h.lead().ramp, 0);
}

TEST(HarmonyRefresh, SoloSilencesTheRest) {
  struct Case {
    double v1, v2, solo2;
    bool voice1Heard, voice2Heard, leadHeard;
  };
  const Case cases[] = {
      {1, 1, 0, true, true, true},
      {1, 1, 1, false, true, false},
      {1, 0, 1, true, false, true},  // a solo on a voice that is off solos nothing
      {0, 1, 1, false, true, false},
  };
  // A voice is heard when it is on and either soloed or no voice that is on has its solo set; the
  // lead is heard only without such a solo.
  for (const Case& c : cases) {
    ZentTuneHarmony h;
    set(h, "hv1", c.v1);
    set(h, "hv2", c.v2);
    set(h, "hv2Solo", c.solo2);
    h.prepare(128, 48000);
    runSilence(h, 1);
    EXPECT_EQ(h.voice(0).leftGain != 0, c.voice1Heard) << c.v1 << c.v2 << c.solo2;
    EXPECT_EQ(h.voice(1).rightGain != 0, c.voice2Heard) << c.v1 << c.v2 << c.solo2;
    EXPECT_EQ(h.lead().gain != 0, c.leadHeard) << c.v1 << c.v2 << c.solo2;
  }
  // Releasing the solo ramps the lead back over 128 samples.
  ZentTuneHarmony h;
  set(h, "hv2Solo", 1);
  h.prepare(512, 48000);
  runSilence(h, 8);
  EXPECT_EQ(h.lead().gain, 0);
  set(h, "hv2Solo", 0);
  runSilence(h, 32);
  // The lead climbs from 0 to 1, so 32 of 128 samples bring it to 0.25. Voice 1, silenced by the
  // same solo, ramps back alongside it with 96 samples left.
  EXPECT_NEAR(h.lead().gain, 32.0 / 128, 1e-15);
  EXPECT_EQ(h.voice(0).panRamp, 96);
}

TEST(HarmonyRefresh, VoiceSettingsReadAsTheTableSays) {
  struct Case {
    double interval, formant, human;
    double readInterval, readFormant, readHuman;
  };
  const double semitone = std::pow(2.0, 1.0 / 12);
  const Case cases[] = {
      {9, 0, 0.35, 9, 1, 0.35},
      {15, 0, 0.35, 7, 1, 0.6},  // outside 0..14: unison, which humanises at least 0.6
      {-1, 0, 0, 7, 1, 0.6},
      {14.4, 1, 0, 14, semitone, 0},
      {14.5, 0, 0, 7, 1, 0.6},  // 15 after rounding half up
      {kNaN, 0, 0.8, 7, 1, 0.8},
      {7, 0, 0.59, 7, 1, 0.6},
      {0.5, -12, 2, 1, std::pow(2.0, -0.5), 1},
      {-0.5, kNaN, kNaN, 0, 1, 0.35},
      {3, 6, -1, 3, std::pow(2.0, 0.5), 0},
  };
  // Intervals round half up before the range check, so -0.5 becomes 0 and is valid; a bad one
  // becomes 7 rather than the nearest end. NaN also gives 7, although this voice defaults to 0.
  // Formant is held to 6 semitones either way and read as a frequency ratio, so -12 gives 2^-0.5.
  for (const Case& c : cases) {
    ZentTuneHarmony h;
    set(h, "hv3Int", c.interval);
    set(h, "hv3Fmt", c.formant);
    set(h, "hHuman", c.human);
    h.prepare(128, 48000);
    runSilence(h, 1);
    const ZentTuneHarmony::Voice& v = h.voice(2);
    EXPECT_EQ(v.interval, c.readInterval) << c.interval;
    EXPECT_NEAR(v.formant, c.readFormant, 1e-15) << c.formant;
    // Human is held to 0..1 and the unison floor comes after that: 0.59 rises to 0.6 while 0.8
    // stays.
    EXPECT_EQ(v.human, c.readHuman) << c.interval << " " << c.human;
  }
}

TEST(HarmonyRefresh, OnSwitchesAndDefaults) {
  ZentTuneHarmony h;
  set(h, "hv3", 0.5);
  set(h, "hv4", kNaN);
  set(h, "hv1", 0.49);
  h.prepare(128, 48000);
  runSilence(h, 1);
  // Voices count from 0 here and from 1 in the parameter names. The switch turns on at exactly
  // 0.5, so hv3 is on and hv1 at 0.49 is off.
  EXPECT_EQ(h.voice(0).on, 0);
  EXPECT_EQ(h.voice(1).on, 1);  // default on
  EXPECT_EQ(h.voice(2).on, 1);
  EXPECT_EQ(h.voice(3).on, 0);
  EXPECT_EQ(h.voice(0).leftGain, 0);  // an off voice has no gain
  EXPECT_EQ(h.voice(3).interval, 7);
  EXPECT_EQ(h.voice(0).interval, 9);
  EXPECT_EQ(h.voice(1).interval, 11);
  EXPECT_EQ(h.voice(2).interval, 0);
  EXPECT_EQ(h.parameters().size(), 35);
  const char* last = "hv4Solo";
  // The last name sits at index 34, one below the count of 35, which makes 35 and -1 the nearest
  // indices outside the table.
  EXPECT_EQ(h.parameterIndex(last, 7), 34);
  EXPECT_EQ(h.parameterIndex("hv5", 3), -1);
  h.setParameter(35, 1);  // ignored
  h.setParameter(-1, 1);
}

}  // namespace
}  // namespace zent::tune
