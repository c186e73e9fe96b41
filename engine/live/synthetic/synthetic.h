// Sessions that exist without any file, for the benchmarks and `live
// --synthetic`: a large mixing session of any size built from options, with
// placeholder processors on every track, and the four sine-and-noise test
// sources of the capacity trials.
//
// Everything here is reproducible to the sample: one 32-bit linear
// congruential generator per call, started at a fixed seed. Nothing fails
// other than by running out of memory. Control thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/live/engine/live_engine.h"
#include "engine/stream/processor.h"
#include "shared/audio/audio.h"

namespace zent::engine {

struct SyntheticOptions {
  int32_t tracks = 0;   // audio tracks
  int32_t groups = 8;   // group tracks, one bus each; at least 1
  int32_t returns = 2;  // effect-return tracks, one bus each; at least 1
  int32_t rate = 48000;
  double seconds = 30.0;
  uint8_t placeholders = 1;  // 1: placeholder processors on every track
  uint8_t sparse = 0;        // 1: a short clip every two seconds per track
  int32_t liveTracks = 0;    // the first this-many tracks play their live input
  uint32_t seed = 1;
};

// What a live run plays: the graph, source i's audio at index i, and one live
// record per graph track. The records point at processors in ownedProcessors,
// so an engine playing them must be gone before the LiveGraph changes.
struct LiveGraph {
  Graph graph;
  std::vector<Audio> sources;
  std::vector<std::unique_ptr<live::Processor>> ownedProcessors;
  std::vector<live::LiveTrackSetup> trackLive;
};

// The state of the benchmarks' noise generator after one step, and the value
// in [-1, 1) that step yields.
uint32_t lcgStep(uint32_t state);
double lcgValue(uint32_t state);

// Replaces the graph and the sources with a synthetic session: four filtered
// noise sources ("synthetic"; source 2 is never played), `tracks` audio
// tracks feeding the group buses and one send each to a return bus, then the
// group and return tracks; then addStandIns.
void buildSyntheticGraph(const SyntheticOptions& options, LiveGraph& live);

// What `live --synthetic` plays: `tracks` audio tracks, 8 groups, 2 returns,
// 30 seconds at `rate` (48000 when 0 or less), placeholders on, seed 1.
void buildLiveSynthetic(int32_t tracks, int32_t rate, LiveGraph& live);

// Rebuilds trackLive (one fresh record per graph track) and ownedProcessors:
// audio tracks get an equaliser, a compressor and a gain; group tracks an
// equaliser and a compressor; the rest one delay of 4800 frames plus 480 per
// further track. Old placeholders are destroyed first.
void addStandIns(const SyntheticOptions& options, LiveGraph& live);

// Four sources at `rate`, each channel `frames` long: stereo 110/165 Hz,
// stereo 330/440 Hz, mono 220 Hz and mono 587 Hz sines at 0.3 with a little
// noise, rounded to float values.
std::vector<Audio> makeTestSources(int32_t rate, uint64_t frames);

// The small staged session of `bench --staged`: six strips with the
// registry's desk, equaliser, compressor, de-esser and saturation over the
// four test sources, `frames` long at 48 kHz, read through the graph reader.
// False with the reader's message (the graph then partly filled).
bool benchSessionJson(uint64_t frames, Graph& graph, std::string& error);

// Takes a graph's processing out in place: no width, desk, inserts or delays
// on any track or send, no lead and no leak. Sources, clips, faders, pans,
// sends and buses remain.
void stripStages(Graph& graph);

}  // namespace zent::engine
