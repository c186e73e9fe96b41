// "zent-vocal-air": latency with and without harmonics, the pure copy at
// zero air, sibilance ducking of the added air, the harshness cut, auto
// gain against the loudness offset worked here, listen modes, meters,
// block independence, silence and careless callers.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/mix/make_processor.h"
#include "engine/processors/enhancers/loudness_weights.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/enhancers/delayed_copy.h"
#include "tests/engine/processors/enhancers/enhancer_checks.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Two uses: as a careless parameter value, and in the auto gain cases as the mark for "no number
// worked out beforehand".
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.141592653589793;

// A steady vowel-like tone: harmonics of 200 Hz falling 1/k up to 3 kHz.
std::vector<double> vowel(int frames) {
  std::vector<double> x(static_cast<size_t>(frames), 0.0);
  for (int k = 1; k <= 15; ++k) {
    // The partials run from 0.3 at 200 Hz down to 0.02 at 3000 Hz, and the whole repeats every 240
    // samples.
    for (int n = 0; n < frames; ++n) x[static_cast<size_t>(n)] += 0.3 / k * std::sin(2 * kPi * 200 * k * n / 48000.0);
  }
  return x;
}

// Noise above 5 kHz (two cookbook high-pass sections) in bursts of 9600
// samples every 19200, starting at 9600.
std::vector<double> sibilantBursts(int frames) {
  // The noise is filtered before it is gated, so no filter tail runs on into the gaps: they hold
  // exact zeros. In 48000 frames the bursts cover 9600 to 19199 and 28800 to 38399.
  std::vector<double> x = highPassed(noise(21, 0.9, frames), 5000, 2);
  for (int n = 0; n < frames; ++n) {
    if ((n % 19200) < 9600) x[static_cast<size_t>(n)] = 0;
  }
  return x;
}

// The result has the length of a, so b must be at least as long.
std::vector<double> sum(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> y(a.size());
  for (size_t i = 0; i < a.size(); ++i) y[i] = a[i] + b[i];
  return y;
}

TEST(VocalAir, LatencyFollowsHarmonicsAtPrepare) {
  EXPECT_EQ(makePrepared("zent-vocal-air", {})->latency(), 0);
  // Latency is in samples and depends on the rate as well: 91 at the default 48 kHz, 89 at 96 kHz.
  EXPECT_EQ(makePrepared("zent-vocal-air", {{"harmonics", 1}})->latency(), 91);
  EXPECT_EQ(makePrepared("zent-vocal-air", {{"harmonics", 1}}, 512, 96000)->latency(), 89);
  // 0.5 still counts as off, while 0.7 below counts as on.
  EXPECT_EQ(makePrepared("zent-vocal-air", {{"harmonics", 0.5}})->latency(), 0);
  // The key goes in as pointer and length, 14 characters. This processor is never prepared: its
  // latency has to follow the parameter all the same.
  auto p = dsp::createProcessor("zent-vocal-air", 14);
  EXPECT_EQ(p->latency(), 0);
  setParam(*p, "harmonics", 0.7);
  EXPECT_EQ(p->latency(), 91);
  // NaN must not leave the earlier 0.7 in force; the latency falls back to 0.
  setParam(*p, "harmonics", kNaN);
  EXPECT_EQ(p->latency(), 0);
}

TEST(VocalAir, ZeroAirWithoutTheExciterIsAPureCopy) {
  const std::vector<double> x = noise(3, 0.5, 6000);
  auto plain = makePrepared("zent-vocal-air", {{"air", 0}});
  EXPECT_EQ(runBlocks(*plain, {{x, x}}, 6000, 512).out[0], x);
  for (double rate : {48000.0, 96000.0}) {
    auto delayed = makePrepared("zent-vocal-air", {{"air", 0}, {"harmonics", 1}}, 512, rate);
    // The delay is asked of the processor because it differs between the two rates. The comparison
    // is exact, with no tolerance.
    EXPECT_EQ(runBlocks(*delayed, {{x, x}}, 6000, 512).out[1], delayedFloat(x, delayed->latency()));
  }
}

// The detector reads the undelayed input, so the ducking gain leads the
// delayed air by the latency: the comparison holds without ducking.
TEST(VocalAir, ExciteZeroIsTheExciterlessOutputDelayed) {
  const std::vector<double> x = sum(vowel(24000), sibilantBursts(24000));
  auto without = makePrepared("zent-vocal-air", {{"smooth", 3}, {"essRange", 0}});
  auto with = makePrepared("zent-vocal-air", {{"smooth", 3}, {"essRange", 0}, {"harmonics", 1}});
  const std::vector<double> a = runBlocks(*without, {{x, x}}, 24000, 512).out[0];
  const std::vector<double> b = runBlocks(*with, {{x, x}}, 24000, 512).out[0];
  // Output n of the delayed run belongs to output n - 91 of the other, so the first pair is b[91]
  // and a[0]. Starting lower would wrap the unsigned index.
  for (size_t n = 91; n < a.size(); ++n) ASSERT_NEAR(b[n], a[n - 91], 1e-7) << n;
}

TEST(VocalAir, TheExciterAddsHarmonicsOfItsBand) {
  // The second harmonic of 3 kHz falls on 6 kHz. The window of 36000 samples holds whole cycles of
  // both (2250 and 4500), so the strong fundamental does not leak into the measured bin.
  const std::vector<double> x = sine(3000, 0.3, 48000);
  auto p = makePrepared("zent-vocal-air", {{"air", 0}, {"harmonics", 1}, {"excite", 1}});
  const Blocks run = runBlocks(*p, {{x, x}}, 48000, 512);
  const double second = toneMagnitude(run.out[0], 6000, 12000, 48000);
  EXPECT_GT(20 * std::log10(second / 0.3), -50.0);
  // The same setup with excite at 0 is the control: it shows that the 6 kHz tone comes from the
  // exciter and not from the delay path.
  auto off = makePrepared("zent-vocal-air", {{"air", 0}, {"harmonics", 1}, {"excite", 0}});
  EXPECT_LT(toneMagnitude(runBlocks(*off, {{x, x}}, 48000, 512).out[0], 6000, 12000, 48000), 1e-7);
}

// Sibilant bursts over a steady vowel duck the added air; the vowel alone
// does not.
TEST(VocalAir, SibilanceDucksTheAddedAir) {
  const int frames = 48000;
  const std::vector<double> v = vowel(frames), s = sibilantBursts(frames), x = sum(v, s);
  // Listen mode 2 puts out only what the ducking takes away, so the output's level measures the
  // ducking directly.
  auto ducking = makePrepared("zent-vocal-air", {{"air", 9}, {"essRange", 1}, {"essSens", 1}, {"listen", 2}});
  const Blocks run = runBlocks(*ducking, {{x, x}}, frames, 128);
  EXPECT_GT(largestMeter(run, 1), 0.9);
  // The ducked part of the air is large within the bursts and nothing in the
  // vowel alone (after the release has died away).
  EXPECT_GT(rms(run.out[0], 10000, 14000), 0.02);
  // The first burst ends at 19200 and the next starts at 28800. This window opens 7800 samples
  // after the one, leaving time for the release, and closes 100 samples before the other.
  EXPECT_LT(rms(run.out[0], 27000, 28700), 1e-6);
  auto vowelOnly = makePrepared("zent-vocal-air", {{"air", 9}, {"essRange", 1}, {"essSens", 1}, {"listen", 2}});
  const Blocks calm = runBlocks(*vowelOnly, {{v, v}}, frames, 128);
  EXPECT_LT(largestMeter(calm, 1), 0.05);
  // With no range the same bursts must give no ducking at all, hence exact zeros rather than a
  // small limit.
  auto noRange = makePrepared("zent-vocal-air", {{"air", 9}, {"essRange", 0}, {"essSens", 1}, {"listen", 2}});
  const Blocks none = runBlocks(*noRange, {{x, x}}, frames, 128);
  EXPECT_EQ(largestMeter(none, 1), 0.0);
  EXPECT_EQ(rms(none.out[0], 0, frames), 0.0);
}

// The harshness cut acts only where its band stands out from the signal.
TEST(VocalAir, HarshnessIsCutOnlyWhenItsBandStandsOut) {
  const int frames = 24000;
  const std::vector<double> harsh = sine(3200, 0.5, frames);
  auto p = makePrepared("zent-vocal-air", {{"smooth", 6}, {"air", 0}});
  const Blocks cut = runBlocks(*p, {{harsh, harsh}}, frames, 128);
  EXPECT_GT(largestMeter(cut, 0), 3.0);
  // An uncut sine of amplitude 0.5 has an RMS of about 0.354. The limit of about 0.247 asks for a
  // cut of at least 3.1 dB, measured over the second half so that the start does not count.
  EXPECT_LT(rms(cut.out[0], 12000, 24000), 0.5 / std::sqrt(2.0) * 0.7);
  const std::vector<double> low = sine(200, 0.5, frames);
  auto q = makePrepared("zent-vocal-air", {{"smooth", 6}, {"air", 0}});
  const Blocks calm = runBlocks(*q, {{low, low}}, frames, 128);
  EXPECT_LT(largestMeter(calm, 0), 0.1);
}

// The loudness offset -10 log10 sum w |T|^2, with the analogue shelf's power
// worked here, is what auto gain adds.
TEST(VocalAir, AutoGainAddsTheShelfLoudnessOffset) {
  // expected is the offset in dB to two or three digits, which guards the formula below against
  // its own mistakes. A case with NaN there is compared with the processor only.
  struct Case {
    double air, freq, shape, expected;
  };
  for (const Case& c : {Case{3, 10000, 0.6, -0.03}, Case{12, 2500, 0.6, -2.0}, Case{6, 5000, 1.2, kNaN}}) {
    // The weights come from the engine's own table, so this test checks the shelf's power and the
    // sum but not the table's values.
    const dsp::LoudnessWeights& w = dsp::vocalAirWeights();
    const double a = std::pow(10.0, c.air / 40);
    double total = 0;
    for (int i = 0; i < dsp::LoudnessWeights::kCount; ++i) {
      const std::complex<double> s(0, w.frequency[static_cast<size_t>(i)] / c.freq);
      // The shelf's response at s = j f / freq. Far below freq it tends to 1, far above to a
      // squared, which is 10^(air / 20): about 3.98 for 12 dB of air.
      const auto t = a * (a * s * s + std::sqrt(a) / c.shape * s + 1.0) / (s * s + std::sqrt(a) / c.shape * s + a);
      total += w.weight[static_cast<size_t>(i)] * std::norm(t);
    }
    const double offset = -10 * std::log10(total);
    if (!std::isnan(c.expected)) {
      EXPECT_NEAR(offset, c.expected, 0.05);
    }
    const std::vector<double> x = vowel(4096);
    // Both runs share every setting except autoGain, so the shelf and the -2 of out cancel in the
    // comparison and only the offset is left.
    auto on = makePrepared("zent-vocal-air", {{"air", c.air}, {"airFreq", c.freq}, {"airShape", c.shape}, {"out", -2}});
    auto off = makePrepared("zent-vocal-air",
                            {{"air", c.air}, {"airFreq", c.freq}, {"airShape", c.shape}, {"out", -2}, {"autoGain", 0}});
    const std::vector<double> y = runBlocks(*on, {{x, x}}, 4096, 512).out[0];
    const std::vector<double> z = runBlocks(*off, {{x, x}}, 4096, 512).out[0];
    // The offset is in dB, so it becomes a plain factor: -2 dB scales the output by about 0.794.
    for (size_t n = 100; n < 4096; n += 37) EXPECT_NEAR(y[n], z[n] * std::pow(10.0, offset / 20), 1e-12) << c.air;
  }
}

TEST(VocalAir, ListenModes) {
  const std::vector<double> x = vowel(8192);
  // Each run makes a fresh processor, so no state passes between modes. Auto gain is off because
  // it would scale the normal output, and the input could then not be recovered by subtraction.
  const auto run = [&](double listen) {
    auto p = makePrepared("zent-vocal-air", {{"air", 6}, {"listen", listen}, {"autoGain", 0}});
    return runBlocks(*p, {{x, x}}, 8192, 256).out[0];
  };
  const std::vector<double> normal = run(0), added = run(1), ducked = run(2);
  // Without sibilance: the added part is the whole difference, the ducked
  // part nothing.
  for (size_t n = 0; n < x.size(); ++n) {
    ASSERT_NEAR(normal[n] - added[n], x[n], 1e-12) << n;
    ASSERT_EQ(ducked[n], 0.0) << n;
  }
  // Without this the checks above would also pass for a processor that adds nothing.
  EXPECT_GT(rms(added, 1000, 8192), 1e-3);
  // Values between the modes go to the nearest one: 1.4 acts as 1 and 1.5 as 2.
  EXPECT_EQ(run(1.4), added);
  EXPECT_EQ(run(1.5), ducked);
}

TEST(VocalAir, OutputDoesNotDependOnTheBlockSize) {
  expectTheSameOutputAtEveryBlockSize(
      [] { return makePrepared("zent-vocal-air", {{"smooth", 4}, {"harmonics", 1}, {"excite", 0.5}}, 512); },
      {sum(vowel(20000), sibilantBursts(20000))},
      [](dsp::Processor& p) {
        // The change moves air and takes excite and smooth to zero, so stages that start out
        // working are also turned off. Harmonics stays at 1, since switching it would change the
        // latency.
        setParam(p, "air", 8);
        setParam(p, "excite", 0);
        setParam(p, "smooth", 0);
      },
      0);
}

TEST(VocalAir, MetersFirstAppearOnTheGridPast2399Samples) {
  const std::vector<double> x = sum(vowel(4000), sibilantBursts(4000));
  // The expected counts are the first block ends that are at least 2400 and also a multiple of
  // 128. Blocks of 128 get there at 19 * 128 = 2432. Blocks of 100 reach 2400, which is no such
  // multiple, and first meet the grid at 32 * 100 = 25 * 128 = 3200.
  for (const auto& [block, expected] : {std::pair{128, 2432}, std::pair{100, 3200}}) {
    auto p = makePrepared("zent-vocal-air", {{"smooth", 3}});
    int frames = 0, seen = 0;
    double out[32];
    for (int start = 0; start + block <= 4000 && seen == 0; start += block) {
      const double* in[2] = {x.data() + start, x.data() + start};
      std::vector<double> l(static_cast<size_t>(block)), r(static_cast<size_t>(block));
      double* outs[2] = {l.data(), r.data()};
      dsp::InputBus bus{in, 2};
      p->process(&bus, 1, outs, 2, block);
      frames += block;
      // Meters are polled after each block, and the loop stops at the first full set of two. If
      // none appears, seen stays 0 and the check below fails.
      if (p->readMeters(out, 32) == 2) seen = frames;
    }
    EXPECT_EQ(seen, expected) << block;
  }
}

TEST(VocalAir, SilenceEndsInExactZerosAndResumes) {
  // Smoothing, exciter and delay are all on, so the state of each has to run out before the output
  // can be exactly zero.
  auto p = makePrepared("zent-vocal-air", {{"smooth", 3}, {"harmonics", 1}, {"excite", 0.5}});
  expectSilenceEndsInExactZerosAndResumes(*p, sum(vowel(40000), sibilantBursts(40000)));
}

TEST(VocalAir, CarelessInputAndOutputs) {
  expectCarelessCallersServed("zent-vocal-air", vowel(2048), {{"harmonics", 1}, {"excite", 1}, {"smooth", 6}},
                              {{"harmonics", 1}, {"excite", 1}}, noise(8, 0.5, 2048));
}

TEST(VocalAir, MemoryExhaustionInPrepareIsASentence) {
  engine::Stage stage;
  stage.processor = "zent-vocal-air";
  stage.params = {{"harmonics", 1}};
  expectShortageOfMemoryIsASentence(stage);
}

}  // namespace
}  // namespace zent::test
