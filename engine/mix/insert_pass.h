// The insert pass: a track's head (head tap, desk, keyAlign line, pre-insert
// tap, follower envelopes) and insert slots over one stretch of the strip
// channels (scratch 0 and 1). Side 0 is the head and the slots before
// splitSlot (all slots offline), side 1 the slots from it on.
//
// Each side keeps a 128-frame control grid across calls: queued changes,
// ramps and follower modulation apply at its boundaries; timed rows apply at
// their exact frames (param_control.h). Every processor runs in double on
// two channels (the desk on one or two); the float instance rounds each
// built-in processor's output to float before the next step reads it.
//
// MIDI an external insert hands back is taken only for channel messages
// inside the samples it just processed; anything else is dropped.
//
// Threads: the thread that processes the track's side; no allocation, no
// lock, no failure. Full meter and print rings drop records.
#pragma once

#include <cstdint>

#include "engine/mix/track_io.h"

namespace zent::engine {

// Runs side `side` over `frames` frames that start `offset` frames into the
// block (scratch 0 and 1 hold them from index 0; `width` of them carry
// signal) at timeline frame `frame`; returns the width after the inserts
// (1 or 2), or `width` when frames <= 0. tunerFeed, when given, is already
// offset to the stretch.
template <typename T>
int32_t runInsertPass(TrackRuntime<T>& runtime, int32_t side, TrackIo<T>& io, int32_t offset, int32_t width,
                      int32_t frames, MixScratch<T>& scratch, int64_t frame, bool rolling, T* tunerFeed);

}  // namespace zent::engine
