// The planner's note choice rules against tables worked by hand: chord
// weighting of a C major scale, the allowed note nearest a sung pitch, and
// the held-note test over the look-ahead rings.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine/tune/main/planner_notes.h"

namespace zent::tune::main {
namespace {

// C major: C D E F G A B are targets, the rest are not; no octave overrides.
DecodedNotes cMajor() {
  DecodedNotes n;
  n.clear();
  for (int k : {0, 2, 4, 5, 7, 9, 11}) {
    n.noteStates[static_cast<size_t>(k)] = 1;
    n.noteValues[static_cast<size_t>(k)] = 1;
  }
  n.effectiveNotes = n.noteStates;
  return n;
}

TEST(PitchClass, WrapsNegativeNotesIntoTheOctave) {
  const std::vector<std::pair<double, int>> cases = {
      {0, 0}, {11.9, 11}, {12, 0}, {61.4, 1}, {-1, 11}, {-12, 0}, {-12.5, 11}, {-0.5, 11}, {127, 7}};
  for (const auto& [note, pc] : cases) EXPECT_EQ(pitchClassOf(note), pc) << note;
}

struct ChordCase {
  std::string name;
  double chord, nextChord, exempt, songFollow, proLevel, offNote;
  bool active;
  std::array<int32_t, 12> states;
  std::array<double, 12> weights;
};

TEST(ChordClassWeights, CMajorScaleAgainstHandWorkedChords) {
  // Scale states: C . D . E F . G . A . B
  const std::vector<ChordCase> cases = {
      {"no chord keeps the scale", -1, -1, 0, 0.5, 1, 0, false,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {}},
      {"no chord, off notes admitted with their weight", -1, -1, 0, 0.5, 1, 0.3, false,
       {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, {0, 0.3, 0, 0.3, 0, 0, 0.3, 0, 0.3, 0, 0.3, 0}},
      {"song follow off: a chord is not active", 0, -1, 0, 0, 1, 0, false,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {}},
      // C major level 1: N = 0.25 x 0.5 = 0.125; passing = {1,3,5,6,8,11}.
      {"code 0 is C major, level 1", 0, -1, 0, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0.125, 0, 0, 0.25, 0, 0, 0, 0.125, 0, 0.25}},
      // Level 2: N = 0.5 x 0.5 = 0.25.
      {"code 144 is C major, level 2", 144, -1, 0, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0.25, 0, 0, 0.5, 0, 0, 0, 0.25, 0, 0.5}},
      // Level 3 (strong): N = 0.5; scale notes that pass (F, B) are excluded.
      {"code 288, strong C major excludes passing notes", 288, -1, 0, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 0, 0, 1, 0, 1, 0, 0}, {0, 0, 0.5, 0, 0, 1, 0, 0, 0, 0.5, 0, 1}},
      // From pro level 2 nothing is excluded and M = 0.4: N = 0.2.
      {"pro level 2 softens a strong chord", 288, -1, 0, 0.5, 2, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0.2, 0, 0, 0.4, 0, 0, 0, 0.2, 0, 0.4}},
      // The next chord G major (code 7): members C E G + G B D, passing {1,3,6,8}.
      {"C to G: both chords' notes are free", 0, 7, 0, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0.125, 0, 0, 0, 0.125, 0, 0}},
      // The weaker of the two levels counts: 288 with a level-1 next chord is level 1.
      {"the next chord's lower level holds", 288, 7, 0, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0, 0, 0, 0.125, 0, 0, 0, 0.125, 0, 0}},
      // Exempt: only scale notes that are neither members nor passing pay N.
      {"exempt keeps the scale", 0, -1, 1, 0.5, 1, 0, true,
       {1, 0, 1, 0, 1, 1, 0, 1, 0, 1, 0, 1}, {0, 0, 0.125, 0, 0, 0, 0, 0, 0, 0.125, 0, 0}},
      // E major strong (4 + 288): G# is admitted (member, not set), passing scale notes C F G A are excluded.
      {"strong E major admits G sharp", 292, -1, 0, 0.5, 1, 0, true,
       {0, 0, 1, 0, 1, 0, 0, 0, 1, 0, 0, 1}, {1, 0, 0.5, 0, 0, 1, 0, 1, 0, 1, 0, 0}},
      // 431: root B, type 11 (B D# F# G#), level 3; passing {0,2,4,5,7,10}.
      {"code 431 is B sixth, level 3", 431, -1, 0, 0.5, 1, 0, true,
       {0, 0, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1}, {1, 0, 1, 0, 1, 1, 0, 1, 0, 0.5, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedNotes notes = cMajor();
    ChordContext context;
    context.songFollowWeight = c.songFollow;
    context.proLevel = c.proLevel;
    context.offNoteWeight = c.offNote;
    std::array<int32_t, 12> states{};
    std::array<double, 12> weights{};
    EXPECT_EQ(chordClassWeights(notes, context, states.data(), weights.data(), c.chord, c.nextChord, c.exempt),
              c.active);
    for (int i = 0; i < 12; ++i) {
      EXPECT_EQ(states[static_cast<size_t>(i)], c.states[static_cast<size_t>(i)]) << "class " << i;
      EXPECT_DOUBLE_EQ(weights[static_cast<size_t>(i)], c.weights[static_cast<size_t>(i)]) << "class " << i;
    }
  }
}

TEST(ChordClassWeights, EveryCodeDecodesWithinTheTables) {
  // Every root and type of the 432 codes weights only classes of the scale.
  const DecodedNotes notes = cMajor();
  ChordContext context;
  context.songFollowWeight = 0.5;
  context.proLevel = 1;
  for (int code = 0; code < 432; ++code) {
    std::array<int32_t, 12> states{};
    std::array<double, 12> weights{};
    ASSERT_TRUE(chordClassWeights(notes, context, states.data(), weights.data(), code, -1, 0)) << code;
    for (int i = 0; i < 12; ++i) {
      if (notes.noteStates[static_cast<size_t>(i)] == 0) {
        EXPECT_EQ(weights[static_cast<size_t>(i)], 0) << code;
      }
      EXPECT_GE(states[static_cast<size_t>(i)], 0);
      EXPECT_LE(states[static_cast<size_t>(i)], 1);
    }
    // The root is always a member: never excluded, never weighted.
    const auto root = static_cast<size_t>(code % 12);
    EXPECT_EQ(weights[root], 0) << code;
    if (code >= 288) {
      EXPECT_EQ(states[root], 1) << code;
    }
  }
}

struct QueryCase {
  std::string name;
  double query, offset, proLevel, penaltyOff, leave;
  double best, distance, cost, nearest, hold;
};

TEST(NearestAllowedNote, HandWorkedQueries) {
  const std::vector<QueryCase> cases = {
      {"61.4 goes to D in C major", 61.4, 0, 0, 0, 0, 62, 0.6, 0.6, 62, 0},
      {"on a scale note", 64.1, 0, 0, 0, 0, 64, 0.1, 0.1, 64, 0},
      {"a tie goes to the upper neighbour", 61.0, 0, 0, 0, 0, 62, 1, 1, 62, 0},
      {"half up rounding", 63.5, 0, 0, 0, 0, 64, 0.5, 0.5, 64, 0},
      {"the tuning offset comes off the query", 62.4, 0.5, 0, 0, 0, 62, 0.1, 0.1, 62, 0},
      {"the edit's leave flag holds", 64.1, 0, 0, 0, 1, 64, 0.1, 0.1, 64, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedNotes notes = cMajor();
    NoteQuery q;
    q.noteQuery = c.query;
    q.tuningOffset = c.offset;
    q.penaltyOff = c.penaltyOff;
    q.editLeaveNow = c.leave;
    nearestAllowedNote(notes, c.proLevel, q);
    EXPECT_EQ(q.bestNote, c.best);
    EXPECT_NEAR(q.bestNoteDistance, c.distance, 1e-12);
    EXPECT_NEAR(q.bestNoteCost, c.cost, 1e-12);
    EXPECT_EQ(q.nearestNote, c.nearest);
    EXPECT_EQ(q.holdNote, c.hold);
  }
}

TEST(NearestAllowedNote, WeightsCentsAndOverrides) {
  {
    SCOPED_TRACE("a class weight moves the best note, not the nearest");
    DecodedNotes notes = cMajor();
    notes.noteWeights[4] = 0.5;  // E costs half a semitone more
    NoteQuery q;
    q.noteQuery = 64.4;
    nearestAllowedNote(notes, 1, q);
    EXPECT_EQ(q.nearestNote, 64);
    EXPECT_EQ(q.bestNote, 65);
    EXPECT_NEAR(q.bestNoteDistance, 0.6, 1e-12);
    EXPECT_NEAR(q.bestNoteCost, 0.6, 1e-12);
    // From pro level 5 the planner can switch the penalties off.
    q.penaltyOff = 1;
    nearestAllowedNote(notes, 5, q);
    EXPECT_EQ(q.bestNote, 64);
    EXPECT_NEAR(q.bestNoteCost, 0.4, 1e-12);
    // Below pro level 5 penaltyOff changes nothing.
    nearestAllowedNote(notes, 4, q);
    EXPECT_EQ(q.bestNote, 65);
  }
  {
    SCOPED_TRACE("a cents offset moves the note's pitch");
    DecodedNotes notes = cMajor();
    notes.centsOffset[9] = 0.3;  // A tuned 30 cents up
    NoteQuery q;
    q.noteQuery = 69.25;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 69);
    EXPECT_NEAR(q.bestNoteDistance, 0.05, 1e-12);
    q.noteQuery = 68.6;  // G# is out: G at 1.6 or A at 0.7 up
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 69);
    EXPECT_NEAR(q.bestNoteDistance, 0.7, 1e-12);
  }
  {
    SCOPED_TRACE("octave entries override the class");
    DecodedNotes notes = cMajor();
    notes.midiNoteStates[62] = 0;  // this D is not a target
    notes.midiNoteStates[61] = 1;  // this C# is
    NoteQuery q;
    q.noteQuery = 61.4;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 61);
    q.noteQuery = 62.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 61);
    EXPECT_NEAR(q.bestNoteDistance, 1.2, 1e-12);
    q.noteQuery = 74.2;  // other octaves of D stay targets
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 74);
  }
  {
    SCOPED_TRACE("nothing allowed within six semitones");
    DecodedNotes notes = cMajor();
    notes.effectiveNotes.fill(0);
    NoteQuery q;
    q.noteQuery = 60.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, -1);
    EXPECT_EQ(q.nearestNote, -1);
    EXPECT_EQ(q.bestNoteDistance, 1e9);
    EXPECT_EQ(q.bestNoteCost, 1e9);
    // Only one allowed note, G4 (67): out of reach from 60, the last candidate from 61.
    notes.midiNoteStates[67] = 1;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, -1);
    q.noteQuery = 61.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.bestNote, 67);
  }
}

TEST(NearestAllowedNote, HeldNotes) {
  {
    SCOPED_TRACE("a state-2 class is held and never a target");
    DecodedNotes notes = cMajor();
    notes.noteStates[4] = 2;
    notes.effectiveNotes[4] = 2;
    NoteQuery q;
    q.noteQuery = 64.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.holdNote, 1);
    EXPECT_EQ(q.bestNote, 65);
  }
  {
    SCOPED_TRACE("an octave entry of 2 holds that note only");
    DecodedNotes notes = cMajor();
    notes.midiNoteStates[64] = 2;
    NoteQuery q;
    q.noteQuery = 64.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.holdNote, 1);
    q.noteQuery = 76.2;
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.holdNote, 0);
  }
  {
    SCOPED_TRACE("a scale note removed by the chord answers with the neighbour on the query's side");
    DecodedNotes notes = cMajor();
    notes.effectiveNotes[5] = 0;  // F taken away
    notes.noteStates[6] = 2;      // F# left as sung
    NoteQuery q;
    q.noteQuery = 65.2;  // above F: asks F#
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.holdNote, 1);
    q.noteQuery = 64.8;  // below F: asks E
    nearestAllowedNote(notes, 0, q);
    EXPECT_EQ(q.holdNote, 0);
  }
}

// Rings with frames [0, end) analysed: pitch[k] raw, median[k] for k < planned.
AheadRings ringsOf(const std::vector<double>& pitch, const std::vector<double>& median, double end) {
  AheadRings r;
  for (size_t k = 0; k < pitch.size(); ++k) {
    r.write(static_cast<double>(k), pitch[k] > 0, 2, pitch[k]);
    if (k < median.size()) r.frameMedian512[static_cast<size_t>(AheadRings::slot(static_cast<double>(k)))] = median[k];
  }
  r.aheadLimit = end;
  return r;
}

std::vector<double> run(std::initializer_list<std::pair<int, double>> parts) {
  std::vector<double> v;
  for (const auto& [count, value] : parts) v.insert(v.end(), static_cast<size_t>(count), value);
  return v;
}

struct HeldCase {
  std::string name;
  std::vector<double> pitch, median;
  double frame, pitchQuery, minFrames, maxFrames, altPitch, frames40msA;
  bool held;
  double altRun;
};

TEST(IsNoteHeld, LooksAheadAndBack) {
  const std::vector<HeldCase> cases = {
      {"steady note reaches max", run({{30, 60.0}}), run({{11, 60.0}}), 10, 60, 3, 5, -1, 3, true, 0},
      {"max equal to min counts at most that many", run({{30, 60.0}}), run({{11, 60.0}}), 10, 60, 4, 4, -1, 3,
       true, 0},
      {"a different pitch is not held", run({{30, 62.0}}), run({{11, 62.0}}), 10, 60, 3, 5, -1, 3, false, 0},
      {"within 0.3 counts", run({{30, 60.29}}), run({{11, 60.29}}), 10, 60, 3, 5, -1, 3, true, 0},
      {"two frames ahead are too few", run({{12, 60.0}, {18, 0.0}}), run({{10, 64.0}, {1, 60.0}}), 10, 60, 3, 30,
       -1, 3, false, 0},
      {"planned frames behind count too", run({{11, 60.0}, {19, 62.0}}), run({{11, 60.0}}), 10, 60, 3, 30, -1, 3,
       true, 0},
      {"the voice moves on to the alternative without having sung it", run({{11, 60.0}, {19, 62.0}}),
       run({{11, 60.0}}), 10, 60, 3, 30, 62, 3, false, 0},
      {"the alternative was sung long enough before", run({{5, 62.0}, {6, 60.0}, {19, 62.0}}),
       run({{5, 62.0}, {6, 60.0}}), 10, 60, 3, 30, 62, 3, true, 3},
      {"the alternative's run is too short", run({{5, 62.0}, {6, 60.0}, {19, 62.0}}), run({{5, 62.0}, {6, 60.0}}),
       10, 60, 3, 30, 62, 5, false, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const AheadRings rings = ringsOf(c.pitch, c.median, static_cast<double>(c.pitch.size()));
    HeldSpans spans;
    spans.frames150ms = 9;
    spans.frames40msA = c.frames40msA;
    const HeldNote h = isNoteHeld(rings, spans, c.frame, c.pitchQuery, c.minFrames, c.maxFrames, c.altPitch, 0);
    EXPECT_EQ(h.held, c.held);
    EXPECT_EQ(h.altRun, c.altRun);
  }
}

TEST(IsNoteHeld, OffsetAndStaleSlots) {
  // A singer 50 cents flat: the offset brings the sung pitch onto the note.
  AheadRings rings = ringsOf(run({{30, 59.5}}), run({{11, 59.5}}), 30);
  HeldSpans spans{9, 3};
  EXPECT_FALSE(isNoteHeld(rings, spans, 10, 60, 3, 5, -1, 0).held);
  EXPECT_TRUE(isNoteHeld(rings, spans, 10, 60, 3, 5, -1, 0.5).held);
  // A slot holding another frame (512 later) is not usable.
  rings.frameTag512[static_cast<size_t>(AheadRings::slot(11))] = 11 + kAheadSlots;
  rings.frameTag512[static_cast<size_t>(AheadRings::slot(9))] = 9 + kAheadSlots;
  EXPECT_FALSE(isNoteHeld(rings, spans, 10, 60, 2, 5, -1, 0.5).held);
  EXPECT_TRUE(isNoteHeld(rings, spans, 10, 60, 1, 5, -1, 0.5).held);
  // Frames at or past aheadLimit are not analysed yet: two frames do not make three.
  const AheadRings early = ringsOf(run({{30, 60.0}}), run({{1, 60.0}}), 2);
  EXPECT_FALSE(isNoteHeld(early, spans, 0, 60, 3, 30, -1, 0).held);
  const AheadRings later = ringsOf(run({{30, 60.0}}), run({{1, 60.0}}), 30);
  EXPECT_TRUE(isNoteHeld(later, spans, 0, 60, 3, 30, -1, 0).held);
}

}  // namespace
}  // namespace zent::tune::main
