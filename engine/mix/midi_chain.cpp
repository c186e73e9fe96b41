#include "engine/mix/midi_chain.h"

namespace zent::engine {

template <typename T>
void runMidiChain(TrackRuntime<T>& runtime, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                  MixScratch<T>& scratch) {
  (void)runtime, (void)frame, (void)frames, (void)rolling, (void)io, (void)scratch;
}

template <typename T>
void renderInstrument(instruments::InstrumentTrack& instrument, int64_t frame, int32_t frames, bool rolling,
                      int64_t loopStart, int32_t channels, T* left, T* right, MixScratch<T>& scratch,
                      int64_t eventBase) {
  (void)instrument, (void)frame, (void)frames, (void)rolling, (void)loopStart, (void)channels, (void)left;
  (void)right, (void)scratch, (void)eventBase;
}

#define ZENT_MIDI_CHAIN(T)                                                                                   \
  template void runMidiChain<T>(TrackRuntime<T>&, int64_t, int32_t, bool, TrackIo<T>&, MixScratch<T>&);     \
  template void renderInstrument<T>(instruments::InstrumentTrack&, int64_t, int32_t, bool, int64_t, int32_t, \
                                    T*, T*, MixScratch<T>&, int64_t);
ZENT_MIDI_CHAIN(float)
ZENT_MIDI_CHAIN(double)
#undef ZENT_MIDI_CHAIN

}  // namespace zent::engine
