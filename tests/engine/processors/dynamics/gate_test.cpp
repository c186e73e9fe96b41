// "zent-gate": the expander law, the gate with hysteresis, hold and
// release, duck, listen, the look-ahead delay and its cross-fade.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/engine/processors/harness.h"

namespace zent::test {
namespace {

constexpr double kRate = 48000.0;

std::vector<double> constant(double value, int frames) { return std::vector<double>(static_cast<size_t>(frames), value); }

double fromDb(double db) { return std::pow(10.0, db / 20.0); }
double toDb(double gain) { return 20.0 * std::log10(gain); }

std::vector<double> join(std::vector<double> a, const std::vector<double>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The gain applied at the last sample of a run of a steady level.
double settledGainDb(std::initializer_list<Param> params, double levelDb) {
  auto p = makePrepared("zent-gate", params);
  const std::vector<double> x = constant(fromDb(levelDb), 144000);
  const Blocks run = runBlocks(*p, {{x, x}}, 144000, 128);
  return toDb(run.out[0].back() / x.back());
}

TEST(Gate, ExpanderReducesByTheDistanceTimesRatioLessOneUpToTheRange) {
  struct Case {
    double ratio, range, levelDb, expectedDb;
  };
  const Case cases[] = {
      {49.9, 90, -40.5, -24.45},  // 0.5 dB below: 0.5 x 48.9
      {49.9, 90, -41.0, -48.9},
      {49.9, 60, -45.0, -60.0},   // limited by the range
      {49.9, 90, -39.0, 0.0},     // above the threshold
      {2.0, 90, -50.0, -10.0},
      {1.0, 90, -80.0, 0.0},      // ratio 1 never reduces
      {4.0, 0, -60.0, 0.0},       // range 0 never reduces
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ratio " << c.ratio << " range " << c.range << " level " << c.levelDb);
    EXPECT_NEAR(settledGainDb({{"ratio", c.ratio}, {"range", c.range}}, c.levelDb), c.expectedDb, 0.01);
  }
}

TEST(Gate, GateOpensAboveTheThresholdAndStaysOpenWithinTheHysteresis) {
  // Ratio 50 is the gate: a steady -42 dB never opens it (floor -60 dB)...
  EXPECT_NEAR(settledGainDb({{"ratio", 50}}, -42.0), -60.0, 0.01);
  EXPECT_NEAR(settledGainDb({{"ratio", 100}, {"range", 30}}, -50.0), -30.0, 0.01);
  // ...but keeps it open once a louder passage has opened it.
  auto p = makePrepared("zent-gate", {{"ratio", 50}});
  const std::vector<double> x = join(constant(fromDb(-30), 4800), constant(fromDb(-42), 96000));
  const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
  EXPECT_NEAR(run.out[0].back() / x.back(), 1.0, 1e-12);
  // Below threshold - hysteresis (-44 dB) it closes.
  EXPECT_NEAR(settledGainDb({{"ratio", 50}, {"hyst", 0}}, -40.5), -60.0, 0.01);
}

TEST(Gate, HoldsFortyMillisecondsThenReleasesToTheFloor) {
  auto p = makePrepared("zent-gate", {});
  const int burst = 4800;
  const double loud = 0.1, quiet = 1e-4;  // -20 and -80 dBFS
  const std::vector<double> x = join(constant(loud, burst), constant(quiet, 144000));
  const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);

  // The detector falls from 0.1 toward 1e-4 with its 12 ms release and
  // passes -44 dB after n samples; the gate stays open 40 ms (1920 samples)
  // longer.
  const double c = std::exp(-1.0 / (0.012 * kRate));
  const int below = static_cast<int>(std::ceil(std::log((fromDb(-44) - quiet) / (loud - quiet)) / std::log(c)));
  int closed = burst;
  while (closed < static_cast<int>(x.size()) && run.out[0][static_cast<size_t>(closed)] / quiet > 1.0 - 1e-9) ++closed;
  EXPECT_NEAR(closed - burst, below + 1920, 2);

  // Then the gain falls toward the floor with the 120 ms release: after
  // 120 ms it has covered 1 - 1/e of the way.
  const double gain = run.out[0][static_cast<size_t>(closed + 5760)] / quiet;
  EXPECT_NEAR(gain, 0.001 + 0.999 * std::exp(-1.0), 0.002);
  EXPECT_NEAR(toDb(run.out[0].back() / quiet), -60.0, 0.01);
}

TEST(Gate, DuckLowersTheSignalWhileTheDetectorIsOpen) {
  EXPECT_NEAR(settledGainDb({{"duck", 1}}, -50.0), 0.0, 1e-9);
  EXPECT_NEAR(settledGainDb({{"duck", 1}}, -20.0), -60.0, 0.01);
  EXPECT_NEAR(settledGainDb({{"duck", 1}, {"range", 12}}, -20.0), -12.0, 0.01);
}

TEST(Gate, KeyDrivesTheDetector) {
  const std::vector<double> x = constant(fromDb(-60), 144000);
  const std::vector<double> loudKey = constant(0.5, 144000);
  auto keyed = makePrepared("zent-gate", {{"key", 1}});
  EXPECT_NEAR(runBlocks(*keyed, {{x, x}, {loudKey}}, 144000, 128).out[1].back() / x.back(), 1.0, 1e-12);
  auto unkeyed = makePrepared("zent-gate", {{"key", 0}});
  EXPECT_NEAR(toDb(runBlocks(*unkeyed, {{x, x}, {loudKey}}, 144000, 128).out[1].back() / x.back()), -60.0, 0.01);
}

TEST(Gate, ListenOutputsTheFilteredSideChainUndelayed) {
  const std::vector<double> x = noise(5, 0.5, 4096);
  // Filters at their inactive limits: the side chain is the signal itself.
  auto plain = makePrepared("zent-gate", {{"listen", 1}, {"look", 5}, {"mix", 0.3}, {"hpf", 21}, {"lpf", 19000}});
  EXPECT_EQ(runBlocks(*plain, {{x, x}}, 4096, 128).out[0], x);
  auto filtered = makePrepared("zent-gate", {{"listen", 1}, {"hpf", 21.5}});
  EXPECT_NE(runBlocks(*filtered, {{x, x}}, 4096, 128).out[0], x);

  // Second-order Butterworth filters at 1 kHz through the bilinear
  // transform: with w = tan(pi f / rate) / tan(pi 1000 / rate) the high-pass
  // has |H| = w^2 / sqrt(1 + w^4) and the low-pass 1 / sqrt(1 + w^4).
  const auto butterworthDb = [](bool high, double f) {
    const double w = std::tan(M_PI * f / kRate) / std::tan(M_PI * 1000.0 / kRate);
    return toDb((high ? w * w : 1.0) / std::sqrt(1.0 + w * w * w * w));
  };
  struct Case {
    const char* filter;
    double cutoff, tone, expectedDb;
  };
  const Case cases[] = {
      {"hpf", 1000, 1000, butterworthDb(true, 1000)},  // -3.01 dB
      {"hpf", 1000, 100, butterworthDb(true, 100)},    // -40.0 dB
      {"lpf", 1000, 1000, butterworthDb(false, 1000)},
      {"lpf", 1000, 4000, butterworthDb(false, 4000)},  // -24.5 dB
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filter << " tone " << c.tone);
    auto p = makePrepared("zent-gate", {{"listen", 1}, {c.filter, c.cutoff}});
    const std::vector<double> s = sine(c.tone, 0.5, 48000);
    const Blocks run = runBlocks(*p, {{s, s}}, 48000, 128);
    EXPECT_NEAR(toDb(toneMagnitude(run.out[0], c.tone, 24000, 48000) / toneMagnitude(s, c.tone, 24000, 48000)),
                c.expectedDb, 0.02);
  }
}

TEST(Gate, LookAheadDelaysTheAudioByTheLatency) {
  struct Case {
    double look, rate;
    int latency;
  };
  const Case cases[] = {{2, 48000, 96}, {10, 48000, 480}, {20, 48000, 480}, {-1, 48000, 0},
                        {NAN, 48000, 0}, {1, 44100, 44}, {10, 384000, 2047}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "look " << c.look << " at " << c.rate);
    // Ratio 1: the gain stays at unity.
    auto p = makePrepared("zent-gate", {{"ratio", 1}, {"look", c.look}}, 128, c.rate);
    EXPECT_EQ(p->latency(), c.latency);
    const std::vector<double> x = noise(7, 0.9, 8192);
    const Blocks run = runBlocks(*p, {{x, x}}, 8192, 128);
    std::vector<double> expected(8192, 0.0);
    for (int i = c.latency; i < 8192; ++i) {
      const double v = x[static_cast<size_t>(i - c.latency)];
      expected[static_cast<size_t>(i)] = c.latency == 0 ? v : static_cast<float>(v);
    }
    EXPECT_EQ(run.out[1], expected);
  }
}

TEST(Gate, ChangingTheLookAheadCrossFadesOverTwentyMilliseconds) {
  auto p = makePrepared("zent-gate", {{"ratio", 1}, {"look", 2}});
  const std::vector<double> x = noise(8, 0.9, 6000);
  const std::vector<double> first(x.begin(), x.begin() + 2048), rest(x.begin() + 2048, x.end());
  const Blocks a = runBlocks(*p, {{first, first}}, 2048, 128);
  setParam(*p, "look", 5);
  EXPECT_EQ(p->latency(), 240);
  const Blocks b = runBlocks(*p, {{rest, rest}}, 3952, 128);
  EXPECT_EQ(a.out[0][2047], static_cast<float>(x[2047 - 96]));
  for (int k = 0; k < 1200; ++k) {
    const int t = 2048 + k;
    const double old = static_cast<float>(x[static_cast<size_t>(t - 96)]);
    const double now = static_cast<float>(x[static_cast<size_t>(t - 240)]);
    const double s = std::min(1.0, (k + 1) / 960.0);
    const double expected = k < 960 ? old + (3.0 - 2.0 * s) * s * s * (now - old) : now;
    ASSERT_NEAR(b.out[0][static_cast<size_t>(k)], expected, 1e-15) << k;
  }
}

TEST(Gate, SilenceGivesExactZerosAndMetersReportTheState) {
  auto p = makePrepared("zent-gate", {{"look", 2}});
  const std::vector<double> x = join(noise(9, 0.5, 4800), constant(0.0, 144000));
  const Blocks run = runBlocks(*p, {{x, x}}, static_cast<int>(x.size()), 128);
  for (size_t i = 4800 + 96; i < x.size(); ++i) ASSERT_EQ(run.out[0][i], 0.0) << i;
  // First set at the end of the 19th block: open, little reduction, loud.
  ASSERT_FALSE(run.meters.empty());
  EXPECT_EQ(run.meters[0].size(), 3u);
  EXPECT_LT(run.meters[0][0], 0.1);
  EXPECT_EQ(run.meters[0][1], 1.0);
  EXPECT_GT(run.meters[0][2], -10.0);
  // The last: closed at the floor, detector at -180 dB.
  EXPECT_NEAR(run.meters.back()[0], 60.0, 0.01);
  EXPECT_EQ(run.meters.back()[1], 0.0);
  EXPECT_NEAR(run.meters.back()[2], -180.0, 1e-6);

  // Blocks off the 128 grid publish at the next parameter change;
  // readMeters(out, 2) gives the reduction and the state only.
  double two[3] = {};
  auto r = makePrepared("zent-gate", {});
  runBlocks(*r, {{x, x}}, 2400, 100);
  setParam(*r, "hold", 40);
  EXPECT_EQ(r->readMeters(two, 2), 2);
  EXPECT_EQ(r->readMeters(two, 2), 0);
}

}  // namespace
}  // namespace zent::test
