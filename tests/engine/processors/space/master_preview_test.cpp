// The master preview: its steering gain against hand-worked targets, its
// approaches against g + (g0 - g) e^(-t / c), its queue, block independence
// and the hand-over between two previews.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "engine/processors/space/preview_gain.h"
#include "tests/engine/foundations/loudness/test_signals.h"
#include "tests/engine/processors/harness.h"
#include "tests/support/allocation_counter.h"

namespace zent::test {
namespace {

using engine::testing::sineSegments;

// A stereo 1 kHz tone at -23 dBFS reads -23 LUFS, its true peak -23 dBTP.
Channels tone(double seconds) {
  const std::vector<double> x = sineSegments({{-23, seconds}});
  return {x, x};
}

// Gain of the output over the input in dB over the last 0.1 s.
double finalGainDb(const Blocks& run, const Channels& in) {
  const int n = static_cast<int>(in[0].size());
  return 20 * std::log10(rms(run.out[0], n - 4800, n) / rms(in[0], n - 4800, n));
}

TEST(MasterPreview, SteeringGain) {
  struct Case {
    double turns, lufs, peak, expectedDb;
  };
  const Case cases[] = {
      {1, -26, 0, -3},   // too loud: down in both modes
      {2, -26, 0, -3},
      {2, -13, -1, 10},  // 10 dB up, under a far ceiling
      {2, -13, -16, 7},  // up only to the ceiling
      {2, -13, -30, 0},  // the ceiling is already passed
      {1, -13, -1, 0},   // downward only
      {0, -26, 0, 0},    // "turns" 0 and 3 never act
      {3, -26, 0, 0},
  };
  const Channels in = tone(6);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.turns << " " << c.lufs << " " << c.peak);
    auto p = makePrepared("zent-master-preview",
                          {{"on", 1}, {"turns", c.turns}, {"lufs", c.lufs}, {"peak", c.peak}}, 512);
    const Blocks run = runBlocks(*p, {in}, static_cast<int>(in[0].size()), 512);
    EXPECT_NEAR(finalGainDb(run, in), c.expectedDb, 0.1);
    // No integrated loudness before the first 400 ms: gain 1 until the
    // first 250 ms update after it (sample 24064).
    for (int i = 0; i < 24064; ++i) ASSERT_EQ(run.out[0][i], in[0][i]) << i;
  }
}

TEST(MasterPreview, TrimIsClampedAndAppliesWhenNotActing) {
  const Channels in = tone(1);
  for (const auto& [trim, db] : {std::pair{-30.0, -24.0}, std::pair{6.0, 0.0}, std::pair{-6.0, -6.0}}) {
    auto p = makePrepared("zent-master-preview", {{"trim", trim}}, 512);
    const Blocks run = runBlocks(*p, {in}, 48000, 512);
    EXPECT_NEAR(finalGainDb(run, in), db, 1e-4) << trim;
  }
}

// out / in against the approach g + (g0 - g) e^(-(t - t0) / c), within the
// single-precision recursion's drift, and the snap to g once the remaining
// distance is below e^-10 of the gain.
void expectApproach(const Blocks& run, const Channels& in, int from, int to, double g0, double g, double c) {
  for (int i = from; i < to; ++i) {
    const double x = in[0][static_cast<size_t>(i)];
    if (std::fabs(x) < 0.01) continue;
    const double expected = g + (g0 - g) * std::exp(-(i - from) / 48000.0 / c);
    ASSERT_NEAR(run.out[0][static_cast<size_t>(i)] / x, expected, 2e-6 + 5e-5 * g + 2e-4 * std::fabs(expected - g)) << i;
  }
}

TEST(MasterPreview, TrimChangesApproachIn20Milliseconds) {
  const std::vector<double> dc(96000, 0.5);
  const Channels in = {dc, dc};
  auto p = makePrepared("zent-master-preview", {{"trim", -6}}, 128);
  const Blocks first = runBlocks(*p, {in}, 48000, 128);
  const double g1 = static_cast<float>(std::pow(10.0, -6.0 / 20));
  expectApproach(first, in, 0, 48000, 1.0, g1, 0.02);
  setParam(*p, "trim", -12);
  const Blocks second = runBlocks(*p, {in}, 48000, 128);
  const double g2 = static_cast<float>(std::pow(10.0, -12.0 / 20));
  expectApproach(second, in, 0, 48000, second.out[0][0] / 0.5, g2, 0.02);
  EXPECT_NEAR(second.out[0][0] / 0.5, g1, 1e-6);
}

// A change that is not a trim change approaches its new gain with 0.25 s:
// here switching off a preview that steered to -6 dB returns to gain 1.
TEST(MasterPreview, OtherChangesApproachIn250Milliseconds) {
  const Channels in = tone(3), after = tone(1);
  auto p = makePrepared("zent-master-preview", {{"on", 1}, {"turns", 1}, {"lufs", -29}}, 128);
  const Blocks steered = runBlocks(*p, {in}, static_cast<int>(in[0].size()), 128);
  const double g0 = steered.out[0].back() / in[0].back();
  EXPECT_NEAR(20 * std::log10(g0), -6.0, 0.1);
  setParam(*p, "on", 0);
  const Blocks run = runBlocks(*p, {after}, 48000, 128);
  expectApproach(run, after, 0, 48000, g0, 1.0, 0.25);
}

TEST(PreviewGainCurve, QueueHoldsEightEvents) {
  dsp::PreviewGainCurve curve;
  for (int i = 0; i < 8; ++i) curve.append({0.5f, 10.0 + i, 0.25f});
  EXPECT_TRUE(curve.render(0, 48000, nullptr));  // every event lies ahead: gain stays
  EXPECT_EQ(curve.events(), 8);
  EXPECT_EQ(curve.gain(127), 1.0f);
  curve.append({0.25f, 18.0, 0.25f});
  EXPECT_EQ(curve.events(), 8);
  EXPECT_EQ(curve.event(0).start, 11.0);  // the oldest was dropped
  EXPECT_EQ(curve.event(7).target, 0.25f);
  dsp::PreviewGainCurve empty;
  EXPECT_FALSE(empty.render(0, 48000, nullptr));
}

// An event starting inside a period keeps the earlier gain up to its first
// sample.
TEST(PreviewGainCurve, EventStartsAtItsSample) {
  dsp::PreviewGainCurve curve;
  curve.append({0.5f, 100.0 / 48000, 0.02f});
  ASSERT_TRUE(curve.render(0, 48000, nullptr));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(curve.gain(i), 1.0f) << i;
  for (int i = 100; i < 128; ++i) {
    EXPECT_NEAR(curve.gain(i), 0.5 + 0.5 * std::exp(-(i - 100) / 48000.0 / 0.02), 1e-6) << i;
  }
}

Channels programme() {
  std::vector<double> l = sineSegments({{-14, 2.0}, {-40, 1.0}, {-20, 1.5}});
  std::vector<double> r = noise(3, 0.05, static_cast<int>(l.size()));
  return {l, r};
}

// Output, gain curve and measurement do not depend on the block size (a
// block of 300 runs as pieces of 128, 128 and 44 on the 128-sample grid).
TEST(MasterPreview, BlockSizesGiveTheSameOutput) {
  const Channels in = programme();
  const int n = static_cast<int>(in[0].size());
  std::initializer_list<Param> params = {{"on", 1}, {"turns", 2}, {"lufs", -18}, {"peak", -1}, {"trim", -2}};
  auto reference = makePrepared("zent-master-preview", params, 512);
  const Blocks expected = runBlocks(*reference, {in}, n, 512);
  for (int block : {1, 37, 100, 128, 300}) {
    auto p = makePrepared("zent-master-preview", params, 512);
    EXPECT_EQ(runBlocks(*p, {in}, n, block).out, expected.out) << block;
  }
  auto mono = makePrepared("zent-master-preview", params, 512);
  const Blocks monoRun = runBlocks(*mono, {{in[0]}}, n, 300);
  EXPECT_EQ(monoRun.out[0], monoRun.out[1]);
}

// primeFrom plays at the predecessor's last gain; adoptStateFrom then
// continues exactly as a preview that never switched.
TEST(MasterPreview, HandOverContinuesTheGainCurve) {
  const Channels in = programme();
  const int total = static_cast<int>(in[0].size()), split = 3 * 48000 + 77;
  std::initializer_list<Param> params = {{"on", 1}, {"turns", 2}, {"lufs", -18}, {"peak", -1}};
  auto whole = makePrepared("zent-master-preview", params, 512);
  const Blocks expected = runBlocks(*whole, {in}, total, 100);

  Channels first = in, second = in;
  for (auto& c : first) c.resize(split);
  for (auto& c : second) c.erase(c.begin(), c.begin() + split);
  auto a = makePrepared("zent-master-preview", params, 512);
  const Blocks before = runBlocks(*a, {first}, split, 100);
  const double lastGain = before.out[0][split - 1] / in[0][split - 1];

  auto primed = makePrepared("zent-master-preview", params, 512);
  primed->primeFrom(*a);
  const Blocks held = runBlocks(*primed, {second}, 1000, 100);
  for (int i = 0; i < 1000; ++i) ASSERT_NEAR(held.out[1][i], second[1][i] * lastGain, 1e-7);

  auto b = makePrepared("zent-master-preview", params, 512);
  {
    CountAllocations count;
    b->primeFrom(*a);
    b->adoptStateFrom(*a);
    EXPECT_EQ(count.count(), 0);
  }
  const Blocks after = runBlocks(*b, {second}, total - split, 100);
  for (int c = 0; c < 2; ++c) {
    EXPECT_TRUE(std::equal(after.out[c].begin(), after.out[c].end(), expected.out[c].begin() + split)) << c;
  }
}

TEST(MasterPreview, HandOverBetweenRatesCopiesNothing) {
  const Channels in = tone(2);
  auto at44 = makePrepared("zent-master-preview", {{"trim", -12}}, 512, 44100);
  runBlocks(*at44, {in}, 88200, 512);
  auto b = makePrepared("zent-master-preview", {}, 512, 48000);
  b->primeFrom(*at44);
  b->adoptStateFrom(*at44);  // clears the primed gain
  const Blocks run = runBlocks(*b, {in}, 4800, 512);
  EXPECT_EQ(run.out[0], std::vector<double>(in[0].begin(), in[0].begin() + 4800));
  EXPECT_TRUE(b->carriesState());
  EXPECT_FALSE(b->hasMeters());
}

}  // namespace
}  // namespace zent::test
