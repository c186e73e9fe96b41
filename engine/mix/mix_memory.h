// What a mix engine's build makes for a graph, counted from the graph before
// anything is made (engine/graph/graph_memory.h says why): the engine's copy
// of the graph with its lane segments, each track's runtime (insert slots,
// delay lines, send halos and taps, queues), its wiring, the buses and the
// work areas.
//
// A processor or an instrument counts as an allowance for its object
// (kProcessorBytes, kInstrumentBytes) and what it says its prepare will hold
// at its parameters, rate and block (Processor::preparedBytes,
// NoteEngine::preparedBytes: a reverb's delay lines, a note engine's voices
// and effects), an oversampled insert's at the raised rate and block.
#pragma once

#include <cstdint>

#include "engine/graph/graph.h"

namespace zent::engine {

constexpr double kProcessorBytes = 16.0 * 1024.0;
constexpr double kInstrumentBytes = 128.0 * 1024.0;

// The bytes buildInsertChains makes for the graph's track runtimes, for
// blocks of `block` frames (mix sample type T). Makes one unprepared
// processor of each name the inserts use, to ask whether it reports meters.
template <typename T>
double trackRuntimesBytes(const Graph& graph, int32_t block);

// The bytes MixEngine<T>::build makes for the graph with blocks of `block`
// frames.
template <typename T>
double mixEngineBytes(const Graph& graph, int32_t block);

// The bytes the master chain's processors hold prepared for `block` frames.
double outputStagesBytes(const Graph& graph, int32_t block);

// The bytes the engine's copy of the graph holds, its lane segments included.
double graphCopyBytes(const Graph& graph);

}  // namespace zent::engine
