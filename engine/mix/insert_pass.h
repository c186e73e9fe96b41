// The insert pass: a track's desk and insert slots over one stretch of the
// strip channels (scratch 0 and 1), side 0 before the split slot, side 1
// from it on.
//
// For now the pass leaves the signal as it is and returns the width it was
// given; the slots' processors, keys, oversampling, shells and external
// inserts are not run yet.
//
// Threads: the thread that processes the track; no allocation, no lock.
#pragma once

#include <cstdint>

#include "engine/mix/track_io.h"

namespace zent::engine {

// Runs side `side` of the runtime's inserts over `frames` frames at timeline
// frame `frame`; returns the width after them (1 or 2).
template <typename T>
int32_t runInsertPass(TrackRuntime<T>& runtime, int32_t side, TrackIo<T>& io, int32_t offset, int32_t width,
                      int32_t frames, MixScratch<T>& scratch, int64_t frame, bool rolling, T* tunerFeed);

}  // namespace zent::engine
