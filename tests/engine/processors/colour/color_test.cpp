// "zent-color" through the registry: off by default, latency by rate and
// "aa", the extra frame of modes 1 and 2, the kit's operating point in mode
// 3, the curves of modes 0 to 2 on a low tone, the float dry path, block-size
// independence, careless input, the silence path, and the aliasing left.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/colour/block_sizes.h"
#include "tests/engine/processors/colour/color_curves.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The one-pole DC blocker y = s - s' + c y'.
std::vector<double> dcBlocked(const std::vector<double>& s, double c) {
  std::vector<double> y(s.size());
  double prevIn = 0, prevOut = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    prevOut = s[i] - prevIn + c * prevOut;
    prevIn = s[i];
    y[i] = prevOut;
  }
  return y;
}

double largestGap(const std::vector<double>& a, const std::vector<double>& b, size_t from) {
  double gap = 0;
  for (size_t i = from; i < a.size(); ++i) gap = std::fmax(gap, std::fabs(a[i] - b[i]));
  return gap;
}

TEST(Color, IsOffByDefaultAndPassesItsInput) {
  auto p = makePrepared("zent-color", {});
  EXPECT_EQ(p->latency(), 0);
  std::vector<double> l = noise(1, 0.9, 700), r = sine(300, 0.5, 700);
  const Blocks run = runBlocks(*p, {{l, r}}, 700, 128);
  EXPECT_EQ(run.out[0], l);
  EXPECT_EQ(run.out[1], r);
}

TEST(Color, LatencyByRateAndAa) {
  struct Case {
    double rate, on, aa;
    int latency;
  };
  const Case cases[] = {{48000, 1, 0, 92},      {96000, 1, 0, 88},  {48000, 1, 1, 93},  {96000, 1, 1, 89},
                        {48000, 1, 2, 93},      {96000, 1, 2, 89},  {48000, 1, 3, 91},  {96000, 1, 3, 89},
                        {48000, 1, 2.7, 93},    {48000, 1, 2.9999, 93}, {44100, 1, 3, 91}, {60000, 1, 0, 88},
                        {48000, 1, 0.5, 92},    {48000, 1, kNaN, 92},   {48000, kNaN, 3, 0}, {48000, 0, 1, 0}};
  for (const Case& c : cases) {
    auto p = makePrepared("zent-color", {{"on", c.on}, {"aa", c.aa}}, 512, c.rate);
    EXPECT_EQ(p->latency(), c.latency) << c.rate << " on " << c.on << " aa " << c.aa;
  }
  auto unprepared = dsp::createProcessor("zent-color", 10);
  setParam(*unprepared, "on", 1);
  EXPECT_EQ(unprepared->latency(), 92);
}

// With a curve that the methods of modes 1 and 2 shape plainly, those modes
// are mode 0 one frame later, exactly.
TEST(Color, ModesOneAndTwoAddExactlyOneFrame) {
  const std::vector<double> l = noise(4, 0.7, 3000), r = sine(1234, 0.8, 3000);
  struct Case {
    int model;
    double aa;
  };
  for (const Case& c : {Case{0, 1}, Case{0, 2}, Case{4, 1}, Case{4, 2}, Case{1, 1}, Case{2, 1}}) {
    auto base = makePrepared("zent-color", {{"on", 1}, {"model", double(c.model)}, {"drive", 9}, {"bias", 0.5}});
    auto late = makePrepared("zent-color",
                             {{"on", 1}, {"model", double(c.model)}, {"drive", 9}, {"bias", 0.5}, {"aa", c.aa}});
    const Blocks a = runBlocks(*base, {{l, r}}, 3000, 100);
    const Blocks b = runBlocks(*late, {{l, r}}, 3000, 100);
    for (int ch = 0; ch < 2; ++ch) {
      EXPECT_EQ(b.out[ch][0], 0.0);
      for (int i = 0; i + 1 < 3000; ++i) ASSERT_EQ(b.out[ch][i + 1], a.out[ch][i]) << c.model << " " << c.aa << " " << i;
    }
  }
}

// The kit's quintic (negative half scaled by s) or sine row.
double kitCurve(int model, double x) {
  if (model == 4) return std::sin(x);
  const double scale = x >= 0 ? 1.0 : (model == 0 ? 3.0 : model == 3 ? 1.8 : 1.0);
  const double u = std::fmin(1.0, std::fabs(x) / scale * 8.0 / 15.0);
  return std::copysign(scale * 15.0 / 8.0 * (u - 2 * u * u * u / 3 + u * u * u * u * u / 5), x);
}

// Mode 3 on a low tone: the kit's residual plus the clean band make
// (gain / slope) (f(b + x d / gain) - f(b)) x d^-0.55, with b, gain and the
// slope at b from the model's row.
TEST(Color, ModeThreeDrivesTheKitAtItsOperatingPoint) {
  struct Case {
    int model;
    double bias, gain, angle;
  };
  // angle = bias x span + rest bias of the row.
  const Case cases[] = {{0, 0.1, 3.0, 0.1 * 0.6 + 0.05}, {3, -0.8, 2.0, -0.8 * 0.4}, {4, 0.5, 1.2, 0.5 * 0.5}};
  for (double rate : {48000.0, 96000.0}) {
    for (const Case& c : cases) {
      auto p = makePrepared("zent-color", {{"on", 1}, {"aa", 3}, {"model", double(c.model)}, {"drive", 12},
                                           {"bias", c.bias}, {"focus", 25}, {"mix", 1}},
                            512, rate);
      const int latency = p->latency();
      const int frames = 30000;
      const std::vector<double> x = sine(60, 0.5, frames, rate);
      const Blocks run = runBlocks(*p, {{x, x}}, frames, 256);
      const double d = std::pow(10.0, 12.0 / 20), comp = std::pow(d, -0.55);
      const double h = 1e-6;
      const double slope = (kitCurve(c.model, c.angle + h) - kitCurve(c.model, c.angle - h)) / (2 * h);
      std::vector<double> s(frames, 0.0);
      for (int i = latency; i < frames; ++i) {
        s[i] = comp * c.gain / slope * (kitCurve(c.model, c.angle + x[i - latency] * d / c.gain) - kitCurve(c.model, c.angle));
      }
      const std::vector<double> expected = dcBlocked(s, std::pow(0.9993, 48000.0 / rate));
      EXPECT_LT(largestGap(run.out[0], expected, 2000), 2e-4) << "model " << c.model << " rate " << rate;
      EXPECT_EQ(run.out[0], run.out[1]);
    }
  }
}

// Modes 0 to 2 on a 100 Hz tone at unit drive (low enough that the
// harmonics the reference folds at the base rate are negligible): the curve of the input, late by
// the latency, through the DC blocker.
TEST(Color, ModesZeroToTwoShapeTheDelayedInputByTheCurve) {
  for (double rate : {48000.0, 96000.0}) {
    for (int mode = 0; mode < 3; ++mode) {
      for (int model = 0; model < 6; ++model) {
        auto p = makePrepared("zent-color", {{"on", 1}, {"aa", double(mode)}, {"model", double(model)}, {"drive", 0},
                                             {"bias", 0.4}, {"focus", 25}, {"mix", 1}},
                              512, rate);
        const int latency = p->latency();
        const int frames = 30000;
        const std::vector<double> x = sine(100, 0.3, frames, rate);
        const Blocks run = runBlocks(*p, {{x}}, frames, 512, 1);
        std::vector<double> s(frames);
        for (int i = 0; i < frames; ++i) s[i] = colorCurveRef(model, i < latency ? 0.0 : x[i - latency], 0.4);
        const double c = mode == 2 ? std::pow(0.9993, 48000.0 / rate) : 0.9993;
        const std::vector<double> expected = dcBlocked(s, c);
        EXPECT_LT(largestGap(run.out[0], expected, 24000), 2e-4)
            << "rate " << rate << " mode " << mode << " model " << model;
      }
    }
  }
}

TEST(Color, MixZeroIsTheFloatDryDelayedTimesTheOutputGain) {
  const std::vector<double> x = noise(8, 0.8, 2000);
  for (double aa : {0.0, 2.0, 3.0}) {
    auto p = makePrepared("zent-color", {{"on", 1}, {"aa", aa}, {"mix", 0}, {"out", -6}, {"drive", 20}});
    const int latency = p->latency();
    const Blocks run = runBlocks(*p, {{x, x}}, 2000, 128);
    const double gain = std::pow(10.0, -6.0 / 20);
    for (int i = 0; i < 2000; ++i) {
      const double expected = i < latency ? 0.0 : static_cast<double>(static_cast<float>(x[i - latency])) * gain;
      ASSERT_EQ(run.out[1][i], expected) << aa << " " << i;
    }
  }
}

const std::vector<std::vector<Param>>& settingsPerMode() {
  static const std::vector<std::vector<Param>> settings = {
      {{"on", 1}, {"aa", 0}, {"model", 5}, {"drive", 14}, {"bias", -0.3}, {"focus", 150}, {"mix", 0.7}, {"out", 2}},
      {{"on", 1}, {"aa", 1}, {"model", 3}, {"drive", 8}, {"bias", 0.6}, {"focus", 80}},
      {{"on", 1}, {"aa", 2}, {"model", 1}, {"drive", 18}, {"bias", 0.2}},
      {{"on", 1}, {"aa", 3}, {"model", 0}, {"drive", 10}, {"bias", -0.5}, {"focus", 200}},
  };
  return settings;
}

std::unique_ptr<dsp::Processor> prepared(const std::vector<Param>& params, int maxFrames = 512) {
  auto p = makePrepared("zent-color", {}, maxFrames);
  for (const Param& q : params) setParam(*p, q.name, q.value);
  return p;
}

TEST(Color, OutputDoesNotDependOnTheBlockSize) {
  for (const auto& settings : settingsPerMode()) expectSameForEveryBlockSize("zent-color", settings);
}

TEST(Color, CarelessInputAndParameters) {
  std::vector<double> x = sine(1000, 0.5, 2000), clean = x;
  x[100] = kNaN;
  x[700] = -std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = 0.0;
  for (const auto& settings : settingsPerMode()) {
    SCOPED_TRACE("aa " + std::to_string(settings[1].value));
    auto a = prepared(settings), b = prepared(settings);
    EXPECT_EQ(runBlocks(*a, {{x}}, 2000, 64).out, runBlocks(*b, {{clean}}, 2000, 64).out);

    // Non-finite parameters read as their defaults.
    auto fallback = prepared(settings), defaults = prepared({{"on", 1}});
    for (const std::string& name : fallback->parameters().names) {
      if (name != "on") setParam(*fallback, name, kNaN);
    }
    EXPECT_EQ(runBlocks(*fallback, {{clean}}, 2000, 64).out, runBlocks(*defaults, {{clean}}, 2000, 64).out);

    // One output channel is the left of two; a mono input feeds both sides.
    const std::vector<double> r = noise(9, 0.5, 2000);
    auto one = prepared(settings), two = prepared(settings), mono = prepared(settings);
    EXPECT_EQ(runBlocks(*one, {{clean, r}}, 2000, 64, 1).out[0], runBlocks(*two, {{clean, r}}, 2000, 64).out[0]);
    const Blocks both = runBlocks(*mono, {{clean}}, 2000, 64);
    EXPECT_EQ(both.out[0], both.out[1]);
  }
  auto off = prepared({{"on", kNaN}});
  EXPECT_EQ(runBlocks(*off, {{clean}}, 2000, 64).out[0], clean);
}

TEST(Color, SilenceAfterSoundSettlesToZerosAndSoundResumes) {
  for (const auto& settings : settingsPerMode()) {
    SCOPED_TRACE("aa " + std::to_string(settings[1].value));
    auto p = prepared(settings);
    const int frames = 240000;
    std::vector<double> x(frames, 0.0);
    for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    for (int i = frames - 4096; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
    const Blocks again = runBlocks(*p, {{x, x}}, 4000, 512);
    EXPECT_GT(rms(again.out[0], 200, 2000), 0.05);
  }
}

// Largest in-band harmonic and largest alias of a -6 dBFS sine at the
// default drive, dB relative to the fundamental, over one second after
// settling.
TEST(Color, OversamplingKeepsAliasesDown) {
  for (double rate : {48000.0, 96000.0}) {
    for (int aa = 0; aa < 4; ++aa) {
      for (int model : {0, 1, 3, 5}) {
      for (double f0 : {15000.0, 9000.0}) {
        auto p = makePrepared("zent-color", {{"on", 1}, {"aa", double(aa)}, {"mix", 1}, {"model", double(model)}}, 512, rate);
        const int frames = static_cast<int>(rate) + 8192;
        const Blocks run = runBlocks(*p, {{sine(f0, 0.5, frames, rate)}}, frames, 512, 1);
        const std::vector<double>& y = run.out[0];
        const int from = 8192, to = from + static_cast<int>(rate);
        const double fundamental = toneMagnitude(y, f0, from, to, rate);
        double harmonic = -400, alias = -400;
        for (int k = 2; k <= 15; ++k) {
          double f = std::fmod(k * f0, rate);
          if (f > rate / 2) f = rate - f;
          const double db = 20 * std::log10(toneMagnitude(y, f, from, to, rate) / fundamental + 1e-30);
          if (k * f0 < rate / 2) harmonic = std::fmax(harmonic, db);
          else if (std::fmod(f, f0) != 0) alias = std::fmax(alias, db);
        }
        std::printf("color rate %.0f aa %d model %d f0 %.0f: fundamental %.2f dB, harmonic %.1f dBc, alias %.1f dBc\n",
                    rate, aa, model, f0, 20 * std::log10(fundamental), harmonic, alias);
        EXPECT_LT(alias, -60.0);
        // Model 3 bends sharply at 0: plain shaping aliases near -64 dBc,
        // the antiderivative method takes that below -100.
        const bool smoothed = (aa >= 1 && (model == 3 || model == 5)) || (aa == 2 && model == 1) || aa == 3;
        if (smoothed) {
          EXPECT_LT(alias, -100.0);
        }
      }
      }
    }
  }
}

}  // namespace
}  // namespace zent::test
