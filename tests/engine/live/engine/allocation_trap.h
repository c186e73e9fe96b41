// What the engine's allocation traps share: 10,000 blocks of 64 frames at
// 48 kHz on five threads (the device thread and four workers rendering four
// blocks ahead), the allocation counter armed on the device thread for the
// blocks and on each worker from its start to its stop, and the tracks
// their mixes are made of.
#pragma once

#include <cstdint>
#include <string>

#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/scheduler.h"
#include "tests/engine/live/engine/worker_allocations.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live::test {

inline constexpr int32_t kRate = 48000;
inline constexpr int32_t kBlock = 64;
inline constexpr int64_t kBlocks = 10000;

// Five threads, four blocks ahead, playing from the start.
inline LiveEngineOptions trapOptions() {
  LiveEngineOptions o;
  o.block = kBlock;
  o.threads = 5;
  o.ahead = 4;
  o.cutMode = 2;
  o.initialTransport.playing = 1;
  return o;
}

inline Graph trapGraph(int precision, int32_t buses) {
  Graph g;
  g.rate = kRate;
  g.precision = precision;
  g.buses = buses;
  return g;
}

// A track at half level with a send at 0.3 to `bus`, no clips nor inserts.
inline Track sendingTrack(int32_t bus) {
  Track track;
  track.fader = AutomatedValue(0.5);
  Send send;
  send.bus = bus;
  send.level = AutomatedValue(0.3);
  track.sends.push_back(send);
  return track;
}

inline Insert trapCompressor() {
  Insert comp;
  comp.stage.processor = "zent-comp";
  comp.stage.params = {{"thresh", -20.0}};
  return comp;
}

// Starts the engine with the counter armed on each worker as it starts.
inline bool startTrapped(LiveEngine& engine, std::string& error) {
  workerAllocations.store(0);
  setWorkerHook(&armWorkers);
  return engine.start(error);
}

// The allocations on this thread over `block(b)` for each of the blocks.
template <typename Block>
long deviceAllocations(Block block) {
  zent::test::CountAllocations count;
  for (int64_t b = 0; b < kBlocks; ++b) block(b);
  return count.count();
}

// Stops the engine and leaves the workers of later engines unarmed; the
// workers' allocations are in workerAllocations.
inline void stopTrapped(LiveEngine& engine) {
  engine.stop();
  setWorkerHook(nullptr);
}

}  // namespace zent::engine::live::test
