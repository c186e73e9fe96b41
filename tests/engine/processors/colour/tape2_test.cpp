// "zent-tape2" through the registry: latency by rate; at rest, an impulse
// against the head loss, bias shelf, cookbook bump trio and DC blocker,
// exactly the latency late; level compensation at 1 kHz; the float dry path
// at "mix" 0; parameter readings; one output channel; block-size
// independence, careless input and silence.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "engine/processors/colour/tape_machine.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/colour/cookbook.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::unique_ptr<dsp::Processor> tape2(const std::vector<Param>& params, double rate = 48000) {
  return makePrepared("zent-tape2", params, 1024, rate);
}

TEST(Tape2, LatencyFollowsTheRate) {
  EXPECT_EQ(dsp::createProcessor("zent-tape2", 10)->latency(), 572);
  const std::pair<double, int> cases[] = {{44100, 533}, {48000, 572}, {59999, 692}, {60000, 688}, {96000, 1048}};
  for (const auto& [rate, latency] : cases) EXPECT_EQ(tape2({{"speed", 0}}, rate)->latency(), latency) << rate;
}

struct RestCase {
  double rate;
  std::vector<Param> params;
  int speed;
  double bias, bump, hfloss;
  double level;
};

// The wet path at rest for a small signal: the saturation's gain and the
// level compensation cancel at 1 kHz, emphasis and de-emphasis cancel, and
// the HF-dependent low-pass stays open.
std::complex<double> restResponse(const RestCase& c, double hz) {
  const double r = c.rate, s = c.speed == 0 ? 0.5 : c.speed == 1 ? 1.0 : 2.0, g = 4 * c.bump;
  const dsp::SectionCoefficients loss = dsp::designHeadLoss(c.speed, c.hfloss, r);
  const dsp::SectionCoefficients shelf = dsp::designBiasShelf(c.speed, c.bias, r);
  auto response = [&](const dsp::SectionCoefficients& k, double f) {
    return Cookbook{k[0], k[1], k[2], 1, k[3], k[4]}.at(f, r);
  };
  const Cookbook bump[] = {cookbook(Shape::Peak, r, 35 * s, 1.4, g), cookbook(Shape::Peak, r, 70 * s, 1.6, -0.45 * g),
                           cookbook(Shape::LowShelf, r, 17.5 * s, 0.7, -1.5 * g)};
  auto chain = [&](double f) {
    return response(loss, f) * response(shelf, f) * bump[0].at(f, r) * bump[1].at(f, r) * bump[2].at(f, r);
  };
  const std::complex<double> z1 = std::polar(1.0, -2 * M_PI * hz / r);
  const double pole = std::exp(-2 * M_PI * 5 / r);
  return chain(hz) / std::abs(chain(1000)) * (1.0 - z1) / (1.0 - pole * z1);
}

TEST(Tape2, AtRestAnImpulseComesOutThroughTheFiltersExactlyTheLatencyLate) {
  const std::vector<Param> rest = {{"wow", 0}, {"flutter", 0}};
  auto with = [&](std::vector<Param> more) {
    more.insert(more.end(), rest.begin(), rest.end());
    return more;
  };
  const RestCase cases[] = {
      {48000, rest, 1, 0.6, 0.5, 0.3, 1e-4},
      {44100, rest, 1, 0.6, 0.5, 0.3, 1e-4},
      {60000, rest, 1, 0.6, 0.5, 0.3, 1e-4},
      {96000, rest, 1, 0.6, 0.5, 0.3, 1e-4},
      {48000, with({{"speed", 0}, {"eq", 1}, {"tape", 1}, {"bump", 1}, {"hfloss", 1}, {"bias", 0.9}}), 0, 0.9, 1, 1, 1e-4},
      {48000, with({{"speed", 2}, {"bump", 0}, {"hfloss", 0}, {"drive", 24}}), 2, 0.6, 0, 0, 1e-6},
      {96000, with({{"speed", 1.5}, {"bias", 0.7}, {"scrape", 0}}), 2, 0.7, 0.5, 0.3, 1e-4},
  };
  for (const RestCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " speed " + std::to_string(c.speed) + " bias " + std::to_string(c.bias));
    auto p = tape2(c.params, c.rate);
    const int latency = p->latency(), at = 100, frames = at + latency + 70000;
    std::vector<double> x(static_cast<size_t>(frames), 0.0);
    x[at] = c.level;
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    expectImpulseResponse(run.out, at, latency, c.rate, c.level, [&](double hz) { return restResponse(c, hz); });
  }
}

// At bias 0.6 and above the compensation is exact at 1 kHz; below it the
// blend's half-share estimate leaves a small loss.
TEST(Tape2, LevelCompensationHoldsATone) {
  struct Case {
    std::vector<Param> params;
    double lowest, highest;  // dB at 1 kHz
  };
  const Case cases[] = {
      {{}, -0.01, 0.01},
      {{{"drive", 20}, {"tape", 1}, {"speed", 0}, {"bump", 1}}, -0.03, 0.01},  // the curve bends at -20 dBFS
      {{{"bias", 0.9}, {"hfloss", 1}, {"eq", 1}}, -0.01, 0.01},
      {{{"bias", 0.3}}, -0.1, 0},
      {{{"bias", 0}}, -0.25, 0},
  };
  const std::vector<double> x = sine(1000, 0.01, 48000);
  for (const Case& c : cases) {
    std::vector<Param> params = c.params;
    params.push_back({"wow", 0});
    params.push_back({"flutter", 0});
    auto p = tape2(params);
    const Blocks run = runBlocks(*p, {{x, x}}, 48000, 512);
    const double level = 20 * std::log10(toneMagnitude(run.out[0], 1000, 24000, 48000) / toneMagnitude(x, 1000, 24000, 48000));
    EXPECT_GE(level, c.lowest) << c.params.size();
    EXPECT_LE(level, c.highest) << c.params.size();
  }
}

TEST(Tape2, MixZeroIsTheFloatDryPathDelayedByTheLatency) {
  const std::vector<double> l = noise(3, 0.7, 3000), r = sine(1234, 0.9, 3000);
  auto p = tape2({{"mix", 0}, {"hiss", 1}, {"drive", 24}, {"out", -30}});
  const Blocks run = runBlocks(*p, {{l, r}}, 3000, 100);
  const double gain = std::pow(10.0, -24.0 / 20);  // "out" stops at -24 dB
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(run.out[0][i], i >= 572 ? static_cast<float>(l[i - 572]) * gain : 0.0) << i;
    ASSERT_EQ(run.out[1][i], i >= 572 ? static_cast<float>(r[i - 572]) * gain : 0.0) << i;
  }
}

TEST(Tape2, ParameterReadings) {
  const std::vector<double> x = noise(4, 0.5, 4000);
  auto render = [&](const std::vector<Param>& params) { return runBlocks(*tape2(params), {{x, x}}, 4000, 128).out; };
  // Both standards give the same machine at speed 2.
  EXPECT_EQ(render({{"speed", 2}, {"eq", 0}}), render({{"speed", 2}, {"eq", 1}}));
  EXPECT_NE(render({{"speed", 1}, {"eq", 0}}), render({{"speed", 1}, {"eq", 1}}));
  EXPECT_EQ(render({{"out", -30}}), render({{"out", -24}}));
  EXPECT_EQ(render({{"speed", 1.5}, {"tape", 0.7}, {"eq", 7}}), render({{"speed", 2}, {"tape", 1}, {"eq", 1}}));
  const Channels defaults = render({});
  std::vector<Param> nan, infinite;
  const auto names = dsp::createProcessor("zent-tape2", 10)->parameters().names;
  for (const std::string& name : names) {
    nan.push_back({name, kNaN});
    infinite.push_back({name, -kInf});
  }
  EXPECT_EQ(render(nan), defaults);
  EXPECT_EQ(render(infinite), defaults);
}

TEST(Tape2, OneOutputChannelHoldsTheSecondPath) {
  const std::vector<double> x = noise(6, 0.5, 3000);
  const std::vector<Param> params = {{"hiss", 0.5}, {"wow", 0.8}, {"flutter", 0.6}, {"scrape", 1}};
  auto one = tape2(params), two = tape2(params);
  const Blocks single = runBlocks(*one, {{x}}, 3000, 64, 1);
  const Blocks both = runBlocks(*two, {{x}}, 3000, 64);
  EXPECT_EQ(single.out[0], both.out[1]);
  EXPECT_NE(both.out[0], both.out[1]);  // a mono input: the right noise
}

// Modulation, hiss and level compensation repeat from the seeds whatever
// the block size, at both oversampling factors.
TEST(Tape2, OutputDoesNotDependOnTheBlockSize) {
  const std::vector<double> l = noise(3, 0.6, 5000), r = sine(440, 0.7, 5000);
  for (double rate : {48000.0, 96000.0}) {
    Channels reference;
    for (int block : {512, 1, 37, 64, 128}) {
      auto p = tape2({{"drive", 14}, {"bias", 0.2}, {"wow", 0.9}, {"flutter", 0.7}, {"scrape", 0.8}, {"hiss", 0.5},
                      {"speed", 0}, {"tape", 1}, {"mix", 0.8}, {"out", -3}},
                     rate);
      const Blocks run = runBlocks(*p, {{l, r}}, 5000, block);
      if (reference.empty()) {
        reference = run.out;
        continue;
      }
      EXPECT_EQ(run.out, reference) << rate << " " << block;
    }
  }
}

TEST(Tape2, CarelessInputAndSilence) {
  std::vector<double> x = sine(1000, 0.5, 3000), clean = x;
  x[100] = kNaN;
  x[700] = kInf;
  x[701] = -kInf;
  clean[100] = clean[700] = clean[701] = 0.0;
  auto a = tape2({{"hiss", 0.2}}), b = tape2({{"hiss", 0.2}});
  EXPECT_EQ(runBlocks(*a, {{x}}, 3000, 64).out, runBlocks(*b, {{clean}}, 3000, 64).out);

  auto silent = tape2({{"wow", 1}, {"flutter", 1}, {"scrape", 1}});
  EXPECT_EQ(runBlocks(*silent, {{std::vector<double>(5000, 0.0)}}, 5000, 128).out[0], std::vector<double>(5000, 0.0));

  // After sound, exact zeros once everything settled; a parameter change
  // while silent blocks are skipped restarts processing at once.
  std::vector<double> burst(120000, 0.0);
  for (int i = 0; i < 3000; ++i) burst[i] = 0.5 * std::sin(0.05 * i);
  auto p = tape2({{"wow", 1}, {"flutter", 1}});
  const Blocks run = runBlocks(*p, {{burst, burst}}, 120000, 128);
  for (const auto& channel : run.out) {
    for (int i = 100000; i < 120000; ++i) ASSERT_EQ(channel[i], 0.0) << i;
  }
  setParam(*p, "hiss", 1);
  const Blocks hiss = runBlocks(*p, {{std::vector<double>(128, 0.0)}}, 128, 128);
  EXPECT_GT(rms(hiss.out[0], 0, 128), 0.0);
}

// A sample that turns the output infinite (1e300 is infinite as a float in
// the dry ring) gives one block of zeros, and the rings start afresh.
TEST(Tape2, ANonFiniteOutputClearsTheBlockAndResets) {
  std::vector<double> x = noise(9, 0.5, 2048);
  x[0] = 1e300;
  auto p = tape2({{"mix", 0}});
  const Blocks run = runBlocks(*p, {{x, x}}, 2048, 1024);
  for (int i = 0; i < 2048; ++i) {
    const double expected = i >= 1024 + 572 ? static_cast<float>(x[i - 572]) : 0.0;
    ASSERT_EQ(run.out[0][i], expected) << i;
    ASSERT_EQ(run.out[1][i], expected) << i;
  }
}

}  // namespace
}  // namespace zent::test
