// "zent-color-bands" and its band split: the all-pass sum at 0 dB drives,
// the crossover frequencies measured where a driven band meets an undriven
// one, the limits, the logarithmic glide and its restart, and careless input.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "engine/processors/colour/band_split.h"
#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

double magnitudeDb(const std::vector<double>& h, double frequency, double rate) {
  std::complex<double> sum = 0;
  const double w = 2 * M_PI * frequency / rate;
  for (size_t n = 0; n < h.size(); ++n) sum += h[n] * std::polar(1.0, -w * static_cast<double>(n));
  return 20 * std::log10(std::abs(sum));
}

TEST(ColorBands, ZeroDrivesSumToAnAllPassLateByColorsLatency) {
  struct Case {
    double rate, aa;
    int latency;
  };
  for (const Case& c : {Case{48000, 0, 92}, Case{96000, 0, 88}, Case{48000, 3, 91}, Case{44100, 2, 93}}) {
    auto p = makePrepared("zent-color-bands", {{"on", 1}, {"aa", c.aa}, {"driveLow", 0}, {"driveMid", 0},
                                               {"driveHigh", 0}, {"xLow", 150}, {"xHigh", 3000}},
                          512, c.rate);
    EXPECT_EQ(p->latency(), c.latency);
    std::vector<double> impulse(16384, 0.0);
    impulse[0] = 1;
    const std::vector<double> h = runBlocks(*p, {{impulse}}, 16384, 512, 1).out[0];
    for (int n = 0; n < c.latency; ++n) ASSERT_EQ(h[n], 0.0) << n;
    EXPECT_NE(h[c.latency], 0.0);
    for (double f = 20; f < 0.45 * c.rate; f *= 1.1) {
      EXPECT_NEAR(magnitudeDb(h, f, c.rate), 0.0, 0.01) << c.rate << " " << f;
    }
  }
}

// Gain of a quiet sine at f through the processor.
double gainAt(dsp::Processor& p, double f, double rate) {
  const int frames = static_cast<int>(rate) + 16384;
  const std::vector<double> x = sine(f, 1e-3, frames, rate);
  const std::vector<double> y = runBlocks(p, {{x}}, frames, 512, 1).out[0];
  return toneMagnitude(y, f, 16384, frames, rate) / toneMagnitude(x, f, 16384, frames, rate);
}

// A band driven by model 4 (sin 1.2u) at 6 dB is, for a quiet signal, a gain
// g = 1.2 d d^-0.55. Where it meets an undriven band at their crossover, the
// two fourth-order branches are in phase at half level each: (1 + g) / 2.
TEST(ColorBands, CrossoversSitWhereTheLimitsPutThem) {
  const double d = std::pow(10.0, 6.0 / 20), g = 1.2 * d * std::pow(d, -0.55);
  struct Case {
    double rate, xLow, xHigh, driveLow, driveMid, crossover;
  };
  const Case cases[] = {
      {44100, 200, 20000, 0, 0, 16000},   // the upper crossover stops at 16000
      {22050, 200, 20000, 0, 0, 8820},    // and at 0.4 x the rate
      {48000, 5000, 20000, 0, 6, 1000},   // the lower one at 1000 (mid and high driven alike)
  };
  for (const Case& c : cases) {
    auto p = makePrepared("zent-color-bands", {{"on", 1}, {"model", 4}, {"mix", 1}, {"xLow", c.xLow},
                                               {"xHigh", c.xHigh}, {"driveLow", c.driveLow}, {"driveMid", c.driveMid},
                                               {"driveHigh", 6}},
                          512, c.rate);
    EXPECT_NEAR(gainAt(*p, c.crossover, c.rate), (1 + g) / 2, 1e-3 * g) << c.rate << " " << c.crossover;
  }
}

TEST(BandSplit, LimitsOfTheUpperCrossover) {
  struct Case {
    double low, high, rate, expected;
  };
  const Case cases[] = {{200, 20000, 44100, 16000}, {200, 20000, 22050, 8820}, {500, 600, 48000, 750},
                        {1000, 1200, 48000, 1500},  {200, 4000, 48000, 4000},  {900, 1000, 2000, 800}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(dsp::crossoverLimits(c.low, c.high, c.rate).high, c.expected);
  auto p = makePrepared("zent-color-bands", {{"xLow", 10}});
  const int xLow = p->parameterIndex("xLow", 4);
  EXPECT_EQ(p->parameters().read(xLow), 40.0);
  setParam(*p, "xLow", 5000);
  EXPECT_EQ(p->parameters().read(xLow), 1000.0);
}

// Runs the split over `frames` frames of silence in blocks of 100.
void advance(dsp::BandSplit& s, int frames) {
  std::vector<double> band(100);
  double* out[1] = {band.data()};
  const double* in[1] = {nullptr};
  for (int done = 0; done < frames; done += 100) s.split(in, 1, std::min(100, frames - done), out, out, out);
}

TEST(BandSplit, GlidesIn64LogStepsOver2048FramesAndRestartsFromWhereItStands) {
  dsp::BandSplit s;
  s.setRate(48000);
  s.jump(200, 4000);
  s.glideTo(400, 4000);
  advance(s, 2048);  // the 64th update comes with frame 2048
  EXPECT_NE(s.lowLog(), std::log(400.0));
  EXPECT_TRUE(s.gliding());
  advance(s, 1);
  EXPECT_EQ(s.lowLog(), std::log(400.0));
  EXPECT_FALSE(s.gliding());
  EXPECT_EQ(s.highLog(), std::log(4000.0));

  // Updates with frames 32, 64, ... 992 (31 of them) before the change at
  // 1000; then 64 more from frame 1024 on, the last with 1024 + 63 x 32.
  dsp::BandSplit r;
  r.setRate(48000);
  r.jump(200, 4000);
  r.glideTo(400, 4000);
  advance(r, 1000);
  double expected = std::log(200.0);
  const double step = (std::log(400.0) - expected) * 0.015625;
  for (int k = 0; k < 31; ++k) expected += step;
  EXPECT_EQ(r.lowLog(), expected);
  r.glideTo(800, 4000);
  advance(r, 24);
  EXPECT_EQ(r.lowLog(), expected);
  advance(r, 1);
  EXPECT_EQ(r.lowLog(), expected + (std::log(800.0) - expected) * 0.015625);
  advance(r, 3040 - 1025);
  EXPECT_NE(r.lowLog(), std::log(800.0));
  advance(r, 1);
  EXPECT_EQ(r.lowLog(), std::log(800.0));
}

// A 5 kHz low-pass has |a1| > 1: flushing its states one by one would keep
// the mid band cycling near 1e-30 for ever after the sound stops.
TEST(BandSplit, SilenceComesBackAsExactZeros) {
  dsp::BandSplit s;
  s.setRate(48000);
  s.jump(300, 5000);
  const int frames = 20000;
  std::vector<double> x(frames, 0.0);
  for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
  std::vector<std::vector<double>> bands(3, std::vector<double>(frames));
  for (int at = 0; at < frames; at += 512) {
    const int n = std::min(512, frames - at);
    const double* in[1] = {x.data() + at};
    double* low[1] = {bands[0].data() + at};
    double* mid[1] = {bands[1].data() + at};
    double* high[1] = {bands[2].data() + at};
    s.split(in, 1, n, low, mid, high);
  }
  for (const auto& band : bands) {
    for (int i = 10000; i < frames; ++i) ASSERT_EQ(band[i], 0.0) << i;
  }
}

const std::vector<Param> kBusy = {{"on", 1},     {"model", 2},    {"bias", -0.4},    {"mix", 0.8},
                                  {"xLow", 300}, {"xHigh", 5000}, {"driveLow", 12},  {"driveHigh", 18},
                                  {"floor", 60}, {"aa", 2}};

std::unique_ptr<dsp::Processor> busy() {
  auto p = makePrepared("zent-color-bands", {});
  for (const Param& q : kBusy) setParam(*p, q.name, q.value);
  return p;
}

TEST(ColorBands, OffByDefaultAndBlockSizeIndependent) {
  auto off = makePrepared("zent-color-bands", {});
  EXPECT_EQ(off->latency(), 0);
  const std::vector<double> l = noise(3, 0.6, 3000), r = sine(440, 0.7, 3000);
  EXPECT_EQ(runBlocks(*off, {{l, r}}, 3000, 128).out, (Channels{l, r}));
  Channels reference;
  for (int block : {512, 1, 37, 64, 128}) {
    auto p = busy();
    const Blocks run = runBlocks(*p, {{l, r}}, 3000, block);
    if (reference.empty()) {
      reference = run.out;
      continue;
    }
    EXPECT_EQ(run.out, reference) << block;
  }
}

TEST(ColorBands, CarelessInputAndParameters) {
  std::vector<double> x = sine(1000, 0.5, 2000), clean = x;
  x[100] = kNaN;
  x[700] = std::numeric_limits<double>::infinity();
  clean[100] = clean[700] = 0.0;
  auto a = busy(), b = busy();
  EXPECT_EQ(runBlocks(*a, {{x}}, 2000, 64).out, runBlocks(*b, {{clean}}, 2000, 64).out);

  auto fallback = busy(), defaults = makePrepared("zent-color-bands", {{"on", 1}});
  for (const std::string& name : fallback->parameters().names) {
    if (name != "on") setParam(*fallback, name, kNaN);
  }
  EXPECT_EQ(runBlocks(*fallback, {{clean}}, 2000, 64).out, runBlocks(*defaults, {{clean}}, 2000, 64).out);

  const std::vector<double> r = noise(9, 0.5, 2000);
  auto one = busy(), two = busy(), mono = busy();
  EXPECT_EQ(runBlocks(*one, {{clean, r}}, 2000, 64, 1).out[0], runBlocks(*two, {{clean, r}}, 2000, 64).out[0]);
  const Blocks both = runBlocks(*mono, {{clean}}, 2000, 64);
  EXPECT_EQ(both.out[0], both.out[1]);
}

TEST(ColorBands, SilenceAfterSoundSettlesToZerosAndSoundResumes) {
  auto p = busy();
  const int frames = 320000;  // the units' DC blockers take about 100000 frames to reach 1e-30
  std::vector<double> x(frames, 0.0);
  for (int i = 0; i < 2000; ++i) x[i] = 0.5 * std::sin(0.05 * i);
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
  for (int i = frames - 4096; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
  EXPECT_GT(rms(runBlocks(*p, {{x, x}}, 4000, 512).out[0], 200, 2000), 0.05);
}

}  // namespace
}  // namespace zent::test
