// The engine's MIDI services at the start of each block: the tracks' MIDI
// out routes and MIDI clock and time code.
#include "engine/live/devices/midi_out_sender.h"
#include "engine/live/engine/engine.h"

namespace zent::engine::live {

template <typename T>
void Engine<T>::prepareLiveServices() {
  midiOut.routes.assign(graph.tracks.size(), MidiOutRouteState{});
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    if (!graph.tracks[t].midiOut.on) continue;
    MidiOutRouteState& route = midiOut.routes[t];
    buildMidiOutRoute(route, graph.tracks[t].midiOut);
    route.audible = graph.tracks[t].audible != 0.0;
    route.chainOut = runtimes[t].midiOutRing != nullptr;
  }
  resetMidiSync(midiOut.sync);
}

template <typename T>
void Engine<T>::runMidiServices(int64_t b) {
  if (midiOut.queue == nullptr || !heard) return;
  const int32_t n = blockFrames;
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, n, segments);
  const int64_t time = outputLatency + b * n;
  for (MidiOutRouteState& route : midiOut.routes) runMidiOutRoute(route, segments, count, time, midiOut.queue);
  if (!sync.clockOn && !sync.timeCodeOn) return;
  for (int32_t k = 0; k < count; ++k) {
    runMidiSync(sync, midiOut.sync, segments[k], time + segments[k].offset, current, *midiOut.queue);
  }
}

// A message played into a track, sent on through the track's route at
// engine frame `frame`; a note-on with a length also sends its note-off.
template <typename T>
void Engine<T>::echoMidi(size_t t, uint32_t message, int64_t frame, int64_t length) {
  if (midiOut.queue == nullptr || !heard || t >= midiOut.routes.size()) return;
  const MidiOutRouteState& route = midiOut.routes[t];
  if (route.port < 0 || route.frames == nullptr || route.chainOut) return;
  const uint32_t sent = routedMessage(route, message);
  const int64_t at = frame + outputLatency;
  midiOut.queue->queueScheduled(route.port, sent, at);
  if ((sent & 0xF0) == 0x90 && (sent >> 16 & 0x7F) > 0 && length > 0) {
    midiOut.queue->queueScheduled(route.port, 0x80u | (sent & 0x0F) | (sent & 0x7F00), at + length);
  }
}

// What the tracks' MIDI chains made this block, on to their routes while
// the track is audible and the engine heard; dropped otherwise.
template <typename T>
void Engine<T>::sendChainMidiOut() {
  for (size_t t = 0; t < midiOut.routes.size() && t < runtimes.size(); ++t) {
    EventRing<MidiRecord>* ring = runtimes[t].midiOutRing.get();
    if (ring == nullptr) continue;
    const MidiOutRouteState& route = midiOut.routes[t];
    const bool send = midiOut.queue != nullptr && heard && route.audible;
    MidiRecord r;
    while (ring->pop(r)) {
      if (!send) continue;
      midiOut.queue->queueScheduled(route.port, routedMessage(route, static_cast<uint32_t>(r.message)),
                                    r.frame + outputLatency);
    }
  }
}

#define ZENT_ENGINE_MIDI(T)                                           \
  template void Engine<T>::prepareLiveServices();                    \
  template void Engine<T>::runMidiServices(int64_t);                 \
  template void Engine<T>::echoMidi(size_t, uint32_t, int64_t, int64_t); \
  template void Engine<T>::sendChainMidiOut();
ZENT_ENGINE_MIDI(float)
ZENT_ENGINE_MIDI(double)
#undef ZENT_ENGINE_MIDI

}  // namespace zent::engine::live
