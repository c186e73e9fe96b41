// The saturator: its curves, oversampling, focus split, alignment, silence
// and robustness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "tests/engine/processors/channel/shaping/shaping_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRate = 48000.0;

std::unique_ptr<dsp::Processor> makeSat(std::initializer_list<Param> params, int maxFrames = 512,
                                        double rate = kRate) {
  return makeWith(dsp::makeSat, params, maxFrames, rate);
}

TEST(Sat, LatencyFollowsTheOversamplingChoice) {
  const std::pair<double, int> cases[] = {{0, 0}, {1, 79}, {2, 88}, {kNaN, 79}, {7, 88}, {-3, 0}, {1.4, 79}};
  for (const auto& [os, latency] : cases) {
    std::unique_ptr<dsp::Processor> p;
    dsp::makeSat(p);
    setParam(*p, "os", os);
    EXPECT_EQ(p->latency(), latency) << os;  // read straight from the table, before prepare too
  }
}

// Each curve, applied sample by sample at the base rate to a 1 kHz sine,
// sets the levels of the fundamental and its harmonics; the DC blocker and a
// flat tone barely touch them.
TEST(Sat, CurvesShapeTheWetSignal) {
  using Curve = std::function<double(double, double)>;
  struct Case {
    int model;
    double bias;
    Curve curve;
  };
  const Case cases[] = {
      {0, 0.0, [](double c, double b) { return std::tanh(c + 0.6 * b) - std::tanh(0.6 * b); }},
      {0, 0.5, [](double c, double b) { return std::tanh(c + 0.6 * b) - std::tanh(0.6 * b); }},
      {1, 0.0, [](double c, double) { return c / std::pow(std::pow(std::fabs(c), 2.2) + 1.0, 1.0 / 2.2) * 1.06; }},
      {2, 0.0, [](double c, double b) { return std::atan((b * 0.15 * c * c + c) * 1.6) * 2.0 / M_PI * 1.25; }},
      {2, -0.7, [](double c, double b) { return std::atan((b * 0.15 * c * c + c) * 1.6) * 2.0 / M_PI * 1.25; }},
      {3, 0.0, [](double c, double) { return c >= 0 ? 1.0 - std::exp(-1.3 * c) : std::exp(0.91 * c) - 1.0; }},
      {4, 0.0, [](double c, double) { return std::sin(1.2 * c); }},
      {5, 0.3, [](double c, double b) { return std::tanh(b + 3.0 * c); }},
  };
  const double driveDb = 9.0;
  const double g = std::pow(10.0, driveDb / 20.0);
  const std::vector<double> in = sine(1000.0, 0.5, 9600);
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "model " << c.model << " bias " << c.bias);
    auto p = makeSat({{"model", double(c.model)}, {"bias", c.bias}, {"drive", driveDb}, {"os", 0}});
    const std::vector<double> out = runMono(*p, in);
    std::vector<double> expected(in.size());
    for (size_t i = 0; i < in.size(); ++i) expected[i] = c.curve(g * in[i], c.bias) * std::pow(g, -0.55);
    for (double harmonic : {1.0, 2.0, 3.0}) {
      const double want = toneMagnitude(expected, 1000.0 * harmonic, 4800, 9600);
      const double got = toneMagnitude(out, 1000.0 * harmonic, 4800, 9600);
      EXPECT_NEAR(got, want, 2e-3 * want + 1e-6) << "harmonic " << harmonic;
    }
  }
}

TEST(Sat, CurvesSaturateTowardTheirLimits) {
  // A loud tone with a flat tone control: the peaks show each curve's ceiling
  // (times the drive compensation), plus the DC blocker's slight tilt.
  const double comp = std::pow(std::pow(10.0, 48.0 / 20.0), -0.55);
  const std::pair<int, double> ceilings[] = {{0, 1.0}, {1, 1.06}, {2, 1.25}, {5, 1.0}};
  const std::vector<double> in = sine(2000.0, 1.0, 9600);
  for (const auto& [model, ceiling] : ceilings) {
    auto p = makeSat({{"model", double(model)}, {"drive", 100.0}, {"os", 0}});  // limited to 48 dB
    const std::vector<double> out = runMono(*p, in);
    double peak = 0.0;
    for (size_t i = 4800; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_NEAR(peak, ceiling * comp, 0.02 * ceiling * comp) << model;
  }
}

// A 15 kHz tone driven hard: at the base rate its 3rd harmonic folds to
// 3 kHz and its 5th to 21 kHz. Twice the rate keeps the 3rd above the top
// rate's Nyquist (the down filter removes it) while the 5th still folds;
// four times the rate keeps both.
TEST(Sat, OversamplingKeepsHarmonicsFromFoldingBack) {
  const std::vector<double> in = sine(15000.0, 0.5, 19200);
  double fundamental[3], at3k[3], at21k[3];
  for (int os = 0; os <= 2; ++os) {
    auto p = makeSat({{"model", 0}, {"drive", 6.0}, {"os", double(os)}});
    const std::vector<double> out = runMono(*p, in);
    fundamental[os] = toneMagnitude(out, 15000.0, 9600, 19200);
    at3k[os] = db(toneMagnitude(out, 3000.0, 9600, 19200) / fundamental[os]);
    at21k[os] = db(toneMagnitude(out, 21000.0, 9600, 19200) / fundamental[os]);
  }
  // The levels of the harmonics themselves, from the curve on a densely sampled cycle.
  const double g = std::pow(10.0, 6.0 / 20.0);
  std::vector<double> dense(4096);
  for (size_t i = 0; i < dense.size(); ++i) dense[i] = std::tanh(g * 0.5 * std::sin(2 * M_PI * double(i) / 4096.0));
  const double h1 = toneMagnitude(dense, 1.0, 0, 4096, 4096.0);
  const double third = db(toneMagnitude(dense, 3.0, 0, 4096, 4096.0) / h1);
  const double fifth = db(toneMagnitude(dense, 5.0, 0, 4096, 4096.0) / h1);

  EXPECT_NEAR(at3k[0], third, 1.0);
  EXPECT_NEAR(at21k[0], fifth, 1.0);
  EXPECT_LT(at3k[1], -100.0);
  EXPECT_NEAR(at21k[1], fifth, 1.5);
  EXPECT_LT(at3k[2], -100.0);
  EXPECT_LT(at21k[2], -100.0);
}

TEST(Sat, FocusLetsTheLowBandPassUnshaped) {
  // 60 Hz under a 1 kHz focus passes nearly clean; without a focus it distorts.
  const std::vector<double> in = sine(60.0, 0.8, 24000);
  const std::pair<double, bool> cases[] = {{1000.0, true}, {25.0, false}};
  for (const auto& [focus, clean] : cases) {
    auto p = makeSat({{"drive", 24.0}, {"focus", focus}, {"os", 1}});
    const std::vector<double> out = runMono(*p, in);
    const double third = toneMagnitude(out, 180.0, 12000, 24000) / toneMagnitude(out, 60.0, 12000, 24000);
    if (clean) {
      EXPECT_LT(db(third), -40.0) << focus;
    } else {
      EXPECT_GT(db(third), -20.0) << focus;
    }
  }
}

TEST(Sat, DryPathIsAlignedWithTheLatency) {
  for (int os = 0; os <= 2; ++os) {
    auto p = makeSat({{"os", double(os)}, {"mix", 0.0}});
    std::vector<double> in(1024, 0.0);
    in[100] = 0.25;  // exact in single precision
    const std::vector<double> out = runMono(*p, in, 96);
    for (int i = 0; i < 1024; ++i) EXPECT_EQ(out[i], i == 100 + p->latency() ? 0.25 : 0.0) << os << " at " << i;
  }
}

TEST(Sat, ChannelsMapToTheOutputs) {
  const std::vector<double> a = noise(1, 0.5, 1024), b = noise(2, 0.5, 1024);
  auto mono = makeSat({});
  const Blocks monoRun = runBlocks(*mono, {{a}}, 1024, 128);
  EXPECT_EQ(monoRun.out[0], monoRun.out[1]);

  auto stereo = makeSat({});
  const Blocks both = runBlocks(*stereo, {{a, b}}, 1024, 128);
  auto single = makeSat({});
  const Blocks one = runBlocks(*single, {{a, b}}, 1024, 128, 1);
  EXPECT_EQ(one.out[0], both.out[1]);

  auto wide = makeSat({});
  const Blocks four = runBlocks(*wide, {{a, b}}, 1024, 128, 4);
  EXPECT_EQ(four.out[1], both.out[1]);
  EXPECT_EQ(four.out[3], std::vector<double>(1024, 0.0));
}

TEST(Sat, SilenceEndsInExactZerosAndSoundResumes) {
  auto p = makeSat({{"tone", 0.5}, {"focus", 300.0}});
  std::vector<double> in = noise(3, 0.5, 2048);
  in.resize(48000 * 2, 0.0);
  in[in.size() - 100] = 0.5;
  const std::vector<double> out = runMono(*p, in, 128);
  const size_t click = in.size() - 100;
  for (size_t i = click - 20000; i < click; ++i) ASSERT_EQ(out[i], 0.0) << i;
  double after = 0.0;
  for (size_t i = click; i < out.size(); ++i) after = std::max(after, std::fabs(out[i]));
  EXPECT_GT(after, 0.01);
}

TEST(Sat, NonFiniteInputCountsAsSilence) {
  std::vector<double> clean = noise(4, 0.3, 1024);
  std::vector<double> dirty = clean;
  clean[300] = 0.0;
  dirty[300] = kNaN;
  clean[301] = 0.0;
  dirty[301] = std::numeric_limits<double>::infinity();
  auto a = makeSat({{"model", 2}});
  auto b = makeSat({{"model", 2}});
  EXPECT_EQ(runMono(*a, clean), runMono(*b, dirty));
}

TEST(Sat, DriveIsLimitedAndOutIsNot) {
  const std::vector<double> in = noise(5, 0.3, 2048);
  auto ref0 = makeSat({{"drive", 0.0}});
  auto below = makeSat({{"drive", -10.0}});
  EXPECT_EQ(runMono(*ref0, in), runMono(*below, in));
  auto ref48 = makeSat({{"drive", 48.0}});
  auto above = makeSat({{"drive", 70.0}});
  EXPECT_EQ(runMono(*ref48, in), runMono(*above, in));

  auto unity = makeSat({});
  auto loud = makeSat({{"out", 40.0}});
  const std::vector<double> u = runMono(*unity, in), l = runMono(*loud, in);
  EXPECT_NEAR(rms(l, 1024, 2048) / rms(u, 1024, 2048), 100.0, 1e-6);
}

// A change glides over 128 samples: on a slow 100 Hz tone the output never
// steps by much more than the tone itself (0.004 per sample), where a jump
// would step by a sizeable part of its amplitude.
TEST(Sat, ParameterChangesGlide) {
  const struct {
    const char* name;
    double from;
    double to;
  } cases[] = {{"out", 0, -20}, {"tone", -1, 1}, {"mix", 1, 0}, {"drive", 0, 12}, {"focus", 100, 3000}, {"bias", 0, 1}};
  const std::vector<double> in = sine(100.0, 0.3, 9600);
  for (const auto& c : cases) {
    auto p = makeSat({{"os", 0}, {"focus", 100.0}, {"drive", 6.0}, {c.name, c.from}});
    const std::vector<double> first(in.begin(), in.begin() + 4800), second(in.begin() + 4800, in.end());
    const std::vector<double> before = runMono(*p, first);
    setParam(*p, c.name, c.to);
    const std::vector<double> after = runMono(*p, second);
    double biggestStep = std::fabs(after[0] - before.back());
    for (size_t i = 1; i < after.size(); ++i) biggestStep = std::max(biggestStep, std::fabs(after[i] - after[i - 1]));
    EXPECT_LT(biggestStep, 0.012) << c.name;
  }
}

TEST(Sat, BiasOnlyMovesItsThreeCurves) {
  const std::vector<double> in = noise(7, 0.4, 2048);
  for (int model = 0; model <= 5; ++model) {
    auto plain = makeSat({{"model", double(model)}});
    auto biased = makeSat({{"model", double(model)}, {"bias", 0.6}});
    const bool moved = runMono(*plain, in) != runMono(*biased, in);
    EXPECT_EQ(moved, model == 0 || model == 2 || model == 5) << model;
  }
}

TEST(Sat, AudioRateParameterSweepsStayFinite) {
  const std::vector<Sweep> sweeps = {{"model", -1, 7},  {"drive", -10, 60}, {"bias", -2, 2}, {"tone", -2, 2},
                                     {"focus", 0, 30000}, {"mix", -1, 2},    {"out", -30, 30}, {"os", -1, 3, 50}};
  for (int os = 0; os <= 2; ++os) {
    auto p = makeSat({{"os", double(os)}}, 64);
    EXPECT_TRUE(sweepStaysFinite(*p, sweeps, 400, 6 + os)) << os;
  }
}

}  // namespace
}  // namespace zent::test

namespace zent::test {
namespace {

// Outputs past the second start with stale values (NaN here); both
// processors clear them and the first two still carry the signal.
TEST(SatAndFilter, ClearExtraOutputs) {
  for (dsp::ProcessorFactory factory : {dsp::makeSat, dsp::makeFilter}) {
    auto p = makeWith(factory, {}, 128);
    const std::vector<double> in = noise(20, 0.5, 128);
    std::vector<std::vector<double>> out(3, std::vector<double>(128, kNaN));
    double* outs[3] = {out[0].data(), out[1].data(), out[2].data()};
    const double* chans[1] = {in.data()};
    const dsp::InputBus bus{chans, 1};
    for (int block = 0; block < 4; ++block) {
      std::fill(out[2].begin(), out[2].end(), kNaN);
      p->process(&bus, 1, outs, 3, 128);
    }
    EXPECT_EQ(out[2], std::vector<double>(128, 0.0));
    EXPECT_GT(rms(out[0], 0, 128), 0.01);
  }
}

}  // namespace
}  // namespace zent::test
