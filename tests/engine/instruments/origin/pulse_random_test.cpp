// Seeded random values and the step pattern of pulse layers. The expected
// draws were worked out separately (Python, 32-bit arithmetic).
#include <gtest/gtest.h>

#include <vector>

#include "engine/instruments/origin/origin_pulse.h"
#include "engine/instruments/origin/origin_random.h"

namespace zent::instruments::origin {
namespace {

// Checks the random values a voice starts with and the step clock of pulse layers. The first test
// holds voiceRandom against fixed results. The others take a step length from pulseStepFrames,
// pass it to advancePulse and look at what the callback and the clock then show. One PulseClock
// has to be kept from call to call, because the position in the pattern lives in it.
TEST(OriginRandom, VoiceValuesFromSeedSerialAndLayer) {
  struct Case {
    uint32_t seed, serial, layer;
    uint32_t state;
    double noteRandom, hold0, hold1;
    uint32_t lfoState;
  };
  const Case cases[] = {
      {1, 1, 0, 0x0255b237u, -0.1980745792388916, 0.3405994176864624, 0.595028281211853, 0xcc29e30eu},
      {1, 2, 0, 0x9337a127u, 0.6569464206695557, 0.40599048137664795, 0.7278803586959839, 0xdd2b2f36u},
      {4242, 77, 3, 0x2e5bbfe5u, 0.7530901432037354, -0.1458054780960083, 0.9728057384490967, 0xfc84e6a6u},
  };
  for (const Case& c : cases) {
    const VoiceRandom r = voiceRandom(c.seed, c.serial, c.layer);
    EXPECT_EQ(r.state, c.state) << c.serial;
    // Compared without tolerance, so a changed order of draws or a different rounding shows up
    // here.
    EXPECT_EQ(r.noteRandom, c.noteRandom) << c.serial;
    EXPECT_EQ(r.hold[0], c.hold0) << c.serial;
    EXPECT_EQ(r.hold[1], c.hold1) << c.serial;
    EXPECT_EQ(r.lfoState, c.lfoState) << c.serial;
  }
}

struct Fired {
  std::vector<int64_t> frames, gateEnds;
};

// `a` is the last frame of a piece, inclusive, hence the start at 15. With upTo 35999 there are
// 2250 calls covering frames 0 to 35999, and a step at 36000 stays out.
Fired run(const LayerState& layer, bool gated, int64_t upTo, uint32_t seed = 1, uint32_t serial = 1) {
  Fired fired;
  PulseClock clock;
  const double d = pulseStepFrames(layer.rate, 120.0, 48000.0);
  // In pieces of 16 frames, as the control ticks call it.
  for (int64_t a = 15; a <= upTo; a += 16)
    advancePulse(clock, layer, 3, seed, serial, gated, d, a, [&] {
      // During the callback nextStep still holds the frame of the step being fired; it moves on
      // afterwards.
      fired.frames.push_back(clock.nextStep);
      fired.gateEnds.push_back(clock.gateEnd);
    });
  return fired;
}

LayerState pulseLayer(int pattern, int steps, double chance, double swing) {
  LayerState layer;
  layer.pulse = true;
  layer.rate = 2;  // quarter beats: 6000 frames at 120 bpm and 48 kHz
  layer.pattern = pattern;
  layer.steps = steps;
  layer.chance = chance;
  layer.swing = swing;
  layer.gate = 0.5;
  return layer;
}

TEST(OriginPulse, StepLengths) {
  const double want[5] = {24000, 12000, 6000, 8000, 4000};
  for (int rate = 0; rate < 5; ++rate) EXPECT_DOUBLE_EQ(pulseStepFrames(rate, 120.0, 48000.0), want[rate]);
  // A rate past the end of the table takes the last length.
  EXPECT_DOUBLE_EQ(pulseStepFrames(9, 120.0, 48000.0), 4000);
}

TEST(OriginPulse, Patterns) {
  struct Case {
    const char* what;
    LayerState layer;
    bool gated;
    std::vector<int64_t> frames;
  };
  // Bit n of the pattern is step n, and the count wraps at `steps`: 0b101 over 3 fires steps 0, 2,
  // 3 and 5. Swing 0.75 delays odd steps by 0.75 · 6000 / 2 = 2250 frames.
  const Case cases[] = {
      {"pattern 0", pulseLayer(0, 16, 1.0, 0.0), true, {}},
      {"every step", pulseLayer(65535, 16, 1.0, 0.0), true, {0, 6000, 12000, 18000, 24000, 30000}},
      {"steps 0 and 2 of 3", pulseLayer(0b101, 3, 1.0, 0.0), true, {0, 12000, 18000, 30000}},
      {"swing 75", pulseLayer(65535, 16, 1.0, 0.75), true, {0, 8250, 12000, 20250, 24000, 32250}},
      {"not held", pulseLayer(65535, 16, 1.0, 0.0), false, {}},
      // Chance 50, seed 1, serial 1, layer 3: the draws below 0.5 are those of steps 6, 7, 8, 11, 13, 15.
      {"chance 50", pulseLayer(65535, 16, 0.5, 0.0), true, {36000, 42000, 48000, 66000, 78000, 90000}},
  };
  for (const Case& c : cases) {
    const int64_t upTo = c.layer.chance < 1.0 ? 95999 : 35999;
    const Fired fired = run(c.layer, c.gated, upTo);
    EXPECT_EQ(fired.frames, c.frames) << c.what;
    // Gate 0.5 of 6000 frames is 3000, counted from the delayed onset when a step is swung.
    for (size_t i = 0; i < fired.frames.size(); ++i) EXPECT_EQ(fired.gateEnds[i], fired.frames[i] + 3000) << c.what;
  }
}

TEST(OriginPulse, StepZeroFiresAtOnceAndTheCounterRunsOnSilentSteps) {
  PulseClock clock;
  int fired = 0;
  advancePulse(clock, pulseLayer(0, 16, 1.0, 0.0), 0, 1, 1, true, 6000.0, 0, [&] { ++fired; });
  EXPECT_EQ(fired, 0);
  EXPECT_EQ(clock.counter, 1);
  EXPECT_EQ(clock.nextStep, 6000);
  PulseClock first;
  // `fired` is still 0 here, so the 1 below comes from this call alone.
  advancePulse(first, pulseLayer(1, 16, 1.0, 0.0), 0, 1, 1, true, 6000.0, 0, [&] { ++fired; });
  EXPECT_EQ(fired, 1);
}

}  // namespace
}  // namespace zent::instruments::origin
