// The harmoniser on signals: the voices it adds to a steady sung tone, the
// lead's delay, one output channel, the guard, the idle path, and no
// allocation in any call (the harness counts every call).
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/tune/harmony/tune_harmony.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/tune/harmony/harmonic_tone.h"
#include "tests/support/bit_hash.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kC4 = 261.6255653005986, kE4 = 329.6275569128699, kG4 = 391.99543598174927,
                 kA4 = 440.0, kC3 = 130.8127826502993;
constexpr int kFrames = 96000;

const std::vector<double>& tone() {
  static const std::vector<double> t = harmonicTone(kC4, kFrames);
  return t;
}

// Magnitudes of each channel's component at f over the last second.
std::vector<double> levels(const Blocks& run, double f) {
  std::vector<double> m;
  for (const auto& channel : run.out) m.push_back(toneMagnitude(channel, f, kFrames / 2, kFrames));
  return m;
}

TEST(HarmonySignal, DefaultsAddTheThirdAndTheFifthPanned) {
  auto p = makePrepared("zent-tune-harmony", {}, 128);
  const Blocks run = runBlocks(*p, {{tone(), tone()}}, kFrames, 128);
  const double lead = levels(run, kC4)[0];
  const std::vector<double> third = levels(run, kE4), fifth = levels(run, kG4);
  // Voice 1 at -6 dB panned -0.35, voice 2 at -8 dB panned +0.35.
  EXPECT_GT(third[0], 0.1 * lead);
  EXPECT_GT(fifth[1], 0.1 * lead);
  EXPECT_NEAR(third[1] / third[0], std::tan(0.65 * M_PI / 4), 0.05 * 0.56);
  EXPECT_NEAR(fifth[1] / fifth[0], std::tan(1.35 * M_PI / 4), 0.05 * 1.786);
  for (double f : {311.127, 349.228, 293.665, 415.305}) EXPECT_LT(levels(run, f)[0], 0.01 * lead) << f;
  EXPECT_EQ(dynamic_cast<const tune::ZentTuneHarmony&>(*p).currentLeadNote(), 60);
}

TEST(HarmonySignal, IntervalsChordAndOctave) {
  struct Case {
    std::vector<Param> params;
    double heard, absent;
  };
  const Case cases[] = {
      // A minor chord bits (A, C, E): the fifth above C becomes A.
      {{{"hv1", 0}, {"hFollow", 1}, {"hChord", 529}}, kA4, kG4},
      {{{"hv1", 0}, {"hFollow", 0}, {"hChord", 529}}, kG4, kA4},
      {{{"hv2", 0}, {"hv1Int", 0}}, kC3, kE4},
      {{{"hv2", 0}, {"hv1Int", 14}}, 2 * kC4 * 1.0000001, kE4},
  };
  for (const Case& c : cases) {
    auto p = makePrepared("zent-tune-harmony", c.params, 128);
    const Blocks run = runBlocks(*p, {{tone(), tone()}}, kFrames, 128);
    const double lead = levels(run, kC4)[0];
    EXPECT_GT(levels(run, c.heard)[0], 0.1 * lead) << c.heard;
    EXPECT_LT(levels(run, c.absent)[0], 0.01 * lead) << c.absent;
  }
}

TEST(HarmonySignal, AllVoicesWithChordFollowingSound) {
  auto p = makePrepared("zent-tune-harmony",
                        {{"hv3", 1}, {"hv4", 1}, {"hFollow", 1}, {"hChord", 529}}, 128);
  const Blocks run = runBlocks(*p, {{tone(), tone()}}, kFrames, 100);
  const double lead = levels(run, kC4)[0];
  EXPECT_GT(levels(run, kA4)[1], 0.1 * lead);  // voice 2, a fifth moved to A
  EXPECT_GT(levels(run, kE4)[0], 0.1 * lead);  // voice 1
  EXPECT_GT(levels(run, kC3)[0], 0.05 * lead);  // voice 3, an octave below
}

// A sine that moves, phase-continuously, from note a to note b (fractional
// MIDI numbers at A4 = 440 Hz) half way through.
std::vector<double> twoNotes(double a, double b, int frames) {
  std::vector<double> x(static_cast<size_t>(frames));
  double phase = 0;
  for (int n = 0; n < frames; ++n) {
    const double note = n < frames / 2 ? a : b;
    x[static_cast<size_t>(n)] = 0.4 * std::sin(phase);
    phase += 2 * M_PI * 440 * std::pow(2.0, (note - 69) / 12) / 48000;
  }
  return x;
}

TEST(HarmonySignal, NoteDecisionWithHysteresis) {
  struct Case {
    double type, first, second;
    double note;  // the lead note at the end, -1 for none
  };
  const double a3 = 57, hz225 = 69 + 12 * std::log2(225.0 / 440);
  const Case cases[] = {
      {1, a3, a3, 57},
      {1, a3, hz225, 57},   // 225 Hz is still A3
      {1, a3, 57.7, 58},    // a steady 57.7 switches after three analyses
      {1, a3, 57.6, 57},    // 0.4 from 58: never votes
      {1, a3, 57.85, 58},   // more than 0.8 away: at once
      {1, a3, 69 + 12 * std::log2(1500.0 / 440), -1},  // above 1400 Hz
      {0, a3, 69 + 12 * std::log2(150.0 / 440), -1},   // below 0.95 x 175 Hz for a soprano
      {1, a3, 69 + 12 * std::log2(150.0 / 440), 50},
  };
  for (const Case& c : cases) {
    auto p = makePrepared("zent-tune-harmony", {{"type", c.type}}, 128);
    const std::vector<double> x = twoNotes(c.first, c.second, 48000);
    runBlocks(*p, {{x, x}}, 48000, 128);
    EXPECT_EQ(dynamic_cast<const tune::ZentTuneHarmony&>(*p).currentLeadNote(), c.note) << c.second;
  }
}

TEST(HarmonySignal, VoicesAreHumanisedFromTheirSeedsOnANewNote) {
  // Voice 1's first three draws from 791243820 (worked by hand):
  // 0.68119075614959, -0.8617690051905811, -0.7443149373866618.
  const double r2 = -0.8617690051905811, r3 = -0.7443149373866618;
  struct Case {
    double interval, human;
    double shift, u;  // semitones from the lead note; humanise amount used
  };
  const Case cases[] = {
      {9, 0.35, 4, 0.35}, {7, 0, 0, 0.6},  // unison gets at least 0.6
      {9, 0, 4, 0},       {0, 0, -12, 0},   {14, 0, 12, 0}, {7, 0.8, 0, 0.8},
  };
  for (const Case& c : cases) {
    auto p = makePrepared("zent-tune-harmony", {{"hv1Int", c.interval}, {"hHuman", c.human}, {"hv2", 0}}, 128);
    const auto& h = dynamic_cast<const tune::ZentTuneHarmony&>(*p);
    const std::vector<double> x = harmonicTone(kC4, 24000);
    runBlocks(*p, {{x, x}}, 24000, 128);
    const tune::ZentTuneHarmony::Voice& v = h.voice(0);
    SCOPED_TRACE(c.interval);
    ASSERT_EQ(v.running, 1);
    EXPECT_EQ(v.lastLeadNote, 60);
    EXPECT_EQ(v.glideTarget, c.shift);
    EXPECT_EQ(v.glide, c.shift);  // the first note starts on its interval
    EXPECT_DOUBLE_EQ(v.levelJitter, r2 * 1.5 * c.u);
    EXPECT_DOUBLE_EQ(v.timingTarget, (0.5 * r3 + 0.5) * 0.014 * c.u * 48000);
    if (c.u == 0) {
      EXPECT_EQ(v.scoop, 0);
      EXPECT_EQ(v.timing, 0);
      EXPECT_EQ(v.drift, 0);
    } else {
      EXPECT_LT(v.scoop, 0);  // flat, decaying from (0.4 r1 + 0.6)(-28 u)
      EXPECT_GT(v.scoop, (0.4 * 0.68119075614959 + 0.6) * -28 * c.u);
      EXPECT_GT(v.timing, 0);  // late, moving toward its target
      EXPECT_LT(v.timing, v.timingTarget);
    }
  }
}

TEST(HarmonySignal, AVoiceTurnedOffStopsAndFadesOut) {
  auto p = makePrepared("zent-tune-harmony", {}, 128);
  const auto& h = dynamic_cast<const tune::ZentTuneHarmony&>(*p);
  const std::vector<double>& x = tone();
  runBlocks(*p, {{x, x}}, 48000, 128);
  ASSERT_EQ(h.voice(0).running, 1);
  setParam(*p, "hv1", 0);
  const std::vector<double> rest(x.begin() + 48000, x.end());
  const Blocks after = runBlocks(*p, {{rest, rest}}, 48000, 128);
  EXPECT_EQ(h.voice(0).running, 0);
  EXPECT_EQ(h.voice(0).envelope, 0);
  EXPECT_EQ(h.voice(1).running, 1);
  const double lead = toneMagnitude(after.out[0], kC4, 24000, 48000);
  EXPECT_LT(toneMagnitude(after.out[0], kE4, 24000, 48000), 0.005 * lead);  // leakage of the fifth only
  EXPECT_GT(toneMagnitude(after.out[1], kG4, 24000, 48000), 0.1 * lead);
}

TEST(HarmonySignal, WithoutVoicesTheLeadIsDelayedExactly) {
  struct Case {
    double type, tight;
    int delay;
  };
  const Case cases[] = {{1, 1, 1004}, {0, 1, 631}, {2, 1, 1380}, {5, 1, 1380}, {1, 0, 0}};
  const Channels in = {noise(3, 0.5, 8000), noise(4, 0.5, 8000)};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-tune-harmony", {{"hv1", 0}, {"hv2", 0}, {"type", c.type}, {"hTight", c.tight}}, 300);
    EXPECT_EQ(p->latency(), c.delay);
    const Blocks run = runBlocks(*p, {in}, 8000, 300);
    for (size_t ch = 0; ch < 2; ++ch) {
      for (int i = 0; i < 8000; ++i) {
        const double want = i >= c.delay ? in[ch][static_cast<size_t>(i - c.delay)] : 0.0;
        ASSERT_EQ(run.out[ch][static_cast<size_t>(i)], want) << "type " << c.type << " ch " << ch << " at " << i;
      }
    }
  }
}

TEST(HarmonySignal, DeterministicAcrossRunsAndBlockSizes) {
  const Channels in = {tone(), tone()};
  auto a = makePrepared("zent-tune-harmony", {{"hv3", 1}, {"hv4", 1}}, 512);
  auto b = makePrepared("zent-tune-harmony", {{"hv3", 1}, {"hv4", 1}}, 512);
  const Blocks first = runBlocks(*a, {in}, kFrames, 128);
  const Blocks second = runBlocks(*b, {in}, kFrames, 37);
  EXPECT_EQ(first.out, second.out);
  a->prepare(512, 48000);
  EXPECT_EQ(runBlocks(*a, {in}, kFrames, 512).out, first.out);
}

TEST(HarmonySignal, OneOutputChannelHearsBothSides) {
  // Voice 1 alone (soloed, so no lead), panned fully left.
  const std::vector<Param> params = {{"hv1Solo", 1}, {"hv1Pan", -1}, {"hv2", 0}};
  auto stereo = makePrepared("zent-tune-harmony", params, 128);
  auto mono = makePrepared("zent-tune-harmony", params, 128);
  const Blocks two = runBlocks(*stereo, {{tone(), tone()}}, kFrames, 128);
  const Blocks one = runBlocks(*mono, {{tone(), tone()}}, kFrames, 128, 1);
  ASSERT_EQ(one.out.size(), 1u);
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_EQ(one.out[0][static_cast<size_t>(i)], (two.out[0][static_cast<size_t>(i)] + two.out[1][static_cast<size_t>(i)]) * 0.5) << i;
  }
  EXPECT_GT(levels(one, kE4)[0], 0.01);
  EXPECT_EQ(levels(two, kE4)[1], 0.0);
}

TEST(HarmonySignal, MonoInputFeedsBothSides) {
  auto mono = makePrepared("zent-tune-harmony", {}, 128);
  auto stereo = makePrepared("zent-tune-harmony", {}, 128);
  EXPECT_EQ(runBlocks(*mono, {{tone()}}, kFrames / 4, 128).out, runBlocks(*stereo, {{tone(), tone()}}, kFrames / 4, 128).out);
}

TEST(HarmonySignal, NonFiniteInputReadsAsZero) {
  std::vector<double> in = noise(5, 0.5, 1000), clean = in;
  in[10] = kNaN;
  in[11] = std::numeric_limits<double>::infinity();
  clean[10] = clean[11] = 0;
  auto p = makePrepared("zent-tune-harmony", {{"hTight", 0}, {"hv1", 0}, {"hv2", 0}}, 1000);
  EXPECT_EQ(runBlocks(*p, {{in, in}}, 1000, 1000).out[0], clean);
}

TEST(HarmonySignal, NonFiniteOutputSilencesTheBlockAndTheNextStartsClean) {
  // The lead undelayed at +12 dB: 1e308 comes out infinite at once.
  const std::vector<Param> params = {{"hLead", 12}, {"hTight", 0}};
  auto guarded = makePrepared("zent-tune-harmony", params, 256);
  auto fresh = makePrepared("zent-tune-harmony", params, 256);
  std::vector<double> huge(256, 1e308);
  const Blocks silenced = runBlocks(*guarded, {{huge, huge}}, 256, 256);
  EXPECT_EQ(silenced.out[0], std::vector<double>(256, 0.0));
  EXPECT_EQ(silenced.out[1], std::vector<double>(256, 0.0));
  const Channels in = {tone(), tone()};
  EXPECT_EQ(runBlocks(*guarded, {in}, kFrames, 256).out, runBlocks(*fresh, {in}, kFrames, 256).out);
}

TEST(HarmonySignal, SilenceAfterTheTailIdlesAndSoundWakesIt) {
  auto p = makePrepared("zent-tune-harmony", {}, 512);
  const std::vector<double> short_tone = harmonicTone(kC4, 24000);
  runBlocks(*p, {{short_tone, short_tone}}, 24000, 512);
  const std::vector<double> zeros(48000, 0.0);
  const Blocks tail = runBlocks(*p, {{zeros, zeros}}, 48000, 512);
  for (int i = 40000; i < 48000; ++i) ASSERT_EQ(tail.out[0][static_cast<size_t>(i)], 0.0) << i;
  // One sample of sound after the idle stretch comes out as the delayed lead.
  std::vector<double> click(2048, 0.0);
  click[5] = 0.25;
  const Blocks woken = runBlocks(*p, {{click, click}}, 2048, 512);
  EXPECT_EQ(woken.out[0][5 + 1004], 0.25);
  EXPECT_EQ(woken.out[1][5 + 1004], 0.25);
}

TEST(HarmonySignal, RandomSettingsRatesAndBlocksStayFinite) {
  // Every parameter drawn from its range, far beyond it, or not a number;
  // rates from 1 kHz to 192 kHz; a tone under noise that changes note.
  std::mt19937 random(2024);
  const double odd[] = {kNaN, std::numeric_limits<double>::infinity(), -1e9, 1e9, -0.5, 0.5, 14.5};
  const double rates[] = {1000, 8000, 22050, 44100, 48000, 88200, 96000, 192000};
  auto probe = makePrepared("zent-tune-harmony", {}, 1);
  const int count = probe->parameters().size();
  for (int trial = 0; trial < 24; ++trial) {
    const double rate = rates[random() % std::size(rates)];
    const int block = 1 + static_cast<int>(random() % 700);
    auto p = makePrepared("zent-tune-harmony", {}, block, rate);
    for (int i = 0; i < count; ++i) {
      const unsigned pick = random() % 4;
      const double base = probe->parameters().values[static_cast<size_t>(i)];
      const double value = pick == 0 ? odd[random() % std::size(odd)]
                                     : base + std::uniform_real_distribution<double>(-8, 8)(random);
      p->setParameter(i, value);
    }
    const int frames = static_cast<int>(rate / 2);
    std::vector<double> x = noise(static_cast<unsigned>(trial), 0.05, frames);
    const double f0 = std::uniform_real_distribution<double>(70, 1300)(random);
    for (int n = 0; n < frames; ++n) {
      const double f = n < frames / 2 ? f0 : f0 * 1.26;
      x[static_cast<size_t>(n)] += 0.5 * std::sin(2 * M_PI * f * n / rate) + 0.2 * std::sin(4 * M_PI * f * n / rate);
    }
    const int outputs = 1 + trial % 3;
    const Blocks run = runBlocks(*p, {{x, x}}, frames, block, outputs);
    for (const auto& channel : run.out) {
      for (double v : channel) ASSERT_TRUE(std::isfinite(v)) << "trial " << trial << " rate " << rate;
    }
    EXPECT_GE(p->latency(), 0);
  }
}

TEST(HarmonySignal, OutputBitsArePinned) {
  // All four voices, chord following, strong humanisation and formant
  // shifts over a line with vibrato, a jump, a gap and a new note; hashed
  // once, so that faster code must give the same samples.
  std::vector<double> x(72000);
  double phase = 0;
  for (int n = 0; n < 72000; ++n) {
    const double note = (n < 30000 ? 57 : 61) + 0.4 * std::sin(2 * M_PI * 5.5 * n / 48000);
    phase += 2 * M_PI * 440 * std::pow(2.0, (note - 69) / 12) / 48000;
    double v = 0;
    for (int k = 1; k <= 6; ++k) v += std::sin(k * phase) / k;
    x[static_cast<size_t>(n)] = n >= 40000 && n < 44000 ? 0.0 : 0.3 * v;
  }
  auto p = makePrepared("zent-tune-harmony",
                        {{"hv3", 1}, {"hv4", 1}, {"hFollow", 1}, {"hChord", 529}, {"hHuman", 0.8},
                         {"hv1Fmt", 4}, {"hv4Fmt", -3}, {"key", 9}, {"scale", 2}},
                        256);
  const Blocks run = runBlocks(*p, {{x, x}}, 72000, 256);
  EXPECT_EQ(fnv1a(run.out[0], fnv1a(run.out[1])), 7437339795379174058ull);
}

TEST(HarmonySignal, UnusableCallsGiveSilence) {
  const Channels in = {noise(6, 0.5, 512), noise(7, 0.5, 512)};
  tune::ZentTuneHarmony unprepared;
  EXPECT_EQ(runBlocks(unprepared, {in}, 512, 128).out[0], std::vector<double>(512, 0.0));
  for (double rate : {0.0, -48000.0, kNaN, std::numeric_limits<double>::infinity()}) {
    tune::ZentTuneHarmony p;
    p.prepare(128, rate);
    EXPECT_EQ(runBlocks(p, {in}, 512, 128).out[1], std::vector<double>(512, 0.0)) << rate;
  }
  auto small = makePrepared("zent-tune-harmony", {{"hTight", 0}}, 64);
  EXPECT_EQ(runBlocks(*small, {in}, 512, 128).out[0], std::vector<double>(512, 0.0));  // beyond the prepared size
  EXPECT_EQ(runBlocks(*small, {in}, 64, 64).out[0][3], in[0][3]);
}

}  // namespace
}  // namespace zent::test
