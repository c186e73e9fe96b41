// A track's MIDI chain per block and its instrument's sound in the mix.
//
// runMidiChain runs the external plug-ins that process the instrument's
// MIDI (the runtime's midiEffectSlots, in order) in steps of at most 128
// frames: each stage's MIDI output is the next stage's input, the last
// stage's goes to the instrument's queue and, live, to the print and MIDI
// out rings. Events a stage hands back outside the samples of the step, or
// with a status that is not a channel message, are dropped. An event the
// instrument's queue refuses (256 per block) is counted in the runtime's
// lostInstrumentEvents, which a render reports as a failure.
//
// renderInstrument renders the instrument for a stretch into scratch 27 and
// 28 (float) and adds it to the track's buffers, folding a stereo
// instrument to one channel or spreading a mono one to two as needed.
//
// Threads: the thread that processes the track; no allocation, no lock.
// Rings drop what does not fit.
#pragma once

#include <cstdint>

#include "engine/mix/track_io.h"
#include "engine/stream/processor.h"

namespace zent::engine {

// Whether an event a processor handed back after processing `samples`
// samples lies inside them and is a channel message.
inline bool acceptMidiOut(const live::MidiOutEvent& event, int32_t samples) {
  const uint32_t status = event.message & 0xFFu;
  return event.frame >= 0 && event.frame < samples && status >= 0x80u && status <= 0xEFu;
}

// Runs the track's MIDI stages for the block at `frame` (the render's time
// line); a track without an instrument or stages makes no call.
template <typename T>
void runMidiChain(TrackRuntime<T>& runtime, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                  MixScratch<T>& scratch);

// Renders the stretch and adds it into left (and right when channels is
// 2); returns whether the instrument sounded. With frames <= 0 only the
// instrument's render is called.
template <typename T>
bool renderInstrument(instruments::InstrumentTrack& instrument, int64_t frame, int32_t frames, bool rolling,
                      int64_t loopStart, int32_t channels, T* left, T* right, MixScratch<T>& scratch,
                      int64_t eventBase);

}  // namespace zent::engine
