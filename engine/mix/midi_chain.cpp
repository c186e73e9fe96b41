/*
 * Passes a track's MIDI through its effect stages to the instrument, and mixes the instrument's
 * sound into the track. Stages exchange events in their own, possibly oversampled, frames, so each
 * handover divides by the sender's factor and, between stages, multiplies by the receiver's. The
 * last stage's events are queued on the instrument at absolute positions, which a later render of
 * the same instrument can then play.
 */
#include "engine/mix/midi_chain.h"

#include <algorithm>
#include <chrono>

namespace zent::engine {

namespace {

constexpr int32_t kStep = 128;
// Silent audio input for a stage run at up to four times the step.
const double kSilence[4 * kStep] = {};

int64_t steadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t factorOf(const InsertSlot& slot) { return slot.oversampler ? slot.oversampler->factor() : 1; }

// Hands the last stage's events of one step to the instrument and the rings.
template <typename T>
void deliver(TrackRuntime<T>& rt, const TrackIo<T>& io, const live::MidiOutEvent* events, int32_t count,
             int32_t factor, int32_t samples, int64_t base) {
  // Event frames count the stage's oversampled samples, and dividing by the factor gives track
  // frames. At factor 4 a full step has 512 samples, so an event at 259 lands on base + 64.
  for (int32_t e = 0; e < count; ++e) {
    if (!acceptMidiOut(events[e], samples)) continue;
    if (!rt.instrument->queueEvent(static_cast<int32_t>(events[e].message), base + events[e].frame / factor, 0, 0.0)) {
      ++rt.lostInstrumentEvents;
    }
  }
  // A negative timeline position means there is no live time line, so the events go to the
  // instrument alone.
  if (io.timelineAt < 0) return;
  if (rt.printMidiRing) {
    for (int32_t e = 0; e < count; ++e) {
      if (!acceptMidiOut(events[e], samples)) continue;
      rt.printMidiRing->push({static_cast<int32_t>(events[e].message),
                              base + events[e].frame / factor - rt.printMidiOffset});
    }
  }
  if (rt.midiOutRing) {
    for (int32_t e = 0; e < count; ++e) {
      if (!acceptMidiOut(events[e], samples)) continue;
      // The first refused push ends the loop, so the step's later events skip this ring too,
      // whereas the print ring above is offered each accepted event.
      if (!rt.midiOutRing->push({static_cast<int32_t>(events[e].message),
                                 base + events[e].frame / factor - rt.printMidiOffset})) {
        break;
      }
    }
  }
}

}  // namespace

template <typename T>
void runMidiChain(TrackRuntime<T>& runtime, int64_t frame, int32_t frames, bool rolling, TrackIo<T>& io,
                  MixScratch<T>& scratch) {
  if (runtime.midiEffectSlots.empty() || !runtime.instrument || frames <= 0) return;
  const size_t stages = runtime.midiEffectSlots.size();
  for (int32_t d = 0; d < frames; d += kStep) {
    const int32_t step = std::min(kStep, frames - d);
    const int64_t base = io.timelineAt >= 0 ? io.timelineAt + d : frame + d;
    // All stages finish one step before the next step begins, so a stage's events reach its
    // successor before that one processes the same step.
    for (size_t k = 0; k < stages; ++k) {
      const int32_t s = runtime.midiEffectSlots[k];
      InsertSlot& slot = runtime.slots[static_cast<size_t>(s)];
      live::Processor* p = slot.external;
      if (p == nullptr) continue;
      const int64_t started = runtime.slotTimes ? steadyNanoseconds() : 0;
      const int32_t g = factorOf(slot);
      const double* in[2];
      double* out[2];
      if (slot.oversampler) {
        in[0] = in[1] = kSilence;
        out[0] = slot.oversampler->downLeft();
        out[1] = slot.oversampler->downRight();
      } else {
        in[0] = in[1] = scratch.d(24);
        out[0] = scratch.d(18);
        out[1] = scratch.d(19);
      }
      // The position is in the stage's own samples. Rolling at frame 1000 with d 128, offset 100
      // and factor 2 gives 2 * 1028 = 2056; when stopped it stays at 2 * 1000 for each step of the
      // block.
      p->setPosition(g * (rolling ? frame + d - slot.timelineOffset : frame), rolling);
      p->setSideChain(nullptr, nullptr);
      p->process(in, out, g * step);
      const live::MidiOutEvent* events = nullptr;
      const int32_t count = p->takeMidiOut(&events);
      if (count > 0 && events != nullptr) {
        if (k + 1 < stages) {
          InsertSlot& next = runtime.slots[static_cast<size_t>(runtime.midiEffectSlots[k + 1])];
          const int32_t h = factorOf(next);
          // Dividing first keeps the result inside the receiver's step: from factor 4 to factor 2,
          // frame 259 becomes 64 and then 128, below the receiver's 256 samples.
          for (int32_t e = 0; e < count; ++e) {
            if (next.external != nullptr && acceptMidiOut(events[e], g * step)) {
              next.external->addMidi(events[e].message, h * (events[e].frame / g));
            }
          }
        } else {
          deliver(runtime, io, events, count, g, g * step, base);
        }
      }
      if (runtime.slotTimes) addSlotTime(runtime, s, steadyNanoseconds() - started);
    }
  }
}

template <typename T>
bool renderInstrument(instruments::InstrumentTrack& instrument, int64_t frame, int32_t frames, bool rolling,
                      int64_t loopStart, int32_t channels, T* left, T* right, MixScratch<T>& scratch,
                      int64_t eventBase) {
  float* sl = scratch.f(27);
  float* sr = scratch.f(28);
  if (frames <= 0) return instrument.render(frame, frames, rolling, loopStart, sl, sr, eventBase);
  // Cleared first so that old scratch contents cannot reach the mix.
  std::fill(sl, sl + frames, 0.0f);
  std::fill(sr, sr + frames, 0.0f);
  const bool sounded = instrument.render(frame, frames, rolling, loopStart, sl, sr, eventBase);
  // Only a stopped and silent instrument skips the mix; while rolling, the buffers are added
  // whatever the render returned.
  if (!rolling && !sounded) return sounded;
  const bool stereo = instrument.stereo;
  if (channels == 2) {
    const float* r = stereo ? sr : sl;
    for (int32_t i = 0; i < frames; ++i) left[i] += static_cast<T>(sl[i]);
    for (int32_t i = 0; i < frames; ++i) right[i] += static_cast<T>(r[i]);
  } else if (stereo) {
    // Folding takes the average, so 0.5 and 0.3 add 0.4 to the track.
    for (int32_t i = 0; i < frames; ++i) left[i] += static_cast<T>((sl[i] + sr[i]) * 0.5f);
  } else {
    for (int32_t i = 0; i < frames; ++i) left[i] += static_cast<T>(sl[i]);
  }
  return sounded;
}

#define ZENT_MIDI_CHAIN(T)                                                                                   \
  template void runMidiChain<T>(TrackRuntime<T>&, int64_t, int32_t, bool, TrackIo<T>&, MixScratch<T>&);     \
  template bool renderInstrument<T>(instruments::InstrumentTrack&, int64_t, int32_t, bool, int64_t, int32_t, \
                                    T*, T*, MixScratch<T>&, int64_t);
ZENT_MIDI_CHAIN(float)
ZENT_MIDI_CHAIN(double)
#undef ZENT_MIDI_CHAIN

}  // namespace zent::engine
