// The compressor through the processor interface: static curves of every
// model and mode, time constants, latency of the look-ahead and the
// oversampled stage, side-chain filters, the key input and the guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/processors/channel/comp_gain.h"
#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kNeper = 8.685889638065035;

double db(double x) { return 20 * std::log10(x); }

std::vector<double> constant(double value, int frames) {
  return std::vector<double>(static_cast<size_t>(frames), value);
}

// Gain reduction (dB) of a settled DC input of the given level.
double settledReduction(std::initializer_list<Param> params, double levelDb, int frames = 48000) {
  auto p = makePrepared("zent-comp", params);
  const double a = std::pow(10.0, levelDb / 20);
  const Channels in = {constant(a, frames), constant(a, frames)};
  const Blocks run = runBlocks(*p, {in}, frames, 512);
  EXPECT_EQ(run.out[0].back(), run.out[1].back());
  return -db(run.out[0].back() / a);
}

struct Row {
  double attack, release, rmsFloor;
  bool upward;
};
constexpr Row kRows[6] = {{1.0, 1.0, 0.0, false}, {1.6, 1.0, 0.35, false}, {2.5, 0.6, 0.0, false},
                          {1.0, 1.6, 0.4, false}, {1.0, 1.0, 0.3, true},   {3.0, 2.0, 0.6, false}};

TEST(Comp, StaticCurvesOfEveryModelAndMode) {
  struct Setup {
    int model, mode, engine;
  };
  std::vector<Setup> setups;
  for (int mode = 0; mode < 6; ++mode) setups.push_back({0, mode, 1});
  for (int model : {1, 2, 4, 3}) setups.push_back({model, 0, 1});
  for (int engine : {2, 4}) setups.push_back({0, 0, engine});
  for (int engine : {3, 5}) setups.push_back({2, 0, engine});
  for (const Setup& s : setups) {
    for (double ratio : {2.0, 8.0}) {
      for (double knee : {0.0, 10.0}) {
        // Above engine level 1 one setting suffices; the cell law settles
        // over seconds.
        const bool cell = s.model == 2 && s.engine == 5;
        if (s.engine > 1 && (ratio != 8.0 || knee != 10.0)) continue;
        for (double level : {-40.0, -24.0, -21.0, -16.0, -6.0}) {
          if (cell && (level == -24.0 || level == -21.0)) continue;
          SCOPED_TRACE(::testing::Message() << "model " << s.model << " mode " << s.mode << " engine " << s.engine
                                            << " ratio " << ratio << " knee " << knee << " level " << level);
          const bool known = s.model != 3;
          const Row& row = kRows[s.model == 0 ? s.mode : 0];
          // The detector of a DC input: the magnitude, blended with the RMS
          // share (the square at level 1, half the square above it).
          const double rms = s.engine == 1 ? 1.0 : std::sqrt(0.5);
          const double t = std::pow(10.0, level / 20) * (1 - row.rmsFloor + row.rmsFloor * rms * 1.414);
          dsp::CompCurve curve{-20, 1 - 1 / ratio, knee, 0, row.upward ? 12.0 : 0.0, known && s.model == 4};
          const double expected = dsp::compTarget(curve, kNeper * std::log(t + 1e-9));
          const double got = settledReduction({{"model", double(s.model)},
                                               {"mode", double(s.mode)},
                                               {"engine", double(s.engine)},
                                               {"thresh", -20},
                                               {"ratio", ratio},
                                               {"knee", knee},
                                               {"attack", 1},
                                               {"release", 20}},
                                              level, cell ? 240000 : 9600);
          EXPECT_NEAR(got, expected, 2e-3);
        }
      }
    }
  }
}

TEST(Comp, RangeAndUpwardAmount) {
  EXPECT_NEAR(settledReduction({{"thresh", -20}, {"ratio", 100}, {"knee", 0}, {"range", 3}}, -6), 3.0, 1e-6);
  EXPECT_NEAR(settledReduction({{"thresh", -20}, {"ratio", 100}, {"knee", 0}, {"range", -5}}, -6), 0.99 * 14, 1e-6);
  // Mode 4 lifts quiet signals by up to "range" dB (12 when 0).
  EXPECT_NEAR(settledReduction({{"mode", 4}, {"thresh", -20}, {"range", 6}, {"release", 20}}, -60), -6.0, 1e-6);
}

TEST(Comp, AttackAndReleaseTimeConstants) {
  // A step from silence to 0 dB: g rises as 1 - exp(-t / A), with A scaled
  // by the mode row; then falls back as exp(-t / R).
  for (int mode : {0, 2, 5}) {
    SCOPED_TRACE(mode);
    const double attackMs = 5, releaseMs = 50;
    auto p = makePrepared("zent-comp", {{"mode", double(mode)}, {"thresh", -40}, {"ratio", 100}, {"knee", 0},
                                        {"attack", attackMs}, {"release", releaseMs}});
    const int up = 24000, frames = 72000;
    std::vector<double> x(frames, 0.0);
    std::fill(x.begin(), x.begin() + up, 1.0);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 256);
    const double top = 0.99 * 40;
    const double a = attackMs * 48 * kRows[mode].attack;
    const double r = releaseMs * 48 * kRows[mode].release;
    const double rmsShare = kRows[mode].rmsFloor;
    if (rmsShare == 0) {
      // Output sample 88 + i carries the gain after i + 1 steps.
      const int at = 88 + static_cast<int>(std::lround(a)) - 1;
      EXPECT_NEAR(-db(run.out[0][at]), top * (1 - std::exp(-std::lround(a) / a)), 0.01);
      EXPECT_NEAR(-db(run.out[0][88 + up - 1]), top, 1e-3);
    }
    // The release, read off the gain ring through the delayed dry signal:
    // a constant DC makes the output ratio the gain itself.
    std::vector<double> y(frames, 1.0);
    auto q = makePrepared("zent-comp", {{"mode", double(mode)}, {"thresh", -40}, {"ratio", 100}, {"knee", 0},
                                        {"attack", attackMs}, {"release", releaseMs}, {"key", 1}});
    const Blocks keyed = runBlocks(*q, {{y, y}, {x, x}}, frames, 256);
    const int rAt = 88 + up + static_cast<int>(std::lround(r));
    if (rmsShare == 0) {
      EXPECT_NEAR(-db(keyed.out[0][rAt]) / -db(keyed.out[0][88 + up - 1]), std::exp(-std::lround(r) / r), 0.01);
    }
    EXPECT_NEAR(-db(keyed.out[0][frames - 1]), 0.0, 0.01);
  }
}

TEST(Comp, HoldDelaysTheRelease) {
  std::vector<double> key(20000, 0.0);
  std::fill(key.begin(), key.begin() + 10000, 1.0);
  const std::vector<double> x(20000, 0.1);
  auto p = makePrepared("zent-comp", {{"thresh", -40}, {"hold", 10}, {"key", 1}});
  const Blocks run = runBlocks(*p, {{x, x}, {key, key}}, 20000, 128);
  const int last = 88 + 9999;
  EXPECT_EQ(run.out[0][last + 480], run.out[0][last]);
  EXPECT_GT(run.out[0][last + 481], run.out[0][last]);
}

int peakIndex(const std::vector<double>& x) {
  return static_cast<int>(std::max_element(x.begin(), x.end(), [](double a, double b) {
                            return std::fabs(a) < std::fabs(b);
                          }) - x.begin());
}

TEST(Comp, LatencyOfLookAheadAndOversamplingAtEveryRate) {
  struct Case {
    double rate, look;
    int engine;
    double charKind, drive;
    int expected;
  };
  const Case cases[] = {
      {48000, 0, 1, 0, 0, 88},       {48000, 0, 2, 0, 0, 89},         {48000, 5, 1, 0, 0, 328},
      {48000, 5, 2, 0, 0, 329},      {44100, 20, 1, 0, 0, 970},       {44100, 20, 3, 0, 0, 971},
      {96000, 20, 1, 0, 0, 1920 + 88}, {192000, 20, 2, 0, 0, 3840 + 89}, {384000, 20, 1, 0, 0, 4095 + 88},
      {384000, 20, 5, 0, 0, 4095 + 89}, {384000, 20, 1, 1, 0.5, 4095 + 88}, {384000, 20, 2, 2, 0.5, 4095 + 89},
      {48000, 3, 1, 1, 1, 144 + 88},  {48000, 3, 4, 2, 1, 144 + 89},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, look " << c.look << ", engine " << c.engine << ", char "
                                      << c.charKind);
    auto p = makePrepared("zent-comp", {{"look", c.look}, {"engine", double(c.engine)}, {"thresh", 0},
                                        {"char", c.charKind}, {"drive", c.drive}},
                          512, c.rate);
    EXPECT_EQ(p->latency(), c.expected);
    const int frames = 8192;
    std::vector<double> x(frames, 0.0);
    x[1000] = 0.001;
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    EXPECT_EQ(peakIndex(run.out[0]), 1000 + c.expected);
    EXPECT_EQ(peakIndex(run.out[1]), 1000 + c.expected);
    if (c.charKind == 0) {
      EXPECT_NEAR(run.out[0][1000 + c.expected], 0.001, 1e-15);
    }
  }
}

TEST(Comp, LookAheadChangeCrossfades) {
  auto p = makePrepared("zent-comp", {{"thresh", 0}});
  const int frames = 4096;
  const std::vector<double> whole = sine(300, 0.5, 2 * frames);
  const std::vector<double> first(whole.begin(), whole.begin() + frames);
  const std::vector<double> x(whole.begin() + frames, whole.end());
  runBlocks(*p, {{first, first}}, frames, 256);
  setParam(*p, "look", 5);
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 256);
  EXPECT_EQ(p->latency(), 328);
  // Smooth: no step larger than the sine's own slope allows.
  double worst = 0;
  for (int i = 1; i < frames; ++i) worst = std::max(worst, std::fabs(run.out[0][i] - run.out[0][i - 1]));
  EXPECT_LT(worst, 0.5 * 2 * 3.1416 * 300 / 48000 * 1.5);
  // Settled after 960 samples onto the new delay.
  for (int i = 2000; i < frames; ++i) ASSERT_NEAR(run.out[0][i], x[i - 328], 1e-12) << i;
}

TEST(Comp, SideChainFiltersShapeTheDetector) {
  // A loud 100 Hz tone: compressed without filter, barely with a 1 kHz
  // high-pass in the side chain; a 1 kHz low-pass lets it through again.
  const int frames = 24000;
  const std::vector<double> x = sine(100, 0.5, frames);
  auto reduction = [&](std::initializer_list<Param> params) {
    auto p = makePrepared("zent-comp", params);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    return db(0.5) - db(toneMagnitude(run.out[0], 100, 12000, frames));
  };
  const double plain = reduction({{"thresh", -30}});
  const double highPassed = reduction({{"thresh", -30}, {"hpf", 1000}});
  const double lowPassed = reduction({{"thresh", -30}, {"lpf", 1000}});
  const double dipped = reduction({{"thresh", -30}, {"scf", 100}, {"scg", -24}});
  EXPECT_GT(plain, 10);
  EXPECT_LT(highPassed, plain - 10);
  EXPECT_NEAR(lowPassed, plain, 0.5);
  EXPECT_LT(dipped, plain - 10);
}

TEST(Comp, ListenOutputsTheFilteredSideChainUndelayed) {
  for (double rate : {48000.0, 96000.0}) {
    const int frames = 9600;
    auto p = makePrepared("zent-comp", {{"listen", 1}, {"hpf", 1000}, {"makeup", 6}, {"mix", 0.5}}, 512, rate);
    const std::vector<double> x = sine(1000, 0.5, frames, rate);
    const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
    EXPECT_NEAR(toneMagnitude(run.out[0], 1000, 4800, frames, rate), 0.5 * std::sqrt(0.5), 1e-3) << rate;
  }
}

TEST(Comp, SecondPrepareRedesignsTheSideChainAtTheNewRate) {
  auto p = makePrepared("zent-comp", {{"listen", 1}, {"hpf", 1000}});
  const std::vector<double> a = sine(1000, 0.5, 4800);
  runBlocks(*p, {{a, a}}, 4800, 512);
  p->prepare(512, 96000);
  const std::vector<double> x = sine(1000, 0.5, 9600, 96000);
  const Blocks run = runBlocks(*p, {{x, x}}, 9600, 512);
  EXPECT_NEAR(toneMagnitude(run.out[0], 1000, 4800, 9600, 96000), 0.5 * std::sqrt(0.5), 1e-3);
}

TEST(Comp, ExternalKeyDrivesTheGain) {
  const int frames = 24000;
  const std::vector<double> quiet = sine(1000, 0.01, frames);
  const std::vector<double> loud = sine(1000, 1.0, frames);
  auto run = [&](std::initializer_list<Param> params, int buses) {
    auto p = makePrepared("zent-comp", params);
    std::vector<Channels> in = {{quiet, quiet}};
    if (buses == 2) in.push_back({loud});  // a mono key feeds both sides
    const Blocks out = runBlocks(*p, in, frames, 512);
    return db(0.01) - db(toneMagnitude(out.out[1], 1000, 12000, frames));
  };
  EXPECT_NEAR(run({{"thresh", -30}, {"key", 1}}, 1), 0.0, 1e-3);  // key on, but no key bus
  EXPECT_NEAR(run({{"thresh", -30}}, 2), 0.0, 1e-3);              // key bus, but key off
  EXPECT_GT(run({{"thresh", -30}, {"key", 1}}, 2), 15);
}

TEST(Comp, UpwardModeWithTanhCharacterStaysAudible) {
  // Mode 4 lifts a quiet signal up to 12 dB: the tanh drive must stay real
  // through and beyond -2 dB of gain reduction, also exactly at -2 dB.
  for (int engine : {1, 2, 3}) {
    for (double range : {0.0, 2.0}) {
      SCOPED_TRACE(::testing::Message() << "engine " << engine << " range " << range);
      auto p = makePrepared("zent-comp", {{"mode", 4}, {"char", 2}, {"drive", 1}, {"thresh", -20}, {"range", range},
                                          {"release", 2}, {"engine", double(engine)}});
      const int frames = 48000;
      const std::vector<double> x = sine(200, 0.001, frames);
      const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
      const double lift = range == 0 ? 12 : 2;
      EXPECT_NEAR(db(toneMagnitude(run.out[0], 200, 24000, frames)) - db(0.001), lift, 0.05);
      for (int i = 24000; i < frames; i += 512) ASSERT_NE(run.out[0][i], 0.0) << i;
    }
  }
}

TEST(Comp, CharacterSaturatesWithDrive) {
  const int frames = 24000;
  const std::vector<double> x = sine(1000, 0.9, frames);
  for (int engine : {1, 3}) {
    for (int model : {1, 2, 4}) {
      auto p = makePrepared("zent-comp", {{"model", double(model)}, {"drive", 1}, {"thresh", 10},
                                          {"engine", double(engine)}});
      const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
      const double third = toneMagnitude(run.out[0], 3000, 12000, frames);
      EXPECT_GT(third, 1e-4) << model << " " << engine;
      auto clean = makePrepared("zent-comp", {{"model", double(model)}, {"thresh", 10}, {"engine", double(engine)}});
      const Blocks plain = runBlocks(*clean, {{x, x}}, frames, 512);
      EXPECT_LT(toneMagnitude(plain.out[0], 3000, 12000, frames), 1e-9) << model << " " << engine;
    }
  }
}

TEST(Comp, AdaptiveSmoothingHoldsShortDips) {
  // At engine level 4 a gain reduction that drops for less than the window
  // is held near its maximum; at level 2 it follows.
  const int frames = 24000;
  std::vector<double> key(frames, 1.0);
  for (int i = 12000; i < 12200; ++i) key[i] = 0.0;
  const std::vector<double> x(frames, 0.1);
  auto gainAt = [&](int engine) {
    auto p = makePrepared("zent-comp", {{"thresh", -30}, {"ratio", 10}, {"attack", 0.1}, {"release", 2},
                                        {"key", 1}, {"engine", double(engine)}});
    const Blocks run = runBlocks(*p, {{x, x}, {key, key}}, frames, 256);
    return db(run.out[0][12150 + 89]) - db(run.out[0][11900 + 89]);
  };
  const double rise2 = gainAt(2);
  const double rise4 = gainAt(4);
  EXPECT_GT(rise2, 10);
  EXPECT_LT(rise4, 0.5 * rise2);
}

TEST(Comp, MetersAndMonoOutput) {
  auto p = makePrepared("zent-comp", {{"thresh", -20}, {"ratio", 100}, {"knee", 0}});
  const int frames = 4800;
  const std::vector<double> left(frames, 0.0), right(frames, 0.5);
  Blocks run = runBlocks(*p, {{left, right}}, frames, 100, 1);
  ASSERT_FALSE(run.meters.empty());
  ASSERT_EQ(run.meters[0].size(), 4u);
  EXPECT_NEAR(run.meters.back()[2], db(0.5), 1e-6);  // input peak
  EXPECT_GT(run.meters.back()[0], 10);             // largest reduction
  EXPECT_NEAR(run.out[0][frames - 1], 0.5 * std::pow(10, -(0.99 * (db(0.5) + 20)) / 20), 1e-4);  // the right channel
  double m[4];
  EXPECT_EQ(p->readMeters(m, 4), 0);
  EXPECT_EQ(p->readMeters(m, 0), 0);
  // 2500 samples in blocks of 100 meet no multiple of 128 past 2400: the
  // set is published by the next parameter change.
  auto q = makePrepared("zent-comp", {});
  const Blocks few = runBlocks(*q, {{right, right}}, 2500, 100);
  EXPECT_TRUE(few.meters.empty());
  setParam(*q, "out", 1);
  EXPECT_EQ(q->readMeters(m, 3), 3);
  EXPECT_NEAR(m[2], db(0.5), 1e-6);
  EXPECT_EQ(q->readMeters(m, 3), 0);
}

// One buffer passed as both outputs ends up holding the right channel, as
// two buffers would, also where the oversampled stage writes both at once.
TEST(Comp, OneBufferForBothOutputsHoldsTheRightChannel) {
  const int frames = 512;
  const std::vector<double> left = sine(300, 0.8, frames), right = sine(700, 0.4, frames);
  for (double model : {0.0, 1.0, 2.0}) {
    const std::vector<Param> params = {{"model", model}, {"drive", 0.5}, {"thresh", -20}, {"makeup", 3}, {"out", -2}};
    auto apart = makePrepared("zent-comp", params);
    auto shared = makePrepared("zent-comp", params);
    const Blocks expected = runBlocks(*apart, {{left, right}}, frames, frames);
    std::vector<double> buffer(frames, 0.0);
    double* outputs[2] = {buffer.data(), buffer.data()};
    const double* channels[2] = {left.data(), right.data()};
    const dsp::InputBus bus{channels, 2};
    shared->process(&bus, 1, outputs, 2, frames);
    EXPECT_EQ(buffer, expected.out[1]) << "model " << model;
  }
}

TEST(Comp, SilenceGoesIdleAndNonFiniteOutputResets) {
  auto p = makePrepared("zent-comp", {{"engine", 4}, {"rms", 0.5}, {"hpf", 80}});
  const int frames = 24000;
  std::vector<double> x = sine(440, 0.5, frames);
  std::fill(x.begin() + 4000, x.end(), 0.0);
  const Blocks run = runBlocks(*p, {{x, x}}, frames, 512);
  for (int i = 20000; i < frames; ++i) ASSERT_EQ(run.out[0][i], 0.0);
  // A NaN sample counts as sound and is read as 0.
  std::vector<double> withNaN = sine(440, 0.5, 1024);
  withNaN[10] = std::nan("");
  const Blocks back = runBlocks(*p, {{withNaN, withNaN}}, 1024, 512);
  for (double v : back.out[0]) ASSERT_TRUE(std::isfinite(v));

  // An overflowing gain clears the block and the processor recovers.
  setParam(*p, "pre", 1e300);
  const Blocks blown = runBlocks(*p, {{withNaN, withNaN}}, 1024, 512);
  for (double v : blown.out[0]) ASSERT_EQ(v, 0.0);
  setParam(*p, "pre", 0);
  const std::vector<double> y = sine(440, 0.01, 4096);
  const Blocks again = runBlocks(*p, {{y, y}}, 4096, 512);
  EXPECT_NEAR(again.out[0][4000], y[4000 - 89], 1e-6);
}

TEST(Comp, ParameterReadingRules) {
  // Unknown models act as model 0; a fractional mode truncates.
  const double base = settledReduction({{"thresh", -20}}, -6);
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"model", 4294967295.0}}, -6), base);
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"model", 5}}, -6), base);
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"mode", -1}}, -6), base);
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"ratio", std::nan("")}}, -6), base);
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"mode", 2.9}}, -6),
            settledReduction({{"thresh", -20}, {"mode", 2}}, -6));
  EXPECT_EQ(settledReduction({{"thresh", -20}, {"ratio", 0.5}}, -6), 0.0);
  auto p = makePrepared("zent-comp", {{"look", 5}, {"engine", 1.5}});
  EXPECT_EQ(p->latency(), 329);
}

}  // namespace
}  // namespace zent::test

namespace zent::test {
namespace {

TEST(Comp, LinkedChannelsShareAndHandOverTheirState) {
  // Identical channels, fully linked: channel 0's results serve both. When
  // the link drops the look-ahead smoothing state and the gain, drive,
  // coefficient and reduction rings pass to channel 1, so identical channels
  // stay identical (model 0 at engine 1 reads the reductions, models 1 and 4
  // with drive the drive and coefficient rings).
  struct Case {
    int engine, model;
    double drive;
  };
  const Case cases[] = {{1, 0, 0.0}, {1, 2, 0.0}, {4, 2, 0.0}, {5, 2, 0.0}, {3, 1, 0.5}, {5, 4, 0.5}};
  for (const auto [engine, model, drive] : cases) {
    auto p = makePrepared("zent-comp",
                          {{"engine", double(engine)}, {"thresh", -30}, {"model", double(model)}, {"drive", drive}});
    std::vector<double> x = noise(5, 0.5, 9600);
    for (int i = 0; i < 9600; i += 1200) std::fill(x.begin() + i, x.begin() + i + 300, 0.0);
    const Blocks linked = runBlocks(*p, {{x, x}}, 9600, 256);
    setParam(*p, "link", 0.5);
    const Blocks apart = runBlocks(*p, {{x, x}}, 9600, 256);
    EXPECT_EQ(linked.out[0], linked.out[1]) << engine << " " << model;
    EXPECT_EQ(apart.out[0], apart.out[1]) << engine << " " << model;
  }
}

}  // namespace
}  // namespace zent::test
