// Note repeat: a pad held down retriggers its note at a rate in hits per
// beat, on the click's tempo grid while the transport plays and on a free
// clock at the same tempo while it is stopped.
//
// prepareNoteRepeat runs at preparation (allocates); setNoteRepeat and
// runNoteRepeat run on the device thread inside the command drain.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/live/engine/transport.h"

namespace zent::engine::live {

constexpr int32_t kRepeatEntries = 16;
constexpr int32_t kRepeatEventsPerBlock = 64;

struct RepeatEntry {
  int32_t track = 0;
  uint8_t note = 0;
  uint32_t message = 0;  // the note-on
  double rate = 1.0;     // hits per beat
  double swing = 0.0;
  int64_t start = 0;     // engine frame of the press
  bool released = false;
  int64_t pendingOff = -1;  // engine frame of the last hit's note-off; -1 none
  int64_t lastHit = -1;
  int64_t lastHitPosition = 0;
  int64_t nextAllowed = 0;
};

struct TempoStep {
  double start = 0.0;          // seconds
  double secondsPerBeat = 0.5;
  int32_t numerator = 4;
  int32_t phase = 0;
};

struct NoteRepeatTable {
  std::array<RepeatEntry, kRepeatEntries> entries{};
  int32_t count = 0;
  uint64_t overflows = 0;  // presses past 16 entries, events past a block's room
  int32_t rate = 48000;
  std::vector<TempoStep> steps;  // ascending start times, at least one
};

struct RepeatEvent {
  int32_t track = 0;
  uint32_t message = 0;
  int64_t frame = 0;     // engine frame
  int64_t position = 0;  // transport position
  bool playing = false;
};

// Takes the click's segments as tempo steps (one step from the click's beat
// when it has none) and empties the table (allocates).
void prepareNoteRepeat(NoteRepeatTable& table, const ClickSettings& click, int32_t rate);

// A pad press (velocity above 0) or release (velocity 0) at engine frame
// `time`; false for a rate that is not a positive finite number or a
// seventeenth pad.
bool setNoteRepeat(NoteRepeatTable& table, int32_t track, uint32_t message, int64_t time, double rate, double swing);

// Releases every pad.
void releaseNoteRepeats(NoteRepeatTable& table);

// The block's hits and note-offs sorted by frame; returns their count (at
// most kRepeatEventsPerBlock).
int32_t runNoteRepeat(NoteRepeatTable& table, int64_t block, int32_t blockFrames, const TransportSegment* segments,
                      int32_t segmentCount, RepeatEvent* out);

}  // namespace zent::engine::live
