// The engine's services around the block: MIDI out routes, MIDI clock and
// time code, the arpeggiators and note repeat (at the block start, from the
// command drain), automation capture (in each track's node) and the
// reference fade (after the master stage).
#include "engine/live/engine/engine.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/reference_monitor.h"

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
  std::vector<ArpSettings> arps;
  arps.reserve(graph.tracks.size());
  for (const Track& track : graph.tracks) arps.push_back(track.arp);
  buildArpeggiators(generators.arps, arps, rate, tempo);
  prepareNoteRepeat(generators.repeat, graph.click, rate);
  automation = std::make_unique<AutomationState[]>(graph.tracks.size());
  for (size_t t = 0; t < graph.tracks.size(); ++t) resetAutomation(automation[t], graph.tracks[t].write.mode);
}

template <typename T>
void Engine<T>::runMidiServices(int64_t b) {
  const int32_t n = blockFrames;
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, n, segments);
  if (midiOut.queue != nullptr && heard) {
    const int64_t time = outputLatency + b * n;
    for (MidiOutRouteState& route : midiOut.routes) runMidiOutRoute(route, segments, count, time, midiOut.queue);
    if (sync.clockOn || sync.timeCodeOn) {
      for (int32_t k = 0; k < count; ++k) {
        runMidiSync(sync, midiOut.sync, segments[k], time + segments[k].offset, current, *midiOut.queue);
      }
    }
  }
  if (generators.repeat.count > 0) {
    const int32_t made = runNoteRepeat(generators.repeat, b, n, segments, count, generators.repeatEvents.data());
    for (int32_t i = 0; i < made; ++i) {
      const RepeatEvent& e = generators.repeatEvents[static_cast<size_t>(i)];
      const int32_t taken = playGenerated(static_cast<size_t>(e.track), e.message, e.frame);
      if (taken == 0) continue;
      echoMidi(static_cast<size_t>(e.track), e.message, e.frame, 0);
      if (taken == 1) reports.push(MidiReport{e.track, e.message, e.frame, e.position, e.playing ? uint8_t{1} : uint8_t{0}, 0});
    }
  }
  const int32_t made = runArpeggiators(generators.arps, b, n, segments, count, generators.arpEvents.data());
  for (int32_t i = 0; i < made; ++i) {
    const ArpEvent& e = generators.arpEvents[static_cast<size_t>(i)];
    playGenerated(static_cast<size_t>(e.track), e.message, e.frame);
    echoMidi(static_cast<size_t>(e.track), e.message, e.frame, 0);
  }
}

template <typename T>
bool Engine<T>::acceptsMidi(size_t t) const {
  return midiTargets[t] != nullptr || !trackStates[t].extraProcessors.empty() || runtimes[t].instrument != nullptr;
}

// A generated note to the track like a played one: 1 taken, 0 not, 2 handed
// to the track's node (rendered ahead), which takes it when it next runs.
template <typename T>
int32_t Engine<T>::playGenerated(size_t t, uint32_t message, int64_t frame) {
  if (t >= graph.tracks.size() || !acceptsMidi(t)) return 0;
  const MidiCommand m{.track = static_cast<int32_t>(t), .message = message, .frame = frame};
  if (!nodes.nodes[t].live) {
    forward(makeMidi(m));
    return 2;
  }
  return deliverMidi(t, m, frame) ? 1 : 0;
}

// A "midi" command without a length for a track that takes MIDI goes to its
// arpeggiator first; true when taken (reported, neither delivered nor echoed).
template <typename T>
bool Engine<T>::offerToArpeggiator(const MidiCommand& m, int64_t b) {
  const auto t = static_cast<size_t>(m.track);
  if (m.length != 0 || !acceptsMidi(t)) return false;
  const int64_t frame = b * blockFrames;
  if (!arpeggiatorInput(generators.arps, m.track, m.message, frame)) return false;
  reports.push(MidiReport{m.track, m.message, frame, transportPositionAt(current, b, blockFrames), current.playing, 0});
  return true;
}

template <typename T>
void Engine<T>::applyRepeat(const RepeatCommand& r, int64_t b) {
  if (r.track < 0) {
    releaseNoteRepeats(generators.repeat);
    return;
  }
  if (static_cast<size_t>(r.track) >= graph.tracks.size() || !acceptsMidi(static_cast<size_t>(r.track))) return;
  setNoteRepeat(generators.repeat, r.track, r.message, b * blockFrames, r.perBeat, r.swing);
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

template <typename T>
AutomationState* Engine<T>::trackState(int32_t track) {
  if (track < 0 || static_cast<size_t>(track) >= graph.tracks.size() || !automation) return nullptr;
  return &automation[static_cast<size_t>(track)];
}

template <typename T>
int64_t Engine<T>::trackPlanValue(int32_t track) const {
  if (track < 0 || static_cast<size_t>(track) >= graph.tracks.size() || !automation) return 0;
  return automation[static_cast<size_t>(track)].origin;
}

// The capture step of a track's block, on the thread that runs its node
// (the split tail for a split track); only the heard engine writes.
template <typename T>
void Engine<T>::captureTrackAutomation(size_t t, const TransportSegment* segments, int32_t count) {
  if (!heard) return;
  AutomationState& s = automation[t];
  const TransportSegment& first = segments[0];
  const bool playing = first.playing != 0;
  const bool jumped = !playing || first.position != s.nextPosition;
  s.nextPosition = count == 1 && playing ? first.position + first.frames : -1;
  const double time = static_cast<double>(std::max<int64_t>(0, first.position - s.origin)) / rate;
  captureAutomation(s, playing, jumped, time);
}

// The reference fade over the main pair and the extra outputs, after the
// scope took the block and before the room track replaces the pair.
template <typename T>
void Engine<T>::applyReferenceStage(double* left, double* right, int64_t b) {
  if (referenceRing == nullptr) return;
  TransportSegment segments[2];
  const int32_t count = splitBlockAtTransport(current, b, blockFrames, segments);
  constexpr int32_t kRoom = 64;  // beds have at most 12 channels
  double* extra[kRoom];
  int32_t extraCount = 0;
  for (int32_t c = 2; c < outputCount() && extraCount < kRoom; ++c) {
    extra[extraCount++] = extraOutputs.data() + static_cast<size_t>(c) * static_cast<size_t>(blockFrames);
  }
  const bool present = reference != nullptr && reference->channels > 0;
  applyReference(*referenceRing, left, right, blockFrames, segments, count, present, reference, extra, extraCount);
}

#define ZENT_ENGINE_MIDI(T)                                           \
  template void Engine<T>::prepareLiveServices();                    \
  template void Engine<T>::runMidiServices(int64_t);                 \
  template void Engine<T>::echoMidi(size_t, uint32_t, int64_t, int64_t); \
  template void Engine<T>::sendChainMidiOut();                       \
  template bool Engine<T>::acceptsMidi(size_t) const;                \
  template int32_t Engine<T>::playGenerated(size_t, uint32_t, int64_t); \
  template bool Engine<T>::offerToArpeggiator(const MidiCommand&, int64_t); \
  template void Engine<T>::applyRepeat(const RepeatCommand&, int64_t);     \
  template AutomationState* Engine<T>::trackState(int32_t);               \
  template int64_t Engine<T>::trackPlanValue(int32_t) const;              \
  template void Engine<T>::captureTrackAutomation(size_t, const TransportSegment*, int32_t); \
  template void Engine<T>::applyReferenceStage(double*, double*, int64_t);
ZENT_ENGINE_MIDI(float)
ZENT_ENGINE_MIDI(double)
#undef ZENT_ENGINE_MIDI

}  // namespace zent::engine::live
