// ExternalInsert's events: automation and clip notes from the graph,
// parameter changes and MIDI handed in while playing, the transport of each
// chunk, starts, stops and jumps, and the MIDI that comes out.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "engine/external/external_insert.h"

namespace zent::engine::live {
namespace {

// A message packs the status in its low byte, then the key or controller, then the velocity or
// value. 0x643C90 is a note-on for channel 0, key 60, velocity 100.
constexpr uint32_t kLow24 = 0xFFFFFFu;

// Looks at the status alone, so a note-on with velocity 0 passes too; callers that treat it as a
// note-off test the velocity themselves.
bool isNoteOn(uint32_t m) { return (m & 0xF0u) == 0x90u; }
bool isNoteOff(uint32_t m) { return (m & 0xF0u) == 0x80u; }
uint32_t velocityOf(uint32_t m) { return (m >> 16) & 0x7Fu; }
uint32_t keyOf(uint32_t m) { return (m >> 8) & 0x7Fu; }
uint32_t channelOf(uint32_t m) { return m & 0x0Fu; }
uint32_t noteOff(uint32_t channel, uint32_t key) { return (0x80u | channel) | key << 8; }

}  // namespace

// Copies the points in frame order and builds the sorted list of distinct ids. lastSent and chased
// run parallel to ids, so a binary search in ids gives the index for both.
void setAutomation(AutomationRecord& record, const std::vector<ExternalAutomationPoint>& points) {
  record.points = points;
  // Stable, so of several points for one parameter on the same frame the last one given is sent
  // last and wins.
  std::stable_sort(record.points.begin(), record.points.end(),
                   [](const ExternalAutomationPoint& a, const ExternalAutomationPoint& b) { return a.frame < b.frame; });
  record.ids.clear();
  for (const ExternalAutomationPoint& p : record.points) record.ids.push_back(p.id);
  std::sort(record.ids.begin(), record.ids.end());
  record.ids.erase(std::unique(record.ids.begin(), record.ids.end()), record.ids.end());
  // NaN equals nothing, so the first value of each id is sent whatever it is.
  record.lastSent.assign(record.ids.size(), std::numeric_limits<double>::quiet_NaN());
  record.chased.assign(record.ids.size(), 0);
  record.pointCursor = 0;
}

// Splits each note into a note-on and a note-off event. Notes without length, or with a key or
// channel outside MIDI's range, are left out.
void setNotes(AutomationRecord& record, const std::vector<ClipNote>& notes) {
  record.notes.clear();
  for (const ClipNote& n : notes) {
    if (n.length <= 0 || n.key > 127 || n.channel > 15) continue;
    // A velocity of 0 would make the note-on mean a note-off, hence the lower bound of 1.
    const uint32_t velocity = std::clamp<uint32_t>(n.velocity, 1, 127);
    record.notes.push_back({n.start, (0x90u | n.channel) | uint32_t{n.key} << 8 | velocity << 16});
    record.notes.push_back({n.start + n.length, noteOff(n.channel, n.key)});
  }
  std::stable_sort(record.notes.begin(), record.notes.end(),
                   [](const AutomationRecord::NoteEvent& a, const AutomationRecord::NoteEvent& b) {
                     // On a shared frame note-offs go first. If key 60 ends at frame 1000 and is
                     // struck again there, the other order would cut the new note at once.
                     if (a.frame != b.frame) return a.frame < b.frame;
                     return isNoteOff(a.message) && isNoteOn(b.message);
                   });
  record.noteCursor = 0;
}

// Holds one pending value per id until the next gatherEvents, so a fast-moving control costs one
// event per chunk. Values that are not finite and negative ids are ignored without being counted
// as dropped.
void ExternalInsert::setParameter(int32_t id, double value) {
  if (!std::isfinite(value) || id < 0) return;
  for (int32_t i = 0; i < changeCount; ++i) {
    if (changes[i].id == id) {
      changes[i].value = value;
      return;
    }
  }
  // Checked after the search, so a full table still accepts new values for ids it already holds.
  if (changeCount == 256) {
    droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  changes[changeCount++] = {id, value};
}

// Queues a message for the start of the next chunk gathered. A length above 0 on a sounding
// note-on makes gatherEvents schedule the note-off as well.
bool ExternalInsert::queueMidi(uint32_t message, int64_t length) {
  if (queuedCount == 256) {
    droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  // The ring has 256 entries and the mask wraps the index: head 250 with 10 queued writes entry 4.
  queued[(queuedHead + queuedCount) & 255u] = {message & kLow24, std::max<int64_t>(length, 0)};
  ++queuedCount;
  return true;
}

// Takes a message at a frame of the coming block. A negative frame becomes 0 here; process pulls a
// frame past the end back to the last one.
bool ExternalInsert::addMidi(uint32_t message, int32_t frame) {
  if (blockMidiCount == 2048) {
    droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  blockMidi[blockMidiCount++] = {std::max(frame, 0), message & kLow24};
  return true;
}

int32_t ExternalInsert::takeMidiOut(const MidiOutEvent** events) {
  *events = midiOut;
  // The array belongs to the insert and is refilled by the next process, so read it before then.
  return midiOutCount;
}

void ExternalInsert::setMeter(int32_t numerator, int32_t denominator, double bpm) {
  tempo = std::isfinite(bpm) && bpm > 0.0 ? bpm : 120.0;
  meterNumerator = static_cast<uint16_t>(numerator >= 1 && numerator <= 64 ? numerator : 4);
  meterDenominator = static_cast<uint16_t>(denominator >= 1 && denominator <= 64 ? denominator : 4);
  // Switches chunkTransport back to one constant tempo, dropping a tempo map set earlier.
  tempoCount = 0;
}

void ExternalInsert::setTempoMap(const TempoMapPoint* points, int32_t count) {
  if (count <= 0) return;
  // Must come before tempoCount is set, because setMeter zeroes it. With a single point this call
  // is all that is needed.
  setMeter(points[0].num, points[0].den, points[0].bpm);
  if (count == 1) return;
  tempoCount = std::min(count, 128);
  std::copy(points, points + tempoCount, tempoMap);
  tempoCursor = 0;
}

// Gives the tempo, beat and meter at frame p, from the constant tempo or from the map segment that
// holds p's song time.
void ExternalInsert::chunkTransport(int64_t p, double& chunkTempo, double& beat, uint32_t& num, uint32_t& den) {
  const double t = static_cast<double>(p) / sampleRate + songStart;
  if (tempoCount < 2) {
    chunkTempo = tempo;
    beat = tempo * t / 60.0;
    num = meterNumerator;
    den = meterDenominator;
    return;
  }
  // The cursor only moves forward in the loop below, so a time before its segment starts again
  // from the first point.
  if (tempoCursor >= tempoCount || t < tempoMap[tempoCursor].time) tempoCursor = 0;
  while (tempoCursor + 1 < tempoCount && tempoMap[tempoCursor + 1].time <= t) ++tempoCursor;
  const TempoMapPoint& s = tempoMap[tempoCursor];
  const double d = t - s.time;
  if ((s.slope != 0.0 || std::isnan(s.slope)) && d > 0.0) {
    chunkTempo = std::max(1.0, s.slope * d + s.bpm);
    // Integrates a linear tempo, with the slope in bpm per second. From 120 bpm at slope 10, two
    // seconds in the tempo is 140 and the beat has advanced 2 * (120 + 10) / 60, about 4.33.
    beat = s.beat + d * (s.bpm + s.slope * d / 2.0) / 60.0;
  } else {
    chunkTempo = s.bpm;
    beat = s.beat + d * s.bpm / 60.0;
  }
  num = static_cast<uint32_t>(s.num);
  den = static_cast<uint32_t>(s.den);
}

// chunkEvents is as long as a lane slot's event area, so refusing here also keeps the later copy
// into the slot within bounds.
bool ExternalInsert::pushEvent(uint32_t kind, uint32_t id, double value, int32_t offset) {
  if (eventCount >= static_cast<int32_t>(chunkEvents.size())) {
    droppedEvents.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  zent::host::ProcessEvent& e = chunkEvents[static_cast<size_t>(eventCount++)];
  e = {};
  e.frame = static_cast<uint32_t>(std::max(offset, 0));
  e.kind = static_cast<uint16_t>(kind);
  e.data = id;
  e.value = value;
  return true;
}

// Sends a message to the host and logs it with its offset in the block, from which takeHostMidi
// passes the engine's own MIDI through. An event the chunk refused is not logged.
void ExternalInsert::pushMidi(uint32_t message, int32_t chunkOffset, int32_t blockOffset) {
  if (!pushEvent(zent::host::kEventMidi, message, 0.0, chunkOffset)) return;
  if (sentLogCount < static_cast<int32_t>(sentLog.size())) sentLog[static_cast<size_t>(sentLogCount++)] = {blockOffset, message};
}

// Releases the clip notes counted in heldNotes, one note-off for each time a key is held, so
// overlapping notes on one key are all closed. Channels that held something also get controller
// 123, all notes off.
void ExternalInsert::allNotesOff() {
  for (uint32_t c = 0; c < 16; ++c) {
    bool any = false;
    for (uint32_t k = 0; k < 128; ++k) {
      for (uint16_t held = heldNotes[c][k]; held > 0; --held) pushMidi(noteOff(c, k), 0, 0);
      any = any || heldNotes[c][k] != 0;
      heldNotes[c][k] = 0;
    }
    if (any) pushMidi((0xB0u | c) | 123u << 8, 0, 0);
  }
}

// Brings the parameters and cursors to where they would be had playback reached p from the start.
// Notes already under way at p are not restarted.
void ExternalInsert::chase(int64_t p) {
  AutomationRecord& a = *automation;
  // Finds the first entry at or after p. An entry exactly on p is thus left to gatherEvents, which
  // sends it at offset 0.
  auto firstAt = [p](auto& list) {
    return static_cast<uint64_t>(
        std::lower_bound(list.begin(), list.end(), p, [](const auto& e, int64_t f) { return e.frame < f; }) -
        list.begin());
  };
  a.pointCursor = firstAt(a.points);
  a.noteCursor = firstAt(a.notes);
  std::fill(a.chased.begin(), a.chased.end(), 0);
  size_t left = a.ids.size();
  // Going backwards, the first point met for an id is its latest value before p. The walk ends
  // once every id has been found, so it seldom reaches the beginning.
  for (uint64_t i = a.pointCursor; i > 0 && left > 0; --i) {
    const ExternalAutomationPoint& pt = a.points[i - 1];
    const size_t k = static_cast<size_t>(std::lower_bound(a.ids.begin(), a.ids.end(), pt.id) - a.ids.begin());
    if (a.chased[k] != 0) continue;
    a.chased[k] = 1;
    --left;
    // Written as a negated equality so that the NaN of a never-sent id counts as a change.
    if (!(pt.value == a.lastSent[k])) {
      a.lastSent[k] = pt.value;
      pushEvent(zent::host::kEventParameter, pt.id, pt.value, 0);
    }
  }
}

void ExternalInsert::transportChange() {
  // Events made here go out at the start of the block's first chunk.
  eventCount = carriedCount;
  if (playing != 0 && wasPlaying == 0) {
    chase(position);
  } else if (playing != 0 && position == expectedPosition) {
    // Playback runs on without a gap, so the cursors already stand right and only an explicit
    // request chases again.
    if (chaseRequest) chase(position);
  } else if (playing != 0) {
    // A jump: the notes of the old place are released before the values of the new one are sent.
    allNotesOff();
    chase(position);
  } else if (wasPlaying != 0) {
    allNotesOff();
  }
  // Hands these events to the block's first gatherEvents, which starts counting from carriedCount.
  carriedCount = eventCount;
  chaseRequest = false;
  // Logged offsets are relative to one block, so the log starts anew with each.
  sentLogCount = 0;
}

// Collects the events of one chunk of n frames, at offset o in the block and song frame p. Events
// carried over come first, then block MIDI, parameter changes, queued MIDI, scheduled note-offs,
// automation and clip notes. The list is grouped by source, not sorted by frame.
void ExternalInsert::gatherEvents(int32_t n, int32_t o, int64_t p) {
  eventCount = carriedCount;
  carriedCount = 0;
  for (int32_t i = 0; i < blockMidiCount; ++i) {
    const int32_t at = blockMidi[i].frame;
    // Takes only messages that fall in this chunk: with o = 256 and n = 256, a message at 300 goes
    // out at chunk offset 44.
    if (at >= o && at < o + n) pushMidi(blockMidi[i].message, at - o, at);
  }
  for (int32_t i = 0; i < changeCount; ++i) {
    pushEvent(zent::host::kEventParameter, static_cast<uint32_t>(changes[i].id), changes[i].value, 0);
  }
  changeCount = 0;
  for (; queuedCount > 0; --queuedCount, queuedHead = (queuedHead + 1) & 255u) {
    const Queued q = queued[queuedHead];
    if (isNoteOn(q.message) && velocityOf(q.message) > 0 && q.duration > 0) {
      // A note-on whose note-off cannot be scheduled would hang: it is dropped.
      if (noteOffCount == 128) {
        droppedEvents.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Scheduled on frameCounter, which also runs while the transport is stopped, so such a note
      // ends on time without playback.
      noteOffs[noteOffCount++] = {noteOff(channelOf(q.message), keyOf(q.message)), frameCounter + q.duration};
    }
    pushMidi(q.message, 0, o);
  }
  for (int32_t i = 0; i < noteOffCount;) {
    if (noteOffs[i].frame < frameCounter + n) {
      // A note-off that is already overdue goes out at once, at offset 0.
      const int32_t at = static_cast<int32_t>(std::max<int64_t>(noteOffs[i].frame - frameCounter, 0));
      pushMidi(noteOffs[i].message, at, o + at);
      // The last entry fills the gap, so i stays put to examine it next.
      noteOffs[i] = noteOffs[--noteOffCount];
    } else {
      ++i;
    }
  }
  // Automation and clip notes follow the song position and rest while stopped; everything above is
  // sent regardless.
  if (playing == 0) return;
  AutomationRecord& a = *automation;
  for (; a.pointCursor < a.points.size() && a.points[a.pointCursor].frame < p + n; ++a.pointCursor) {
    const ExternalAutomationPoint& pt = a.points[a.pointCursor];
    if (pt.frame < p) continue;
    const size_t k = static_cast<size_t>(std::lower_bound(a.ids.begin(), a.ids.end(), pt.id) - a.ids.begin());
    // An unchanged value is not sent again, which spares event space on flat stretches.
    if (pt.value == a.lastSent[k]) continue;
    a.lastSent[k] = pt.value;
    pushEvent(zent::host::kEventParameter, pt.id, pt.value, static_cast<int32_t>(pt.frame - p));
  }
  for (; a.noteCursor < a.notes.size() && a.notes[a.noteCursor].frame < p + n; ++a.noteCursor) {
    const AutomationRecord::NoteEvent& e = a.notes[a.noteCursor];
    if (e.frame < p) continue;
    // Counts how often each key is held by clip notes, so that allNotesOff can release exactly
    // those.
    uint16_t& held = heldNotes[channelOf(e.message)][keyOf(e.message)];
    if (isNoteOn(e.message)) {
      ++held;
    } else if (held == 0) {
      // A note-off without a counted note-on, as after starting in the middle of a note, is
      // skipped.
      continue;
    } else {
      --held;
    }
    const int32_t at = static_cast<int32_t>(e.frame - p);
    pushMidi(e.message, at, o + at);
  }
}

// Adds to the block's MIDI output and notes which keys sound there, so that takeHostMidi can
// silence them when the source changes. A note-on with velocity 0 clears the key like a note-off.
void ExternalInsert::putMidiOut(int32_t offset, uint32_t message) {
  if (midiOutCount == 2048) {
    midiOutLost.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  midiOut[midiOutCount++] = {offset, message};
  const uint32_t c = channelOf(message);
  if (isNoteOn(message) && velocityOf(message) > 0) {
    outputNotes[c][keyOf(message)] = 1;
  } else if (isNoteOn(message) || isNoteOff(message)) {
    outputNotes[c][keyOf(message)] = 0;
  } else if ((message & 0xF0u) == 0xB0u && ((message >> 8) & 0x7Fu) == 123u) {
    std::memset(outputNotes[c], 0, sizeof outputNotes[c]);
  }
}

// Fills the MIDI output for one chunk, from the host's ring when its audio is heard or from the
// engine's own delayed messages when the dry signal passes. Both sources are read either way, so
// neither brings up old messages after a switch.
void ExternalInsert::takeHostMidi(int32_t n, int32_t o, bool pass, int64_t d) {
  // On a switch the notes of the old source are ended, since their note-offs would come from a
  // source no longer heard.
  if ((pass ? 1 : 0) != lastPass) {
    for (uint32_t c = 0; c < 16; ++c) {
      for (uint32_t k = 0; k < 128; ++k) {
        if (outputNotes[c][k] == 0) continue;
        if (midiOutCount == 2048) {
          midiOutLost.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        putMidiOut(o, noteOff(c, k));
      }
    }
    lastPass = pass ? 1 : 0;
  }
  const int64_t s = frameCounter - static_cast<int64_t>(bridgeLatency);
  if (dead.load(std::memory_order_relaxed) == 0) {
    LaneHeader& h = laneHandle->header();
    const uint64_t entries = h.midiEntries;
    uint64_t written = laneWord(h.midiWritten).load(std::memory_order_acquire);
    // The host has overwritten entries not yet read. With 1024 entries, 3000 written and 1000
    // read, 976 are lost and reading resumes at 1976.
    if (written - midiRead > entries) {
      midiOutLost.fetch_add(written - midiRead - entries, std::memory_order_relaxed);
      midiRead = written - entries;
    }
    for (; midiRead < written; ++midiRead) {
      const LaneMidiEntry entry = laneHandle->midiEntry(midiRead);
      // Read again after the copy: if the host has meanwhile lapped this entry, the copy may mix
      // two messages and is discarded.
      written = laneWord(h.midiWritten).load(std::memory_order_acquire);
      if (written - midiRead > entries) {  // lapped while being read
        midiOutLost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // Belongs to a later chunk; midiRead stays on it for the next call.
      if (entry.frameIndex >= s + n) break;
      if (pass) continue;
      const uint32_t m = entry.message & kLow24;
      // A note-on more than a chunk late is given up, but late note-offs still go out so that no
      // note hangs.
      if (isNoteOn(m) && velocityOf(m) > 0 && entry.frameIndex < s - chunkFrames) {
        midiOutLost.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      putMidiOut(o + static_cast<int32_t>(std::max<int64_t>(entry.frameIndex - s, 0)), m);
    }
  }
  for (int32_t i = 0; i < sentLogCount; ++i) {
    const MidiOutEvent& e = sentLog[static_cast<size_t>(i)];
    if (e.frame < o || e.frame >= o + n) continue;
    if (midiDelayCount == 4096) {
      midiOutLost.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Delayed by the same d as the dry audio in assemble, which keeps passed-through notes in line
    // with it.
    midiDelay[(midiDelayHead + midiDelayCount++) & 4095u] = {e.message, frameCounter + d + (e.frame - o)};
  }
  // Due messages leave the queue even when the host is heard; only their output depends on pass.
  while (midiDelayCount > 0 && midiDelay[midiDelayHead].frame < frameCounter + n) {
    const Scheduled due = midiDelay[midiDelayHead];
    midiDelayHead = (midiDelayHead + 1) & 4095u;
    --midiDelayCount;
    if (pass) putMidiOut(o + static_cast<int32_t>(std::max<int64_t>(due.frame - frameCounter, 0)), due.message);
  }
}

}  // namespace zent::engine::live
