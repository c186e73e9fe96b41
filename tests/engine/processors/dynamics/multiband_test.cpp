// "zent-mb": the static curves per band read from the band meters (hand-
// worked gain-computer values), the band routing (listen, solo, bypass, mix,
// makeup, crossover limits) against Linkwitz-Riley responses worked in the
// test, the key per band, the engine reading, and meter publication.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/dynamics/linkwitz_riley.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000.0;
constexpr std::array<double, 3> kCrossovers = {120.0, 1000.0, 6000.0};

double dbToGain(double db) { return std::pow(10.0, db / 20.0); }

// A steady signal whose band b (1 to 4) carries `level` dBFS peaks and
// fades in over 0.25 s: DC for band 1, the Nyquist tone for band 4, a sine
// between the crossovers (scaled by the band's response there) for bands 2
// and 3.
std::vector<double> bandSignal(int band, double level, int frames) {
  const double amplitude = dbToGain(level);
  const double f = band == 2 ? std::sqrt(kCrossovers[0] * kCrossovers[1]) : std::sqrt(kCrossovers[1] * kCrossovers[2]);
  std::vector<double> x(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    const double fade = std::min(1.0, i / (0.25 * kRate));
    double v = 1.0;
    if (band == 4) v = i % 2 == 0 ? 1.0 : -1.0;
    if (band == 2 || band == 3) {
      const double gain = std::abs(lr::bands(f, kCrossovers, kRate)[static_cast<size_t>(band - 1)]);
      v = std::sin(2.0 * std::numbers::pi * f * i / kRate) / gain;
    }
    x[static_cast<size_t>(i)] = amplitude * fade * v;
  }
  return x;
}

// Band b's settings for a static measurement: a fast attack and a slow
// release, so that the gain change rests at the peak level's value.
std::vector<Param> staticBand(int band, std::initializer_list<Param> extra) {
  const std::string n = std::to_string(band);
  std::vector<Param> params = {{"attack" + n, 0.005}, {"release" + n, 1000}, {"thresh" + n, -20},
                               {"ratio" + n, 4},      {"knee" + n, 0},       {"range" + n, 30}};
  for (const Param& p : extra) params.push_back({p.name + (p.name == "rms" || p.name == "engine" ? "" : n), p.value});
  return params;
}

std::unique_ptr<dsp::Processor> makeMb(const std::vector<Param>& params, int maxFrames = 512) {
  auto p = dsp::createProcessor("zent-mb", 7);
  for (const Param& param : params) setParam(*p, param.name, param.value);
  p->prepare(maxFrames, kRate);
  return p;
}

TEST(Multiband, StaticCurvesPerBand) {
  // Threshold -20, ratio 4 (slope 0.75), knee 0 unless a case says; the
  // expected meter value is minus the cut (plus a boost) in dB.
  struct Case {
    int band;
    std::initializer_list<Param> settings;
    double level;
    double expected;
    double tolerance = 0.01;
  };
  const double rmsLevel = -13.0 + 20.0 * std::log10(1.414);  // the blend reads a steady level x 1.414
  const Case cases[] = {
      {1, {}, -10.0, -7.5},
      {1, {}, -21.0, 0.0},
      {1, {{"ratio", 2}}, -10.0, -5.0},
      {1, {{"ratio", 1}}, -5.0, 0.0},
      {1, {{"ratio", 0.5}}, -5.0, 0.0},
      {1, {{"range", 0}}, -5.0, 0.0},
      {1, {{"rms", 1}}, -13.0, -0.75 * (rmsLevel + 20.0)},
      {2, {{"knee", 6}}, -20.0, -0.75 / 12.0 * 9.0},
      {2, {{"knee", 6}}, -18.0, -0.75 / 12.0 * 25.0},
      {2, {{"knee", 6}}, -10.0, -7.5},
      {3, {{"knee", 6}}, -23.5, 0.0},
      {3, {{"knee", 6}}, -22.0, -0.75 / 12.0 * 1.0},
      {3, {}, -14.0, -4.5},
      {4, {{"range", 5}}, -10.0, -5.0},
      {4, {{"range", -5}}, -10.0, 5.0},
      {4, {{"range", -60}, {"ratio", 200}}, -10.0, 0.99 * 10.0},
      // The quadrature envelope of a steady sine is its amplitude within 1 %.
      {2, {{"engine", 2}}, -10.0, -7.5, 0.1},
      {3, {{"engine", 2}, {"rms", 1}}, -10.0, -7.5, 0.1},
  };
  const int frames = static_cast<int>(1.5 * kRate);
  for (const Case& c : cases) {
    const std::vector<Param> params = staticBand(c.band, c.settings);
    SCOPED_TRACE(::testing::Message() << "band " << c.band << " at " << c.level << " dB, " << params.size() << " settings");
    auto p = makeMb(params);
    const std::vector<double> x = bandSignal(c.band, c.level, frames);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 128);
    ASSERT_FALSE(run.meters.empty());
    const std::vector<double>& last = run.meters.back();
    ASSERT_EQ(last.size(), 7u);
    EXPECT_NEAR(last[static_cast<size_t>(c.band - 1)], c.expected, c.tolerance);
    EXPECT_NEAR(last[4], std::max(0.0, -c.expected), c.tolerance);  // the largest cut
  }
}

TEST(Multiband, TheChangeAndMakeupReachTheOutput) {
  // DC reaches band 1 only, so the output is the input times band 1's gain.
  for (double makeup : {0.0, 3.0, -30.0}) {
    auto p = makeMb(staticBand(1, {{"makeup", makeup}}));
    const std::vector<double> x = bandSignal(1, -10.0, 48000);
    const Blocks run = runBlocks(*p, {{x, x}}, 48000, 128);
    EXPECT_NEAR(20.0 * std::log10(run.out[0].back() / x.back()), -7.5 + std::max(makeup, -24.0), 0.01) << makeup;
  }
}

TEST(Multiband, EachBandListensToItsOwnKey) {
  const int frames = 48000;
  const std::vector<double> quiet = bandSignal(2, -40.0, frames), loud = bandSignal(2, -10.0, frames);
  struct Case {
    const char* label;
    std::vector<Param> extra;
    std::vector<Channels> buses;
    double band2;
  };
  const Case cases[] = {
      {"keyed band 2 hears the key", {{"key", 1}, {"sc2", 1}}, {{quiet, quiet}, {loud, loud}}, -7.5},
      {"a mono key feeds both sides", {{"key", 1}, {"sc2", 1}}, {{quiet, quiet}, {loud}}, -7.5},
      {"sc without key hears the signal", {{"sc2", 1}}, {{quiet, quiet}, {loud, loud}}, 0.0},
      {"keyed band without a key input", {{"key", 1}, {"sc2", 1}}, {{loud, loud}}, 0.0},
      {"unkeyed band hears the signal", {{"key", 1}, {"sc3", 1}}, {{loud, loud}, {quiet, quiet}}, -7.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<Param> params = staticBand(2, {});
    params.insert(params.end(), c.extra.begin(), c.extra.end());
    auto p = makeMb(params);
    const Blocks run = runBlocks(*p, c.buses, frames, 128);
    ASSERT_FALSE(run.meters.empty());
    EXPECT_NEAR(run.meters.back()[1], c.band2, 0.01);
    for (size_t b : {0u, 2u, 3u}) EXPECT_EQ(run.meters.back()[b], 0.0) << b;
  }
}

// The response of the processor from a quiet impulse (every detector far
// below its knee) or a loud one.
std::vector<double> impulseResponse(const std::vector<Param>& params, double amplitude = 1e-3) {
  auto p = makeMb(params);
  std::vector<double> x(1 << 15, 0.0);
  x[0] = amplitude;
  std::vector<double> h = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 512).out[0];
  for (double& v : h) v /= amplitude;
  return h;
}

TEST(Multiband, BandRoutingFollowsListenSoloBypassAndMix) {
  using lr::Complex;
  using Response = std::function<Complex(const std::array<Complex, 4>&)>;
  const auto sum = [](const std::array<Complex, 4>& h) { return h[0] + h[1] + h[2] + h[3]; };
  struct Case {
    const char* label;
    std::vector<Param> params;
    Response expected;
    double amplitude = 1e-3;
    std::array<double, 3> crossovers = kCrossovers;
  };
  // Loud settings that would squash every band if its gain were applied.
  const std::vector<Param> squash = {{"thresh1", -60}, {"thresh2", -60}, {"thresh3", -60}, {"thresh4", -60},
                                     {"ratio1", 100},  {"ratio2", 100},  {"ratio3", 100},  {"ratio4", 100}};
  auto with = [&](std::vector<Param> extra) {
    std::vector<Param> all = squash;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  const Case cases[] = {
      {"defaults below the knee: the all-passes", {}, sum},
      {"listen 2 alone, untouched, no dry", with({{"listen", 2}, {"mix", 0.3}, {"makeup2", 12}}),
       [](const auto& h) { return h[1]; }, 1.0},
      {"listen 2.5 reads 3", with({{"listen", 2.5}}), [](const auto& h) { return h[2]; }, 1.0},
      {"listen 4.6 reads 4", with({{"listen", 4.6}}), [](const auto& h) { return h[3]; }, 1.0},
      {"solo 1 and 3", {{"solo1", 1}, {"solo3", 1}}, [](const auto& h) { return h[0] + h[2]; }},
      {"solo 1 and 3 at mix 0.5", {{"solo1", 1}, {"solo3", 1}, {"mix", 0.5}},
       [](const auto& h) { return 0.5 * (h[0] + h[2]) + 0.5; }},
      {"makeup on band 2", {{"makeup2", 12}}, [](const auto& h) { return h[0] + dbToGain(12) * h[1] + h[2] + h[3]; }},
      {"bypassed band 2: unity, no makeup", {{"makeup2", 12}, {"bypass2", 1}}, sum},
      {"bypassed bands pass a loud signal at unity (band 4 has no range)",
       with({{"bypass1", 1}, {"bypass2", 1}, {"bypass3", 1}, {"range4", 0}, {"makeup4", -6}}),
       [](const auto& h) { return h[0] + h[1] + h[2] + dbToGain(-6) * h[3]; }},
      {"out +6 and mix 0", {{"out", 6}, {"mix", 0}}, [](const auto&) { return Complex(dbToGain(6)); }},
      {"f2 below f1 is raised to f1", {{"f1", 500}, {"f2", 100}, {"solo2", 1}, {"solo1", 1}},
       [](const auto& h) { return h[0] + h[1]; }, 1e-3, {500, 500, 6000}},
      {"crossovers stay within 40 Hz .. 16 kHz", {{"f1", 10}, {"f3", 30000}}, sum, 1e-3, {40, 1000, 16000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::vector<double> h = impulseResponse(c.params, c.amplitude);
    for (double f : lr::logSpaced(20.0, 20000.0, 13)) {
      const Complex expected = c.expected(lr::bands(f, c.crossovers, kRate));
      EXPECT_LT(std::abs(lr::dtft(h, f, kRate) - expected), 1e-6) << f << " Hz";
    }
  }
}

TEST(Multiband, AllBandsBypassedPassTheInputTimesTheOutputGain) {
  const std::vector<double> x = noise(5, 0.9, 4000), y = noise(6, 0.9, 4000);
  auto p = makeMb({{"bypass1", 1}, {"bypass2", 1}, {"bypass3", 1}, {"bypass4", 1}, {"out", 6}, {"makeup2", 9}});
  const Blocks run = runBlocks(*p, {{x, y}}, 4000, 128);
  const double g = dbToGain(6);
  for (size_t i = 0; i < x.size(); ++i) {
    ASSERT_DOUBLE_EQ(run.out[0][i], x[i] * g) << i;
    ASSERT_DOUBLE_EQ(run.out[1][i], y[i] * g) << i;
  }
}

TEST(Multiband, EngineTwoIsReadFromOneAndAHalfUpToTwoAndAHalf) {
  const std::vector<double> x = noise(7, 0.8, 12000);
  auto output = [&](double engine) {
    auto p = makeMb({{"engine", engine}, {"thresh2", -40}, {"thresh3", -40}, {"rms", 0.3}});
    return runBlocks(*p, {{x, x}}, 12000, 128).out[0];
  };
  const std::vector<double> peak = output(1), quadrature = output(2);
  EXPECT_NE(peak, quadrature);
  for (double e : {1.5, 2.49}) EXPECT_EQ(output(e), quadrature) << e;
  for (double e : {2.5, 3.0, 0.0, -2.0}) EXPECT_EQ(output(e), peak) << e;
}

TEST(Multiband, MetersArePublishedOnTheGridOnlyWhenTheyChange) {
  auto p = makeMb({}, 128);
  EXPECT_EQ(p->latency(), 0);
  double out[8];
  // Silence: one set, at the end of the nineteenth block (2432 samples).
  for (int block = 1; block <= 60; ++block) {
    const Blocks run = runBlocks(*p, {{std::vector<double>(128, 0.0)}}, 128, 128);
    if (block == 19) {
      ASSERT_EQ(run.meters.size(), 1u);
      EXPECT_EQ(run.meters[0], (std::vector<double>{0, 0, 0, 0, 0, -120, -120}));
    } else {
      EXPECT_TRUE(run.meters.empty()) << block;
    }
  }
  EXPECT_EQ(p->readMeters(out, 8), 0);
  // Sound in blocks of 100: due off the grid, so published by setParameter.
  const std::vector<double> x = bandSignal(2, -10.0, 2500);
  runBlocks(*p, {{x, x}}, 2500, 100);
  EXPECT_EQ(p->readMeters(out, 8), 0);
  setParam(*p, "mix", 1.0);
  EXPECT_EQ(p->readMeters(out, 3), 3);
  EXPECT_LT(out[1], 0.0);
  EXPECT_EQ(p->readMeters(out, 8), 0);
}

TEST(Multiband, ABlockThatOverflowsIsSilencedAndTheNextStartsAfresh) {
  // A finite input near the top of the range overflows through the output
  // gain; that block is zeroed, the crossover glide in progress lands on
  // its target, and from the next block on the output is that of a new
  // processor with the same settings.
  const std::vector<double> x = noise(4, 0.8, 4096), y = noise(5, 0.8, 4096);
  const std::vector<double> huge(128, 1e308);
  auto p = makeMb({{"out", 6}, {"thresh2", -40}, {"rms", 0.5}});
  runBlocks(*p, {{x, x}}, 4096, 128);
  setParam(*p, "f1", 300.0);
  const Blocks bad = runBlocks(*p, {{huge, huge}}, 128, 128);
  EXPECT_EQ(bad.out[0], std::vector<double>(128, 0.0));
  EXPECT_EQ(bad.out[1], std::vector<double>(128, 0.0));
  auto fresh = makeMb({{"out", 6}, {"thresh2", -40}, {"rms", 0.5}, {"f1", 300}});
  EXPECT_EQ(runBlocks(*p, {{y, x}}, 4096, 128).out, runBlocks(*fresh, {{y, x}}, 4096, 128).out);
}

TEST(Multiband, ACallWithoutFramesStillReadsTheParameters) {
  // All bands bypassed: the output is the input times the output gain. The
  // empty call takes the first read (0 dB at once), so +6 dB set after it
  // glides in over 128 samples.
  auto p = makeMb({{"bypass1", 1}, {"bypass2", 1}, {"bypass3", 1}, {"bypass4", 1}});
  double* none[2] = {nullptr, nullptr};
  p->process(nullptr, 0, none, 2, 0);
  setParam(*p, "out", 6.0);
  const std::vector<double> ones(256, 1.0);
  const Blocks run = runBlocks(*p, {{ones, ones}}, 256, 256);
  const double g = dbToGain(6);
  EXPECT_DOUBLE_EQ(run.out[0][0], 1.0 + (g - 1.0) / 128.0);
  EXPECT_NEAR(run.out[0][63], 1.0 + (g - 1.0) * 64.0 / 128.0, 1e-12);
  EXPECT_DOUBLE_EQ(run.out[0][200], g);
}

TEST(Multiband, SilenceSettlesToExactZerosWithABandBypassed) {
  // A bypassed band's makeup and range ramps do not move; a re-read after
  // the first still starts them, and silence must settle all the same.
  auto p = makeMb({{"bypass3", 1}, {"release1", 30}, {"release2", 30}, {"release4", 30}});
  std::vector<double> x = noise(3, 0.8, 4800);
  runBlocks(*p, {{x, x}}, 4800, 128);
  setParam(*p, "makeup2", 3.0);
  x.resize(96000, 0.0);
  const Blocks run = runBlocks(*p, {{x, x}}, 96000, 128);
  for (const auto& channel : run.out) {
    for (size_t i = 72000; i < channel.size(); ++i) ASSERT_EQ(channel[i], 0.0) << i;
  }
}

}  // namespace
}  // namespace zent::test
