// "zent-clipper": latency per engine and rate, transparency below the knee,
// the safe ceiling bit for bit, monitoring outputs, silence and meters, and
// the alias level of each engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keeps the length: the first `by` samples are zero and the last `by` inputs fall off the end. A
// gain of 1 leaves each value bit for bit, which the exact comparisons below rely on. `by` must
// not be negative.
std::vector<double> delayed(const std::vector<double>& x, int by, double gain = 1.0) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = static_cast<size_t>(by); i < x.size(); ++i) y[i] = x[i - static_cast<size_t>(by)] * gain;
  return y;
}

// The largest float not above c, found by stepping floats down from above.
double safeCeiling(double c) {
  // The cast may round to either side of c, so the search starts one float higher and steps down
  // until it is no longer above c. This holds for positive c below 2.
  float f = std::nextafter(static_cast<float>(c), 2.0f);
  while (static_cast<double>(f) > c) f = std::nextafter(f, 0.0f);
  return f;
}

TEST(Clipper, LatencyPerEngineAndRateAndTransparencyBelowTheKnee) {
  struct Case {
    double rate;
    int latency[3];
  };
  // Engine 3 grows with the rate: from 96 to 192 kHz it gains 192 frames, which is 2 ms of the
  // added rate. Engines 1 and 2 change by only a few frames.
  for (const Case c : {Case{48000, {148, 151, 276}}, Case{44100, {148, 151, 268}}, Case{96000, {144, 149, 370}},
                       Case{192000, {144, 149, 562}}, Case{768000, {144, 149, 1714}}}) {
    for (int engine = 1; engine <= 3; ++engine) {
      SCOPED_TRACE(testing::Message() << c.rate << " engine " << engine);
      auto p = makePrepared("zent-clipper", {{"engine", static_cast<double>(engine)}}, 256, c.rate);
      EXPECT_EQ(p->latency(), c.latency[engine - 1]);
      const std::vector<double> x = sine(997, 0.5, 6000, c.rate);  // -6 dBFS
      // The second channel carries a different signal, so swapped or mixed channels would show.
      const std::vector<double> y = noise(14, 0.5, 6000);
      const Blocks run = runBlocks(*p, {{x, y}}, 6000, 256);
      EXPECT_EQ(run.out[0], delayed(x, c.latency[engine - 1]));
      EXPECT_EQ(run.out[1], delayed(y, c.latency[engine - 1]));
    }
  }
}

TEST(Clipper, EngineChoiceFollowsTheStoredValue) {
  struct Case {
    double engine;
    int latency;
  };
  // One processor takes all the values in turn, so a change of engine after prepare must show in
  // latency() at once. Halves round up, values outside 1 to 3 go to the nearer end, and NaN
  // selects engine 1. The three latencies differ, so each one identifies its engine.
  auto p = makePrepared("zent-clipper", {});
  for (const Case c : {Case{1.49, 148}, Case{1.5, 151}, Case{2.49, 151}, Case{2.5, 276}, Case{kNaN, 148},
                       Case{-3, 148}, Case{7, 276}}) {
    setParam(*p, "engine", c.engine);
    EXPECT_EQ(p->latency(), c.latency) << c.engine;
  }
}

TEST(Clipper, WetOutputNeverExceedsTheSafeCeiling) {
  for (double rate : {44100.0, 48000.0, 96000.0, 192000.0, 768000.0}) {
    std::vector<double> square(8000);
    // Integer division flips the sign every 37 samples, giving full-scale steps.
    for (size_t i = 0; i < square.size(); ++i) square[i] = (i / 37) % 2 ? 1.0 : -1.0;
    // The sine has a period of 3.7 samples, so its samples fall at changing points of the wave.
    const std::vector<std::vector<double>> signals = {square, noise(15, 4.0, 8000), sine(rate / 3.7, 2.0, 8000, rate)};
    for (double ceiling : {-1.0, -0.3, -30.0}) {
      // The ceiling parameter stops at -24 dB, which is 0.0631 as a factor, so the -30 case is
      // held to that value.
      const double safe = safeCeiling(ceiling < -24 ? 0.06309573444801933 : std::pow(10.0, ceiling / 20.0));
      for (int engine = 1; engine <= 3; ++engine) {
        for (double knee : {0.0, 6.0}) {
          auto p = makePrepared("zent-clipper",
                                {{"engine", static_cast<double>(engine)}, {"ceiling", ceiling}, {"knee", knee}, {"drive", 6}},
                                128, rate);
          // The three signals pass through the same processor one after another, so the ceiling
          // must also hold where one signal gives way to the next.
          for (const auto& x : signals) {
            const Blocks run = runBlocks(*p, {{x, square}}, 8000, 128);
            double peak = 0.0;
            for (const auto& channel : run.out) {
              for (double v : channel) peak = std::max(peak, std::fabs(v));
            }
            EXPECT_LE(peak, safe) << rate << " ceiling " << ceiling << " engine " << engine;
            // Without a lower bound, an output of plain silence would pass the ceiling check.
            EXPECT_GT(peak, 0.5 * safe);
          }
        }
      }
    }
  }
}

TEST(Clipper, DeltaIsDryMinusWetAndMixZeroIsTheDrivenDry) {
  const double drive = std::pow(10.0, 6.0 / 20.0);
  const std::vector<double> x = noise(16, 1.0, 4000);
  for (int engine = 1; engine <= 3; ++engine) {
    SCOPED_TRACE(engine);
    const double e = engine;
    auto wet = makePrepared("zent-clipper", {{"engine", e}, {"drive", 6}});
    // The expected difference uses the full wet signal, so "mix" at 0.3 must have no effect while
    // "delta" is on.
    auto delta = makePrepared("zent-clipper", {{"engine", e}, {"drive", 6}, {"delta", 1}, {"mix", 0.3}});
    auto dry = makePrepared("zent-clipper", {{"engine", e}, {"drive", 6}, {"mix", 0}});
    // "unity" takes the drive of about 1.995 out again, which brings the dry path back to the
    // input level.
    auto undone = makePrepared("zent-clipper", {{"engine", e}, {"drive", 6}, {"mix", 0}, {"unity", 1}});
    const Blocks w = runBlocks(*wet, {{x}}, 4000, 128);
    const Blocks d = runBlocks(*delta, {{x}}, 4000, 128);
    const Blocks m = runBlocks(*dry, {{x}}, 4000, 128);
    const Blocks u = runBlocks(*undone, {{x}}, 4000, 128);
    // Even at mix 0 the dry path is as late as the wet one; otherwise the two could not be
    // subtracted sample by sample.
    const std::vector<double> driven = delayed(x, wet->latency(), drive);
    for (size_t i = 0; i < x.size(); ++i) {
      EXPECT_NEAR(d.out[0][i], driven[i] - w.out[0][i], 1e-15) << i;
      EXPECT_EQ(m.out[0][i], driven[i]) << i;
      EXPECT_NEAR(u.out[0][i], driven[i] / drive, 1e-15) << i;
    }
  }
}

TEST(Clipper, SilenceSkipsAndTheNextSoundResumes) {
  for (int engine = 1; engine <= 3; ++engine) {
    auto p = makePrepared("zent-clipper", {{"engine", static_cast<double>(engine)}, {"drive", 12}});
    std::vector<double> x = noise(17, 1.0, 2000);
    x.resize(2000 + 60000, 0.0);  // long enough for the limiter's gain to recover
    const Blocks first = runBlocks(*p, {{x}}, 62000, 128);
    // The noise ends at 2000 and the longest latency at this rate is 276, so from 2400 on nothing
    // of it may be left.
    for (size_t i = 2000 + 400; i < x.size(); ++i) ASSERT_EQ(first.out[0][i], 0.0) << i;
    // A quiet tone after the skip comes through exactly, driven and delayed.
    const std::vector<double> tone = sine(440, 0.1, 3000);
    const Blocks after = runBlocks(*p, {{tone}}, 3000, 128);
    // The tone peaks at about 0.4 after the drive and passes unclipped. The comparison also covers
    // the first samples, which must be zero, so no remains of the earlier noise may come out
    // there.
    EXPECT_EQ(after.out[0], delayed(tone, p->latency(), std::pow(10.0, 12.0 / 20.0))) << engine;
  }
}

TEST(Clipper, MetersPublishOnlyWhenSomethingIsTakenOff) {
  auto quiet = makePrepared("zent-clipper", {});
  EXPECT_TRUE(runBlocks(*quiet, {{sine(440, 0.5, 24000)}}, 24000, 128).meters.empty());

  auto hot = makePrepared("zent-clipper", {{"drive", 12}});
  const Blocks run = runBlocks(*hot, {{sine(440, 0.5, 24000)}}, 24000, 128);
  // An assertion that stops the test, because the next lines index the first meter reading.
  ASSERT_FALSE(run.meters.empty());
  EXPECT_EQ(run.meters[0].size(), 1u);
  // The driven peak is 0.5 x 3.98 = 1.99, about 6 dB above full scale, and that is the reduction
  // to be reported.
  EXPECT_NEAR(run.meters[0][0], 6.0, 0.5);  // 12 dB drive on a -6 dB sine
  double value;
  // With 0 as the second argument no values may be returned; `value` is never set or read here.
  EXPECT_EQ(hot->readMeters(&value, 0), 0);
}

TEST(Clipper, OneOutputChannelTakesTheLeft) {
  // The right input is much quieter and comes from another seed, so taking it, or a sum of both,
  // could not match the left output.
  const std::vector<double> x = noise(18, 2.0, 2048), y = noise(19, 0.2, 2048);
  auto stereo = makePrepared("zent-clipper", {});
  auto mono = makePrepared("zent-clipper", {});
  EXPECT_EQ(runBlocks(*mono, {{x, y}}, 2048, 128, 1).out[0], runBlocks(*stereo, {{x, y}}, 2048, 128).out[0]);
}

TEST(Clipper, MemoryExhaustionInPrepareReachesTheCaller) {
  auto p = dsp::createProcessor("zent-clipper", 12);
  // Set up after the processor exists, so the failure strikes in prepare. As the later local it is
  // also destroyed first, before the processor is freed.
  FailLargeAllocations fail(1000);
  EXPECT_THROW(p->prepare(128, 48000), std::bad_alloc);
}

// Power of the components of a 5 kHz tone's output below `top` that are not
// its harmonics (aliases fold onto other multiples of 1 kHz), relative to
// the fundamental, in dB.
double aliasLevel(const std::vector<double>& y, int from, int top) {
  // At 48 kHz the window is 0.1 s, so each multiple of 1 kHz also fits a whole number of periods
  // and the strong fundamental does not leak into the small components measured beside it.
  const int to = from + 4800;  // 500 whole periods
  const double fundamental = toneMagnitude(y, 5000, from, to);
  double aliases = 0.0;
  // `top` itself is left out: 24000 ends at 23 kHz and so includes the folded 25 kHz harmonic,
  // while 20000 ends at 19 kHz.
  for (int f = 1000; f < top; f += 1000) {
    if (f % 5000 == 0) continue;
    const double m = toneMagnitude(y, f, from, to);
    aliases += m * m;
  }
  // A ratio of powers, hence the factor 10. With no aliases at all the result is minus infinity,
  // which still passes the upper bounds below.
  return 10.0 * std::log10(aliases / (fundamental * fundamental));
}

TEST(Clipper, AntialiasedEnginesAliasLess) {
  // A -6 dBFS 5 kHz tone driven 12 dB into the clip. The 25 kHz harmonic
  // folds to 23 kHz through the half-band filters' transition band in
  // engines 1 and 2; engine 3's low-pass removes it. Below 20 kHz the ADAA
  // engines leave only rounding.
  const std::vector<double> x = sine(5000, 0.5, 12032);
  // Four entries so that the engine number is the index; entry 0 stays unused.
  double full[4] = {}, audible[4] = {};
  for (int engine = 1; engine <= 3; ++engine) {
    auto p = makePrepared("zent-clipper", {{"engine", static_cast<double>(engine)}, {"drive", 12}});
    const Blocks run = runBlocks(*p, {{x}}, 12032, 128);
    full[engine] = aliasLevel(run.out[0], 6000, 24000);
    audible[engine] = aliasLevel(run.out[0], 6000, 20000);
    std::printf("[ alias    ] engine %d: %.1f dB to 24 kHz, %.1f dB to 20 kHz\n", engine, full[engine], audible[engine]);
  }
  EXPECT_LT(full[1], -45.0);
  EXPECT_LT(audible[1], -60.0);
  // Engine 2 is compared with engine 1 only below 20 kHz, since the 23 kHz component passes both.
  // Engine 3 must win by 40 dB in both ranges.
  EXPECT_LT(audible[2], audible[1] - 40.0);
  EXPECT_LT(full[3], full[1] - 40.0);
  EXPECT_LT(audible[3], audible[1] - 40.0);
}

}  // namespace
}  // namespace zent::test
