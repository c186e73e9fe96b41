/*
 * Moves the running state of the playing engine into its replacement, through the maps stored in
 * the next engine. Those maps are indexed by the new track or route and hold the previous index,
 * so they must be filled before carryHandOver runs, and going from old to new takes a search.
 * Plain fields of both engines are read and written without a lock, so neither may be processing
 * meanwhile.
 */
#include "engine/live/engine/hand_over_carry.h"

#include <cmath>
#include <cstdlib>

#include "engine/instruments/track/instrument_track.h"
#include "engine/live/engine/midi_generators.h"

namespace zent::engine::live {
namespace {

// An index past the end counts as -1, like a track or route without a predecessor, so an empty map
// carries nothing.
int32_t mapped(const std::vector<int32_t>& map, size_t index) {
  return index < map.size() ? map[index] : -1;
}

// The new track a previous one continues as: the first that maps to it.
int32_t successor(const std::vector<int32_t>& trackMap, int32_t previous) {
  for (size_t t = 0; t < trackMap.size(); ++t) {
    if (trackMap[t] == previous) return static_cast<int32_t>(t);
  }
  return -1;
}

// The clock and time code continue from where they stood; a count that
// this tempo map places elsewhere is recomputed from the position.
void carrySync(LiveEngine& next, const LiveEngine& previous) {
  MidiSyncState& to = next.midiOut.sync;
  const MidiSyncState& from = previous.midiOut.sync;
  to.expected = from.expected;
  to.lastSongPosition = from.lastSongPosition;
  to.clockTick = from.clockTick;
  to.quarterFrame = from.quarterFrame;
  const MidiSyncSetup* setup = next.midiSyncSetup();
  // Without a setup or an expected frame there is nothing to check the counts against, and they
  // stay as copied.
  if (setup == nullptr || to.expected < 0) return;
  const double rate = std::max(setup->rate, 1);
  const int64_t frame = to.expected;
  const int64_t tolerance = setup->jumpThreshold;
  // At a steady 120 beats per minute, tick 48 is beat 2, or 1 s, which is frame 48000 at 48 kHz. A
  // difference within the tolerance keeps the old count.
  const int64_t tickFrame = std::llround(secondsAtBeats(setup->tempo, static_cast<double>(to.clockTick) / 24.0) * rate);
  if (std::llabs(tickFrame - frame) > tolerance) {
    const double beats = beatsAtSeconds(setup->tempo, static_cast<double>(frame) / rate);
    // Rounds up to the first tick not before the frame: beat 2.01 is tick 48.24 and gives 49. The
    // small subtraction keeps rounding noise just above 48 from giving 49.
    to.clockTick = std::max<int64_t>(static_cast<int64_t>(std::ceil(beats * 24.0 - 1e-6)), 0);
  }
  const double perCount = setup->samplesPerQuarterFrame;
  if (perCount > 0 && std::llabs(std::llround(static_cast<double>(to.quarterFrame) * perCount) - frame) > tolerance) {
    // With 2000 samples per count, frame 5000 is 2.5 counts and gives 3.
    to.quarterFrame = std::max<int64_t>(static_cast<int64_t>(std::ceil(static_cast<double>(frame) / perCount - 1e-6)), 0);
  }
}

// Held notes stay with a route kept by port name, channel and output; the
// notes of a route that is gone are released through the new engine now.
void carryRoutes(LiveEngine& next, LiveEngine& previous) {
  if (next.midiOut.queue == nullptr) return;
  // With 10 blocks of 64 frames done and a latency of 128, the releases are stamped 768.
  const int64_t time = next.outputLatency + next.blocksDone.load(std::memory_order_relaxed) * next.blockFrames;
  for (size_t r = 0; r < previous.midiOut.routes.size(); ++r) {
    MidiOutRouteState& old = previous.midiOut.routes[r];
    if (old.port < 0) continue;
    bool kept = false;
    for (size_t j = 0; j < next.midiOut.routes.size() && !kept; ++j) {
      MidiOutRouteState& route = next.midiOut.routes[j];
      // A mapped route whose channel or port changed does not qualify, since its note-offs would
      // go elsewhere than the note-ons went.
      if (mapped(next.routeMap, j) != static_cast<int32_t>(r) || route.channel != old.channel ||
          route.port != old.port) {
        continue;
      }
      route.held = old.held;
      kept = true;
    }
    // A pressed sustain pedal needs the release even when no note is held.
    if (!kept && (old.held.count > 0 || old.held.sustain != 0)) releaseHeldNotes(old, time, next.midiOut.queue);
  }
}

void carryInstruments(LiveEngine& next, LiveEngine& previous) {
  for (size_t t = 0; t < next.trackMap.size(); ++t) {
    const int32_t p = next.trackMap[t];
    if (p < 0) continue;
    instruments::InstrumentTrack* mine = next.trackInstrument(static_cast<int32_t>(t));
    instruments::InstrumentTrack* theirs = previous.trackInstrument(p);
    if (mine != nullptr && theirs != nullptr) mine->adoptStateFrom(*theirs);
  }
}

void carryGenerators(LiveEngine& next, LiveEngine& previous) {
  MidiGenerators* to = next.midiGenerators();
  MidiGenerators* from = previous.midiGenerators();
  if (to == nullptr || from == nullptr) return;
  // Note repeat: the entries of tracks that go on, renumbered.
  NoteRepeatTable& repeat = to->repeat;
  repeat.count = 0;
  for (int32_t e = 0; e < from->repeat.count; ++e) {
    // Each old entry yields at most one new entry, so the rebuilt table holds no more than the old
    // one did.
    const int32_t track = successor(next.trackMap, from->repeat.entries[static_cast<size_t>(e)].track);
    if (track < 0) continue;
    RepeatEntry entry = from->repeat.entries[static_cast<size_t>(e)];
    entry.track = track;
    repeat.entries[static_cast<size_t>(repeat.count++)] = entry;
  }
  // Arpeggiators: the new settings with the old run state.
  std::vector<Arpeggiator>& arps = to->arps.tracks;
  for (size_t t = 0; t < arps.size(); ++t) {
    const int32_t p = mapped(next.trackMap, t);
    if (p < 0 || static_cast<size_t>(p) >= from->arps.tracks.size()) continue;
    Arpeggiator& a = arps[t];
    // The whole old arpeggiator is copied in and the settings are then put back one by one; a
    // setting left out of this list would keep its old value after the graph change.
    const Arpeggiator settings = a;
    a = from->arps.tracks[static_cast<size_t>(p)];
    a.on = settings.on;
    a.mode = settings.mode;
    a.stepsPerBeat = settings.stepsPerBeat;
    a.octaves = settings.octaves;
    a.gate = settings.gate;
    a.swing = settings.swing;
    a.latch = settings.latch;
    a.pattern = settings.pattern;
    a.patternLength = settings.patternLength;
    if (!a.on) {
      a.heldCount = 0;
    } else if (!a.latch) {
      int32_t kept = 0;
      // Without latch only keys still down stay. For down, up, down, entries 0 and 2 move to 0 and
      // 1 and the count becomes 2; kept never passes k, so no unread entry is overwritten.
      for (int32_t k = 0; k < a.heldCount; ++k) {
        if (a.held[static_cast<size_t>(k)].down) a.held[static_cast<size_t>(kept++)] = a.held[static_cast<size_t>(k)];
      }
      a.heldCount = kept;
    }
    if (a.heldCount == 0) a.running = false;
  }
}

}  // namespace

void carryHandOver(LiveEngine& next, LiveEngine& previous) {
  carrySync(next, previous);
  carryRoutes(next, previous);
  carryInstruments(next, previous);
  carryGenerators(next, previous);
  next.takeOver(previous);
  for (const LiveEngine::ProcessorPair& pair : next.processorPairs) {
    // A processor that both engines share already has its state and must not adopt from itself.
    if (pair.next != nullptr && pair.previous != nullptr && pair.next != pair.previous) {
      pair.next->adoptStateFrom(*pair.previous);
    }
  }
  next.dropouts.store(previous.dropouts.load(std::memory_order_relaxed), std::memory_order_relaxed);
  next.carryCounters(previous.lateBlocks(), previous.aheadWaits(), previous.skippedBlocks());
  next.resetProcessors();
}

}  // namespace zent::engine::live
