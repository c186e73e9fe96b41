// How late each signal is at each point of the bus graph, and the delays
// that line everything up.
//
// computeLatencyPlan works on the bus graph alone: tracks write buses (or
// the main mix, or a bed's lanes) through their outputs and sends and read
// buses as inputs; given each track's own latency it finds the latency at
// each node and the delay each track output and each send needs to meet the
// latest path into the buses it writes. A bed's lanes are one node. Cycles
// through buses end where a track is met again while it is being computed:
// it counts as 0 there, so the order of evaluation (tracks in order) fixes
// the results of cyclic graphs.
//
// planTrackLatency derives each track's own latency (desk, keyAlign,
// inserts, plus an optional extra), plans, and writes the offsets the
// per-block code subtracts from timeline positions into the runtimes: desk
// and slot offsets, tap latencies, the chain latency and the printed-MIDI
// offset. It applies no delays itself.
//
// Build time only (allocates; the only failure is memory exhaustion, thrown
// as std::bad_alloc, which buildInsertChains turns into a sentence).
#pragma once

#include <cstdint>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/mix/track_runtime.h"

namespace zent::engine {

struct LatencyPlan {
  std::vector<int64_t> trackDelay;               // per track
  std::vector<std::vector<int64_t>> sendDelay;   // per track, per send
  int64_t total = 0;                             // at the mix's output node
  std::vector<int64_t> inputLatency;             // per track: latest input bus
  std::vector<int64_t> outputLatency;            // per track: input + own
};

// own: one latency per track; missing and negative entries count as 0.
LatencyPlan computeLatencyPlan(const Graph& graph, const std::vector<int64_t>& own);

// The track's own latency as planTrackLatency counts it, without extra.
template <typename T>
int64_t ownTrackLatency(const Track& track, const TrackRuntime<T>& runtime);

// Plans the first min(runtimes, tracks) tracks; extra (may be null) adds a
// latency per track (negative or missing entries count as 0).
template <typename T>
void planTrackLatency(const Graph& graph, std::vector<TrackRuntime<T>>& runtimes,
                      const std::vector<int64_t>* extra = nullptr);

}  // namespace zent::engine
