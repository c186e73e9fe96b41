// "zent-console" through the registry: latency by "os", the chain of each
// model against one written here (filters, drive, curve, makeup, DC
// blocker), harmonic levels when oversampled, crosstalk, the tone glide,
// width, the noise generator, the output guard, block-size independence,
// careless input and the silence path.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/foundations/filters/biquad.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/colour/block_sizes.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Direct form I over a whole signal.
std::vector<double> filtered(const double* c, const std::vector<double>& x) {
  std::vector<double> y(x.size());
  double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    y[i] = c[0] * x[i] + c[1] * x1 + c[2] * x2 - c[3] * y1 - c[4] * y2;
    x2 = x1, x1 = x[i], y2 = y1, y1 = y[i];
  }
  return y;
}

double curve(int model, double x) {
  switch (model) {
    case 0: return std::tanh(x + 0.21) - std::tanh(0.21);
    case 1: return 1.06 * x / std::pow(1 + std::pow(std::fabs(x), 2.2), 1 / 2.2);
    default: return x >= 0 ? 1 - std::exp(-1.3 * x) : std::exp(0.91 * x) - 1;
  }
}

// One channel at the base rate with no crosstalk, tone or noise: the model's
// pre filter, drive, curve, makeup, post filter and DC blocker.
std::vector<double> referenceChannel(int model, double drive, const std::vector<double>& x, double rate = 48000) {
  double pre[5], post[5];
  if (model == 0) {
    dsp::designLowShelf(pre, rate, 90, 1.6, 0.7);
    dsp::designHighShelf(post, rate, 11000, -1.4, 0.7);
  } else if (model == 1) {
    dsp::designPeak(pre, rate, 250, -0.6, 0.8);
    dsp::designHighShelf(post, rate, 9000, 0.6, 0.6);
  } else {
    dsp::designPeak(pre, rate, 3500, 1.6, 0.8);
    dsp::designLowShelf(post, rate, 120, -0.5, 0.7);
  }
  const double gain = std::pow(10.0, (22 * drive + 2) / 20), makeup = 1.05 / std::pow(gain, 0.55);
  std::vector<double> shaped = filtered(pre, x);
  for (double& v : shaped) v = makeup * curve(model, gain * v);
  std::vector<double> y = filtered(post, shaped);
  double in = 0, out = 0;
  for (double& v : y) {
    out = 0.9993 * out + v - in;
    in = v;
    v = out;
  }
  return y;
}

double largestGap(const std::vector<double>& a, const std::vector<double>& b, size_t from, size_t shift = 0) {
  double gap = 0;
  for (size_t i = from; i < b.size(); ++i) gap = std::fmax(gap, std::fabs(a[i + shift] - b[i]));
  return gap;
}

double db(double ratio) { return 20 * std::log10(ratio); }

TEST(Console, LatencyFollowsTheStoredOs) {
  const std::pair<double, int> cases[] = {{0, 0}, {1, 79}, {2, 88}, {1.4, 79}, {1.5, 88}, {-3, 0}, {kNaN, 79}, {7, 88}};
  for (const auto& [os, latency] : cases) {
    auto p = makePrepared("zent-console", {{"os", os}});
    EXPECT_EQ(p->latency(), latency) << os;
    auto q = makePrepared("zent-console", {{"os", os}}, 512, 96000);
    EXPECT_EQ(q->latency(), latency) << os;
  }
  auto unprepared = dsp::createProcessor("zent-console", 12);
  EXPECT_EQ(unprepared->latency(), 79);
}

// At the base rate each channel is the chain written above, sample for
// sample, for every model at a hard drive and a light one.
TEST(Console, BaseRateChainMatchesTheReference) {
  const std::vector<double> x = sine(200, 0.5, 4000), quiet = noise(2, 0.1, 4000);
  for (int model = 0; model < 3; ++model) {
    for (double drive : {0.0, 0.4, 1.0}) {
      SCOPED_TRACE("model " + std::to_string(model) + " drive " + std::to_string(drive));
      auto p = makePrepared("zent-console", {{"model", double(model)}, {"drive", drive}, {"os", 0}, {"crosstalk", 0}});
      const Blocks run = runBlocks(*p, {{x, quiet}}, 4000, 128);
      EXPECT_LT(largestGap(run.out[0], referenceChannel(model, drive, x), 0), 1e-12);
      EXPECT_LT(largestGap(run.out[1], referenceChannel(model, drive, quiet), 0), 1e-12);
    }
  }
}

// Oversampled, a quiet 1 kHz tone keeps the base-rate chain's gain, and a
// driven one its second and third harmonics (the base-rate reference has
// them far above its aliases at this frequency).
TEST(Console, OversampledGainsAndHarmonicsMatchTheCurves) {
  const int frames = 48000 + 4800, from = 4800, to = frames;
  for (int model = 0; model < 3; ++model) {
    for (double os : {1.0, 2.0}) {
      SCOPED_TRACE("model " + std::to_string(model) + " os " + std::to_string(os));
      const std::vector<double> small = sine(1000, 1e-4, frames), loud = sine(1000, 0.3, frames);
      auto p = makePrepared("zent-console", {{"model", double(model)}, {"os", os}, {"crosstalk", 0}});
      const Blocks run = runBlocks(*p, {{small, loud}}, frames, 128);
      const std::vector<double> refSmall = referenceChannel(model, 0.4, small), refLoud = referenceChannel(model, 0.4, loud);
      EXPECT_NEAR(db(toneMagnitude(run.out[0], 1000, from, to) / toneMagnitude(refSmall, 1000, from, to)), 0, 0.01);
      const double fundamental = toneMagnitude(run.out[1], 1000, from, to);
      const double refFundamental = toneMagnitude(refLoud, 1000, from, to);
      EXPECT_NEAR(db(fundamental / refFundamental), 0, 0.01);
      for (int k = 2; k <= 3; ++k) {
        const double level = db(toneMagnitude(run.out[1], 1000 * k, from, to) / fundamental);
        const double expected = db(toneMagnitude(refLoud, 1000 * k, from, to) / refFundamental);
        if (expected < -100) {
          EXPECT_LT(level, -100.0) << "harmonic " << k;  // model 1's curve is odd
        } else {
          EXPECT_NEAR(level, expected, 0.25) << "harmonic " << k;
          EXPECT_LT(level, -20.0);
        }
      }
    }
  }
}

TEST(Console, DefaultCrosstalkBleedsOnePointFivePercent) {
  const int frames = 9600;
  const std::vector<double> x = sine(1000, 1e-4, frames), zero(frames, 0.0);
  auto p = makePrepared("zent-console", {});
  const Blocks run = runBlocks(*p, {{x, zero}}, frames, 128);
  EXPECT_NEAR(toneMagnitude(run.out[1], 1000, 4800, frames) / toneMagnitude(run.out[0], 1000, 4800, frames), 0.015,
              1e-4);
  auto off = makePrepared("zent-console", {{"crosstalk", 0}});
  EXPECT_EQ(runBlocks(*off, {{x, zero}}, frames, 128).out[1], zero);
}

// A tone change moves the shelves' coefficients over 128 samples: the first
// samples after it stay close to the old output, and some hundreds later
// the output is the one of the new setting.
TEST(Console, ToneShelvesGlideOver128Samples) {
  const int frames = 4096, change = 2048;
  const std::vector<double> x = sine(150, 0.05, frames), y = sine(5000, 0.05, frames);
  std::vector<double> mixed(frames);
  for (int i = 0; i < frames; ++i) mixed[i] = x[i] + y[i];
  auto old = makePrepared("zent-console", {{"tone", 0}, {"os", 0}});
  auto moved = makePrepared("zent-console", {{"tone", 0}, {"os", 0}});
  auto fresh = makePrepared("zent-console", {{"tone", 1}, {"os", 0}});
  const std::vector<double> before(mixed.begin(), mixed.begin() + change), after(mixed.begin() + change, mixed.end());
  const std::vector<double> a = runBlocks(*old, {{mixed}}, frames, 128).out[0];
  std::vector<double> b = runBlocks(*moved, {{before}}, change, 128).out[0];
  setParam(*moved, "tone", 1);
  const std::vector<double> tail = runBlocks(*moved, {{after}}, frames - change, 128).out[0];
  b.insert(b.end(), tail.begin(), tail.end());
  const std::vector<double> c = runBlocks(*fresh, {{mixed}}, frames, 128).out[0];
  double full = 0, early = 0, late = 0;
  for (int i = change + 400; i < frames; ++i) full = std::fmax(full, std::fabs(c[i] - a[i]));
  for (int i = change; i < change + 8; ++i) early = std::fmax(early, std::fabs(b[i] - a[i]));
  for (int i = change + 600; i < frames; ++i) late = std::fmax(late, std::fabs(b[i] - c[i]));
  EXPECT_GT(full, 0.01);
  EXPECT_LT(early, 0.1 * full);
  EXPECT_LT(late, 1e-6 * full);
  double mid = 0;
  for (int i = change + 60; i < change + 68; ++i) mid = std::fmax(mid, std::fabs(b[i] - a[i]));
  EXPECT_GT(mid, 2 * early);
}

TEST(Console, WidthZeroGivesTheMid) {
  const std::vector<double> l = noise(4, 0.5, 3000), r = sine(300, 0.6, 3000);
  auto wide = makePrepared("zent-console", {{"out", -3}});
  auto narrow = makePrepared("zent-console", {{"out", -3}, {"width", 0}});
  const Blocks w = runBlocks(*wide, {{l, r}}, 3000, 128), n = runBlocks(*narrow, {{l, r}}, 3000, 128);
  EXPECT_EQ(n.out[0], n.out[1]);
  for (int i = 0; i < 3000; ++i) ASSERT_NEAR(n.out[0][i], (w.out[0][i] + w.out[1][i]) / 2, 1e-15) << i;
}

// With silent input only the filtered noise comes out: the generator
// x 1664525 + 1013904223 from 22222, stepped twice a frame (channel 0, then
// channel 1), through the one-pole 0.97 / 0.03.
TEST(Console, NoiseFollowsTheGeneratorAndKeepsTheOutputAwake) {
  const int frames = 5000;
  const double amount = 0.7;
  for (int model = 0; model < 3; ++model) {
    auto p = makePrepared("zent-console", {{"noise", amount}, {"model", double(model)}});
    const std::vector<double> zero(frames, 0.0);
    const Blocks run = runBlocks(*p, {{zero, zero}}, frames, 100);
    std::uint32_t s = 22222;
    double state[2] = {};
    for (int i = 0; i < frames; ++i) {
      for (int c = 0; c < 2; ++c) {
        s = s * 1664525u + 1013904223u;
        const double u = s * 0x1p-32 * 2 - 1;
        state[c] = 0.97 * state[c] + 0.03 * u;
        ASSERT_NEAR(run.out[c][i], (3 * state[c] + 0.4 * u) * 0.0006 * amount, 1e-15) << model << " " << i;
      }
    }
  }
}

// An infinite output gain makes the block non-finite: it comes out as zeros
// and the state is reset, so the next block at a sane gain is what a fresh
// processor makes of the same input.
TEST(Console, HugeOutputGainGivesOneBlockOfZerosAndAReset) {
  const std::vector<double> x = sine(500, 0.4, 1536);
  const std::vector<double> first(x.begin(), x.begin() + 512), second(x.begin() + 512, x.begin() + 1024),
      third(x.begin() + 1024, x.end());
  for (double os : {0.0, 1.0, 2.0}) {
    auto p = makePrepared("zent-console", {{"os", os}});
    EXPECT_GT(rms(runBlocks(*p, {{first}}, 512, 512).out[0], 0, 512), 0.01);
    setParam(*p, "out", 10000);
    const Blocks loud = runBlocks(*p, {{second}}, 512, 512);
    EXPECT_EQ(loud.out[0], std::vector<double>(512, 0.0));
    EXPECT_EQ(loud.out[1], std::vector<double>(512, 0.0));
    setParam(*p, "out", 0);
    auto fresh = makePrepared("zent-console", {{"os", os}});
    EXPECT_EQ(runBlocks(*p, {{third}}, 512, 512).out, runBlocks(*fresh, {{third}}, 512, 512).out) << os;
  }
}

std::vector<std::vector<Param>> busySettings() {
  return {{{"os", 0}, {"model", 0}, {"noise", 0.5}, {"tone", 0.7}},
          {{"os", 1}, {"model", 1}, {"noise", 0.2}, {"tone", -0.4}, {"width", 1.6}, {"drive", 0.9}},
          {{"os", 2}, {"model", 2}, {"noise", 1}, {"crosstalk", 1}, {"out", 3}}};
}

std::unique_ptr<dsp::Processor> prepared(const std::vector<Param>& params) {
  auto p = makePrepared("zent-console", {});
  for (const Param& q : params) setParam(*p, q.name, q.value);
  return p;
}

TEST(Console, OutputDoesNotDependOnTheBlockSize) {
  for (const auto& settings : busySettings()) expectSameForEveryBlockSize("zent-console", settings);
}

TEST(Console, CarelessInputAndParameters) {
  std::vector<double> x = sine(1000, 0.5, 2000), clean = x;
  x[100] = kNaN;
  x[700] = -std::numeric_limits<double>::infinity();
  x[701] = std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = clean[701] = 0.0;
  const std::vector<double> r = noise(9, 0.5, 2000);
  for (const auto& settings : busySettings()) {
    SCOPED_TRACE("os " + std::to_string(settings[0].value));
    auto a = prepared(settings), b = prepared(settings);
    const Blocks dirty = runBlocks(*a, {{x, r}}, 2000, 64);
    EXPECT_EQ(dirty.out, runBlocks(*b, {{clean, r}}, 2000, 64).out);

    // One output channel is the left of two; a mono input feeds both sides.
    auto one = prepared(settings), two = prepared(settings), mono = prepared(settings), pair = prepared(settings);
    EXPECT_EQ(runBlocks(*one, {{clean, r}}, 2000, 1, 1).out[0], runBlocks(*two, {{clean, r}}, 2000, 1).out[0]);
    EXPECT_EQ(runBlocks(*mono, {{clean}}, 2000, 64).out, runBlocks(*pair, {{clean, clean}}, 2000, 64).out);
  }
  // Non-finite parameters read as their defaults.
  auto fallback = makePrepared("zent-console", {}), defaults = makePrepared("zent-console", {});
  for (const std::string& name : fallback->parameters().names) setParam(*fallback, name, kNaN);
  EXPECT_EQ(runBlocks(*fallback, {{clean, r}}, 2000, 64).out, runBlocks(*defaults, {{clean, r}}, 2000, 64).out);
  auto inf = makePrepared("zent-console", {});
  for (const std::string& name : inf->parameters().names) setParam(*inf, name, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(runBlocks(*inf, {{clean, r}}, 2000, 64).out, runBlocks(*makePrepared("zent-console", {}), {{clean, r}}, 2000, 64).out);
}

TEST(Console, SilenceAfterSoundSettlesToZerosAndSoundResumes) {
  for (const auto& settings : busySettings()) {
    SCOPED_TRACE("os " + std::to_string(settings[0].value));
    std::vector<Param> quiet = settings;
    quiet.push_back({"noise", 0});
    auto p = prepared(quiet);
    const int frames = 96000;
    std::vector<double> x(frames, 0.0);
    for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    for (int i = frames - 4096; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
    const Blocks again = runBlocks(*p, {{x, x}}, 4000, 512);
    EXPECT_GT(rms(again.out[0], 200, 2000), 0.05);
  }
  // All-zero input from the start gives exact zeros at once.
  auto p = makePrepared("zent-console", {{"os", 2}});
  const std::vector<double> zero(3000, 0.0);
  EXPECT_EQ(runBlocks(*p, {{zero, zero}}, 3000, 37).out[0], zero);
}

}  // namespace
}  // namespace zent::test
