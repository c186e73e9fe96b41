// The live engine's own statistics and telemetry state (sized by prepare,
// used on the device thread at the end of each block and by the track nodes
// that feed it). See block_stats.h for the shared parts.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/live/engine/block_stats.h"
#include "engine/mix/event_ring.h"
#include "engine/mix/meter_tap.h"

namespace zent::engine::live {

// Per track: where each processor's meter records go in the meter board.
struct MeterLookup {
  std::vector<int32_t> slotStart;  // per insert slot: index into entries of its shell
  std::vector<int32_t> entries;    // per slot: shell, main processor, chain stages (-1 none)
  int32_t stage = -1;              // the input stage's entry
  // A node's next record when it belongs to a later block (per side).
  MeterRecord held[2];
  bool holding[2] = {false, false};

  int32_t entry(int32_t slot, int32_t stage) const;
};

// One tuner feed: the track's mono signal at its tuner insert, one block
// per ring slot, and the tuner ring of the board it fills.
template <typename T>
struct TunerFeed {
  int32_t track = -1;
  int32_t slots = 1;
  std::vector<T> planes;  // slots x block
};

// Tap capture entries of one tap slot, one per ring slot: four planes of a
// block (in, in, out, out of the tapped insert) and the block and tap stamp
// of the node that claimed the entry. Right after the tap moves, the old and
// the new insert's nodes may both run the same block; the first to claim
// the entry writes it, the other leaves it alone.
struct TapCapture {
  std::vector<float> planes;                   // ring slots x 4 x block
  std::unique_ptr<std::atomic<uint64_t>[]> claims;  // per ring slot: captureClaim(block, stamp)

  static uint64_t claim(int64_t block, uint32_t stamp) {
    return static_cast<uint64_t>(block) << 24 | (stamp & 0xFFFFFFu);
  }
};

template <typename T>
struct EngineStatistics {
  BlockLoad load;
  MeterBoard board;
  std::unique_ptr<LoadSnapshot> record;
  std::vector<MeterTap*> outputTaps;  // in published order
  std::vector<float> summary;         // 8 per output tap
  std::vector<float> loudness;        // 3 per output tap
  std::vector<double> heldPeaks;      // 2 per output tap
  uint64_t meterFrames = 0;
  LoudnessFrames loudnessAt;
  uint32_t layout[4] = {};
  std::vector<MeterLookup> lookups;                          // per track
  std::vector<std::unique_ptr<EventRing<MeterRecord>>> stageMeters;  // per track, input stage
  std::vector<int32_t> outputStageEntries;                   // per output stage processor
  std::vector<TunerFeed<T>> feeds;
  std::vector<int32_t> feedOfTrack;                          // per track, -1 none
  TapCapture captures[kSignalTaps];
  int32_t captureSlots = 1;
  std::vector<std::vector<uint32_t>> insertStamps;           // per node, per insert
  std::vector<std::vector<T*>> capturePointers;              // per node, per insert
  std::vector<float> costs;             // 18 per track, then the master
  std::vector<uint64_t> costTotals;     // per track and the master, at the window start
  uint64_t profileNumber = 0;
  uint64_t aheadWaitsSeen = 0;
  uint64_t masterChainNs = 0;         // total time in the output stages
  uint64_t masterChainLargestNs = 0;  // the longest run in the current window
};

}  // namespace zent::engine::live
