// One drum voice: clap bursts, pan, the frequency cap, the band-pass scale,
// the velocity law and a pad with nothing on.
#include "engine/instruments/drums/drum_voice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace zent::instruments::test {
namespace {

struct Counters {
  uint64_t stamps = 0;
  uint32_t random = 625341585u;
  int32_t robin = 0;
};

DrumVoice started(const DrumPad& pad, double velocity = 1.0, double rate = 48000.0, double globalLevel = 1.0) {
  Counters c;
  DrumVoice v;
  startDrumVoice(v, 0, pad, velocity, 0.0, 0.0, globalLevel, rate, {c.stamps, c.random, c.robin});
  return v;
}

DrumPad noiseOnly() {
  DrumPad p;
  p.tone = 0.0;
  p.click = 0.0;
  p.noise = 1.0;
  return p;
}

// The noise envelope in use at each sample: with claps 2, bursts start at
// 0, 528 and 1056 samples (11 ms) and fall with a 3.5 ms time constant, then
// the noiseDecay tail falls 60 dB over 0.12 s.
TEST(DrumVoice, ClapsGiveThreeBursts) {
  DrumPad pad = noiseOnly();
  pad.claps = 2;
  DrumVoice v = started(pad);
  std::vector<float> l(1), r(1);
  std::vector<double> bus(1);
  const double clap = std::exp(-1.0 / (0.0035 * 48000.0));
  const double tail = std::pow(0.001, 1.0 / (0.12 * 48000.0));
  double worst = 0.0;
  for (int i = 0; i < 3000; ++i) {
    const double want = i < 1056 ? std::pow(clap, i % 528) : std::pow(tail, i - 1056);
    worst = std::max(worst, std::abs(v.noiseEnv - want));
    renderDrumVoice(v, l.data(), r.data(), bus.data(), bus.data(), bus.data(), bus.data(), 0, 1, 48000.0);
  }
  EXPECT_LT(worst, 1e-9);
  EXPECT_EQ(v.clapsLeft, 0);
}

TEST(DrumVoice, PanGainsAndFrequencyCap) {
  DrumPad pad;
  pad.pan = -1.0;
  DrumVoice v = started(pad);
  const double g = 1.0 * 0.8;  // full velocity, pad level 0.8
  EXPECT_DOUBLE_EQ(v.gainLeft, std::sqrt(2.0) * g);
  EXPECT_EQ(v.gainRight, 0.0);
  pad.pan = 1.0;
  v = started(pad);
  EXPECT_DOUBLE_EQ(v.gainRight, std::sqrt(2.0) * g);
  EXPECT_LT(std::abs(v.gainLeft), 1e-15);
  pad.pan = 0.0;
  v = started(pad);
  EXPECT_NEAR(v.gainLeft, g, 1e-15);
  EXPECT_NEAR(v.gainRight, g, 1e-15);
  // Tune 2000 is below 0.45 x 8 kHz; an octave up (key 72) it is capped.
  pad.tune = 2000.0;
  EXPECT_EQ(started(pad, 1.0, 8000.0).frequency, 2000.0);
  Counters c;
  startDrumVoice(v, 0, pad, 1.0, 12.0, 0.0, 1.0, 8000.0, {c.stamps, c.random, c.robin});
  EXPECT_EQ(v.frequency, 3600.0);
  startDrumVoice(v, 0, pad, 1.0, 12.0, 0.0, 1.0, 48000.0, {c.stamps, c.random, c.robin});
  EXPECT_EQ(v.frequency, 4000.0);
}

// G = (a v^2 + 1 - a) x level x global level, read at pan -1 (sqrt 2 x G).
TEST(DrumVoice, VelocityLaw) {
  struct Case {
    double amount, velocity, law;
  };
  for (const Case c : {Case{0.7, 1.0, 1.0}, Case{0.7, 0.5, 0.7 * 0.25 + 0.3}, Case{0.7, 0.0, 0.3},
                       Case{1.0, 0.5, 0.25}, Case{0.0, 0.1, 1.0}, Case{0.7, 4.0, 1.0}, Case{0.7, -1.0, 0.3}}) {
    DrumPad pad;
    pad.pan = -1.0;
    pad.velocity = c.amount;
    pad.level = 0.5;
    const DrumVoice v = started(pad, c.velocity, 48000.0, 0.8);
    EXPECT_NEAR(v.gainLeft / std::sqrt(2.0), c.law * 0.5 * 0.8, 1e-15) << c.amount << " " << c.velocity;
  }
}

// The band-pass output at reso 0.5 is twice the state-variable filter's
// band output: noise from the voice's own seed through the filter written
// here in its ODE-discretised form (trapezoidal integrators).
TEST(DrumVoice, BandPassScaledByTheInverseResonance) {
  DrumPad pad = noiseOnly();
  pad.filter = 1;
  pad.reso = 0.5;
  pad.cutoff = 1000.0;
  pad.pan = -1.0;
  pad.noiseDecay = 2.0;
  DrumVoice v = started(pad);
  std::vector<float> l(2000), r(2000);
  std::vector<double> bus(2000);
  EXPECT_EQ(renderDrumVoice(v, l.data(), r.data(), bus.data(), bus.data(), bus.data(), bus.data(), 0, 2000, 48000.0),
            2000);
  uint32_t x = static_cast<uint32_t>(1ULL * 2654435761ULL + 12345ULL);
  const double g = std::tan(std::numbers::pi * 1000.0 / 48000.0);
  const double damping = 2.0;  // 1 / reso
  double s1 = 0.0, s2 = 0.0;   // integrator states
  const double env = std::pow(0.001, 1.0 / (2.0 * 48000.0));
  const double gain = std::sqrt(2.0) * 0.8;
  double worst = 0.0, peak = 0.0;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const double in = static_cast<double>(x) / 2147483648.0 - 1.0;
    const double band = (g * (in - s2) + s1) / (1.0 + g * (g + damping));
    const double low = s2 + g * band;
    s1 = 2.0 * band - s1;
    s2 = 2.0 * low - s2;
    const double want = damping * band * std::pow(env, i) * gain;
    worst = std::max(worst, std::abs(l[static_cast<size_t>(i)] - want));
    peak = std::max(peak, std::abs(want));
  }
  EXPECT_LT(worst, 1e-6 * peak);
}

TEST(DrumVoice, APadWithNothingOnEndsAtOnce) {
  DrumPad pad;
  pad.tone = 0.0;
  pad.click = 0.0;
  struct Case {
    double hold;
    int claps;
    int ends;
  };
  for (const Case c : {Case{0.0, 0, 1}, Case{0.01, 0, 480}, Case{0.0, 1, 528}}) {
    pad.hold = c.hold;
    pad.claps = c.claps;
    DrumVoice v = started(pad);
    std::vector<float> l(2000), r(2000);
    std::vector<double> bus(2000);
    EXPECT_EQ(renderDrumVoice(v, l.data(), r.data(), bus.data(), bus.data(), bus.data(), bus.data(), 0, 2000, 48000.0),
              c.ends);
    EXPECT_EQ(v.synthActive, 0);
    for (float s : l) EXPECT_EQ(s, 0.0f);
  }
}

}  // namespace
}  // namespace zent::instruments::test
