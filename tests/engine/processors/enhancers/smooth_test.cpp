// The resonance smoother: its latency by rate, the dry path N - 1 samples
// late (amount 0, mix 0), delta as the removed part, a steady sine lowered
// by at most 24 dB inside the band and not at all outside it, the key
// ducking only the bins where it is as loud, the meters, and the same bits
// for every block size through silences and changes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/registry/registry.h"
#include "tests/engine/processors/harness.h"
#include "tests/engine/processors/space/space_support.h"

namespace zent::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRate = 48000;
constexpr int kLatency = 2047;

// x delayed by d samples, each sample rounded to single precision.
std::vector<double> late(const std::vector<double>& x, int d) {
  std::vector<double> y(x.size(), 0.0);
  for (size_t i = static_cast<size_t>(d); i < x.size(); ++i) y[i] = static_cast<float>(x[i - static_cast<size_t>(d)]);
  return y;
}

// A sine exactly on bin k of the 2048-point frame at 48 kHz.
std::vector<double> onBin(int k, double amplitude, int frames) { return sine(k * kRate / 2048, amplitude, frames); }

double dbRatio(double a, double b) { return 20 * std::log10(a / b); }

TEST(Smooth, LatencyIsTheFrameLessOne) {
  const std::pair<double, int> cases[] = {{8000, 1023},  {22050, 1023}, {32000, 1023}, {44100, 2047},
                                          {48000, 2047}, {88200, 4095}, {96000, 4095}, {192000, 4095}};
  for (const auto& [rate, latency] : cases) {
    auto p = makePrepared("zent-smooth", {}, 256, rate);
    EXPECT_EQ(p->latency(), latency) << rate;
  }
  auto fresh = dsp::createProcessor("zent-smooth", 11);
  EXPECT_EQ(fresh->latency(), 2047);
}

// With nothing to lower, the output is the input N - 1 samples late through
// the float ring, whatever the mix; and mix 0 is that too with the
// reduction working.
TEST(Smooth, DryPathIsTheLatencyLate) {
  const int frames = 12000;
  const Channels in = {noise(1, 0.5, frames), sine(997, 0.4, frames)};
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    double rate;
    int latency;
  };
  const Case cases[] = {
      {"amount 0", {{"amount", 0}}, 48000, 2047},
      {"amount 0, mix 0.3", {{"amount", 0}, {"mix", 0.3}}, 48000, 2047},
      {"amount 0, unmask 0 with the key on", {{"amount", 0}, {"key", 1}}, 48000, 2047},
      {"mix 0", {{"mix", 0}, {"amount", 1}, {"depth", 0}}, 48000, 2047},
      {"amount 0 at 32 kHz", {{"amount", 0}}, 32000, 1023},
      {"amount 0 at 96 kHz", {{"amount", 0}, {"mix", 0.7}}, 96000, 4095},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int block : {512, 37}) {
      auto p = makePrepared("zent-smooth", c.params, 512, c.rate);
      const Blocks run = runBlocks(*p, {in, in}, frames, block);
      for (int ch = 0; ch < 2; ++ch) EXPECT_EQ(run.out[ch], late(in[ch], c.latency));
    }
  }
}

// Delta with mix 1 outputs the negative of what the processing adds: the
// removed part, so normal + delta is twice the delayed dry signal.
TEST(Smooth, DeltaIsTheRemovedPart) {
  const int frames = 20000;
  std::vector<double> x = onBin(40, 0.5, frames);
  const std::vector<double> n = noise(2, 0.05, frames);
  for (int i = 0; i < frames; ++i) x[i] += n[i];
  auto normal = makePrepared("zent-smooth", {{"amount", 1}, {"depth", 0}});
  auto removed = makePrepared("zent-smooth", {{"amount", 1}, {"depth", 0}, {"delta", 1}});
  const Blocks a = runBlocks(*normal, {{x, x}}, frames, 128);
  const Blocks b = runBlocks(*removed, {{x, x}}, frames, 128);
  const std::vector<double> dry = late(x, kLatency);
  double largest = 0;
  for (int i = 0; i < frames; ++i) {
    ASSERT_NEAR(b.out[0][i], dry[i] - a.out[0][i], 1e-12) << i;
    largest = std::max(largest, std::fabs(b.out[0][i]));
  }
  EXPECT_GT(largest, 0.1);  // something was removed
}

// The tone magnitude of a run at frequency f over 20480 samples from
// `from`: whole periods of every tone on a bin of the 2048-point frame.
double level(const std::vector<double>& x, double f, int from) { return toneMagnitude(x, f, from, from + 20480); }

// A steady sine sticking out of silence: lowered by at most 24 dB inside
// the band, untouched outside lowFreq 2^-1/4 .. highFreq 2^1/4.
TEST(Smooth, SteadySinesInsideAndOutsideTheBand) {
  const int frames = 48000;
  struct Case {
    const char* what;
    std::initializer_list<Param> params;
    int bin;
    double lowest, highest;  // expected reduction range, dB
  };
  const Case cases[] = {
      // The neighbourhood mean less 10 dB floors the reference, so a
      // lone tone stands out by about 25 dB in the default width...
      {"in band, amount 1", {{"amount", 1}, {"depth", 0}}, 40, 15, 24},
      {"in band, defaults", {}, 100, 3, 24},
      {"in band, amount 0.05", {{"amount", 0.05}, {"depth", 0}}, 100, 0.2, 3},
      // ... and by about 30 dB in a four-octave one: held at 24 dB.
      {"in band, four octaves", {{"amount", 1}, {"depth", 0}, {"smooth", 4}}, 100, 22, 24 + 1e-6},
      {"in band, amount 0", {{"amount", 0}}, 100, -1e-6, 1e-6},
      {"below the band", {{"amount", 1}, {"depth", 0}, {"lowFreq", 310}}, 10, -1e-6, 1e-6},
      {"above the band", {{"amount", 1}, {"depth", 0}, {"highFreq", 10000}}, 600, -1e-6, 1e-6},
      {"lowFreq above highFreq", {{"amount", 1}, {"lowFreq", 9000}, {"highFreq", 3000}}, 200, -1e-6, 1e-6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> x = onBin(c.bin, 0.5, frames);
    auto p = makePrepared("zent-smooth", c.params);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 256);
    const double f = c.bin * kRate / 2048;
    const double reduction = dbRatio(level(x, f, 24000 - kLatency), level(run.out[0], f, 24000));
    EXPECT_GE(reduction, c.lowest);
    EXPECT_LE(reduction, c.highest);
    if (c.highest < 1) {
      // Only the float ring's rounding noise in the band is touched.
      const std::vector<double> dry = late(x, kLatency);
      for (int i = 24000; i < frames; ++i) ASSERT_NEAR(run.out[0][i], dry[i], 1e-7) << i;
    }
  }
}

// Two tones; a key as loud as one of them ducks that tone by K(6) = 4.5 dB
// (unmask 1) and leaves the other; a key 20 dB down ducks nothing.
TEST(Smooth, KeyDucksOnlyWhereItIsAsLoud) {
  const int frames = 48000;
  std::vector<double> x = onBin(20, 0.3, frames);
  const std::vector<double> high = onBin(120, 0.3, frames);
  for (int i = 0; i < frames; ++i) x[i] += high[i];
  const double fLow = 20 * kRate / 2048, fHigh = 120 * kRate / 2048;
  struct Case {
    double keyLevel;
    double expected;  // dB at the high tone
  };
  for (const Case c : {Case{0.3, 4.5}, Case{0.03, 0.0}}) {
    SCOPED_TRACE(c.keyLevel);
    const std::vector<double> key = onBin(120, c.keyLevel, frames);
    auto p = makePrepared("zent-smooth", {{"amount", 0}, {"unmask", 1}, {"key", 1}});
    const Blocks run = runBlocks(*p, {{x, x}, {key, key}}, frames, 128);
    const auto reduction = [&](double f) { return dbRatio(level(x, f, 24000 - kLatency), level(run.out[1], f, 24000)); };
    EXPECT_NEAR(reduction(fHigh), c.expected, 0.05);
    EXPECT_NEAR(reduction(fLow), 0.0, 1e-6);
  }
  // The key switch off (or unmask 0) ignores the key bus.
  const std::vector<double> key = onBin(120, 0.3, frames);
  auto off = makePrepared("zent-smooth", {{"amount", 0}, {"unmask", 1}, {"key", 0.49}});
  EXPECT_EQ(runBlocks(*off, {{x, x}, {key, key}}, frames, 128).out[0], late(x, kLatency));
}

TEST(Smooth, MetersAfter2400Samples) {
  const std::vector<double> x = onBin(64, 0.5, 4864);
  const auto part = [&](int from, int to) { return std::vector<double>(x.begin() + from, x.begin() + to); };
  auto p = makePrepared("zent-smooth", {{"amount", 1}, {"depth", 0}, {"smooth", 4}});
  // Nothing before the block that ends at 2432 (19 x 128).
  EXPECT_TRUE(runBlocks(*p, {{part(0, 2304), part(0, 2304)}}, 2304, 128).meters.empty());
  const Blocks first = runBlocks(*p, {{part(2304, 2432), part(2304, 2432)}}, 128, 128);
  ASSERT_EQ(first.meters.size(), 1u);
  ASSERT_EQ(first.meters[0].size(), 3u);
  EXPECT_NEAR(first.meters[0][1], 10 * std::log10(0.125), 0.05);  // a sine of 0.5 on both sides
  EXPECT_GT(first.meters[0][1], first.meters[0][2]);  // the output is silent for its first 2047 samples
  EXPECT_GE(first.meters[0][0], 0.0);
  const Blocks second = runBlocks(*p, {{part(2432, 4864), part(2432, 4864)}}, 2432, 128);
  ASSERT_EQ(second.meters.size(), 1u);
  EXPECT_NEAR(second.meters[0][0], 24.0, 0.01);  // the tone's bin near the floor
  EXPECT_LE(second.meters[0][0], 24.0);
}

// Changes, a key, silences long enough to stop the transforms and skip
// all work, sound returning: the same bits for every block size.
TEST(Smooth, BlockSizesGiveTheSameBits) {
  const int frames = 40000;
  Channels in = {noise(3, 0.4, frames), onBin(33, 0.5, frames)};
  Channels key = {onBin(33, 0.5, frames)};
  for (auto& c : in) std::fill(c.begin() + 8000, c.begin() + 30077, 0.0);
  std::fill(key[0].begin() + 8000, key[0].begin() + 30000, 0.0);
  const std::vector<Change> changes = {{0, "unmask", 0.7},   {0, "key", 1},        {2000, "amount", 0.9},
                                       {4001, "mix", 0.6},   {5003, "delta", 1},   {7000, "delta", 0},
                                       {33333, "smooth", 3}, {35000, "tilt", 3}};
  const auto runAt = [&](int block) {
    auto p = makePrepared("zent-smooth", {});
    std::vector<Change> sorted = changes;
    Channels out(2);
    size_t next = 0;
    for (int start = 0; start < frames;) {
      while (next < sorted.size() && sorted[next].at <= start) {
        setParam(*p, sorted[next].name, sorted[next].value);
        ++next;
      }
      const int end = next < sorted.size() ? std::min(frames, sorted[next].at) : frames;
      Channels a, b;
      for (const auto& c : in) a.emplace_back(c.begin() + start, c.begin() + end);
      b.emplace_back(key[0].begin() + start, key[0].begin() + end);
      const Blocks run = runBlocks(*p, {a, b}, end - start, block);
      for (int c = 0; c < 2; ++c) out[c].insert(out[c].end(), run.out[c].begin(), run.out[c].end());
      start = end;
    }
    return out;
  };
  const Channels base = runAt(512);
  for (int block : {1, 37, 100, 128}) {
    SCOPED_TRACE(block);
    const Channels run = runAt(block);
    for (int c = 0; c < 2; ++c) ASSERT_EQ(run[c], base[c]);
  }
  for (int i = 29000; i < 30077; ++i) ASSERT_EQ(base[0][i], 0.0) << i;
}

// A mono input feeds both paths; one output holds the second path; a third
// is zeroed; non-finite samples act as zeros.
TEST(Smooth, ChannelsAndCarelessInput) {
  const int frames = 9000;
  const std::vector<double> x = noise(4, 0.5, frames), y = onBin(50, 0.5, frames);
  auto stereo = makePrepared("zent-smooth", {{"amount", 1}});
  const Blocks both = runBlocks(*stereo, {{x, y}}, frames, 128, 3);
  EXPECT_EQ(both.out[2], std::vector<double>(frames, 0.0));
  auto one = makePrepared("zent-smooth", {{"amount", 1}});
  EXPECT_EQ(runBlocks(*one, {{x, y}}, frames, 128, 1).out[0], both.out[1]);
  auto mono = makePrepared("zent-smooth", {{"amount", 1}});
  auto twin = makePrepared("zent-smooth", {{"amount", 1}});
  EXPECT_EQ(runBlocks(*mono, {{x}}, frames, 128).out, runBlocks(*twin, {{x, x}}, frames, 128).out);

  std::vector<double> dirty = x, clean = x;
  dirty[100] = kNaN;
  dirty[200] = -std::numeric_limits<double>::infinity();
  clean[100] = clean[200] = 0;
  auto a = makePrepared("zent-smooth", {{"amount", 1}});
  auto b = makePrepared("zent-smooth", {{"amount", 1}});
  EXPECT_EQ(runBlocks(*a, {{dirty, dirty}}, frames, 128).out, runBlocks(*b, {{clean, clean}}, frames, 128).out);
}

TEST(Smooth, RandomSettingsStayBounded) {
  const int frames = 48000 * 10;
  Channels in = {noise(5, 0.5, frames), noise(6, 0.5, frames)};
  for (auto& c : in) std::fill(c.begin() + frames / 2, c.begin() + frames / 2 + 20000, 0.0);
  const std::vector<Range> ranges = {{"depth", -5, 30},    {"sharp", -1, 2},       {"smooth", -1, 6},
                                     {"amount", -1, 2},    {"attack", -5, 20000},  {"release", -5, 70000},
                                     {"lowFreq", 0, 30000}, {"highFreq", 0, 30000}, {"delta", -1, 2},
                                     {"mix", -1, 2},       {"tilt", -10, 10},      {"unmask", -1, 2},
                                     {"key", -1, 2}};
  auto p = makePrepared("zent-smooth", {});
  const Channels out = runWithChanges(*p, in, 256, randomChanges(ranges, frames, 11));
  EXPECT_LT(largestMagnitude(out), 10.0);
}

}  // namespace
}  // namespace zent::test
