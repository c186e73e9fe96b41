// The external insert against a host stand-in that answers its lane in the
// test's own thread: the lane it makes, chunking, the bridge latency's
// silence, stalls and the crossfade to the delayed input, non-finite
// answers, the latency it reports and a render's shared abort. Expected
// outputs are worked by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/external/external_insert.h"
#include "tests/engine/external/lane_host.h"
#include "tests/support/waits.h"

namespace zent::engine::live {
namespace {

using test::LaneHost;

std::unique_ptr<ExternalInsert> makeInsert(uint32_t mode, int32_t bridge, int32_t chunk = 128) {
  BridgeOptions o;
  o.mode = mode;
  o.bridgeLatency = bridge;
  std::string error;
  auto insert = ExternalInsert::make(o, chunk, error);
  EXPECT_NE(insert, nullptr) << error;
  return insert;
}

// A stereo block whose left sample i of the run is `at + i + 1` and right
// the negative of it.
struct Block {
  std::vector<double> left, right;
  Block(int64_t at, int32_t n) : left(static_cast<size_t>(n)), right(static_cast<size_t>(n)) {
    for (int32_t i = 0; i < n; ++i) {
      left[static_cast<size_t>(i)] = static_cast<double>(at + i + 1);
      right[static_cast<size_t>(i)] = -static_cast<double>(at + i + 1);
    }
  }
  double* planes[2] = {nullptr, nullptr};
  double* const* io() {
    planes[0] = left.data();
    planes[1] = right.data();
    return planes;
  }
};

TEST(ExternalInsert, MakeSizesTheChunkBridgeAndLane) {
  struct Case {
    const char* name;
    uint32_t mode;
    int32_t maxFrames, bridge, slots;
    int32_t chunk, bridgeOut;
    uint32_t ringFrames, laneSlots;
  };
  const Case cases[] = {
      {"maxFrames 0 gives 1", kLatencyBridge, 0, 0, 8, 1, 0, 2, 8},
      {"maxFrames 10000 gives 8192", kLatencyBridge, 10000, 0, 8, 8192, 0, 16384, 8},
      {"negative bridge: two chunks", kLatencyBridge, 256, -1, 8, 256, 512, 2048, 8},
      {"bridge 256 at 128: ring 1024", kLatencyBridge, 128, 256, 8, 128, 256, 1024, 8},
      {"the largest bridge", kLatencyBridge, 128, 1048576, 8, 128, 1048576, 4194304, 8},
      {"synchronous: no bridge", kSynchronous, 128, 5000, 8, 128, 0, 256, 8},
      {"slots 3 give 4", kLatencyBridge, 128, 0, 3, 128, 0, 256, 4},
      {"slots 1000 give 256", kLatencyBridge, 128, 0, 1000, 128, 0, 256, 256},
      {"slots 1 give 2", kLatencyBridge, 128, 0, 1, 128, 0, 256, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeOptions o;
    o.mode = c.mode;
    o.bridgeLatency = c.bridge;
    o.slots = c.slots;
    std::string error;
    auto insert = ExternalInsert::make(o, c.maxFrames, error);
    ASSERT_NE(insert, nullptr) << error;
    EXPECT_EQ(insert->chunk(), c.chunk);
    EXPECT_EQ(insert->bridgeFrames(), c.bridgeOut);
    const LaneHeader& h = insert->lane().header();
    EXPECT_EQ(h.ringFrames, c.ringFrames);
    EXPECT_EQ(h.slots, c.laneSlots);
    EXPECT_EQ(h.chunkFrames, static_cast<uint32_t>(c.chunk));
    EXPECT_EQ(h.eventsPerChunk, 512u);
  }
  BridgeOptions o;
  o.bridgeLatency = 1048577;
  std::string error;
  EXPECT_EQ(ExternalInsert::make(o, 128, error), nullptr);
  EXPECT_EQ(error, "the bridge's latency is at most 1,048,576 frames");
}

TEST(ExternalInsert, ABlockGoesOutInChunksOfTheLane) {
  auto insert = makeInsert(kLatencyBridge, 0);
  insert->prepare(512, 2, 48000.0);
  LaneHost host(*insert);
  insert->setPosition(1000, true);
  Block b(0, 300);
  insert->process(b.io(), b.io(), 300);
  ASSERT_EQ(host.serve(), 3);
  const int64_t index[] = {0, 128, 256};
  const uint32_t frames[] = {128, 128, 44};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(host.slots[i].frameIndex, index[i]);
    EXPECT_EQ(host.slots[i].frames, frames[i]);
    EXPECT_EQ(host.slots[i].channels, 2u);
    EXPECT_EQ(host.slots[i].flags, kLaneSlotPlaying);
  }
  // The host saw the input as it was, chunk after chunk.
  EXPECT_EQ(host.left[0], 1.0);
  EXPECT_EQ(host.left[299], 300.0);
  EXPECT_EQ(host.right[299], -300.0);
}

TEST(ExternalInsert, TheBridgeLatencyStartsSilentAndIsNotLate) {
  auto insert = makeInsert(kLatencyBridge, 256);
  insert->prepare(128, 2, 48000.0);
  LaneHost host(*insert);
  for (int64_t block = 0; block < 6; ++block) {
    Block b(block * 128, 128);
    insert->process(b.io(), b.io(), 128);
    host.serve();
    for (int32_t k = 0; k < 128; ++k) {
      const int64_t i = block * 128 + k;
      const double expected = i < 256 ? 0.0 : static_cast<double>(i - 256 + 1);
      ASSERT_EQ(b.left[static_cast<size_t>(k)], expected) << i;
      ASSERT_EQ(b.right[static_cast<size_t>(k)], -expected) << i;
    }
  }
  const ExternalInsertStats s = insert->stats();
  EXPECT_EQ(s.lateFrames, 0u);
  EXPECT_EQ(s.state, kExternalRunning);
  EXPECT_EQ(s.chunksSent, 6u);
}

TEST(ExternalInsert, AStalledHostCrossfadesToTheDelayedInput) {
  BridgeOptions o;
  o.bridgeLatency = 256;
  o.stallAfterAnswerSeconds = 0.01;  // 480 frames at 48 kHz, and 10 ms
  std::string error;
  auto insert = ExternalInsert::make(o, 128, error);
  ASSERT_NE(insert, nullptr) << error;
  insert->prepare(128, 2, 48000.0);
  LaneHost host(*insert);
  int64_t block = 0;
  for (; block < 4; ++block) {
    Block b(block * 128, 128);
    insert->process(b.io(), b.io(), 128);
    host.serve();
  }
  EXPECT_EQ(insert->stats().state, kExternalRunning);
  // The host stops answering: blocks until the insert calls it stalled.
  Block b(0, 128);
  for (; block < 400 && insert->stats().state != kExternalStalled; ++block) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    b = Block(block * 128, 128);
    insert->process(b.io(), b.io(), 128);
  }
  ASSERT_EQ(insert->stats().state, kExternalStalled);
  EXPECT_EQ(insert->stats().stalls, 1u);
  // In the chunk that stalled the dry input, 256 frames late, fades in over
  // 128 frames; the host's late frames are silence.
  const int64_t first = (block - 1) * 128;
  for (int32_t k = 0; k < 128; ++k) {
    const double dry = static_cast<double>(first + k - 256 + 1);
    EXPECT_DOUBLE_EQ(b.left[static_cast<size_t>(k)], dry * (k + 1) / 128.0) << k;
  }
  b = Block(block * 128, 128);
  insert->process(b.io(), b.io(), 128);
  for (int32_t k = 0; k < 128; ++k) {
    ASSERT_EQ(b.left[static_cast<size_t>(k)], static_cast<double>(block * 128 + k - 256 + 1)) << k;
  }
  ++block;
  // It answers again: running.
  host.serve();
  b = Block(block * 128, 128);
  insert->process(b.io(), b.io(), 128);
  EXPECT_EQ(insert->stats().state, kExternalRunning);
  EXPECT_GT(insert->stats().lateFrames, 0u);
}

TEST(ExternalInsert, NonFiniteAnswersBecomeSilenceAndAreCounted) {
  auto insert = makeInsert(kLatencyBridge, 128);
  insert->prepare(128, 2, 48000.0);
  LaneHost host(*insert);
  host.answerNaN = true;
  Block b(0, 128);
  insert->process(b.io(), b.io(), 128);
  host.serve();
  b = Block(128, 128);
  insert->process(b.io(), b.io(), 128);
  for (int32_t k = 0; k < 128; ++k) {
    ASSERT_EQ(b.left[static_cast<size_t>(k)], 0.0);
    ASSERT_EQ(b.right[static_cast<size_t>(k)], -static_cast<double>(k + 1));
  }
  EXPECT_EQ(insert->stats().nonFiniteSamples, 128u);
}

TEST(ExternalInsert, LatencyIsTheDeclaredOneUntilAHostAttaches) {
  auto insert = makeInsert(kLatencyBridge, 256);
  insert->declaredLatency = 100;
  insert->prepare(128, 2, 48000.0);
  EXPECT_EQ(insert->latency(), 356);
  EXPECT_FALSE(insert->attached());
  LaneHost host(*insert, 64);
  EXPECT_TRUE(insert->attached());
  EXPECT_EQ(insert->latency(), 320);
  EXPECT_EQ(insert->stats().hostLatency, 64u);
}

TEST(ExternalInsert, ADeadHostPassesTheDelayedInput) {
  auto insert = makeInsert(kLatencyBridge, 128);
  insert->prepare(128, 2, 48000.0);
  LaneHost host(*insert);
  insert->dead = 1;
  for (int64_t block = 0; block < 3; ++block) {
    Block b(block * 128, 128);
    insert->process(b.io(), b.io(), 128);
    for (int32_t k = 0; k < 128; ++k) {
      const int64_t i = block * 128 + k;
      const double dry = i < 128 ? 0.0 : static_cast<double>(i - 128 + 1);
      // The first 128 dry frames are silence, so the fade-in leaves no trace.
      ASSERT_EQ(b.left[static_cast<size_t>(k)], dry) << i;
    }
  }
  EXPECT_EQ(host.serve(), 0);  // nothing was sent
  const ExternalInsertStats s = insert->stats();
  EXPECT_EQ(s.state, kExternalDead);
  EXPECT_EQ(s.lateFrames, 0u);
  EXPECT_EQ(s.chunksSent, 0u);
}

// A render's inserts share one abort flag: the first that waits in vain for
// its host ends the render, and every other insert stops waiting at once,
// before its chunk or in the middle of its wait, giving silence without
// calling its own host failed.
TEST(ExternalInsert, AnOfflineFailureEndsTheOtherInsertsWaits) {
  for (const bool duringTheWait : {false, true}) {
    SCOPED_TRACE(duringTheWait ? "abort while the second insert waits" : "abort before the second insert's chunk");
    std::atomic<uint8_t> abort{0};
    auto offline = [&abort](int64_t limitNs) {
      BridgeOptions o;
      o.mode = kOffline;
      o.bridgeLatency = 0;
      o.timeLimitNs = limitNs;
      o.abortFlag = &abort;
      std::string error;
      auto insert = ExternalInsert::make(o, 128, error);
      EXPECT_NE(insert, nullptr) << error;
      insert->prepare(128, 2, 48000.0);
      return insert;
    };
    auto first = offline(50'000'000);          // 50 ms
    auto second = offline(60'000'000'000);     // a minute
    LaneHost firstHost(*first), secondHost(*second);  // attached, never answering
    std::thread failing;
    if (duringTheWait) {
      failing = std::thread([&] {
        // Fails once the second insert has sent its chunk and waits.
        zent::test::waitUntil([&] { return second->stats().chunksSent > 0; });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Block b(0, 128);
        first->process(b.io(), b.io(), 128);
      });
    } else {
      Block b(0, 128);
      first->process(b.io(), b.io(), 128);
    }
    if (!duringTheWait) {
      EXPECT_EQ(abort.load(), 1);
    }
    const auto began = std::chrono::steady_clock::now();
    Block b(0, 128);
    second->process(b.io(), b.io(), 128);
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (failing.joinable()) failing.join();
    EXPECT_LT(waited, 10.0);
    EXPECT_EQ(abort.load(), 1);
    EXPECT_EQ(first->stats().state, kExternalFailed);
    EXPECT_NE(second->stats().state, kExternalFailed);
    EXPECT_EQ(second->stats().chunksSent, duringTheWait ? 1u : 0u);
    for (int32_t k = 0; k < 128; ++k) {
      ASSERT_EQ(b.left[static_cast<size_t>(k)], 0.0) << k;
      ASSERT_EQ(b.right[static_cast<size_t>(k)], 0.0) << k;
    }
    // Later chunks of both end at once, silent, and reach no host.
    Block after(128, 128);
    first->process(after.io(), after.io(), 128);
    second->process(after.io(), after.io(), 128);
    EXPECT_EQ(after.left[0], 0.0);
    EXPECT_EQ(firstHost.serve() + secondHost.serve(), duringTheWait ? 2 : 1);
  }
}

}  // namespace
}  // namespace zent::engine::live
