// What a live engine's preparation makes for a graph, counted from the graph
// and the options before anything is made (engine/graph/graph_memory.h says
// why): what the mix engine's build makes for the tracks (the copy of the
// graph, the track runtimes; engine/mix/mix_memory.h), and per track its
// automation capture ring, meter taps, wires and node state, per node its
// record, command ring and scheduling lists, per ring its block planes, and
// the work areas of each thread.
//
// Rings are counted with ahead + 1 slots whichever plan their node joins,
// and every track with two inserts or more as split when the options allow
// splitting; processors and instruments as mix_memory.h counts them.
#pragma once

#include <vector>

#include "engine/graph/graph.h"
#include "engine/live/engine/live_engine.h"

namespace zent::engine::live {

// The bytes Engine<T>::prepare makes for the graph with these set-ups and
// options (mix sample type T).
template <typename T>
double liveEngineBytes(const Graph& graph, const std::vector<LiveTrackSetup>& setups, const LiveEngineOptions& options);

}  // namespace zent::engine::live
