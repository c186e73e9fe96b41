// The synth voice against references worked here from its signal chain.
#include "engine/instruments/synth/synth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "tests/engine/instruments/noise_drum_reference.h"

namespace zent::instruments {
namespace {

// Renders synth voices from frame 0 and compares them with references worked in long double: drums
// and clicks by their samples, layers mostly by the envelope and detune timelines. The Voice
// fixture owns what a Synth needs and joins its blocks; paramCurve reads a copy of a timeline, so
// a test can look at an envelope and still render the voice. In each test the settings come first,
// then start or startHeld, then cut, release or bend, then the render. Many times are 240 frames
// apart, the 5 ms of the shortest attack and of the fade after a cut.
constexpr double kRate = 48000.0;
constexpr long double kPiL = 3.141592653589793238462643383279502884L;

struct Voice {
  std::shared_ptr<const wa::Waves> waves = getWaves(kRate);
  std::shared_ptr<const std::vector<float>> noise = getNoise(kRate);
  engine::SynthSettings settings;
  SynthScratch scratch;
  Synth synth;

  static engine::InstrumentVoice voice(uint8_t kind, double velocity = 1.0, double freq = 220.0, double duration = 1.0) {
    engine::InstrumentVoice v;
    v.kind = kind;
    v.time = 0.0;
    v.freq = freq;
    v.duration = duration;
    v.velocity = velocity;
    return v;
  }
  // Times are in seconds, and a cutAt of -1 means no cut. Changes to `settings` belong before this
  // call.
  void start(const engine::InstrumentVoice& v, double time, double cutAt = -1.0, double level = 1.0) {
    synth.start(v, settings, *waves, *noise, level, time, cutAt, kRate);
  }
  // Takes no cut time: a held layer goes on until release or cut is called.
  void startHeld(const engine::InstrumentVoice& v, double time) {
    synth.startHeld(v, settings, *waves, *noise, 1.0, time, kRate);
  }
  // Renders frames [0, frames) block by block (mono or left).
  std::vector<float> render(int64_t frames, std::vector<float>* right = nullptr) {
    std::vector<float> out;
    // The length is rounded up to whole blocks. Use it once per start: a block that was already
    // rendered is not rendered again, so a second call would copy old samples.
    for (int64_t a = 0; a < frames; a += 128) {
      synth.render(a, scratch);
      out.insert(out.end(), synth.out, synth.out + 128);
      if (right) right->insert(right->end(), synth.outRight, synth.outRight + 128);
    }
    return out;
  }
};

// Per-frame values of a param timeline from frame 0 (a copy is read).
std::vector<float> paramCurve(wa::Param p, int64_t frames) {
  // `frames` has to be a multiple of 128, as the last block is written in full.
  std::vector<float> values(static_cast<size_t>(frames));
  for (int64_t a = 0; a < frames; a += 128) p.readBlockValues(a, kRate, values.data() + a);
  return values;
}

// peak * (floor / peak)^(t / decay) until decay, then floor.
long double decayEnvelope(long double peak, long double t, long double decay) {
  if (t < 0) return 0;
  // The fall is exponential: a peak of 0.2 with a decay of 0.28 s is at about 0.0045 after 0.14 s.
  return t < decay ? peak * std::pow(0.0001L / peak, t / decay) : 0.0001L;
}

struct DrumCase {
  uint8_t kind;
  const char* name;
  long double from, to;  // pitch glide (hertz) or the highpass (from only)
  // Seconds from the start: `decay` is when the envelope reaches 0.0001, `stop` when the source
  // ends. In each row the stop comes later, so the drum ends from that floor.
  long double decay, stop;
};

// Kinds 1 to 3 are pitched and checked against pitchedDrum, 4 to 6 are noise and use the shared
// noise reference.
const DrumCase kDrumCases[] = {
    {1, "kick", 150, 42, 0.28L, 0.3L}, {2, "snare", 190, 42, 0.18L, 0.3L}, {3, "tom", 140, 70, 0.18L, 0.3L},
    {4, "hat", 5000, 0, 0.05L, 0.18L}, {5, "perc", 5000, 0, 0.16L, 0.18L}, {6, "clap", 900, 0, 0.16L, 0.2L},
};

// A pitched drum from `start` (a frame): the sine of the phase integral of
// the exponential glide (summed frame by frame) times the envelope.
std::vector<long double> pitchedDrum(const DrumCase& c, long double peak, int64_t start, int64_t frames) {
  std::vector<long double> y(static_cast<size_t>(frames), 0);
  const long double glideFrames = 0.12L * kRate;
  // The glide lasts 5760 frames, and r is the factor from one frame's frequency to the next.
  const long double r = std::pow(c.to / c.from, 1 / glideFrames);
  const int64_t stop = start + static_cast<int64_t>(std::llround(c.stop * kRate));
  for (int64_t n = start; n < std::min(frames, stop); ++n) {
    const long double k = n - start;
    long double cycles = 0;
    if (k <= glideFrames) {
      // The sum of k per-frame steps is a geometric series. For the kick, k = 1 gives 150 / 48000
      // = 0.003125 cycles.
      cycles = c.from * (std::pow(r, k) - 1) / (r - 1) / kRate;
    } else {
      // After the glide the phase goes on from its last value at the steady end frequency, so the
      // sine has no jump.
      cycles = c.from * (std::pow(r, glideFrames) - 1) / (r - 1) / kRate + c.to * (k - glideFrames) / kRate;
    }
    y[static_cast<size_t>(n)] = std::sin(2 * kPiL * cycles) * decayEnvelope(peak, k / kRate, c.decay);
  }
  return y;
}

TEST(Synth, DrumsFollowTheirReferences) {
  for (const DrumCase& c : kDrumCases) {
    Voice v;
    // Level times velocity times 0.25, here 0.2. The level is passed to start below.
    const long double peak = 0.8L * 1.0L * 0.25L;
    v.start(Voice::voice(c.kind, 1.0), 0.0, -1.0, 0.8);
    // 15360 frames are 0.32 s, past the longest stop of 0.3 s, so the silence after the end is
    // compared too.
    const int64_t frames = 128 * 120;
    const std::vector<float> out = v.render(frames);
    const std::vector<long double> want = c.kind <= 3 ? pitchedDrum(c, peak, 0, frames)
                                                    : zent::engine::test::noiseDrumReference(c.from, c.decay, c.stop, peak, kRate, frames);
    for (size_t n = 0; n < out.size(); ++n) {
      ASSERT_NEAR(out[n], want[n], 1e-3L * peak) << c.name << " frame " << n;
    }
    EXPECT_TRUE(v.synth.done) << c.name;
  }
}

TEST(Synth, KickLateInASecondStartsOnItsFrame) {
  Voice v;
  v.start(Voice::voice(1, 1.0), 1.001);
  // 1.001 s is frame 48048, 48 frames into the block that starts at 48000.
  EXPECT_EQ(v.synth.startBlock, 48000);
  const std::vector<float> out = v.render(48000 + 128 * 20);
  const std::vector<long double> want = pitchedDrum(kDrumCases[0], 0.25L, 48048, static_cast<int64_t>(out.size()));
  for (size_t n = 0; n < 48048; ++n) ASSERT_EQ(out[n], 0.0f) << n;
  // Frame 48048 itself is sin 0, so the first sample that can differ from 0 is the next one.
  EXPECT_NE(out[48049], 0.0f);
  for (size_t n = 48048; n < out.size(); ++n) ASSERT_NEAR(out[n], want[n], 2.5e-4L) << n;
}

TEST(Synth, LayersEnvelopeAttackAndVelocity) {
  struct Case {
    double velocity;
    double attack;
    long double peak;
    int64_t peakFrame;
  };
  // The peak is 0.22 times the velocity, which counts as at least 0.02: velocities 0.01 and 0 both
  // give 0.0044. An attack of 0 still takes 240 frames; 0.02 s takes 960.
  const Case cases[] = {{1.0, 0.0, 0.22L, 240}, {0.5, 0.0, 0.11L, 240}, {0.01, 0.0, 0.0044L, 240}, {0.0, 0.02, 0.0044L, 960}};
  for (const Case& c : cases) {
    Voice v;
    v.settings.attack = c.attack;
    v.settings.decay = 1.0;
    v.settings.sustain = 1.0;
    v.start(Voice::voice(0, c.velocity), 0.0);
    EXPECT_NEAR(v.synth.peak, c.peak, 1e-15L) << c.velocity;
    const std::vector<float> env = paramCurve(v.synth.envelope, 1024);
    for (int64_t n = 0; n <= c.peakFrame; ++n) {
      // The attack rises exponentially from 0.0001, since an exponential ramp cannot start at 0.
      const long double want = 0.0001L * std::pow(c.peak / 0.0001L, static_cast<long double>(n) / c.peakFrame);
      ASSERT_NEAR(env[static_cast<size_t>(n)], want, 1e-5L * want) << c.velocity << " frame " << n;
    }
    EXPECT_NEAR(env[static_cast<size_t>(c.peakFrame)], c.peak, 1e-6L * c.peak);
  }
}

TEST(Synth, AnEarlierCutReplacesALaterOne) {
  Voice v;
  v.start(Voice::voice(0, 1.0, 220.0, 1.0), 0.0, 0.5);
  v.synth.cut(0.3);
  v.synth.cut(0.4);  // later: ignored
  EXPECT_EQ(v.synth.cutTime, 0.3);
  // Read before the render, which works through the voice's own timeline and drops events that are
  // over.
  const std::vector<float> env = paramCurve(v.synth.envelope, 128 * 200);
  const std::vector<float> out = v.render(128 * 200);
  const long double at = env[14400];  // the envelope at the cut
  // The cut at 0.3 s fades in a straight line from whatever level the envelope has there, down to
  // 0 at frame 14640.
  for (int n = 14400; n < 14640; ++n) ASSERT_NEAR(env[static_cast<size_t>(n)], at * (1 - (n - 14400) / 240.0L), 1e-6L) << n;
  bool sounded = false;
  for (size_t n = 13000; n < 14400; ++n) sounded = sounded || out[n] != 0.0f;
  // Without this the silence check below would also pass for a voice that made no sound at all.
  EXPECT_TRUE(sounded);
  for (size_t n = 14640; n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;
}

// A held voice at full velocity whose sustain (0.11) starts at 0.06 s.
void startSustainedVoice(Voice& v, double release) {
  // Attack and decay together last 0.06 s, and half of the 0.22 peak gives the sustain of 0.11.
  // The tests place their cuts and releases after that.
  v.settings.attack = 0.01;
  v.settings.decay = 0.05;
  v.settings.sustain = 0.5;
  v.settings.release = release;
  v.startHeld(Voice::voice(0, 1.0), 0.0);
}

TEST(Synth, CutInTheSustainFadesFromTheSustainLevel) {
  Voice v;
  startSustainedVoice(v, 0.2);
  v.synth.cut(0.2);
  const std::vector<float> env = paramCurve(v.synth.envelope, 128 * 80);
  for (int n = 9600; n < 9840; ++n) ASSERT_NEAR(env[static_cast<size_t>(n)], 0.11L * (1 - (n - 9600) / 240.0L), 1e-6L) << n;
  for (int n = 9840; n < 128 * 80; ++n) ASSERT_EQ(env[static_cast<size_t>(n)], 0.0f) << n;
}

TEST(Synth, ReleaseFadesAndStopsTheOscillatorsAfterFourTenths) {
  Voice v;
  startSustainedVoice(v, 1.0);
  v.synth.release(0.1);
  const std::vector<float> env = paramCurve(v.synth.envelope, 128 * 420);
  for (int n = 4800; n < 52800; n += 7) {
    // The release goes from 0.11 to 0.0001 within the full second, up to frame 52800, although the
    // sound ends earlier.
    const long double want = 0.11L * std::pow(0.0001L / 0.11L, (n - 4800) / 48000.0L);
    ASSERT_NEAR(env[static_cast<size_t>(n)], want, 1e-5L * want) << n;
  }
  EXPECT_NEAR(env[52800], 0.0001f, 1e-9);
  const std::vector<float> out = v.render(128 * 250);
  // The oscillators stop at 0.1 + 0.4 = 0.5 s, frame 24000. The envelope is then still near
  // 0.0067, so the silence after it comes from the stop and not from the fade.
  EXPECT_EQ(v.synth.oscA.state, wa::kFinished);
  EXPECT_EQ(v.synth.oscB.state, wa::kFinished);
  bool sounded = false;
  for (size_t n = 23000; n < 24000; ++n) sounded = sounded || out[n] != 0.0f;
  EXPECT_TRUE(sounded);
  for (size_t n = 24000 + 1024; n < out.size(); ++n) ASSERT_EQ(out[n], 0.0f) << n;  // past the filter's tail
  EXPECT_TRUE(v.synth.done);
}

TEST(Synth, ReleaseBeforeAScheduledCutKeepsBoth) {
  Voice v;
  startSustainedVoice(v, 0.2);
  v.synth.cut(0.3);
  // The release comes before the scheduled cut and must not erase it. It reaches 0.0001 at 0.3 s,
  // just where the cut begins its fade to 0.
  v.synth.release(0.1);
  v.synth.release(0.15);  // a second release changes nothing
  EXPECT_EQ(v.synth.releaseTime, 0.1);
  EXPECT_EQ(v.synth.cutTime, 0.3);
  const std::vector<float> env = paramCurve(v.synth.envelope, 128 * 120);
  for (int n = 4800; n < 14400; n += 3) {
    const long double want = 0.11L * std::pow(0.0001L / 0.11L, (n - 4800) / 9600.0L);
    ASSERT_NEAR(env[static_cast<size_t>(n)], want, 1e-5L * want) << n;
  }
  for (int n = 14400; n < 14640; ++n) ASSERT_NEAR(env[static_cast<size_t>(n)], 0.0001L * (1 - (n - 14400) / 240.0L), 1e-9L) << n;
  for (int n = 14640; n < 128 * 120; ++n) ASSERT_EQ(env[static_cast<size_t>(n)], 0.0f) << n;
  // The end of the cut's fade (0.3 s + 5 ms) is earlier than 0.4 s after the release, so it sets
  // the stop.
  EXPECT_EQ(v.synth.oscA.stopTime, 0.305);
}

TEST(Synth, HeldDrumsPlayAsPlacedOnesAndOnlyHeldVoicesRelease) {
  Voice held;
  held.startHeld(Voice::voice(2, 1.0), 0.0);
  Voice placed;
  placed.start(Voice::voice(2, 1.0), 0.0);
  held.synth.release(0.05);
  held.synth.bend(5.0, 0.01);
  // startHeld leaves a drum unheld, so the release and the bend above change nothing and both
  // renders match sample for sample.
  EXPECT_EQ(held.synth.held, 0);
  EXPECT_EQ(held.render(128 * 120), placed.render(128 * 120));
}

TEST(Synth, BendsSetAtTheStartAndGlideLater) {
  Voice v;
  v.startHeld(Voice::voice(0, 1.0), 0.1);
  // This bend is earlier than the start at 0.1 s, so the voice begins at the bent pitch without a
  // glide. Two semitones are 200 cents, and oscB stays 7 cents below oscA.
  v.synth.bend(2.0, 0.05);
  v.synth.bend(-1.0, 0.5);
  const std::vector<float> a = paramCurve(v.synth.oscA.detune, 128 * 250);
  const std::vector<float> b = paramCurve(v.synth.oscB.detune, 128 * 250);
  for (int n = 4800; n < 24000; n += 5) {
    ASSERT_EQ(a[static_cast<size_t>(n)], 200.0f) << n;
    ASSERT_EQ(b[static_cast<size_t>(n)], 193.0f) << n;
  }
  for (int n = 24000; n < 24000 + 1920; ++n) {
    // The glide covers the 300 cents from 200 to -100 with a time constant of 4 ms; the 1920
    // frames checked are ten of them.
    const long double glide = 300 * std::exp(-(n / kRate - 0.5L) / 0.004L);
    ASSERT_NEAR(a[static_cast<size_t>(n)], -100 + glide, 2e-3L) << n;
    ASSERT_NEAR(b[static_cast<size_t>(n)], -107 + glide, 2e-3L) << n;
  }
}

TEST(Synth, ClickBeeps) {
  struct Case {
    bool accent;
    long double hertz, peak;
  };
  for (const Case& c : {Case{true, 1760, 0.18L}, Case{false, 1175, 0.1L}}) {
    Voice v;
    v.synth.startClick(c.accent, *v.waves, 0.0, kRate);
    EXPECT_NEAR(paramCurve(v.synth.envelope, 256)[240], c.peak, 1e-6L * c.peak);
    const std::vector<float> out = v.render(128 * 25);
    for (size_t n = 0; n < out.size(); ++n) {
      long double env = 0;
      // The click rises for 240 frames, falls to 0.0001 by frame 1920 (40 ms), stays there and
      // stops at frame 2400 (50 ms).
      if (n < 240) {
        env = 0.0001L * std::pow(c.peak / 0.0001L, n / 240.0L);
      } else if (n < 1920) {
        env = c.peak * std::pow(0.0001L / c.peak, (n - 240) / 1680.0L);
      } else if (n < 2400) {
        env = 0.0001L;
      }
      ASSERT_NEAR(out[n], std::sin(2 * kPiL * c.hertz * n / kRate) * env, 1e-3L * c.peak) << c.hertz << " " << n;
      if (n >= 2400) {
        ASSERT_EQ(out[n], 0.0f) << n;
      }
    }
    EXPECT_TRUE(v.synth.done);
  }
}

TEST(Synth, BlocksRenderOnceAndUnpannedVoicesLeaveTheRightAlone) {
  Voice v;
  v.start(Voice::voice(1, 1.0), 0.0);
  // The marker value shows whether an unpanned voice writes to its right buffer.
  std::fill(std::begin(v.synth.outRight), std::end(v.synth.outRight), 7.0f);
  v.synth.render(0, v.scratch);
  v.synth.render(128, v.scratch);
  // Changing a sample by hand reveals a second render of the same block: it would overwrite the
  // 42.
  v.synth.out[5] = 42.0f;
  v.synth.render(128, v.scratch);
  EXPECT_EQ(v.synth.out[5], 42.0f);
  for (float x : v.synth.outRight) ASSERT_EQ(x, 7.0f);

  engine::InstrumentVoice placed = Voice::voice(1, 1.0);
  placed.placed = 1;
  placed.pan = 0.5;
  Voice mono;
  mono.start(Voice::voice(1, 1.0), 0.0);
  Voice stereo;
  stereo.start(placed, 0.0);
  std::vector<float> right;
  const std::vector<float> left = stereo.render(1024, &right);
  const std::vector<float> centre = mono.render(1024);
  for (size_t n = 0; n < centre.size(); ++n) {
    // Pan 0.5 becomes the angle (0.5 + 1) * pi / 4 = 3 pi / 8, with gains of about 0.383 and
    // 0.924. Their squares sum to 1, which keeps the power equal across positions.
    ASSERT_FLOAT_EQ(left[n], static_cast<float>(centre[n] * std::cos(3 * M_PI / 8))) << n;
    ASSERT_FLOAT_EQ(right[n], static_cast<float>(centre[n] * std::sin(3 * M_PI / 8))) << n;
  }
  // A wide placed drum peaks higher by the square root of 2.
  placed.wide = 1;
  Voice wide;
  wide.start(placed, 0.0);
  std::vector<float> wideRight;
  const std::vector<float> wideLeft = wide.render(1024, &wideRight);
  // The reference is worked anew from the higher peak instead of scaling the narrow one: both
  // envelopes fall to the same 0.0001, so their shapes differ.
  const long double peak = 0.25L * std::sqrt(2.0L);
  const std::vector<long double> want = pitchedDrum(kDrumCases[0], peak, 0, 1024);
  for (size_t n = 0; n < want.size(); ++n) {
    ASSERT_NEAR(wideLeft[n], want[n] * std::cos(3 * kPiL / 8), 1e-3L * peak) << n;
    ASSERT_NEAR(wideRight[n], want[n] * std::sin(3 * kPiL / 8), 1e-3L * peak) << n;
  }
}

TEST(Synth, ExtremeSettingsStayFinite) {
  struct Case {
    const char* name;
    uint8_t kind;
    std::function<void(engine::SynthSettings&)> set;
    double level;
  };
  // These values leave the range of float, which ends near 3.4e38 at the top; -1000 dB is a factor
  // of 1e-50 at the bottom. Converted without a limit they would turn into infinity or 0 and could
  // spread through the filter or the envelope as NaN.
  const Case cases[] = {
      {"resonance -1000 dB", 0, [](engine::SynthSettings& s) { s.resonance = -1000; }, 1},
      {"resonance -1e30 dB", 0, [](engine::SynthSettings& s) { s.resonance = -1e30; }, 1},
      {"level 1e39", 1, [](engine::SynthSettings&) {}, 1e39},
      {"sustain 1e40", 0, [](engine::SynthSettings& s) { s.sustain = 1e40; }, 1},
      {"oscMix 1e39", 0, [](engine::SynthSettings& s) { s.oscMix = 1e39; }, 1},
  };
  for (const Case& c : cases) {
    Voice v;
    c.set(v.settings);
    v.start(Voice::voice(c.kind, 1.0, 220.0, 0.5), 0.0, -1.0, c.level);
    bool sounded = false;
    // The 25600 frames are 0.53 s, longer than the 0.5 s duration, so the layers' release begins
    // within the check.
    for (float x : v.render(128 * 200)) {
      ASSERT_TRUE(std::isfinite(x)) << c.name;
      sounded = sounded || x != 0.0f;
    }
    // Silence is finite too, so the voice must also be heard.
    EXPECT_TRUE(sounded) << c.name;
  }
}

}  // namespace
}  // namespace zent::instruments
