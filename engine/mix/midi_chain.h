// A track's MIDI stages per block and its instrument's sound in the mix.
//
// For now both leave everything as it is: no MIDI stage runs and
// renderInstrument adds nothing, so instrument tracks are silent.
//
// Threads: the thread that processes the track; no allocation, no lock.
#pragma once

#include <cstdint>

#include "engine/mix/track_io.h"

namespace zent::engine {

// Runs the track's MIDI stages for the block at `frame`.
template <typename T>
void runMidiChain(TrackRuntime<T>& runtime, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                  MixScratch<T>& scratch);

// Adds the instrument's sound for the stretch into left (and right when
// channels is 2).
template <typename T>
void renderInstrument(instruments::InstrumentTrack& instrument, int64_t frame, int32_t frames, bool rolling,
                      int64_t loopStart, int32_t channels, T* left, T* right, MixScratch<T>& scratch,
                      int64_t eventBase);

}  // namespace zent::engine
