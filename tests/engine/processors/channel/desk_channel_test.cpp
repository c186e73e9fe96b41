// The desk channel's parts: the excess clipper, the drive glide, the core's
// delay and harmonics.
#include "engine/processors/channel/desk_channel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/support/allocation_counter.h"
#include "tests/engine/processors/harness.h"

namespace zent::dsp::desk {
namespace {

// The taps on both sides of the centre tap of a half-band filter. The centre tap is one half, so
// these twelve must add up to the other half for unity gain at DC. Tap i equals tap 11 - i, which
// keeps the phase linear.
TEST(DeskHalfband, SymmetricAndSumsToHalf) {
  double sum = 0.0;
  for (int i = 0; i < 12; ++i) {
    sum += deskHalfband[i];
    EXPECT_EQ(deskHalfband[i], deskHalfband[11 - i]);
  }
  EXPECT_NEAR(sum, 0.5, 1e-15);
  EXPECT_GT(deskHalfband[5], 0.3);  // the taps next to the centre carry most
  EXPECT_LT(deskHalfband[4], 0.0);
}

// The draw must be a pure function of seed and offset, in the half-open range from -1 to 1,
// because a unit's tolerances have to come out the same whenever it is configured again.
TEST(UnitDraw, RangeAndRepeatability) {
  for (uint32_t seed : {0u, 1u, 2u, 0xffffffffu}) {
    // The cast wraps a negative offset modulo 2^32, here to 0xc121b299, so offsets from the upper
    // half of the range are covered too.
    for (uint32_t offset : {0u, 0x0bd794d6u, static_cast<uint32_t>(-0x3ede4d67)}) {
      const double r = unitDraw(seed, offset);
      EXPECT_GE(r, -1.0);
      EXPECT_LT(r, 1.0);
      EXPECT_EQ(r, unitDraw(seed, offset));
    }
  }
  // Seeds 2 and 3 are the left and right side of one stereo unit, so neighbouring seeds must not
  // draw alike.
  EXPECT_NE(unitDraw(2, 5), unitDraw(3, 5));
}

// With these values the excess starts at w = 0.6 and the flat part at d = 2a - w = 1.8. k2 and k3
// weight the square and cube terms of the curve being clipped.
class Clipper : public ::testing::Test {
 protected:
  // The knee start w is passed before a, unlike the order of the fields below.
  void SetUp() override { clipper.configure(w, a, k2, k3); }
  const double a = 1.2;
  const double w = 0.6;
  const double k2 = 0.02;
  const double k3 = -0.05;
  ExcessClipper clipper;
};

TEST_F(Clipper, AntiderivativesMatchTheExcess) {
  const double h = 1e-5;
  // The points lie in each region on both sides of zero but more than h away from the edges at 0.6
  // and 1.8, so no difference quotient straddles two pieces.
  for (double x : {-3.0, -1.9, -1.5, -0.9, -0.3, 0.2, 0.7, 1.0, 1.7, 1.81, 2.5}) {
    EXPECT_NEAR((clipper.first(x + h) - clipper.first(x - h)) / (2 * h), clipper.excess(x), 1e-7) << x;
    EXPECT_NEAR((clipper.second(x + h) - clipper.second(x - h)) / (2 * h), clipper.first(x), 1e-7) << x;
  }
  const double d = 2 * a - w;
  // The pieces must join without a jump in the excess or its two antiderivatives, since a
  // difference taken across an edge would turn a jump into a spike.
  for (double edge : {w, d, -w, -d}) {
    EXPECT_NEAR(clipper.excess(edge - 1e-12), clipper.excess(edge + 1e-12), 1e-9) << edge;
    EXPECT_NEAR(clipper.first(edge - 1e-12), clipper.first(edge + 1e-12), 1e-9) << edge;
    EXPECT_NEAR(clipper.second(edge - 1e-12), clipper.second(edge + 1e-12), 1e-9) << edge;
  }
  // Flat beyond d: the curve minus the excess holds its end values.
  const auto curve = [&](double x) { return x + k2 * x * x + k3 * x * x * x - clipper.excess(x); };
  // The excess cancels the growth of the polynomial: the positive end holds 1.2 + 0.0648 - 0.2916
  // = 0.9732, the negative one -0.8436. The even k2 term makes them unequal.
  EXPECT_NEAR(curve(5.0), a + k2 * d * d + k3 * d * d * d, 1e-12);
  EXPECT_NEAR(curve(-5.0), -a + k2 * d * d - k3 * d * d * d, 1e-12);
}

TEST_F(Clipper, StepCases) {
  EXPECT_EQ(clipper.step(0.5), 0.0);  // all at most w
  clipper.clear();
  for (double x : {1.0, -2.5}) {
    // The result depends on earlier inputs, so the history is dropped before the next value fills
    // it.
    clipper.clear();
    clipper.step(x);
    clipper.step(x);
    EXPECT_EQ(clipper.step(x), clipper.excess(x)) << x;  // three equal inputs
  }
  // Slowly moving input: close to the excess of the middle input.
  clipper.clear();
  clipper.step(1.3);
  clipper.step(1.3001);
  EXPECT_NEAR(clipper.step(1.3002), clipper.excess(1.3001), 1e-6);
}

DeskChannel configured(int model, int role, double driveDb, uint32_t seed = 0, bool noise = false) {
  DeskChannel channel;
  channel.reset(48000);
  DeskSettings settings;
  settings.driveDb = driveDb;
  settings.seed = seed;
  settings.noise = noise;
  channel.configure(model, role, settings);
  return channel;
}

TEST(DeskChannel, ImpulseComesOutTwelveSamplesLater) {
  for (int model = 0; model < deskModelCount; ++model) {
    DeskChannel channel = configured(model, 0, 0);
    std::vector<double> in(64, 0.0), out(64, 0.0);
    in[0] = 0.01;
    // At index 12 the impulse has to appear; up to index 10 the output is exactly zero.
    channel.process(in.data(), out.data(), 64);
    // The nonlinear terms reach one sample further ahead, tiny for a small impulse.
    for (int i = 0; i < deskLatency - 1; ++i) EXPECT_EQ(out[i], 0.0) << "model " << model << " sample " << i;
    EXPECT_LT(std::fabs(out[deskLatency - 1]), 1e-4 * out[deskLatency]) << model;
    EXPECT_GT(out[deskLatency], 0.005) << model;
  }
}

TEST(DeskChannel, DriveGlidesHalfADecibelPerChunk) {
  DeskChannel channel = configured(0, 0, 0);
  std::vector<double> in(128, 0.0), out(128, 0.0);
  DeskSettings settings;
  settings.driveDb = 12;
  channel.configure(0, 0, settings);
  int chunks = 0;
  double previous = channel.driveGain();
  // The exact comparison ends the loop only if the glide lands on the target itself; the limit of
  // 100 stops it otherwise. A rise of 12 dB in steps of 0.5 dB takes 24 chunks.
  while (channel.driveGain() != std::pow(10.0, 12.0 / 20.0) && chunks < 100) {
    channel.process(in.data(), out.data(), 128);
    const double stepDb = 20 * std::log10(channel.driveGain() / previous);
    EXPECT_LE(stepDb, 0.5 + 1e-9);
    previous = channel.driveGain();
    ++chunks;
  }
  EXPECT_EQ(chunks, 24);
}

TEST(DeskChannel, HarmonicsBelowTheKneeFollowTheModel) {
  // Model 1 has no transformers: the core alone shapes the harmonics.
  const int frames = 48000;
  const double level = 0.25;
  const double ref = std::pow(10.0, -2.0 / 20.0);
  for (int role : {0, 1}) {
    DeskChannel channel = configured(1, role, 0, 6);
    const std::vector<double> in = test::sine(1000, level, frames);
    std::vector<double> out(frames);
    // Counting starts after both buffers exist, so what is counted is process itself, which must
    // not allocate.
    test::CountAllocations count;
    channel.process(in.data(), out.data(), frames);
    EXPECT_EQ(count.count(), 0);
    const RoleRecord& r = deskModels[1].roles[role];
    // Relative to the fundamental, the second harmonic rises with the level and the third with its
    // square. At 0.25 against a reference of 0.794 that is -10.04 dB and -20.08 dB on top of the
    // model's figures. The seeded draws shift both by the unit's tolerance, scaled by the spread.
    const double v = deskModels[1].spread;
    // The default load of 8 leaves the distortion factors alone.
    const double h2 = r.h2 + 20 * std::log10(1 + unitDraw(6, 0xb54a1dc3u) * 0.25 * v) +
                      20 * std::log10(level / ref);
    const double h3 = r.h3 + 20 * std::log10(1 + unitDraw(6, 0x3b35e82eu) * 0.2 * v) + 40 * std::log10(level / ref);
    const double f1 = test::toneMagnitude(out, 1000, 24000, frames);
    // The anti-aliasing of the core softens the harmonics by a few tenths of a dB.
    EXPECT_NEAR(20 * std::log10(test::toneMagnitude(out, 2000, 24000, frames) / f1), h2, 0.3) << role;
    EXPECT_NEAR(20 * std::log10(test::toneMagnitude(out, 3000, 24000, frames) / f1), h3, 0.3) << role;
  }
}

TEST(DeskChannel, SilenceFreezesAndLeavesOnlyNoise) {
  DeskChannel channel = configured(0, 0, 0, 4, true);
  const int frames = 48000;
  std::vector<double> out(frames);
  // A null input stands for silence; the late window leaves the start-up out of the noise
  // measurement.
  channel.process(nullptr, out.data(), frames);
  const double late = test::rms(out, 30000, frames);
  EXPECT_GT(late, 1e-7);
  EXPECT_LT(late, 1e-3);
}

}  // namespace
}  // namespace zent::dsp::desk
