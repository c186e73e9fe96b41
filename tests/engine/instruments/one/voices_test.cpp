// Voices: velocity, glide, sub and noise, the filter types against the
// state-variable recurrences, envelopes, slots and the LFO's start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

#include "tests/engine/instruments/one/one_fixture.h"

namespace zent::instruments::test {
namespace {

using ZentOneVoices = OneFixture;

// A steady voice: full level from the first frame, no key or velocity
// tracking, the oscillators silent.
Params steady(Params more) {
  Params p = {{"a.attack", 0},   {"a.sustain", 1},   {"a.keytrack", 0}, {"a.velfilter", 0}, {"a.fenv", 0},
              {"a.levelA", 0},   {"a.levelB", 0},    {"a.filter", 4},   {"mpePress", 0},    {"mpeTimbre", 0}};
  p.insert(p.end(), more.begin(), more.end());
  return p;
}

// The noise of a voice of note id `id` on layer 0: xorshift from its seed.
struct VoiceNoise {
  explicit VoiceNoise(uint32_t id) {
    s = (id * 0x9e3779b1u) ^ (1u * 0x9e37u) ^ 0x9e3779b9u;
    if (s == 0) s = 1;
  }
  double next() {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return static_cast<double>(s) / 2147483648.0 - 1.0;
  }
  uint32_t s;
};

TEST_F(ZentOneVoices, VelocityGain) {
  make({});
  NoteEvent events[] = {noteOn(0, 60, 1, 0.0), noteOn(0, 62, 2, 1.0), noteOn(0, 64, 3, 0.5)};
  one->render(events, 3, nullptr, nullptr, 0);
  const auto& v = one->voiceSlots();
  EXPECT_NEAR(v[0].velocityGain, 0.3, 1e-15);
  EXPECT_NEAR(v[1].velocityGain, 1.0, 1e-15);
  EXPECT_NEAR(v[2].velocityGain, 0.3 + 0.7 * std::pow(0.5, 1.5), 1e-15);
}

TEST_F(ZentOneVoices, GlideLeavesOnePercentAfterItsTime) {
  make({{"a.glide", 0.1}});
  run({noteOn(0, 60, 1), noteOff(100, 1)}, 200);
  const ZentOneVoice* second = nullptr;
  run({noteOn(0, 72, 2)}, 1);
  for (const ZentOneVoice& v : one->voiceSlots())
    if (v.active != 0 && v.noteId == 2) second = &v;
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->pitch, 60.0);  // starts at the layer's last pitch
  run({}, 4800);                   // 300 control ticks: 0.1 s
  EXPECT_NEAR((72.0 - second->pitch) / 12.0, std::exp(-4.6), 1e-9);
  EXPECT_NEAR((72.0 - second->pitch) / 12.0, 0.01, 1e-4);
}

TEST_F(ZentOneVoices, SubAndNoiseLevels) {
  const double rate = 48000.0;
  const double inc = std::min(0.5 * 440.0 * std::exp2((60 - 69) / 12.0) / rate, 0.45);
  for (int unison : {1, 2}) {
    SCOPED_TRACE(unison);
    const double spreadGain = unison == 1 ? 1.0 : 0.7071;
    // The sub alone: its sine at half oscillator A's frequency, through the pan.
    make(steady({{"a.sub", 1}, {"a.unison", static_cast<double>(unison)}, {"a.spread", 0}}));
    Stereo out = run({noteOn(0, 60, 7)}, 2000, 128);
    double worst = 0.0;
    for (int i = 0; i < 2000; ++i) {
      const double phase = std::fmod(i * inc, 1.0);
      const double want = std::sin(2.0 * M_PI * phase) * spreadGain * std::cos(M_PI / 4) * 0.25;
      worst = std::max(worst, std::abs(out.left[static_cast<size_t>(i)] - want));
      worst = std::max(worst, std::abs(out.right[static_cast<size_t>(i)] - want));
    }
    EXPECT_LT(worst, 2e-7);
    // The noise alone: the voice's xorshift sequence.
    make(steady({{"a.noise", 1}, {"a.unison", static_cast<double>(unison)}, {"a.spread", 0}}));
    out = run({noteOn(0, 60, 7)}, 2000, 100);
    VoiceNoise noise(7);
    worst = 0.0;
    for (int i = 0; i < 2000; ++i) {
      const double want = noise.next() * spreadGain * std::cos(M_PI / 4) * 0.25;
      worst = std::max(worst, std::abs(out.left[static_cast<size_t>(i)] - want));
    }
    EXPECT_LT(worst, 1e-7);
  }
}

// Noise through each filter type against the state-variable recurrences
// written out here, with the coefficients from the cutoff and damping.
TEST_F(ZentOneVoices, FilterTypesAgainstTheRecurrences) {
  const double rate = 48000.0;
  for (int type = 0; type <= 4; ++type) {
    for (double reso : {0.0, 0.15, 1.0}) {
      SCOPED_TRACE(testing::Message() << "type " << type << " reso " << reso);
      make(steady({{"a.noise", 1}, {"a.filter", static_cast<double>(type)}, {"a.cutoff", 1500},
                   {"a.reso", reso}}));
      const Stereo out = run({noteOn(0, 60, 3)}, 4000, 256);
      const double g = std::tan(M_PI * 1500.0 / rate);
      const double k = std::clamp(2.0 - 1.97 * reso, 0.03, 2.0);
      const double a1 = 1 / (1 + g * (g + k)), a2 = g * a1, a3 = g * a2;
      const double b1 = 1 / (1 + g * (g + std::sqrt(2.0))), b2 = g * b1, b3 = g * b2;
      double s1 = 0, s2 = 0, t1 = 0, t2 = 0;
      VoiceNoise noise(3);
      double worst = 0.0, size = 0.0;
      for (int i = 0; i < 4000; ++i) {
        const double x = noise.next() * std::cos(M_PI / 4);
        const double v3 = x - s2;
        const double band = a1 * s1 + a2 * v3;
        const double low = s2 + a2 * s1 + a3 * v3;
        s1 = 2 * band - s1;
        s2 = 2 * low - s2;
        double y = x;
        if (type == 0) y = low;
        if (type == 2) y = k * band;
        if (type == 3) y = x - k * band - low;
        if (type == 1) {
          const double u3 = low - t2;
          const double band2 = b1 * t1 + b2 * u3;
          const double low2 = t2 + b2 * t1 + b3 * u3;
          t1 = 2 * band2 - t1;
          t2 = 2 * low2 - t2;
          y = low2;
        }
        worst = std::max(worst, std::abs(out.left[static_cast<size_t>(i)] - 0.25 * y));
        size = std::max(size, std::abs(0.25 * y));
      }
      EXPECT_LT(worst, 1e-6 * size);
      if (type == 1 && reso == 1.0) {
        EXPECT_NEAR(one->voiceSlots()[0].k, 0.03, 1e-15);
      }
    }
  }
}

// Filter type 4 passes the driven signal as it is: c = 1 + 6 d, the soft
// clip y (y^2 + 27) / (9 y^2 + 27) of s c, hard at 3, over sqrt(c).
TEST_F(ZentOneVoices, DriveWithTheFilterOff) {
  for (double drive : {0.25, 1.0}) {
    make(steady({{"a.noise", 1}, {"a.drive", drive}, {"a.gain", 12}}));
    const Stereo out = run({noteOn(0, 60, 5)}, 3000, 128);
    VoiceNoise noise(5);
    const double c = 1 + 6 * drive;
    double worst = 0.0;
    for (int i = 0; i < 3000; ++i) {
      const double y = noise.next() * std::cos(M_PI / 4) * c;
      const double shaped = y > 3 ? 1.0 : (y < -3 ? -1.0 : y * (y * y + 27) / (9 * y * y + 27));
      worst = std::max(worst, std::abs(out.left[static_cast<size_t>(i)] - shaped / std::sqrt(c) * std::pow(10.0, 0.6) * 0.25));
    }
    EXPECT_LT(worst, 1e-6) << drive;
  }
}

// A sine at the cutoff: the low-pass gives 1/k, the band-pass 1, the
// high-pass 1/k, two stages 1/(k sqrt 2) (the analogue prototypes at the
// prewarped cutoff).
TEST_F(ZentOneVoices, GainAtTheCutoff) {
  const double f = 440.0 * std::exp2((69 - 69) / 12.0);
  const double want[4] = {1 / 1.0, 1 / (1.0 * std::sqrt(2.0)), 1.0, 1 / 1.0};
  const double reso = 0.5;  // k = 1.015
  const double k = 2.0 - 1.97 * reso;
  double plain = 0.0;
  for (int type = 4; type >= 0; --type) {
    make(steady({{"a.levelA", 1}, {"a.waveA", 3}, {"a.filter", static_cast<double>(type)}, {"a.cutoff", f},
                 {"a.reso", reso}}));
    const Stereo out = run({noteOn(0, 69, 1)}, 48000, 512);
    double peak = 0.0;
    for (size_t i = 24000; i < 48000; ++i) peak = std::max(peak, static_cast<double>(std::abs(out.left[i])));
    if (type == 4) {
      plain = peak;
      continue;
    }
    const double expected = type == 2 ? 1.0 : want[type] / k;
    EXPECT_NEAR(peak / plain, expected, 2e-3) << type;
  }
}

TEST_F(ZentOneVoices, CutoffLimitAtTheRate) {
  make(steady({{"a.cutoff", 20000}, {"a.filter", 0}}), 44100.0);
  NoteEvent on = noteOn(0, 60, 1);
  one->render(&on, 1, nullptr, nullptr, 0);
  const ZentOneVoice& v = one->voiceSlots()[0];
  EXPECT_NEAR(v.a2 / v.a1, std::tan(M_PI * 19845.0 / 44100.0), 1e-9);
}

TEST_F(ZentOneVoices, SustainZeroHoldsUntilNoteOff) {
  make({{"a.sustain", 0}, {"a.decay", 0.05}, {"a.release", 0.01}});
  run({noteOn(0, 60, 1)}, 96000);
  ASSERT_EQ(activeVoices(), 1);
  EXPECT_LT(one->voiceSlots()[0].amp.level, 1e-30);
  run({noteOff(0, 1)}, 48000);
  EXPECT_EQ(activeVoices(), 0);
}

TEST_F(ZentOneVoices, ReleaseEndsTheVoiceBelowTheThreshold) {
  make({{"a.release", 0.1}, {"a.decay", 0.001}});
  run({noteOn(0, 60, 1), noteOff(4800, 1)}, 4801);
  ASSERT_EQ(activeVoices(), 1);
  // From the sustain 0.8 down to 1e-5 at exp(-4.6) per 0.1 s.
  const double seconds = std::log(1e-5 / 0.8) / -4.6 * 0.1;
  run({}, static_cast<int>(seconds * 48000) - 200);
  EXPECT_EQ(activeVoices(), 1);
  run({}, 400);
  EXPECT_EQ(activeVoices(), 0);
}

TEST_F(ZentOneVoices, AllSlotsFull) {
  make({{"b.on", 1}, {"voices", 64}});
  std::vector<NoteEvent> events;
  for (int n = 0; n < 48; ++n) events.push_back(noteOn(0, 30 + n, n + 1));
  one->render(events.data(), static_cast<int>(events.size()), nullptr, nullptr, 0);
  EXPECT_EQ(activeVoices(), 96);
  EXPECT_EQ(one->voiceOverflows(), 0u);
  NoteEvent more = noteOn(0, 100, 99);
  one->render(&more, 1, nullptr, nullptr, 0);
  EXPECT_EQ(activeVoices(), 96);
  EXPECT_EQ(one->voiceOverflows(), 2u);  // one per layer
  // The stolen voices fade and free their slots; later notes find them.
  run({}, 2400);
  EXPECT_LT(activeVoices(), 96);
  run({noteOn(0, 101, 100)}, 1);
  EXPECT_EQ(one->voiceOverflows(), 2u);
}

// Switching to the wavetable engine mid-note gives the sounding voices their
// table levels at once, not at their next control update.
TEST_F(ZentOneVoices, EngineSwitchSetsTableLevels) {
  make({{"a.unison", 3}});
  run({noteOn(0, 90, 1), event(40, Parameter, 269, 2)}, 41);
  const ZentOneVoice& v = one->voiceSlots()[0];
  for (size_t k = 0; k < 3; ++k) {
    // v = 4 log2(0.4 / dt), its whole part and fraction.
    const double a = 4 * std::log2(0.4 / v.incrementA[k]);
    EXPECT_EQ(v.levelA[k].level, static_cast<int>(std::floor(a)));
    EXPECT_NEAR(v.levelA[k].fraction, a - std::floor(a), 1e-12);
    const double b = 4 * std::log2(0.4 / v.incrementB[k]);
    EXPECT_EQ(v.levelB[k].level, static_cast<int>(std::floor(b)));
  }
}

TEST_F(ZentOneVoices, LfoStartValues) {
  const double starts[5] = {0.0, -1.0, 1.0, 1.0, 0.0};
  for (int shape = 0; shape < 5; ++shape) {
    make({{"a.lfoShape", static_cast<double>(shape)}});
    NoteEvent on = noteOn(0, 60, 1);
    one->render(&on, 1, nullptr, nullptr, 0);
    EXPECT_EQ(one->voiceSlots()[0].lfoValue, starts[shape]) << shape;
  }
}

}  // namespace
}  // namespace zent::instruments::test
