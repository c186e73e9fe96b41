// Rendering a whole Graph into one Audio: the mix engine in the graph's
// precision (float for 32, double otherwise), 128-frame blocks over the
// lead-in and the graph's frames, the lead-in dropped, and the main mix
// (or a bed's lanes) copied out as doubles.
//
// The timeline is rendered from frame 0: the first `lead` frames are
// processed like the others and dropped, so output frame k holds timeline
// frame lead + k. Output channels: the bed's lanes when the graph has a bed
// (with its speaker mask), else 2, or 1 for a print of one channel.
//
// Progress is reported in whole per cent (at most 100 calls, the fraction
// done). With external inserts their health is checked after every block
// and the render stops at the first problem.
//
// Flush-to-zero and denormals-are-zero are set for the render and the
// caller's setting is given back on every return.
//
// Threads: everything on the calling thread; no locks.
//
// Failure sentences (false):
//   the mix engine's build sentences (mix_engine.h); the result is untouched
//   the external inserts' health sentence; the result holds the blocks
//     before the failing one, the rest zero
//   "track " t ": its MIDI chain gave the instrument more than 256 events in
//     one block"; the result holds the blocks before the failing one
//   "not enough memory for the rendered audio" (also when its doubles do not
//     fit in the memory left, asked before the render); the result is untouched
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/external/render_inserts.h"
#include "engine/graph/graph.h"
#include "engine/stream/source.h"
#include "shared/audio/audio.h"

namespace zent::engine {

using RenderProgress = std::function<void(double)>;

// The speaker mask of a bed of `channels` lanes (0 for other counts).
uint32_t bedChannelMask(int32_t channels);

bool renderToAudio(const Graph& graph, const std::vector<Source>& sources, Audio& result, std::string& error,
                   const RenderProgress& progress, RenderInserts* inserts);

// As renderToAudio over audio in memory: source i views audio i (nothing
// is copied; the audio must outlive the call).
bool renderWithAudioSources(const Graph& graph, const std::vector<Audio>& audio, Audio& result, std::string& error,
                            const RenderProgress& progress, RenderInserts* inserts);

}  // namespace zent::engine
