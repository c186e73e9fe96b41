// The per-frame voice chain: filter responses at the cutoff (the analogue
// prototypes at the prewarped frequency), the drive's fixed point, and the
// amplitude envelope's frame counts worked out by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "engine/instruments/origin/voice_chain.h"

namespace zent::instruments::origin {
namespace {

constexpr double kRate = 48000.0;

// Steady amplitude of the filter's answer to a unit sine at `frequency`.
double gainAt(VoiceFilter filter, int type, double frequency) {
  const int frames = 96000;
  double peak = 0.0;
  for (int i = 0; i < frames; ++i) {
    const double y = filter.process(std::sin(2 * std::numbers::pi * frequency * i / kRate), 0, type);
    if (i >= frames - 9600) peak = std::max(peak, std::fabs(y));
  }
  return peak;
}

TEST(OriginVoiceChain, FilterGainAtItsCutoff) {
  struct Case {
    double cutoff, env, envelope, probe;  // probe: where the cutoff lands
  };
  const Case cutoffs[] = {
      {1000, 0, 0, 1000},
      {500, 0.4, 1, 2000},      // 2^(5·0.4) = 4
      {4000, -0.2, 0.5, 2828.4271247461903},  // 4000·2^(−0.5)
      {20000, 1, 1, 21600},     // at most 0.45 × rate
  };
  for (const Case& c : cutoffs) {
    for (double resonance : {0.0, 0.5, 0.9}) {
      const double k = 2 - 1.9 * resonance;
      const double want[5] = {1 / k, 1 / (2 * k), 1, 1 / k, 0};
      for (int type = 0; type < 5; ++type) {
        VoiceFilter f;
        f.set(c.cutoff, resonance, c.env, c.envelope, type, kRate);
        EXPECT_NEAR(gainAt(f, type, c.probe), want[type], 2e-3 * std::max(want[type], 0.5))
            << c.cutoff << " resonance " << resonance << " type " << type;
      }
    }
  }
}

TEST(OriginVoiceChain, FilterNeededAndFlatWhenCleared) {
  EXPECT_FALSE(VoiceFilter::needed(20000, 0, 0, 0));
  EXPECT_FALSE(VoiceFilter::needed(19999, 0, 0, 1));
  EXPECT_TRUE(VoiceFilter::needed(19998.9, 0, 0, 0));
  EXPECT_TRUE(VoiceFilter::needed(20000, 0.01, 0, 0));
  EXPECT_TRUE(VoiceFilter::needed(20000, 0, -0.5, 0));
  EXPECT_TRUE(VoiceFilter::needed(20000, 0, 0, 2));
  // The starting coefficients (a1 = 1, a2 = a3 = 0) give silence from a low-pass.
  VoiceFilter f;
  for (int i = 0; i < 32; ++i) EXPECT_EQ(f.process(1.0, 1, 0), 0.0);
}

TEST(OriginVoiceChain, DriveKeepsAQuarterAndIsOffAtZero) {
  VoiceDrive drive;
  drive.set(0.0);
  EXPECT_FALSE(drive.on());
  for (double d : {0.01, 0.3, 1.0}) {
    drive.set(d);
    EXPECT_TRUE(drive.on());
    EXPECT_NEAR(drive.gain, std::pow(10.0, 1.5 * d), 1e-12);
    EXPECT_NEAR(drive.process(0.25), 0.25, 1e-15) << d;
    EXPECT_NEAR(drive.process(-0.25), -0.25, 1e-15) << d;
    EXPECT_LT(drive.process(1.0), 1.0);
  }
  drive.set(1.0);
  EXPECT_NEAR(drive.process(100.0), 0.25 / std::tanh(0.25 * 31.622776601683793), 1e-12);  // the ceiling
}

TEST(OriginVoiceChain, AmplitudeEnvelope) {
  const double decay = std::exp(-6.9 / (0.24 * kRate));
  const double release = std::exp(-6.9 / (0.68 * kRate));
  AmpEnvelope env;
  env.start(0.01);
  EXPECT_EQ(env.stage, AmpEnvelope::Attack);
  int frames = 0;
  while (env.stage == AmpEnvelope::Attack) env.next(1.0 / 480.0, decay, 0.72, release), ++frames;
  EXPECT_GE(frames, 480);
  EXPECT_LE(frames, 481);
  EXPECT_EQ(env.level, 1.0);
  // 0.72 + 0.28·c^n within 1e-5 of 0.72: n = ceil(ln(1e-5 / 0.28) / ln c) = 17097.
  frames = 0;
  while (env.stage == AmpEnvelope::Decay) env.next(1.0 / 480.0, decay, 0.72, release), ++frames;
  EXPECT_NEAR(frames, 17097, 1);
  EXPECT_EQ(env.level, 0.72);
  for (int i = 0; i < 1000; ++i) env.next(1.0 / 480.0, decay, 0.72, release);
  EXPECT_EQ(env.level, 0.72);
  // 0.72·c^n below 1e-4: n = ceil(ln(1e-4 / 0.72) / ln c) = 42015.
  env.release();
  frames = 0;
  while (env.stage == AmpEnvelope::Release) env.next(1.0 / 480.0, decay, 0.72, release), ++frames;
  EXPECT_NEAR(frames, 42015, 1);
  EXPECT_EQ(env.stage, AmpEnvelope::Off);
  EXPECT_EQ(env.next(1.0, decay, 0.72, release), 0.0);
  env.release();
  EXPECT_EQ(env.stage, AmpEnvelope::Off);

  // No attack: decay from 1; no decay or release time: at once.
  env.start(0.0);
  EXPECT_EQ(env.stage, AmpEnvelope::Decay);
  EXPECT_EQ(env.level, 1.0);
  EXPECT_EQ(env.next(1.0, 0.0, 0.5, 0.0), 0.5);
  EXPECT_EQ(env.stage, AmpEnvelope::Sustain);
  env.release();
  EXPECT_EQ(env.next(1.0, 0.0, 0.5, 0.0), 0.0);
  EXPECT_EQ(env.stage, AmpEnvelope::Off);
}

}  // namespace
}  // namespace zent::instruments::origin
