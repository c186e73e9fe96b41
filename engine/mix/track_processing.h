// One track through one block: its MIDI chain, the cut of the block into
// stretches where the track's width may change, and per stretch its
// material and the inserts before the split (processTrackInput), then the
// channel strip (processTrackStrip, channel_strip.h). renderTrackInput
// renders a track's material ahead of its turn into whole-block feed
// buffers, with its mono leak feed, for the tracks it leaks into.
//
// Width: every stretch carries 1 or 2 channels in scratch 0 and 1 (with 1
// only the left one holds signal). Renders (timelineAt -1) take the simple
// rule: the runtime's width until its `end`, then 1.
//
// Templates over the mix sample type T. Threads: the thread that processes
// the track. No allocation, no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/mix/track_io.h"

namespace zent::engine {

template <typename T>
void processTrack(Track& track, const std::vector<Source>& sources, int64_t frame, int32_t frames, bool rolling,
                  TrackIo<T>& io, double rate, MixScratch<T>& scratch);

// The length of the stretch that starts at offset within the block
// [frame, frame + frames); at least 1.
template <typename T>
int32_t framesToNextBoundary(const Track& track, const TrackRuntime<T>* runtime, int64_t frame, int32_t frames,
                             bool rolling, const TrackIo<T>& io, int32_t offset);

// The track's width at timeline frame p for the stretch at offset.
template <typename T>
int32_t trackWidth(const Track& track, const TrackRuntime<T>* runtime, const TrackIo<T>& io, int64_t p,
                   bool rolling, int32_t offset);

// The stretch's material and side-0 inserts in scratch 0 and 1; returns the
// width after them.
template <typename T>
int32_t processTrackInput(Track& track, const std::vector<Source>& sources, int64_t frame, int32_t frames,
                          bool rolling, TrackIo<T>& io, double rate, MixScratch<T>& scratch, int32_t offset);

template <typename T>
void renderTrackInput(Track& track, TrackRuntime<T>& runtime, const std::vector<Source>& sources, int64_t frame,
                      int32_t frames, bool rolling, double rate, double leakLevel, TrackIo<T>& io, T* feedLeft,
                      T* feedRight, T* leakFeed, MixScratch<T>& scratch);

}  // namespace zent::engine
