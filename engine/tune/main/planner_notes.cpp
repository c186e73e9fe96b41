// Note choice rules of the frame planner.
#include "engine/tune/main/planner_notes.h"

#include <cmath>

#include "engine/tune/kernel/tables.h"

namespace zent::tune::main {

namespace {

// Triad and extension masks per chord type; bit k = k semitones above the root.
constexpr uint16_t kTriads[12] = {0x091, 0x089, 0x049, 0x111, 0x085, 0x0a1,
                                  0x091, 0x091, 0x089, 0x049, 0x049, 0x091};
// One extra bit for types 6 to 11 (0x200, 0x400 or 0x800 is bit 9, 10 or 11). It is kept apart
// from the triads because passing notes are taken from the triad's neighbours alone.
constexpr uint16_t kExtensions[12] = {0, 0, 0, 0, 0, 0, 0x400, 0x800, 0x400, 0x400, 0x200, 0x200};

// Turns a 12-bit class mask by r semitones, r not negative; bits pushed past 11 come back at the
// bottom. 0x091 (bits 0, 4, 7) turned by 7 gives bits 7, 11 and 2, which is 0x884.
uint16_t rotateUp(uint16_t mask, int r) {
  r %= 12;
  return static_cast<uint16_t>(((mask << r) | (mask >> (12 - r))) & 0xfff);
}

// Turning by 11 is one semitone down, since the circle has 12 classes.
uint16_t neighbours(uint16_t mask) { return rotateUp(mask, 1) | rotateUp(mask, 11); }

struct Chord {
  int root = 0, type = 0;
  double level = 0;
};

// Code 163 gives root 163 mod 12 = 7, type 13 mod 12 = 1 and level 1 + 1 = 2.
Chord decodeChord(double code) {
  Chord c;
  c.root = static_cast<int>(std::fmod(code, 12.0));
  c.type = static_cast<int>(std::fmod(std::floor(code / 12.0), 12.0));
  c.level = std::floor(code / 144.0) + 1;
  return c;
}

bool has(uint16_t mask, int i) { return ((mask >> i) & 1) != 0; }

// The octave entry of a MIDI note, ends clamped.
int32_t midiEntry(const DecodedNotes& notes, double n) {
  const int i = n < 0 ? 0 : n > 127 ? 127 : static_cast<int>(n);
  return notes.midiNoteStates[static_cast<std::size_t>(i)];
}

// State of a note: its octave entry, else its class.
int32_t noteState(const DecodedNotes& notes, double n) {
  // A negative entry means the octave has no say of its own; 0, 1 and 2 override the class.
  const int32_t entry = midiEntry(notes, n);
  return entry >= 0 ? entry : notes.noteStates[static_cast<std::size_t>(pitchClassOf(n))];
}

}  // namespace

int pitchClassOf(double note) {
  // fmod keeps the sign of its argument, hence the added 12 and the second fmod. The cast then
  // drops the fraction, so 61.9 is class 1: round first where the nearest class is wanted.
  const double r = std::fmod(std::fmod(note, 12.0) + 12.0, 12.0);
  const int k = static_cast<int>(r);
  return k > 11 ? 11 : k;
}

bool chordClassWeights(const DecodedNotes& notes, const ChordContext& context, int32_t states[12], double weights[12],
                       double chord, double nextChord, double exempt) {
  const bool hasNext = nextChord >= 0;
  // A missing chord is decoded as code 0 only so the masks can be built; g stays 0 without a
  // current chord, which leads to the inactive branch below.
  const Chord a = decodeChord(chord >= 0 ? chord : 0);
  const Chord b = decodeChord(hasNext ? nextChord : 0);
  double g = 0;
  // The weaker of the two levels counts, so an uncertain next chord also softens the current one.
  if (chord >= 0) g = hasNext && b.level < a.level ? b.level : a.level;

  const uint16_t chordA = rotateUp(kTriads[a.type] | kExtensions[a.type], a.root);
  const uint16_t triadA = rotateUp(kTriads[a.type], a.root);
  uint16_t chordB = 0, passing = 0;
  if (hasNext) {
    chordB = rotateUp(kTriads[b.type] | kExtensions[b.type], b.root);
    const uint16_t triadB = rotateUp(kTriads[b.type], b.root);
    // With a next chord, a passing class must lie a semitone from a triad note of both chords and
    // belong to neither.
    passing = neighbours(triadA) & neighbours(triadB) & static_cast<uint16_t>(~(chordA | chordB));
  } else {
    passing = neighbours(triadA) & static_cast<uint16_t>(~chordA);
  }
  passing &= 0xfff;

  const double f = g >= 3 ? 1.0 : g == 2 ? 0.5 : 0.25;
  const bool strong = g >= 3;
  const double m = context.proLevel >= 2 ? 0.4 : 1.0;
  const bool active = g >= 1 && context.songFollowWeight > 0;

  // Without chord weighting the result matches the plain target notes: a class in state 0 is
  // opened at the price of offNoteWeight, or stays shut when that is 0.
  if (!active) {
    for (int i = 0; i < 12; ++i) {
      const int32_t s = notes.noteStates[static_cast<std::size_t>(i)];
      if (s == 0 && context.offNoteWeight > 0) {
        states[i] = 1;
        weights[i] = context.offNoteWeight;
      } else {
        states[i] = s;
        weights[i] = 0;
      }
    }
    return false;
  }

  // At level 2, follow weight 0.5 and pro level 1, n is 0.5 * 0.5 * 1 = 0.25 semitone, and a
  // passing class pays 0.5.
  const double n = f * context.songFollowWeight * m;
  // Notes of either chord go free, so a note that belongs to the coming chord is not penalised
  // before the change.
  const uint16_t members = chordA | chordB;
  for (int i = 0; i < 12; ++i) {
    const int32_t s = notes.noteStates[static_cast<std::size_t>(i)];
    const bool member = has(members, i);
    const bool pass = has(passing, i);
    if (exempt != 1) {
      // Only a level of 3 or more below pro level 2 shuts a passing scale class outright;
      // otherwise it stays open at double cost.
      const bool excluded = strong && s == 1 && pass && context.proLevel < 2;
      states[i] = excluded ? 0 : s;
      weights[i] = s != 1 ? 0 : member ? 0 : pass ? 2 * n : n;
    } else {
      states[i] = s;
      weights[i] = s == 1 && !member && !pass ? n : 0;
    }
    // A strong chord opens its own notes outside the scale, at no penalty because their weight is
    // already 0. A class whose noteValues entry is 0.5 or more stays as it was.
    if (strong && s == 0 && member && notes.noteValues[static_cast<std::size_t>(i)] < 0.5) states[i] = 1;
  }
  return true;
}

bool noteAllowed(const DecodedNotes& notes, double n) {
  const int32_t entry = midiEntry(notes, n);
  // An octave entry of 0 or 2 refuses the note even where its class is allowed.
  return entry >= 0 ? entry == 1 : notes.effectiveNotes[static_cast<std::size_t>(pitchClassOf(n))] == 1;
}

void nearestAllowedNote(const DecodedNotes& notes, double proLevel, NoteQuery& q) {
  const double x = q.noteQuery - q.tuningOffset;
  const double e = tune::roundHalfUp(x);
  const int c = pitchClassOf(e);

  // Hold test: a scale note the chord took away answers with its neighbour.
  int32_t s = midiEntry(notes, e);
  if (s < 0) {
    s = notes.noteStates[static_cast<std::size_t>(c)];
    // The neighbour is taken on the side the voice leans to: 61.3 rounds to 61 and asks about 62,
    // while 60.8 asks about 60.
    if (s == 1 && notes.effectiveNotes[static_cast<std::size_t>(c)] != 1) s = noteState(notes, x >= e ? e + 1 : e - 1);
  }
  q.holdNote = s == 2 || q.editLeaveNow == 1 ? 1 : 0;

  // Scales the class penalties; from pro level 5, penaltyOff = 1 makes cost equal to distance.
  const double l = proLevel >= 5 ? 1 - q.penaltyOff : 1;
  q.nearestNote = q.bestNote = -1;
  q.bestNoteDistance = q.bestNoteCost = 1e9;
  double nearest = 1e9;
  for (int j = 0; j <= 12; ++j) {
    // The integer division is intended: j = 1 and 2 both give 1, j = 3 and 4 both give 2, and the
    // parity of j picks the side.
    const double step = (j + 1) / 2;
    const double n = e + ((j & 1) != 0 ? step : -step);
    if (!noteAllowed(notes, n)) continue;
    const auto k = static_cast<std::size_t>(pitchClassOf(n));
    const double dist = std::fabs(n + notes.centsOffset[k] - x);
    // Distance and cost can disagree. At x = 60.4 with no cents offsets, note 60 at weight 0.5
    // costs 0.9 and note 61 at weight 0 costs 0.6, so nearestNote is 60 and bestNote is 61.
    const double cost = dist + notes.noteWeights[k] * l;
    if (dist < nearest) {
      nearest = dist;
      q.nearestNote = n;
    }
    if (cost < q.bestNoteCost) {
      q.bestNoteCost = cost;
      q.bestNote = n;
      q.bestNoteDistance = dist;
    }
  }
}

void AheadRings::reset() {
  // A tag of -1 matches no frame, because usable() refuses negative k.
  frameTag512.fill(-1);
  framePitch512.fill(0);
  frameMedian512.fill(0);
  frameVoiced512.fill(0);
  frameState512.fill(0);
  aheadLimit = 0;
}

// The mask also keeps a negative k inside the array (-1 is slot 511), so going back past frame 0
// reads a valid slot that usable() then rejects.
int AheadRings::slot(double k) { return static_cast<int>(static_cast<int64_t>(k) & (kAheadSlots - 1)); }

// The median is left alone: until frame k is planned, its slot still holds that of an older frame,
// which is why isNoteHeld reads the raw pitch ahead.
void AheadRings::write(double k, bool voiced, double state, double pitch) {
  const int s = slot(k);
  frameTag512[s] = k;
  frameVoiced512[s] = voiced ? 1 : 0;
  frameState512[s] = static_cast<uint8_t>(state);
  framePitch512[s] = pitch;
}

HeldNote isNoteHeld(const AheadRings& rings, const HeldSpans& spans, double frame, double pitch, double minFrames,
                    double maxFrames, double altPitch, double offset) {
  HeldNote result;
  double count = 0;
  double k = frame;
  // Forward: the median at the frame itself, the raw pitch ahead of it.
  while (k < rings.aheadLimit && count < maxFrames) {
    if (!rings.usableVoiced(k)) break;
    const double v = k == frame ? rings.median(k) : rings.pitch(k);
    if (std::fabs(v + offset - pitch) > 0.3) break;
    count += 1;
    k += 1;
  }
  bool moved = false;
  if (altPitch >= 0 && k < rings.aheadLimit && count < maxFrames) {
    for (double j = k; j < rings.aheadLimit; ++j) {
      // Unvoiced gaps are skipped here, though they end the count above; one later frame nearer to
      // altPitch than to pitch is enough.
      if (!rings.usableVoiced(j)) continue;
      const double v = rings.pitch(j) + offset;
      if (std::fabs(v - altPitch) < std::fabs(v - pitch)) {
        moved = true;
        break;
      }
    }
  }
  // Backward through the planned frames.
  for (double j = frame - 1; count < maxFrames; --j) {
    // The count carries on from the forward part. No lower bound is needed, since a negative frame
    // or an overwritten slot is not usable and ends the loop.
    if (!rings.usableVoiced(j) || std::fabs(rings.median(j) + offset - pitch) > 0.3) break;
    count += 1;
  }
  if (moved) {
    double run = 0;
    // Finds the longest unbroken run near altPitch in the recent planned frames, with a tighter
    // 0.15 semitone limit. An unvoiced frame restarts the run, an unusable one ends the search.
    for (double j = frame - 1; j >= frame - spans.frames150ms && result.altRun < spans.frames40msA; --j) {
      if (!rings.usable(j)) break;
      if (rings.usableVoiced(j) && std::fabs(rings.median(j) + offset - altPitch) <= 0.15) {
        run += 1;
        if (run > result.altRun) result.altRun = run;
      } else {
        run = 0;
      }
    }
  }
  // Reaching maxFrames settles it even if the voice moves on. With limits 5 and 10, a count of 7
  // holds only when nothing moved or altRun reached frames40msA.
  result.held = count >= maxFrames || (count >= minFrames && (!moved || result.altRun >= spans.frames40msA));
  return result;
}

}  // namespace zent::tune::main
