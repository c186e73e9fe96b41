// The block path never allocates: 10,000 blocks of a mix with inserts,
// sends, buses, automation, slots and commands, on the device thread and four
// workers rendering four blocks ahead, with the allocation counter armed on
// every one of those threads. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/live_engine.h"
#include "tests/engine/live/engine/allocation_trap.h"

namespace zent::engine::live {
namespace {

using namespace test;

std::vector<Source> sines() {
  std::vector<Source> out;
  for (int s = 0; s < 3; ++s) {
    Audio a;
    a.rate = kRate;
    a.channels.assign(2, std::vector<double>(40000));
    for (int c = 0; c < 2; ++c) {
      for (size_t i = 0; i < a.channels[static_cast<size_t>(c)].size(); ++i) {
        a.channels[static_cast<size_t>(c)][i] = 0.3 * std::sin(0.002 * (s + 1) * (c + 1) * static_cast<double>(i));
      }
    }
    out.emplace_back(std::move(a));
  }
  return out;
}

Graph busyGraph(int precision) {
  Graph g = trapGraph(precision, 2);
  for (int32_t t = 0; t < 6; ++t) {
    Track track = sendingTrack(t % 2);
    AutomationEvent rise;
    rise.kind = 1;
    rise.time = 2.0 + t * 0.1;
    rise.value = 1.0;
    track.pan.events = {rise};
    for (int64_t at = 0; at < kBlocks * kBlock; at += 40000) {
      Clip c;
      c.source = t % 3;
      c.at = at;
      c.length = 40000;
      track.clips.push_back(c);
    }
    Insert eq;
    eq.stage.processor = "zent-eq";
    eq.stage.params = {{"b0on", 1.0}, {"b0f", 500.0 + 100.0 * t}, {"b0g", 3.0}};
    track.inserts = {eq, trapCompressor()};
    g.tracks.push_back(track);
  }
  for (int32_t b = 0; b < 2; ++b) {
    Track ret;
    ret.fader = AutomatedValue(0.7);
    ret.inputs = {b};
    g.tracks.push_back(ret);
  }
  // A track that plays only the slot the commands below select.
  Track slotted;
  slotted.fader = AutomatedValue(0.5);
  for (int32_t k = 0; k < 2; ++k) {
    Slot slot;
    slot.source = k;
    slot.side = 2 * k;
    slotted.slots.push_back(slot);
  }
  g.tracks.push_back(slotted);
  // The metronome, with a tempo change, and the count-in below.
  g.click.enabled = g.click.on = true;
  g.click.beat = 0.25;
  g.click.segments = {{0.0, 0.25, 4, 0}, {3.0, 0.2, 3, 1}};
  return g;
}

class Trap : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, Trap, ::testing::Values(32, 64));

TEST_P(Trap, NoAllocationOnTheDeviceThreadOrTheWorkers) {
  const std::vector<Source> sources = sines();
  const Graph g = busyGraph(GetParam());
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  LiveEngineOptions o = trapOptions();
  o.declickOnStop = 1;
  o.instrumentPreRoll = 1;
  std::string error;
  ASSERT_TRUE(engine->prepare(g, &sources, {}, o, error)) << error;
  ASSERT_TRUE(startTrapped(*engine, error)) << error;
  std::vector<double> left(kBlock), right(kBlock);
  double energy = 0.0;
  const long device = deviceAllocations([&](int64_t b) {
    const auto track = static_cast<int32_t>(b / 100 % 8);
    if (b % 100 == 50) engine->pushCommand(makeFader({track, 0.25 + 0.5 * static_cast<double>(b % 300) / 300.0}));
    if (b % 100 == 75) engine->pushCommand(makeMute({track, b / 800 % 2 != 0}));  // each track muted, then unmuted
    if (b % 2000 == 1000) engine->pushCommand(makeLocate({1000}));
    if (b % 2000 == 1500) engine->pushCommand(makeStop());
    if (b % 2000 == 1550) engine->pushCommand(makeCountIn({.beats = 2, .beatSeconds = 0.1, .numerator = 2}));
    if (b % 1000 == 700) engine->pushCommand(makeClick({b / 1000 % 2 != 0}));
    if (b % 2000 == 1600) engine->pushCommand(makePlay());
    if (b % 1000 == 300) {
      // None, the first, the second.
      engine->pushCommand(makeSlot({.track = 8, .slot = static_cast<int32_t>(b / 1000 % 3) - 1, .delay = 17}));
    }
    engine->process(nullptr, left.data(), right.data());
    for (double x : left) energy += x * x;
  });
  stopTrapped(*engine);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(workerAllocations.load(), 0);
  EXPECT_GT(energy, 1.0);
  EXPECT_GT(engine->threadStats(1) + engine->threadStats(2) + engine->threadStats(3) + engine->threadStats(4), 0u);
  EXPECT_EQ(engine->nonFinite.load(), 0u);
}

}  // namespace
}  // namespace zent::engine::live
