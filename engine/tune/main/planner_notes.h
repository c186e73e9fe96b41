// The note choice rules of the frame planner: chord weighting of the pitch
// classes, the allowed notes near a sung pitch, and whether a pitch is held
// over enough frames to count as a note. Pitches are MIDI notes (semitones).
// All functions are pure over their arguments, allocate nothing and are
// bounded (12 classes, 13 candidates, at most 512 frames).
#pragma once

#include <array>
#include <cstdint>

#include "engine/tune/main/settings.h"

namespace zent::tune::main {

// Pitch class 0..11 of a note; negative notes wrap upward (-1 is class 11).
int pitchClassOf(double note);

// The chord rules' part of the planner state.
struct ChordContext {
  double offNoteWeight = 0;    // penalty of classes outside the scale when no chord holds; 0 keeps them out
  double songFollowWeight = 0; // 0.5 x "songFollow" from pro level 1, else 0
  double proLevel = 0;
};

// Per-class permission (states) and penalty (weights, semitones) for a chord
// code (negative: none; x >= 0: root x mod 12, type floor(x/12) mod 12,
// level floor(x/144) + 1) and the chord after it. exempt = 1 keeps the scale's
// classes and only adds penalties. Returns whether chord weighting is active.
bool chordClassWeights(const DecodedNotes& notes, const ChordContext& context, int32_t states[12], double weights[12],
                       double chord, double nextChord, double exempt);

// A query of nearestAllowedNote and its five answers.
struct NoteQuery {
  double noteQuery = 0;
  double tuningOffset = 0;  // semitones taken off the query
  double penaltyOff = 0;    // 1 drops the class penalties (pro level 5 and up)
  double editLeaveNow = 0;  // 1: the edit in force leaves the note as sung
  double bestNote = -1, bestNoteDistance = 1e9, bestNoteCost = 1e9, nearestNote = -1, holdNote = 0;
};

// Whether MIDI note n may be a target: its octave entry, else its class in
// effectiveNotes.
bool noteAllowed(const DecodedNotes& notes, double n);

// Searches e, e+1, e-1, ..., e+6, e-6 around the rounded query for the
// nearest allowed note and the one of least cost (distance + class
// penalty); ties go to the earlier candidate. No allowed note: -1 and 1e9.
void nearestAllowedNote(const DecodedNotes& notes, double proLevel, NoteQuery& q);

// The 512-frame look-ahead rings of the planner: frame k lives in slot
// k & 511 and counts only when the slot's tag is k.
constexpr int kAheadSlots = 512;

struct AheadRings {
  std::array<double, kAheadSlots> frameTag512;
  std::array<double, kAheadSlots> framePitch512{};   // near pitch estimate of the frame
  std::array<double, kAheadSlots> frameMedian512{};  // median pitch, written when the frame is planned
  std::array<uint8_t, kAheadSlots> frameVoiced512{};
  std::array<uint8_t, kAheadSlots> frameState512{};
  double aheadLimit = 0;  // first frame not yet analysed

  AheadRings() { reset(); }
  void reset();
  static int slot(double k);
  bool usable(double k) const { return k >= 0 && frameTag512[slot(k)] == k; }
  bool usableVoiced(double k) const { return usable(k) && frameVoiced512[slot(k)] == 1; }
  double pitch(double k) const { return framePitch512[slot(k)]; }
  double median(double k) const { return frameMedian512[slot(k)]; }
  double state(double k) const { return frameState512[slot(k)]; }
  void write(double k, bool voiced, double state, double pitch);
};

struct HeldNote {
  bool held = false;
  double altRun = 0;
};

// Frame counts the held-note test reads.
struct HeldSpans {
  double frames150ms = 0;
  double frames40msA = 0;
};

// Whether `pitch` is held around `frame` for at least minFrames (maxFrames
// ends the count), looking ahead through the analysed frames and back
// through the planned ones; when the voice moves on toward altPitch (>= 0),
// the alternative must also have lasted frames40msA. offset is added to
// every sung pitch before comparing.
HeldNote isNoteHeld(const AheadRings& rings, const HeldSpans& spans, double frame, double pitch, double minFrames,
                    double maxFrames, double altPitch, double offset);

}  // namespace zent::tune::main
