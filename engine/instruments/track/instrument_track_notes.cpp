// The note-engine branch of an instrument track: the schedule, the control
// and per-note curves and the live keys as event lists for the engines.
#include <algorithm>
#include <cmath>

#include "engine/instruments/track/instrument_track.h"

namespace zent::instruments {

namespace {

// Curves are sampled at timeline frames that are multiples of this, so the sample points do not
// move when the host cuts its calls differently.
constexpr int64_t kGrid = 64;

// Rounds down for negative frames too, where plain division would round towards zero: -1 gives
// -((1 + 63) / 64) * 64 = -64, and 70 gives 64.
int64_t gridBelow(int64_t frame) {
  return frame >= 0 ? frame / kGrid * kGrid : -((-frame + kGrid - 1) / kGrid) * kGrid;
}

// The first multiple of 64 at or after frame.
int64_t gridFrom(int64_t frame) { return gridBelow(frame + kGrid - 1); }

// A per-note curve with fewer than four values is not sampled again after the note's start; its
// value at time zero, sent by beginNoteCurves, stays.
bool followed(const std::vector<double>& curve) { return curve.size() >= 4; }

}  // namespace

// Keeps events sorted by frame with an insertion from the back. The comparison is strict, so
// events on the same frame stay in the order they were added: a note-off added before a note-on
// goes first, and a note's start values follow its note-on. When the list is full the event is
// counted as dropped and false is returned, which callers use to hold back a note-off or to leave
// a "last sent" value unchanged.
bool InstrumentTrack::addEvent(const NoteEvent& event) {
  if (eventCount >= kMaxEvents) {
    ++droppedEvents;
    return false;
  }
  int32_t at = eventCount;
  while (at > 0 && events[static_cast<size_t>(at - 1)].frame > event.frame) {
    events[static_cast<size_t>(at)] = events[static_cast<size_t>(at - 1)];
    --at;
  }
  events[static_cast<size_t>(at)] = event;
  ++eventCount;
  return true;
}

// Renders with an event count of zero, so stale entries in the shared events list are ignored, and
// splits the span into calls of at most kEngineFrames.
void InstrumentTrack::renderEngine(NoteEngine& target, float* left, float* right, int32_t frames) {
  target.bindSources(sources, sourceCount);
  for (int32_t done = 0; done < frames;) {
    const int32_t n = std::min(kEngineFrames, frames - done);
    target.render(events.data(), 0, left + done, right + done, n);
    done += n;
  }
}

bool InstrumentTrack::renderNotes(int64_t position, int32_t frames, bool rolling, int64_t loopStart, float* left,
                                  float* right, int64_t keysPosition) {
  if (!rolling) {
    // A lastEnd of zero or more means the previous call was rolling, so the reset happens once per
    // stop. Later stopped calls find -1 here and let the engine run on while it reports itself
    // active.
    if (lastEnd >= 0) {
      engine->reset();
      pendingOffs.clear();
      noteCurves.clear();
      lastEnd = -1;
    }
    bool sounded = false;
    if (engine->isActive()) {
      renderEngine(*engine, left, right, frames);
      sounded = true;
    }
    // The keys call stands on the left of the || so that it runs even when sounded is already
    // true.
    if (keysPosition >= 0 && keysEngine) sounded = renderKeysEngine(keysPosition, frames, left, right) || sounded;
    return sounded;
  }
  // A position other than the end of the previous call is a jump. Stopping sets lastEnd to -1, so
  // starting again from frame 0 counts as one too.
  if (position != lastEnd) {
    if (rebuildOnJump != nullptr && *rebuildOnJump == 1) {
      preroll(position);
    } else {
      // A jump onto the loop start plays on; every jump restarts the curves
      // and the schedule at the position.
      if (lastEnd < 0 || position != loopStart) {
        // On a wrap to the loop start this is skipped: ringing notes keep sounding and their
        // note-offs still fall due, because those are stored on the running clock and not as
        // timeline positions.
        engine->reset();
        pendingOffs.clear();
      }
      resend = true;
      // Note curves are followed by timeline position, which no longer fits the notes begun before
      // the jump.
      noteCurves.clear();
      // The binary search relies on the schedule being sorted by start. A note starting exactly at
      // the position is still played.
      cursor = std::lower_bound(schedule.begin(), schedule.end(), position,
                                [](const ScheduledNote& n, int64_t p) { return n.start < p; }) -
               schedule.begin();
    }
  }
  for (int32_t done = 0; done < frames;) {
    const int32_t n = std::min(kEngineFrames, frames - done);
    renderSchedule(position + done, n, left + done, right + done);
    done += n;
  }
  // The keys engine refills the same events list from zero, so this has to come after the last
  // renderSchedule call has consumed its events.
  if (keysPosition >= 0 && keysEngine) renderKeysEngine(keysPosition, frames, left, right);
  lastEnd = position + frames;
  return true;
}

// Brings the engine to the state it would have at p by playing the earlier notes into scratch
// buffers that are never mixed in. It starts at the earliest non-slide note whose length plus the
// engine's tail reaches past p, but at most 10 seconds back. At rate 48000 with p = 960000 and a
// tail of 24000, a note at 900000 of length 48000 lasts until 972000, so rendering starts at
// 900000. If no note reaches p, from equals p and nothing is rendered.
void InstrumentTrack::preroll(int64_t p) {
  engine->reset();
  pendingOffs.clear();
  noteCurves.clear();
  const int64_t tail = static_cast<int64_t>(std::ceil(engine->tailSeconds() * rate));
  int64_t h = p;
  for (const ScheduledNote& note : schedule) {
    if (note.start >= p) break;
    if (!note.slide && p < note.start + note.length + tail) h = std::min(h, note.start);
  }
  const int64_t from = std::max(p - static_cast<int64_t>(std::floor(rate * 10.0)), h);
  resend = true;
  cursor = std::lower_bound(schedule.begin(), schedule.end(), from,
                            [](const ScheduledNote& n, int64_t f) { return n.start < f; }) -
           schedule.begin();
  // The clock starts at from and renderSchedule advances it, so it equals p when the loop ends and
  // the note-offs still pending fall due at the right distance after it.
  clock = from;
  for (int64_t s = from; s < p;) {
    const int32_t n = static_cast<int32_t>(std::min<int64_t>(kEngineFrames, p - s));
    std::fill(prerollLeft.begin(), prerollLeft.end(), 0.0f);
    std::fill(prerollRight.begin(), prerollRight.end(), 0.0f);
    renderSchedule(s, n, prerollLeft.data(), prerollRight.data());
    s += n;
  }
}

// One engine call of n <= 256 frames from timeline frame s.
void InstrumentTrack::renderSchedule(int64_t s, int32_t n, float* left, float* right) {
  // Note-offs go in first so that, on a shared frame, they come before the control values and
  // note-ons added below. One that finds the event list full stays pending and goes out in a later
  // call at frame 0, which is what the clamp to 0 is for. The loop compacts the list in place.
  eventCount = 0;
  size_t kept = 0;
  for (size_t i = 0; i < pendingOffs.size(); ++i) {
    const PendingNoteOff off = pendingOffs[i];
    if (off.frame < clock + n &&
        addEvent({static_cast<int32_t>(std::max<int64_t>(0, off.frame - clock)), NoteOff, 0, off.noteId, 0.0, 0.0,
                  0.0})) {
      continue;
    }
    pendingOffs[kept++] = off;
  }
  pendingOffs.resize(kept);
  controlCurves(s, n);
  const int64_t count = static_cast<int64_t>(schedule.size());
  while (cursor < count && schedule[static_cast<size_t>(cursor)].start < s + n) {
    // The schedule index doubles as the note id, so the note-on, its curve events and its note-off
    // match without a lookup. The cursor moves on before the checks, so a note skipped here is not
    // tried again in this pass.
    const int32_t id = static_cast<int32_t>(cursor++);
    const ScheduledNote& note = schedule[static_cast<size_t>(id)];
    if (note.start < s) continue;
    // A note is only sent when its note-off has room.
    if (pendingOffs.size() >= pendingOffs.capacity()) {
      ++droppedEvents;
      continue;
    }
    const int32_t frame = static_cast<int32_t>(note.start - s);
    // A slide note carries its length in seconds as the glide time; other notes send 0.
    const double glide = note.slide ? static_cast<double>(note.length) / rate : 0.0;
    if (!addEvent({frame, NoteOn, note.key, id, note.velocity, note.pitch, glide})) continue;
    // The note-off is stored in clock frames, which run on through loop wraps. With clock 1000, s
    // = 500, a start of 510 and a length of 100 it falls due at 1000 + 10 + 100 = 1110.
    pendingOffs.push_back({clock + (note.start - s) + note.length, id});
    if (note.curveVoice >= 0) beginNoteCurves(id, frame);
  }
  // Runs after the loop so that notes begun in this call are also sampled at the grid points that
  // follow their start.
  followNoteCurves(s, n);
  engine->bindSources(sources, sourceCount);
  engine->render(events.data(), eventCount, left, right, n);
  clock += n;
}

void InstrumentTrack::controlCurves(int64_t s, int32_t n) {
  const bool mod = settings.mod.size() >= 2;
  const bool bend = settings.bend.size() >= 2;
  if (laneBindings.empty() && !mod && !bend) return;
  // Samples the curves at a grid frame and places the events at frame at. A value is sent when it
  // differs from the last one sent or when a resend is due. The last value is updated only if the
  // event fitted, so a change that was dropped is tried again at the next grid point if it still
  // differs.
  auto evaluate = [&](int64_t grid, int64_t at) {
    const double t = static_cast<double>(grid) / rate;
    const int32_t frame = static_cast<int32_t>(at - s);
    for (LaneBinding& lane : laneBindings) {
      const double v = curveValue(*lane.points, t);
      if ((resend || v != lane.last) && addEvent({frame, Parameter, lane.parameter, 0, v, 0.0, 0.0})) lane.last = v;
    }
    if (mod) {
      const double m = curveValue(settings.mod, t);
      if ((resend || m != lastMod) && addEvent({frame, Modulation, 0, 0, m, 0.0, 0.0})) lastMod = m;
    }
    if (bend) {
      // The curve is in semitones and the event runs from -1 to 1 for two semitones either way: 1
      // becomes 0.5, and 3 is clamped to 1.
      const double b = std::clamp(curveValue(settings.bend, t) * 0.5, -1.0, 1.0);
      if ((resend || b != lastBend) && addEvent({frame, PitchBend, 0, 0, b, 0.0, 0.0})) lastBend = b;
    }
    resend = false;
  };
  int64_t g = gridFrom(s);
  // After a jump the engine needs values at once, so it gets those of the grid point at or below
  // s, as if playback had run through it. With s = 100 the values of 64 go out at frame 0 and
  // those of 128 at frame 28. If s lies on the grid, that point has just been sent and is skipped.
  if (resend) {
    evaluate(gridBelow(s), s);
    if (g == s) g += kGrid;
  }
  for (; g < s + n; g += kGrid) evaluate(g, g);
}

void InstrumentTrack::beginNoteCurves(int32_t note, int32_t frame) {
  const ScheduledNote& n = schedule[static_cast<size_t>(note)];
  const engine::InstrumentVoice& v = settings.voices[static_cast<size_t>(n.curveVoice)];
  const double bend = curveValue(v.bendCurve, 0.0);
  const double press = curveValue(v.pressCurve, 0.0);
  const double timbre = v.timbreCurve.empty() ? 0.5 : curveValue(v.timbreCurve, 0.0);
  // Start values are sent only where they differ from 0 for bend and pressure and 0.5 for timbre.
  // They share the note-on's frame and were added later, so they sort behind it.
  if (bend != 0.0) addEvent({frame, NotePitch, n.key, note, bend, 0.0, 0.0});
  if (press != 0.0) addEvent({frame, NotePressure, n.key, note, press, 0.0, 0.0});
  if (timbre != 0.5) addEvent({frame, NoteTimbre, n.key, note, timbre, 0.0, 0.0});
  // With the table full the note still sounds with its start values, but its curves are not
  // followed.
  if (static_cast<int32_t>(noteCurves.size()) >= kMaxNoteCurves) {
    ++droppedEvents;
    return;
  }
  noteCurves.push_back({note, note, bend, press, timbre});
}

void InstrumentTrack::followNoteCurves(int64_t s, int32_t n) {
  for (int64_t m = gridFrom(s); m < s + n; m += kGrid) {
    const int32_t frame = static_cast<int32_t>(m - s);
    size_t kept = 0;
    for (size_t i = 0; i < noteCurves.size(); ++i) {
      NoteCurveState state = noteCurves[i];
      const ScheduledNote& note = schedule[static_cast<size_t>(state.note)];
      // The note has ended by this grid point, so its entry is left out of the compacted list. A
      // note starting exactly at m is kept but not sampled, since beginNoteCurves has already sent
      // its start values.
      if (note.start + note.length <= m) continue;
      if (note.start < m) {
        const engine::InstrumentVoice& v = settings.voices[static_cast<size_t>(note.curveVoice)];
        const double t = static_cast<double>(m - note.start) / rate;
        struct Curve {
          const std::vector<double>& points;
          double& last;
          uint8_t type;
        };
        // Each entry's last refers into the local state copy, so the updated values survive only
        // through the write-back into noteCurves below.
        const Curve curves[3] = {{v.bendCurve, state.bend, NotePitch},
                                 {v.pressCurve, state.press, NotePressure},
                                 {v.timbreCurve, state.timbre, NoteTimbre}};
        for (const Curve& c : curves) {
          if (!followed(c.points)) continue;
          const double value = curveValue(c.points, t);
          if (value != c.last && addEvent({frame, c.type, note.key, state.noteId, value, 0.0, 0.0})) c.last = value;
        }
      }
      noteCurves[kept++] = state;
    }
    noteCurves.resize(kept);
  }
}

// Here each channel carries at most one note, and ch.note holds that note's id. Bend, pressure and
// timbre are stored even while nothing sounds, so the next note-on on the channel starts with
// them. The message packs status, first and second data byte from the low end: 0x403C91 is a
// note-on on channel 1 with key 60 and velocity 64.
void InstrumentTrack::channelMessage(int32_t message, int32_t c) {
  const int32_t type = message & 0xF0;
  const int32_t first = (message >> 8) & 0x7F;
  const int32_t second = (message >> 16) & 0x7F;
  ChannelState& ch = channels[static_cast<size_t>(message & 0x0F)];
  auto keyOf = [&](int32_t id) {
    for (int32_t k = 0; k < 128; ++k) {
      if (keyNote[static_cast<size_t>(k)] == id) return k;
    }
    return 0;
  };
  auto endNote = [&]() {
    if (ch.note < 0) return;
    const int32_t key = keyOf(ch.note);
    addEvent({c, NoteOff, key, ch.note, 0.0, 0.0, 0.0});
    // The comparison matters when another channel has since taken the same key: keyOf then finds
    // no match and returns 0, and key 0 must not be cleared for it.
    if (keyNote[static_cast<size_t>(key)] == ch.note) keyNote[static_cast<size_t>(key)] = -1;
    ch.note = -1;
  };
  if (type == 0x90 && second > 0) {
    endNote();
    const int32_t id = nextNoteId++;
    addEvent({c, NoteOn, first, id, second / 127.0, 0.0, 0.0});
    ch.note = id;
    keyNote[static_cast<size_t>(first)] = id;
    if (ch.bend != 0.0) addEvent({c, NotePitch, first, id, ch.bend, 0.0, 0.0});
    if (ch.pressure != 0.0) addEvent({c, NotePressure, first, id, ch.pressure, 0.0, 0.0});
    if (ch.timbre != 0.5) addEvent({c, NoteTimbre, first, id, ch.timbre, 0.0, 0.0});
  } else if (type == 0x80 || type == 0x90) {
    endNote();
  } else if (type == 0xD0) {
    ch.pressure = first / 127.0;
    if (ch.note >= 0) addEvent({c, NotePressure, 0, ch.note, ch.pressure, 0.0, 0.0});
  } else if (type == 0xE0) {
    ch.bend = normalisedBend(message) * 48.0;
    if (ch.note >= 0) addEvent({c, NotePitch, 0, ch.note, ch.bend, 0.0, 0.0});
  } else if (type == 0xB0 && first == 74) {
    ch.timbre = second / 127.0;
    if (ch.note >= 0) addEvent({c, NoteTimbre, 0, ch.note, ch.timbre, 0.0, 0.0});
  }
}

void InstrumentTrack::keysMessage(int32_t message, int64_t frame, int64_t length, double value, int64_t k) {
  // A message that arrives late, with a frame before k, is played at the start of this call.
  const int32_t c = static_cast<int32_t>(std::max<int64_t>(0, frame - k));
  if ((message & (1 << 24)) != 0) {
    channelMessage(message, c);
    return;
  }
  const int32_t type = message & 0xF0;
  const int32_t first = (message >> 8) & 0x7F;
  const int32_t second = (message >> 16) & 0x7F;
  int32_t& sounding = keyNote[static_cast<size_t>(first)];
  if (type == 0x90 && second > 0) {
    if (sounding >= 0) {
      addEvent({c, NoteOff, first, sounding, 0.0, 0.0, 0.0});
      sounding = -1;
    }
    // A note is only sent when its note-off has room.
    if (length >= 1 && keysPendingOffs.size() >= static_cast<size_t>(kQueueSize)) {
      ++droppedKeyNotes;
      return;
    }
    const int32_t id = nextNoteId++;
    if (!addEvent({c, NoteOn, first, id, second / 127.0, value, 0.0})) return;
    if (length < 1) {
      // Only held notes are entered in keyNote, so a later note-off for the key does not end a
      // note with its own length.
      sounding = id;
    } else {
      keysPendingOffs.push_back({k + c + length, id});
    }
  } else if (type == 0x80 || type == 0x90) {
    if (sounding >= 0) addEvent({c, NoteOff, first, sounding, 0.0, 0.0, 0.0});
    sounding = -1;
  } else if (type == 0xE0) {
    addEvent({c, PitchBend, 0, 0, normalisedBend(message), 0.0, 0.0});
  } else if (type == 0xB0 && first == 1) {
    addEvent({c, Modulation, 0, 0, second / 127.0, 0.0, 0.0});
  } else if (type == 0xA0 && sounding >= 0) {
    addEvent({c, NotePressure, first, sounding, second / 127.0, 0.0, 0.0});
  }
}

bool InstrumentTrack::renderKeysEngine(int64_t k, int32_t n, float* left, float* right) {
  eventCount = 0;
  // Messages are handled before the pending note-offs so that a timed note can start and end
  // within one call: with k = 1000 and n = 512, a note at frame 100 of length 50 gets its note-off
  // at frame 150.
  takeQueued(k + n, [&](size_t i) { keysMessage(queueMessages[i], queueFrames[i], queueLengths[i], queueValues[i], k); });
  size_t kept = 0;
  for (size_t i = 0; i < keysPendingOffs.size(); ++i) {
    const PendingNoteOff off = keysPendingOffs[i];
    if (off.frame < k + n &&
        addEvent({static_cast<int32_t>(std::max<int64_t>(0, off.frame - k)), NoteOff, 0, off.noteId, 0.0, 0.0, 0.0})) {
      continue;
    }
    keysPendingOffs[kept++] = off;
  }
  keysPendingOffs.resize(kept);
  if (eventCount == 0 && !keysEngine->isActive()) return false;
  keysEngine->bindSources(sources, sourceCount);
  int32_t first = 0;
  for (int32_t done = 0; done < n;) {
    const int32_t m = std::min(kEngineFrames, n - done);
    int32_t last = first;
    // Event frames count from the start of the whole span, while the engine expects them relative
    // to its own call. With calls of 256 frames, an event at 300 goes to the second call as frame
    // 44. This needs the list sorted, which addEvent ensures.
    while (last < eventCount && events[static_cast<size_t>(last)].frame < done + m) {
      events[static_cast<size_t>(last)].frame -= done;
      ++last;
    }
    keysEngine->render(events.data() + first, last - first, left + done, right + done, m);
    first = last;
    done += m;
  }
  return true;
}

}  // namespace zent::instruments
