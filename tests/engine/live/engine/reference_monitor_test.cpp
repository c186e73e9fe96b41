// Reference monitoring against closed forms: the mix falls as exp(-k / 384)
// (8 ms at 48 kHz) while the reference rises as 1 - exp(-k / 48000) (1 s);
// weights within 1e-7 snap and the outputs are then left bit for bit; no
// source keeps the mix; a block cut at the loop end reads two song
// positions. Through the engine: the scope measures the mix before the
// reference, and during a 2048-frame hand-over over 512-frame blocks it is
// fed the blend cos^2((done + j + 0.5) / 2048 x pi / 2).

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/reference_monitor.h"
#include "engine/registry/registry.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 512;

// The session's state at start: both coefficients for 8 ms.
void startRing(ReferenceRing& ring, bool on, double gain) {
  ring.rate = kRate;
  ring.defaultCoefficient = 1.0 - std::exp(-1.0 / (kRate * 0.008));
  ring.coefficient = ring.defaultCoefficient;
  ring.commands.assign(ReferenceRing::kRecords, ReferenceCommand{});
  ring.on.store(on ? 1 : 0);
  ring.onNow.store(on ? 1 : 0);
  ring.gain = gain;
  ring.mixLevel.store(on ? 0.0 : 1.0);
  ring.referenceLevel.store(on ? gain : 0.0);
}

// A stereo source: left is 0.5 + frame x 1e-6, right -0.25.
Source rampSource(int64_t frames) {
  Audio a;
  a.rate = kRate;
  a.channels.assign(2, std::vector<double>(static_cast<size_t>(frames), -0.25));
  for (int64_t i = 0; i < frames; ++i) a.channels[0][static_cast<size_t>(i)] = 0.5 + 1e-6 * static_cast<double>(i);
  return Source(std::move(a));
}

double rampAt(int64_t frame) { return 0.5 + 1e-6 * static_cast<double>(frame); }

struct Block {
  std::vector<double> left = std::vector<double>(kBlock, 1.0), right = std::vector<double>(kBlock, 2.0);
  std::vector<double> extra = std::vector<double>(kBlock, 4.0);
  void run(ReferenceRing& ring, const Source* source, int64_t position, bool playing = true) {
    TransportSegment s{position, 0, kBlock, static_cast<uint8_t>(playing ? 1 : 0)};
    double* extras[1] = {extra.data()};
    applyReference(ring, left.data(), right.data(), kBlock, &s, 1, source != nullptr, source, extras, 1);
  }
};

TEST(ReferenceMonitor, OnWithOneSecondFadesTheMixInEightMilliseconds) {
  ReferenceRing ring;
  startRing(ring, false, 1.0);
  const Source source = rampSource(100000);
  ASSERT_TRUE(pushReference(ring, {1, 0.8, 1.0}));
  Block b;
  b.run(ring, &source, 1000);
  for (int32_t i = 0; i < kBlock; ++i) {
    const double k = i + 1;
    const double mix = std::exp(-k / 384.0);
    const double reference = 0.8 * (1.0 - std::exp(-k / 48000.0));
    ASSERT_NEAR(b.left[static_cast<size_t>(i)], mix + rampAt(1000 + i) * reference, 1e-12) << i;
    ASSERT_NEAR(b.right[static_cast<size_t>(i)], 2.0 * mix - 0.25 * reference, 1e-12) << i;
    ASSERT_NEAR(b.extra[static_cast<size_t>(i)], 4.0 * mix, 1e-12) << i;
  }
  EXPECT_EQ(ring.onNow.load(), 1);
  EXPECT_DOUBLE_EQ(ring.coefficient, 1.0 - std::exp(-1.0 / 48000.0));
}

TEST(ReferenceMonitor, SnapsWithin1e7AndThenLeavesTheOutputsBitForBit) {
  ReferenceRing ring;
  startRing(ring, true, 1.0);
  const Source source = rampSource(1000000);
  ASSERT_TRUE(pushReference(ring, {0, 1.0, 0.0}));  // off; a time constant of 0 means 8 ms
  // Both weights move by exp(-512 / 384) per block from 1: the distance
  // first drops under 1e-7 after block 13 (exp(-17.33) = 2.97e-8, while
  // exp(-16.0) = 1.13e-7 after block 12).
  for (int j = 1; j <= 13; ++j) {
    Block b;
    b.run(ring, &source, j * kBlock);
    const bool snapped = ring.mixLevel.load() == 1.0 && ring.referenceLevel.load() == 0.0;
    EXPECT_EQ(snapped, j == 13) << j;
  }
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> noise(-1.0, 1.0);
  Block b;
  for (double& x : b.left) x = noise(random);
  for (double& x : b.right) x = noise(random);
  b.left[3] = std::nan("");
  const Block before = b;
  b.run(ring, &source, 20 * kBlock);
  EXPECT_EQ(std::memcmp(b.left.data(), before.left.data(), kBlock * sizeof(double)), 0);
  EXPECT_EQ(std::memcmp(b.right.data(), before.right.data(), kBlock * sizeof(double)), 0);
  EXPECT_EQ(b.extra, before.extra);
}

TEST(ReferenceMonitor, WithoutASourceTheMixStaysAndASourceFadesInWithEightMilliseconds) {
  ReferenceRing ring;
  startRing(ring, false, 1.0);
  ASSERT_TRUE(pushReference(ring, {1, 1.0, 2.0}));
  Block b;
  b.run(ring, nullptr, 0);
  EXPECT_EQ(b.left, std::vector<double>(kBlock, 1.0));  // inactive: untouched
  EXPECT_EQ(ring.onNow.load(), 0);
  const Source source = rampSource(10000);
  Block c;
  c.run(ring, &source, 0);  // available now: both fade with 8 ms
  EXPECT_EQ(ring.coefficient, ring.defaultCoefficient);
  const double k = kBlock;
  EXPECT_NEAR(c.left[kBlock - 1], std::exp(-k / 384.0) + rampAt(kBlock - 1) * (1.0 - std::exp(-k / 384.0)), 1e-12);
}

TEST(ReferenceMonitor, TimeConstantsThatAreNotPositiveMeanEightMilliseconds) {
  for (double seconds : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    ReferenceRing ring;
    startRing(ring, false, 1.0);
    ring.coefficient = 0.5;
    ASSERT_TRUE(pushReference(ring, {1, 1.0, seconds}));
    const Source source = rampSource(1000);
    Block b;
    b.run(ring, &source, 0);
    EXPECT_EQ(ring.coefficient, ring.defaultCoefficient) << seconds;
  }
  ReferenceRing full;
  startRing(full, false, 1.0);
  for (uint64_t i = 0; i < ReferenceRing::kRecords; ++i) EXPECT_TRUE(pushReference(full, {1, 1.0, 0.008}));
  EXPECT_FALSE(pushReference(full, {1, 1.0, 0.008}));
}

// Fully on: the outputs are the reference, read at each segment's song
// position, silent where the transport stops, and a silent mix is never
// read (its NaN does not come through).
TEST(ReferenceMonitor, SegmentsReadTheirOwnPositions) {
  ReferenceRing ring;
  startRing(ring, true, 1.0);
  const Source source = rampSource(100000);
  std::vector<double> left(kBlock, std::nan("")), right(kBlock, 0.0);
  const TransportSegment segments[2] = {{30000, 0, 100, 1}, {2000, 100, kBlock - 100, 1}};
  applyReference(ring, left.data(), right.data(), kBlock, segments, 2, true, &source, nullptr, 0);
  for (int32_t i = 0; i < kBlock; ++i) {
    const int64_t at = i < 100 ? 30000 + i : 2000 + (i - 100);
    ASSERT_EQ(left[static_cast<size_t>(i)], rampAt(at)) << i;
  }
  const TransportSegment stopped[2] = {{5000, 0, 64, 1}, {5064, 64, kBlock - 64, 0}};
  applyReference(ring, left.data(), right.data(), kBlock, stopped, 2, true, &source, nullptr, 0);
  EXPECT_EQ(left[63], rampAt(5063));
  EXPECT_EQ(left[64], 0.0);
}

// ---- through the engine ----

class PlaneScope final : public dsp::Processor {
 public:
  PlaneScope() : dsp::Processor(std::span<const dsp::ParameterSpec>()) {}
  static inline std::vector<std::vector<double>> seen;  // per channel, the last block
  void prepare(int, double) override {}
  void process(const dsp::InputBus* inputs, int, double* const*, int, int frames) override {
    seen.assign(static_cast<size_t>(inputs[0].channelCount), {});
    for (int c = 0; c < inputs[0].channelCount; ++c) seen[static_cast<size_t>(c)].assign(inputs[0].channels[c], inputs[0].channels[c] + frames);
  }
  int latency() const override { return 0; }
};

std::unique_ptr<dsp::Processor> planeScope(const char* name, size_t length) {
  if (std::string(name, length) == "zent-scope") return std::make_unique<PlaneScope>();
  return dsp::createProcessor(name, length);
}

struct EngineRig {
  std::vector<Source> sources;
  std::unique_ptr<LiveEngine> engine;
  ReferenceRing ring;
  std::vector<double> left = std::vector<double>(kBlock), right = std::vector<double>(kBlock);

  EngineRig(int precision, bool reference) {
    sources.push_back(rampSource(200000));
    Graph g;
    g.rate = kRate;
    g.reference.enabled = reference;
    g.reference.on = reference;
    g.reference.source = 0;
    setLiveProcessorFactory(&planeScope);
    makeLiveEngine(engine, precision);
    LiveEngineOptions o;
    o.block = kBlock;
    o.threads = 1;
    o.ahead = 0;
    std::string error;
    EXPECT_TRUE(engine->prepare(g, &sources, {}, o, error)) << error;
    setLiveProcessorFactory(nullptr);
    startRing(ring, reference, 1.0);
    engine->referenceRing = &ring;
  }
  void block() { engine->process(nullptr, left.data(), right.data()); }
};

class EngineReference : public ::testing::TestWithParam<int> {};

TEST_P(EngineReference, TheDeviceHearsTheReferenceAndTheScopeTheMix) {
  EngineRig rig(GetParam(), true);
  LiveCommand play;
  play.type = static_cast<uint8_t>(CommandType::play);
  ASSERT_TRUE(rig.engine->pushCommand(play));
  rig.block();
  for (int32_t i = 0; i < kBlock; ++i) ASSERT_EQ(rig.left[static_cast<size_t>(i)], rampAt(i)) << i;
  ASSERT_EQ(PlaneScope::seen.size(), 2u);
  EXPECT_EQ(PlaneScope::seen[0], std::vector<double>(kBlock, 0.0));
}

TEST_P(EngineReference, ScopeGetsTheBlendDuringAHandOver) {
  EngineRig rig(GetParam(), false);
  const std::vector<double> ones(kBlock, 1.0);
  for (int32_t done = 0; done < 2048; done += kBlock) {
    rig.engine->handOver = true;
    rig.block();
    CrossfadeSource source{ones.data(), ones.data(), nullptr, done, 2048};
    rig.engine->crossfadeFrom(&source);
    rig.engine->handOver = false;
    ASSERT_EQ(PlaneScope::seen.size(), 2u);
    for (int32_t j = 0; j < kBlock; ++j) {
      const double x = (done + j + 0.5) / 2048.0;
      const double c = std::cos(x * M_PI / 2.0);
      ASSERT_NEAR(PlaneScope::seen[1][static_cast<size_t>(j)], c * c, 1e-7) << done + j;
    }
  }
  // The last frame: x = 2047.5 / 2048, so the previous engine's share is
  // sin^2(0.5 / 2048 x pi / 2) = 1.4709e-7.
  EXPECT_NEAR(PlaneScope::seen[0].back(), 1.4709e-7, 1e-10);
  rig.block();  // after the hand-over the scope sees this engine alone
  EXPECT_EQ(PlaneScope::seen[0], std::vector<double>(kBlock, 0.0));
}

INSTANTIATE_TEST_SUITE_P(Precisions, EngineReference, ::testing::Values(32, 64));

}  // namespace
}  // namespace zent::engine::live
