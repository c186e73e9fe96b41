// "zent-air-prime": latency, the pure delayed copy with every effect at
// zero, the tape de-emphasis as the exact inverse of its emphasis, glint's
// reading, widening of mono air, the tape meter, the loudness offset that
// only ever lowers, listen modes, block independence, silence and careless
// callers.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/mix/make_processor.h"
#include "engine/processors/enhancers/air_shelf.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/enhancers/delayed_copy.h"
#include "tests/engine/processors/enhancers/enhancer_checks.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Runs the enhancer on synthetic noise and sines and compares what comes out with a reference.
// Where the enhancer should add nothing, the reference is the input delayed by the latency and the
// match must be exact. Where it does add something, the tests compare runs that differ in one
// setting, or bound an RMS level or a meter reading. A processor carries state from block to
// block, so runs to be compared start from freshly prepared ones. The tape filter pair is tested
// on its coefficients alone, without a processor.
constexpr double kPi = 3.141592653589793;

// Every effect at zero.
const std::initializer_list<Param> kIdle = {{"air", 0}, {"texture", 0}, {"tape", 0}, {"smooth", 0}, {"wide", 0},
                                            {"glint", 0}};

// Bright test signal: the tape meter stays at 0 for a 200 Hz sine even at 0.5, so the energy has
// to sit high to move it.
std::vector<double> highNoise(unsigned seed, double amplitude, int frames) {
  return highPassed(noise(seed, amplitude, frames), 6000, 1);
}

TEST(AirPrime, LatencyIsTheModelsAtEveryRate) {
  EXPECT_EQ(dsp::createProcessor("zent-air-prime", 14)->latency(), 91);
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    auto p = makePrepared("zent-air-prime", {}, 512, rate);
    // The latency does not scale with the rate: 44100 and 48000 both give 91 samples, 96000 gives
    // 89. The 60000 merely separates the rates listed here.
    EXPECT_EQ(p->latency(), rate < 60000 ? 91 : 89);
    auto idle = makePrepared("zent-air-prime", kIdle, 512, rate);
    const std::vector<double> x = noise(2, 0.5, 4000);
    // The expected delay comes from the processor's own report, so a reported latency one sample
    // away from the real delay fails here.
    EXPECT_EQ(runBlocks(*idle, {{x, x}}, 4000, 512).out[0], delayedFloat(x, idle->latency())) << rate;
  }
}

TEST(AirPrime, TapeDeEmphasisIsTheExactInverseOfItsEmphasis) {
  for (double rate : {44100.0, 48000.0, 96000.0}) {
    dsp::BiquadCoeffs shelf;
    dsp::designAirShelf({rate, 6500, 12, 0.6}, shelf);
    const dsp::BiquadCoeffs inverse = dsp::inverseOf(shelf);
    for (double f = 10; f < rate / 2; f *= 1.05) {
      // z stands for a delay of one sample, e^(-jw), so the polynomials below use rising powers of
      // z, with the leading denominator coefficient taken as 1.
      const std::complex<double> z = std::polar(1.0, -2 * kPi * f / rate);
      const auto h = [&](const dsp::BiquadCoeffs& c) {
        return (c.b0 + c.b1 * z + c.b2 * z * z) / (1.0 + c.a1 * z + c.a2 * z * z);
      };
      // Subtracting 1 from the complex product checks phase as well as magnitude; a pair that only
      // cancelled in level would fail.
      EXPECT_NEAR(std::abs(h(shelf) * h(inverse) - 1.0), 0.0, 1e-9) << rate << " " << f;
    }
    // The poles of the inverse are the zeros of the shelf, so a stable shelf alone does not
    // guarantee a stable inverse.
    EXPECT_TRUE(dsp::strictlyStable(inverse.a1, inverse.a2));
  }
}

TEST(AirPrime, GlintReadsNegativeAsNoneAndCapsAtSixDecibels) {
  const std::vector<double> x = noise(4, 0.3, 6000);
  const auto run = [&](double glint) {
    auto p = makePrepared("zent-air-prime", {{"glint", glint}, {"tape", 0}});
    return runBlocks(*p, {{x, x}}, 6000, 512).out[0];
  };
  EXPECT_EQ(run(-3), run(0));
  EXPECT_EQ(run(10), run(6));
  // Without this, the two equalities above would also pass if glint had no effect at all.
  EXPECT_NE(run(6), run(0));
}

TEST(AirPrime, WideOneOnAMonoInputRemovesTheAddedAir) {
  const std::vector<double> x = noise(5, 0.3, 6000);
  // autoGain is off because a loudness offset would scale the output and break the exact match
  // with the delayed input.
  auto p = makePrepared("zent-air-prime", {{"wide", 1}, {"tape", 0}, {"texture", 0.8}, {"glint", 4}, {"autoGain", 0}});
  EXPECT_EQ(runBlocks(*p, {{x}}, 6000, 512).out[0], delayedFloat(x, 91));
  // On a stereo input the side of the air stays.
  auto q = makePrepared("zent-air-prime", {{"wide", 1}, {"tape", 0}, {"autoGain", 0}, {"listen", 1}});
  // The two channels carry different noise, so their difference is not zero and some air survives
  // full widening.
  const Blocks stereo = runBlocks(*q, {{x, noise(6, 0.3, 6000)}}, 6000, 512);
  EXPECT_GT(rms(stereo.out[0], 1000, 6000), 1e-3);
}

// A loud bright input drives the tape softening up to 8 tape dB; a quiet or
// a dull one leaves it at 0.
TEST(AirPrime, TapeMeterRisesOnLoudBrightInputOnly) {
  const int frames = 24000;
  const auto tapeMeter = [&](const std::vector<double>& x) {
    auto p = makePrepared("zent-air-prime", {{"tape", 1}});
    // Index 1 of a meter set is the tape reading. The run must be long enough for sets to be
    // published: the first needs more than 2399 samples.
    return largestMeter(runBlocks(*p, {{x, x}}, frames, 128), 1);
  };
  const double loud = tapeMeter(highNoise(7, 0.9, frames));
  EXPECT_GT(loud, 2.0);
  EXPECT_LE(loud, 8.0 + 1e-9);
  EXPECT_EQ(tapeMeter(highNoise(7, 0.001, frames)), 0.0);
  EXPECT_EQ(tapeMeter(sine(200, 0.5, frames)), 0.0);
}

TEST(AirPrime, TheLoudnessOffsetOnlyEverLowers) {
  const std::vector<double> x = noise(8, 0.2, 4096);
  for (double voice : {0.0, 1.0, 2.0}) {
    for (double air : {2.0, 12.0}) {
      auto on = makePrepared("zent-air-prime", {{"voice", voice}, {"air", air}, {"glint", 3}, {"tape", 0}});
      auto off = makePrepared("zent-air-prime", {{"voice", voice}, {"air", air}, {"glint", 3}, {"tape", 0}, {"autoGain", 0}});
      const std::vector<double> y = runBlocks(*on, {{x, x}}, 4096, 512).out[0];
      const std::vector<double> z = runBlocks(*off, {{x, x}}, 4096, 512).out[0];
      // The two runs differ only in autoGain, so the ratio is the offset itself. Starting at 200
      // skips the 91 samples of latency, and the floor of 0.5 allows a cut of about 6 dB.
      const double ratio = rms(y, 200, 4096) / rms(z, 200, 4096);
      EXPECT_LT(ratio, 1.0) << voice << " " << air;
      EXPECT_GT(ratio, 0.5) << voice << " " << air;
    }
  }
  // With autoGain off the output gain is exactly 10^(out / 20).
  auto plain = makePrepared("zent-air-prime", {{"autoGain", 0}, {"out", -6}, {"air", 0}, {"texture", 0}, {"tape", 0}});
  // With out at -6 the expected factor is 10^(-0.3), about 0.501.
  EXPECT_EQ(runBlocks(*plain, {{x, x}}, 4096, 512).out[0], delayedFloat(x, 91, std::pow(10.0, -6.0 / 20)));
}

TEST(AirPrime, ListenModes) {
  const std::vector<double> x = noise(9, 0.3, 6000);
  auto idle = makePrepared("zent-air-prime", {{"air", 0}, {"texture", 0}, {"tape", 0}, {"listen", 1}});
  EXPECT_EQ(rms(runBlocks(*idle, {{x, x}}, 6000, 512).out[0], 0, 6000), 0.0);
  // Listen 2 gives what smoothing takes away, so it is silent until smooth is raised, as the last
  // case does.
  auto removed = makePrepared("zent-air-prime", {{"listen", 2}});
  EXPECT_EQ(rms(runBlocks(*removed, {{x, x}}, 6000, 512).out[0], 0, 6000), 0.0);
  auto smoothing = makePrepared("zent-air-prime", {{"listen", 2}, {"smooth", 1}});
  EXPECT_GT(rms(runBlocks(*smoothing, {{x, x}}, 6000, 512).out[0], 1000, 6000), 1e-3);
}

TEST(AirPrime, OutputDoesNotDependOnTheBlockSize) {
  expectTheSameOutputAtEveryBlockSize(
      [] { return makePrepared("zent-air-prime", {{"smooth", 0.7}, {"wide", 0.5}, {"glint", 3}, {"tape", 0.8}}, 512); },
      {highNoise(10, 0.8, 16000), noise(11, 0.3, 16000)},
      [](dsp::Processor& p) {
        setParam(p, "air", 9);
        setParam(p, "voice", 1);
        setParam(p, "smooth", 0);
        setParam(p, "texture", 0.9);
      },
      1);
}

TEST(AirPrime, SilenceEndsInExactZerosAndResumes) {
  auto p = makePrepared("zent-air-prime", {{"smooth", 0.5}, {"glint", 2}});
  expectSilenceEndsInExactZerosAndResumes(*p, highNoise(12, 0.8, 40000));
}

TEST(AirPrime, CarelessInputAndOutputs) {
  expectCarelessCallersServed("zent-air-prime", noise(13, 0.5, 2048), {{"smooth", 1}, {"glint", 6}}, {},
                              noise(14, 0.5, 2048));
}

TEST(AirPrime, MetersFirstAppearOnTheGridPast2399Samples) {
  const std::vector<double> x = highNoise(15, 0.8, 4000);
  auto p = makePrepared("zent-air-prime", {{"tape", 1}, {"smooth", 1}});
  // Sets appear at block ends: 2432 is 19 blocks of 128, the first multiple past 2399, while the
  // 18 blocks below stop at 2304 and publish nothing.
  const Blocks run = runBlocks(*p, {{x, x}}, 2432, 128);
  ASSERT_EQ(run.meters.size(), 1u);
  EXPECT_EQ(run.meters[0].size(), 3u);
  auto q = makePrepared("zent-air-prime", {{"tape", 1}, {"smooth", 1}});
  EXPECT_TRUE(runBlocks(*q, {{x, x}}, 2304, 128).meters.empty());
}

TEST(AirPrime, MemoryExhaustionInPrepareIsASentence) {
  engine::Stage stage;
  stage.processor = "zent-air-prime";
  expectShortageOfMemoryIsASentence(stage);
}

}  // namespace
}  // namespace zent::test
