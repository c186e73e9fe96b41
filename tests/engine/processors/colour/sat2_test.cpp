// "zent-sat2" through the registry: latency by rate and "hq", the dry path
// through the float ring, exact silence, block-size independence, the drive
// ceiling, the silence path, and the aliasing the oversampling leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

// Drives the processor from outside: each test builds fresh instances, runs test signals through
// them in blocks and compares the output with a formula, a second instance or a measured level.
// Where two instances are compared, equality is exact to the bit, so a change in the order of
// arithmetic can fail a test. Tests that change a parameter midway keep one instance across two
// runs, because filter and fade state must carry over. The last part folds harmonics back into the
// band to measure aliasing.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct LatencyCase {
  double rate, hq;
  int latency;
};

TEST(Sat2, LatencyByRateAndHq) {
  // The rate and "hq" act together: 48 kHz without "hq" and 96 kHz with it share 89 samples. 60000
  // with "hq" 0 already gives the 96 kHz figure, and a NaN "hq" reads like 1.
  const LatencyCase cases[] = {{48000, 1, 91}, {48000, 0, 89}, {96000, 1, 89}, {96000, 0, 80},
                               {44100, kNaN, 91}, {60000, 0, 80}};
  for (const LatencyCase& c : cases) {
    auto p = makePrepared("zent-sat2", {{"hq", c.hq}}, 512, c.rate);
    EXPECT_EQ(p->latency(), c.latency) << c.rate << " " << c.hq;
  }
  auto unprepared = dsp::createProcessor("zent-sat2", 9);
  EXPECT_EQ(unprepared->latency(), 91);
}

TEST(Sat2, MixZeroIsTheInputDelayedAtFloatPrecisionTimesTheGain) {
  auto p = makePrepared("zent-sat2", {{"mix", 0}, {"out", 6}, {"drive", 9}, {"tone", 0.5}});
  const std::vector<double> x = noise(7, 0.5, 2000);
  const Blocks run = runBlocks(*p, {{x, x}}, 2000, 128);
  const double gain = std::pow(10.0, 6.0 / 20.0);
  for (int i = 0; i < 2000; ++i) {
    // The cast mirrors the ring's float storage. The gain multiplies afterwards in double, so
    // applying it before the ring would round differently and break the exact match.
    const double expected = i < 91 ? 0.0 : static_cast<double>(static_cast<float>(x[i - 91])) * gain;
    ASSERT_EQ(run.out[0][i], expected) << i;
  }
}

TEST(Sat2, ZeroInputGivesExactZeroForEveryModel) {
  for (int model = 0; model < 6; ++model) {
    auto p = makePrepared("zent-sat2", {{"model", double(model)}, {"bias", 0.7}, {"dyn", 0.5}, {"top", 5000},
                                        {"highcut", 3000}});
    const std::vector<double> zeros(1000, 0.0);
    const Blocks run = runBlocks(*p, {{zeros, zeros}}, 1000, 100);
    for (const auto& channel : run.out) {
      for (double v : channel) ASSERT_EQ(v, 0.0) << model;
    }
  }
}

TEST(Sat2, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<double> l = noise(3, 0.6, 3000), r = sine(440, 0.7, 3000);
  for (int model = 0; model < 6; ++model) {
    Channels reference;
    // The first size, 512, supplies the reference. 37 puts block edges where no power of two
    // falls, which exposes state updated per block instead of per sample.
    for (int block : {512, 1, 37, 64, 128}) {
      auto p = makePrepared("zent-sat2", {{"model", double(model)}, {"bias", 0.3}, {"tone", -0.4}, {"dyn", 0.6},
                                          {"highcut", 9000}, {"top", 12000}, {"focus", 80}});
      const Blocks run = runBlocks(*p, {{l, r}}, 3000, block);
      if (reference.empty()) {
        reference = run.out;
        continue;
      }
      EXPECT_EQ(run.out, reference) << "model " << model << " block " << block;
    }
  }
}

TEST(Sat2, NonFiniteSamplesAreProcessedAsZero) {
  std::vector<double> x = sine(1000, 0.5, 2000), clean = x;
  x[100] = kNaN;
  x[700] = std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = 0.0;
  auto a = makePrepared("zent-sat2", {{"model", 2}});
  auto b = makePrepared("zent-sat2", {{"model", 2}});
  // A NaN left anywhere in the output would fail here too, since NaN never equals itself.
  EXPECT_EQ(runBlocks(*a, {{x}}, 2000, 64).out, runBlocks(*b, {{clean}}, 2000, 64).out);
}

TEST(Sat2, NonFiniteParametersTakeTheirDefaults) {
  const std::vector<double> x = noise(5, 0.7, 1500);
  auto a = makePrepared("zent-sat2", {});
  auto b = makePrepared("zent-sat2", {});
  for (const std::string& name : b->parameters().names) setParam(*b, name, kNaN);
  // Preparing again after the NaN writes sets the processor up with them in place, so the latency
  // check covers the reading of "hq" as well.
  b->prepare(512, 48000);
  EXPECT_EQ(b->latency(), 91);
  EXPECT_EQ(runBlocks(*a, {{x}}, 1500, 128).out, runBlocks(*b, {{x}}, 1500, 128).out);
}

// Largest magnitude in the half-open range [from, to); an empty range gives 0.
double peakOf(const std::vector<double>& x, int from, int to) {
  double peak = 0;
  for (int i = from; i < to; ++i) peak = std::max(peak, std::fabs(x[i]));
  return peak;
}

TEST(Sat2, HighcutFadesInOverARaisedCosineOf1024Samples) {
  auto p = makePrepared("zent-sat2", {{"drive", 0}});
  const std::vector<double> x = sine(10000, 0.5, 8192);
  const std::vector<double> before(x.begin(), x.begin() + 4096), after(x.begin() + 4096, x.end());
  // The level is taken from the second half, after the start has settled. 10 kHz at 48 kHz repeats
  // every 24 samples, so each 48-sample window below meets the same sample phases.
  const double level = peakOf(runBlocks(*p, {{before}}, 4096, 512).out[0], 2048, 4096);
  setParam(*p, "highcut", 2000);
  const std::vector<double> y = runBlocks(*p, {{after}}, 4096, 512).out[0];
  // Half way the fade is 0.5 - 0.5 cos(pi / 2) = 0.5; after it the 2 kHz
  // low-pass leaves (2/10)^2 of a 10 kHz tone.
  EXPECT_NEAR(peakOf(y, 0, 48), level, 0.01 * level);
  // The window is centred on sample 512. Across it the fade moves from about 0.46 to 0.54, which
  // the 6 % tolerance has to cover.
  EXPECT_NEAR(peakOf(y, 488, 536), 0.5 * level, 0.06 * level);
  EXPECT_LT(peakOf(y, 1100, 4096), 0.06 * level);
}

TEST(Sat2, TopOpensFromTheTopWithoutAStep) {
  auto p = makePrepared("zent-sat2", {{"drive", 0.5}});
  const std::vector<double> x = sine(50, 0.8, 8192);
  const std::vector<double> before(x.begin(), x.begin() + 4096), after(x.begin() + 4096, x.end());
  const std::vector<double> a = runBlocks(*p, {{before}}, 4096, 512).out[0];
  setParam(*p, "top", 1000);
  const std::vector<double> b = runBlocks(*p, {{after}}, 4096, 512).out[0];
  // A 50 Hz tone moves at most 2 pi 50 / 48000 x 0.8 per sample; a step
  // where the low-pass starts would stand far out.
  double largest = std::fabs(b[0] - a.back());
  for (int i = 1; i < 4096; ++i) largest = std::max(largest, std::fabs(b[i] - b[i - 1]));
  // The steepest slope of the tone is about 0.0052 per sample, so 0.008 leaves room for the filter
  // but not for a jump. The seam between the two runs is included.
  EXPECT_LT(largest, 0.008);
  // A sine of 0.8 has an rms of 0.566; this rules out passing the step check by going quiet.
  EXPECT_GT(rms(b, 1000, 4096), 0.5);
}

TEST(Sat2, ModelFourDriveStopsAtItsCeiling) {
  const std::vector<double> x = sine(300, 0.4, 1500);
  auto a = makePrepared("zent-sat2", {{"model", 4}, {"drive", 1000}});
  auto b = makePrepared("zent-sat2", {{"model", 4}, {"drive", 22.3872113856834}});
  EXPECT_EQ(runBlocks(*a, {{x}}, 1500, 128).out, runBlocks(*b, {{x}}, 1500, 128).out);
}

TEST(Sat2, OneOutputChannelCarriesTheLeftPath) {
  const std::vector<double> l = sine(200, 0.8, 1000), r = noise(1, 0.8, 1000);
  auto a = makePrepared("zent-sat2", {{"model", 3}});
  auto b = makePrepared("zent-sat2", {{"model", 3}});
  // Left and right differ, so a swap or a mix of the two would show.
  EXPECT_EQ(runBlocks(*a, {{l, r}}, 1000, 64, 1).out[0], runBlocks(*b, {{l, r}}, 1000, 64).out[0]);
}

TEST(Sat2, SilenceAfterSoundSettlesToZerosAndSoundResumes) {
  auto p = makePrepared("zent-sat2", {{"model", 2}});
  const int frames = 120000;
  std::vector<double> x(frames, 0.0);
  for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
  // The input stops at sample 2000, leaving over two seconds for the tails to end in exact zeros.
  for (int i = frames - 4096; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0);
  const Blocks again = runBlocks(*p, {{x, x}}, 4000, 512);
  // With 91 samples of latency, output 100 belongs to input 9, so the onset must survive the
  // return from silence.
  EXPECT_NE(again.out[0][100], 0.0);
  EXPECT_GT(rms(again.out[0], 200, 2000), 0.1);
}

// Fundamental, the largest in-band harmonic and the largest alias of a sine,
// in dB relative to the fundamental, over one second after a settling run.
struct Spectrum {
  double harmonic, alias;
};

Spectrum measure(const std::vector<double>& y, double f0, double rate, int from) {
  // One second holds whole cycles of every integer frequency, so the tones do not leak into each
  // other. The signal must reach from + rate samples.
  const int to = from + static_cast<int>(rate);
  const double fundamental = toneMagnitude(y, f0, from, to, rate);
  // -400 stays where no such component exists: at 48 kHz the second harmonic of 15 kHz is already
  // above the band.
  Spectrum s{-400, -400};
  for (int k = 2; k <= 15; ++k) {
    // Folds harmonic k into 0 to rate / 2: for 15 kHz at 48 kHz, k = 5 gives 75000, then 27000,
    // then 21000.
    double f = std::fmod(k * f0, rate);
    if (f > rate / 2) f = rate - f;
    // The 1e-30 keeps the logarithm finite when the tone is absent.
    const double db = 20 * std::log10(toneMagnitude(y, f, from, to, rate) / fundamental + 1e-30);
    if (k * f0 < rate / 2) {
      // Folded products landing on a multiple of f0 are left out, as they cannot be told from the
      // real tones: k = 15 of 15 kHz folds to 15 kHz itself.
      s.harmonic = std::max(s.harmonic, db);
    } else if (std::fmod(f, f0) != 0) {
      s.alias = std::max(s.alias, db);
    }
  }
  return s;
}

TEST(Sat2, OversamplingKeepsAliasesDown) {
  for (double rate : {48000.0, 96000.0}) {
    for (double hq : {0.0, 1.0}) {
      for (int model = 0; model < 6; ++model) {
        for (double f0 : {15000.0, 9000.0}) {
          auto p = makePrepared("zent-sat2", {{"model", double(model)}, {"hq", hq}}, 512, rate);
          const int frames = static_cast<int>(rate) + 8192;
          const std::vector<double> x = sine(f0, 0.5, frames, rate);
          const Blocks run = runBlocks(*p, {{x}}, frames, 512, 1);
          const Spectrum s = measure(run.out[0], f0, rate, 8192);
          std::printf("sat2 rate %.0f hq %.0f model %d f0 %.0f: harmonic %.1f dBc, alias %.1f dBc\n", rate, hq,
                      model, f0, s.harmonic, s.alias);
          // Only this combination has a limit; the others are printed for comparison.
          if (model == 0 && rate == 48000 && hq == 1 && f0 == 15000) {
            EXPECT_LT(s.alias, -100.0);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zent::test
