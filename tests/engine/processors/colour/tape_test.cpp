// "zent-tape" through the registry: latency by rate; at rest, an impulse
// against the cookbook chain designed here; the float dry path at "mix" 0;
// the hiss generator and its filters; one output channel; block-size
// independence, careless input and silence. Wow and flutter are measured
// from outside in tape_reference_test.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/support/run_program.h"
#include "tests/engine/processors/colour/cookbook.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/raw_values.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::unique_ptr<dsp::Processor> tape(const std::vector<Param>& params, double rate = 48000) {
  return makePrepared("zent-tape", params, 512, rate);
}

int centreOf(double rate) { return static_cast<int>(std::floor(0.006 * rate + 0.5)); }

TEST(Tape, LatencyFollowsTheRate) {
  auto unprepared = dsp::createProcessor("zent-tape", 9);
  EXPECT_EQ(unprepared->latency(), 368);
  const std::pair<double, int> cases[] = {{44100, 345}, {48000, 368}, {96000, 656}, {8000, 128}};
  for (const auto& [rate, latency] : cases) {
    EXPECT_EQ(makePrepared("zent-tape", {{"drive", 20}, {"speed", 0}}, 512, rate)->latency(), latency) << rate;
  }
}

// The settings of one at-rest case and what the test expects them to mean.
struct RestCase {
  double rate;
  std::vector<Param> params;
  int speed;        // the speed the settings select
  double driveDb;   // the drive in dB they select
  double bias;      // "bias" as read
  double bump;      // "bump" as read
  double hfloss;    // "hfloss" as read
  double level;     // the impulse
};

// The tape chain at rest: emphasis, de-emphasis, bump, HF loss and DC
// blocker, times the saturation's small-signal gain (g (1 - tanh(b)^2))^0.4.
std::complex<double> restResponse(const RestCase& c, double hz) {
  const double bumpHz[] = {92, 64, 44}, lossHz[] = {11000, 16500, 20000};
  const double r = c.rate;
  const double cutoff = std::min(0.45 * r, (1 - 0.55 * c.hfloss) * lossHz[c.speed]);
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / r);
  const std::complex<double> dc = (1.0 - z1) / (1.0 - 0.9993 * z1);
  const double g = std::pow(10.0, c.driveDb / 20), t = std::tanh(0.3 * (1 - c.bias));
  return cookbook(Shape::HighShelf, r, 4500, 0.7, 6).at(hz, r) * cookbook(Shape::HighShelf, r, 4500, 0.7, -6).at(hz, r) *
         cookbook(Shape::Peak, r, bumpHz[c.speed], 1.1, 4.5 * c.bump).at(hz, r) *
         cookbook(Shape::LowPass, r, cutoff, 0.62).at(hz, r) * dc * std::pow(g * (1 - t * t), 0.4);
}

TEST(Tape, AtRestAnImpulseFollowsTheCookbookChainExactlyTheLatencyLate) {
  const std::vector<Param> rest = {{"wow", 0}, {"flutter", 0}};
  auto with = [&](std::vector<Param> more) {
    more.insert(more.end(), rest.begin(), rest.end());
    return more;
  };
  const RestCase cases[] = {
      {48000, rest, 1, 6, 0.6, 0.5, 0.3, 1e-3},
      {44100, rest, 1, 6, 0.6, 0.5, 0.3, 1e-3},
      {96000, rest, 1, 6, 0.6, 0.5, 0.3, 1e-3},
      {48000, with({{"speed", 0}, {"bump", 1}, {"hfloss", 1}}), 0, 6, 0.6, 1, 1, 1e-3},
      {48000, with({{"speed", 1.5}, {"bump", 0.2}}), 2, 6, 0.6, 0.2, 0.3, 1e-3},
      {48000, with({{"speed", 1.4}, {"bump", 7}}), 1, 6, 0.6, 1, 0.3, 1e-3},
      {48000, with({{"speed", -3}, {"hfloss", -1}}), 0, 6, 0.6, 0.5, 0, 1e-3},
      {48000, with({{"speed", kNaN}, {"drive", kNaN}, {"bias", kNaN}}), 1, 6, 0.6, 0.5, 0.3, 1e-3},
      {48000, with({{"drive", -5}, {"bias", 1}}), 1, 0, 1, 0.5, 0.3, 1e-3},
      {48000, with({{"drive", 40}, {"bias", 0}}), 1, 30, 0, 0.5, 0.3, 1e-7},
      {8000, with({{"speed", 2}, {"hfloss", 0}}), 2, 6, 0.6, 0.5, 0, 1e-3},  // cutoff 3600 Hz
      {22050, with({{"speed", 2}, {"hfloss", 0}}), 2, 6, 0.6, 0.5, 0, 1e-3},
  };
  for (const RestCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " speed " + std::to_string(c.speed) + " drive " + std::to_string(c.driveDb));
    auto p = tape(c.params, c.rate);
    const int latency = p->latency(), at = 100, frames = at + latency + 70000;
    ASSERT_EQ(latency, centreOf(c.rate) + 80);
    std::vector<double> x(static_cast<size_t>(frames), 0.0);
    x[at] = c.level;
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    expectImpulseResponse(run.out, at, latency, c.rate, c.level, [&](double hz) { return restResponse(c, hz); });
  }
}

TEST(Tape, MixZeroIsTheFloatDryPathDelayedByTheLatency) {
  const std::vector<double> l = noise(3, 0.7, 3000), r = sine(1234, 0.9, 3000);
  auto p = makePrepared("zent-tape", {{"mix", 0}, {"hiss", 1}, {"drive", 24}});
  const Blocks run = runBlocks(*p, {{l, r}}, 3000, 100);
  for (int i = 0; i < 3000; ++i) {
    const double a = i >= 368 ? static_cast<float>(l[i - 368]) : 0.0;
    const double b = i >= 368 ? static_cast<float>(r[i - 368]) : 0.0;
    ASSERT_EQ(run.out[0][i], a) << i;
    ASSERT_EQ(run.out[1][i], b) << i;
  }
}

// x 1664525 + 1013904223 from 987654321, two steps a frame: left, then right.
struct HissGenerator {
  std::uint32_t state = 987654321u;
  double next() {
    state = state * 1664525u + 1013904223u;
    return state / 4294967296.0 * 2 - 1;
  }
};

TEST(Tape, HissIsTheGeneratorThroughItsFiltersAndWaitsWhileOff) {
  auto p = makePrepared("zent-tape", {{"hiss", 0}});
  const std::vector<double> silence(6000, 0.0);
  EXPECT_EQ(runBlocks(*p, {{silence, silence}}, 1000, 128).out[0], std::vector<double>(1000, 0.0));
  setParam(*p, "hiss", 1);
  const Blocks run = runBlocks(*p, {{silence, silence}}, 6000, 100);
  HissGenerator generator;
  CookbookFilter lowL{cookbook(Shape::LowPass, 48000, 7500, 0.7071067811865476)}, lowR = lowL;
  CookbookFilter highL{cookbook(Shape::HighPass, 48000, 60, 0.7071067811865476)}, highR = highL;
  for (int i = 0; i < 6000; ++i) {
    const double level = 0.0008 * std::min(i + 1, 128) / 128;
    const double left = highL.run(lowL.run(generator.next())) * level * 3;
    const double right = highR.run(lowR.run(generator.next())) * level * 3;
    ASSERT_NEAR(run.out[0][i], left, 1e-15) << i;
    ASSERT_NEAR(run.out[1][i], right, 1e-15) << i;
  }
  // Full hiss reads about 2.5e-3 x 0.58 RMS: uniform noise through 60 Hz to 7.5 kHz at 48 kHz.
  EXPECT_NEAR(rms(run.out[0], 1000, 6000), 0.0008 * 3 * std::sqrt(1.0 / 3) * std::sqrt((7500.0 - 60) / 24000), 1.5e-4);
}

TEST(Tape, OneOutputChannelHoldsTheSecondPath) {
  const std::vector<double> x = noise(6, 0.5, 3000);
  const std::vector<Param> params = {{"hiss", 0.5}, {"wow", 0.8}, {"flutter", 0.6}};
  auto one = tape(params), two = tape(params);
  const Blocks single = runBlocks(*one, {{x}}, 3000, 64, 1);
  const Blocks both = runBlocks(*two, {{x}}, 3000, 64);
  EXPECT_EQ(single.out[0], both.out[1]);
  EXPECT_NE(both.out[0], both.out[1]);  // a mono input: other phases and the right noise
}

TEST(Tape, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<double> l = noise(3, 0.6, 5000), r = sine(440, 0.7, 5000);
  Channels reference;
  for (int block : {512, 1, 37, 64, 128}) {
    auto p = makePrepared("zent-tape", {{"drive", 14}, {"bias", 0.2}, {"wow", 0.9}, {"flutter", 0.7}, {"hiss", 0.5},
                                        {"speed", 0}, {"mix", 0.8}, {"out", -3}});
    const Blocks run = runBlocks(*p, {{l, r}}, 5000, block);
    if (reference.empty()) {
      reference = run.out;
      continue;
    }
    EXPECT_EQ(run.out, reference) << block;
  }
}

TEST(Tape, CarelessInputAndParametersAndSilence) {
  std::vector<double> x = sine(1000, 0.5, 3000), clean = x;
  x[100] = kNaN;
  x[700] = std::numeric_limits<double>::infinity();
  x[701] = -std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = clean[701] = 0.0;
  auto a = makePrepared("zent-tape", {{"hiss", 0.2}}), b = makePrepared("zent-tape", {{"hiss", 0.2}});
  EXPECT_EQ(runBlocks(*a, {{x}}, 3000, 64).out, runBlocks(*b, {{clean}}, 3000, 64).out);

  auto fallback = makePrepared("zent-tape", {}), defaults = makePrepared("zent-tape", {});
  for (const std::string& name : fallback->parameters().names) setParam(*fallback, name, kNaN);
  EXPECT_EQ(runBlocks(*fallback, {{clean}}, 3000, 64).out, runBlocks(*defaults, {{clean}}, 3000, 64).out);
  auto infinite = makePrepared("zent-tape", {}), fresh = makePrepared("zent-tape", {});
  for (const std::string& name : infinite->parameters().names) setParam(*infinite, name, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(runBlocks(*infinite, {{clean}}, 3000, 64).out, runBlocks(*fresh, {{clean}}, 3000, 64).out);

  auto silent = makePrepared("zent-tape", {});
  EXPECT_EQ(runBlocks(*silent, {{std::vector<double>(5000, 0.0)}}, 5000, 128).out[0], std::vector<double>(5000, 0.0));

  // After sound the DC blocker decays below 1e-20, the ring's length passes,
  // and the output is exact zeros up to the block that brings sound again
  // (128 x 773 = 98944), which resumes at once.
  std::vector<double> burst(100000, 0.0);
  for (int i = 0; i < 3000; ++i) burst[i] = 0.5 * std::sin(0.05 * i);
  burst[99000] = 0.5;
  auto p = makePrepared("zent-tape", {{"wow", 1}, {"flutter", 1}});
  const Blocks run = runBlocks(*p, {{burst, burst}}, 100000, 128);
  for (const auto& channel : run.out) {
    for (int i = 70000; i < 98944; ++i) ASSERT_EQ(channel[i], 0.0) << i;
    EXPECT_GT(rms(channel, 99000, 100000), 1e-4);
  }
}

// A sample that turns the output infinite (1e300 is infinite as a float in
// the dry ring) gives one block of zeros, and the rings start afresh.
TEST(Tape, ANonFiniteOutputClearsTheBlockAndResets) {
  std::vector<double> x = noise(9, 0.5, 1536);
  x[0] = 1e300;
  auto p = makePrepared("zent-tape", {{"mix", 0}});
  const Blocks run = runBlocks(*p, {{x, x}}, 1536, 512);
  for (int i = 0; i < 1536; ++i) {
    const double expected = i >= 512 + 368 ? static_cast<float>(x[i - 368]) : 0.0;
    ASSERT_EQ(run.out[0][i], expected) << i;
    ASSERT_EQ(run.out[1][i], expected) << i;
  }
}

// A 3150 Hz tone through wow 0.5 and flutter 0.5: the 0.62 Hz wow, its
// 0.19 Hz drift at 0.45 of the wow depth and the 9.1 Hz flutter, with the
// second channel's phase offsets, measured by tape_reference.py.
TEST(Tape, WowAndFlutterMeasuredOnATone) {
  const double rate = 48000;
  const int frames = static_cast<int>(16 * rate);
  const std::vector<double> x = sine(3150, 0.5, frames);
  auto p = tape({{"wow", 0.5}, {"flutter", 0.5}, {"drive", 0}, {"bias", 1}, {"hfloss", 0}});
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
  const std::string dir = ::testing::TempDir() + "/zent-tape-wow";
  std::filesystem::create_directories(dir);
  zent::test::writeRawValues(dir + "/out0.f64", run.out[0]);
  zent::test::writeRawValues(dir + "/out1.f64", run.out[1]);
  const double wow = 0.5 * 0.0032 * rate, flutter = 0.5 * 0.0005 * rate;
  auto component = [](double hz, double depth, double offset0, double offset1) {
    return std::to_string(hz) + ":" + std::to_string(depth) + ":" + std::to_string(offset0) + ":" + std::to_string(offset1);
  };
  const std::string script = sourceDir() + "/tests/engine/processors/colour/tape_reference.py";
  const ProgramResult result = runProgram("/usr/bin/python3", {script, dir, "48000", "3150",
                                                               component(0.62, wow, 0, 0.31),
                                                               component(0.19, 0.45 * wow, 0, 0.155),
                                                               component(9.1, flutter, 0, 0.17)});
  EXPECT_EQ(result.exitStatus, 0) << result.output << result.errors;
  std::printf("%s", result.output.c_str());
}

}  // namespace
}  // namespace zent::test
