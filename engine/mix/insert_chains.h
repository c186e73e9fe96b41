// Building every track's runtime (track_runtime.h) from an engine's Graph
// copy: desk, insert slots with their processors, shells, chain stages,
// oversamplers, key lines and key-mix feeds, timed and followed parameters,
// MIDI routing between plug-ins and its rings, meter rings, the instrument,
// followers, delay lines, sends' delay lines, halos and pickoff taps, key
// sources, leak filters, and finally the latency plan's offsets.
//
// Outboard inserts (hardware and plug-in inserts) play through live
// processors that the caller supplies in `external`: one list per track, the
// processors of that track's outboard inserts in insert order (not owned).
// Each is prepared for factor x block frames of 2 channels at factor x rate
// and handed the graph's tempo.
//
// Threads: the thread that builds an engine, before its first block. The
// build allocates everything the per-block code needs (processors prepared
// for the oversampled block, taps and oversamplers for max(block, 128)
// frames, rings at full size); nothing else touches shared state but the two
// half-band designs, made once under a thread-safe static guard.
//
// Failure sentences (false; earlier tracks' runtimes stay complete, the
// failing one partly built; the caller discards the engine):
//   the sentences of makeProcessor (desk, insert, chain stage or shell)
//   "an insert oversampled " f "x declares " L " samples of latency, less than
//     its filters' round trip of " R
//   "an insert oversampled " f "x declares " L " samples of latency, more than
//     its delay line holds (" M ")"
//   "an insert oversampled " f "x: " the oversampler's sentence
//   "a hardware insert plays only in the live engine, through the device"
//   "a third-party plug-in has no host here (only the live engine plays one)"
//   "not enough memory for the runtime of track " t
//   "not enough memory for the latency plan"
//   the instrument's load sentence
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/mix/track_runtime.h"
#include "engine/stream/processor.h"

namespace zent::engine {

using ExternalTable = std::vector<std::vector<live::Processor*>>;

// Rebuilds `runtimes` (one per track of the graph) for blocks of up to
// `block` frames; `external` may be null.
template <typename T>
bool buildInsertChains(const Graph& graph, int32_t block, std::vector<TrackRuntime<T>>& runtimes, std::string& error,
                       const ExternalTable* external);

// Sizes the track's listen delay and gain lines to `frames` (none without a
// listen mode) with zeros; while the track is listened to its gain line
// holds 1, so the main mix is ducked from the first frame.
template <typename T>
void resetListenLines(const Track& track, TrackRuntime<T>& runtime, int64_t frames);

// Processors of slots[from...] that publish meters (shells, and the
// processors and chain stages of slots played inside the engine), and the
// meter queue a side of the insert pass gets for them.
size_t meteredProcessors(const std::vector<InsertSlot>& slots, size_t from);
constexpr size_t meterQueueRecords(size_t metered) { return metered * 32 > 64 ? metered * 32 : 64; }

// The rows' frames and values with each row's parameter index resolved
// against the processor.
void makeTimedState(const TimedRows& rows, const dsp::Processor& processor, TimedState& out);

// The followed parameters the processor knows, with tables of at least two
// values and as many depths as followers; others are left out.
void makeFollowStates(const std::vector<FollowedParameter>& list, const dsp::Processor& processor,
                      std::vector<FollowState>& out);

// Sets the slot's keyGain and appends one feed per keyMix entry, numbered
// from counter on.
void makeKeyMixFeeds(int32_t& counter, InsertSlot& slot, const Insert& insert);

// Prepares the slot's oversampler for factor 2 or 4, blocks of up to
// maxBlock base-rate frames and a top-up delay of up to delayFrames
// high-rate samples. False with the oversampler's sentence on failure.
bool configureInsertOversampler(dsp::Oversampler& oversampler, int32_t factor, int32_t maxBlock, int32_t delayFrames,
                                std::string& error);

}  // namespace zent::engine
