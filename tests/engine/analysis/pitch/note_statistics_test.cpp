/*
 * Feeds noteStatistics uniform made-up tracks with a few frames changed, and checks which frames
 * reach a note's confidence, level, octave and centre. notesOf builds the track, a test edits it
 * in place, and one measures a single span of it. Many expectations rest on the core, the span
 * less a few frames at each end.
 */
#include "engine/analysis/pitch/note_statistics.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zent::engine::analysis {
namespace {

// A 48 kHz track (hop 240) of `frames` voiced frames at 220 Hz, strength 1,
// level 0.5; cents 5700 and median 5700.
struct Notes {
  PitchTrack track;
  std::vector<double> cents, median;
};

Notes notesOf(size_t frames) {
  Notes n;
  n.track.rate = 48000;
  n.track.hop = 240;
  n.track.frames = static_cast<int64_t>(frames);
  n.track.pitch.assign(frames, 220.0);
  // Three slots a frame: slot s of frame k is at 3 * k + s.
  n.track.candidatePitch.assign(3 * frames, 0.0);
  n.track.candidateCount.assign(frames, 1);
  n.track.strength.assign(frames, 1.0f);
  n.track.level.assign(frames, 0.5f);
  n.cents.assign(frames, 5700);
  n.median.assign(frames, 5700);
  return n;
}

PitchNote one(const Notes& n, NoteSpan span, int cutter = 2) {
  const std::vector<PitchNote> notes = noteStatistics(n.track, n.cents, n.median, {span}, cutter);
  EXPECT_EQ(notes.size(), 1u);
  // EXPECT_EQ does not stop the test, so an empty result must not be indexed.
  return notes.empty() ? PitchNote{} : notes[0];
}

TEST(NoteStatistics, CoreTrims) {
  // The weakest frame just outside and just inside each core.
  struct Case {
    int64_t frames, outside, inside;
  };
  for (const Case& c : {Case{100, 5, 6}, Case{100, 94, 93}, Case{30, 3, 4}, Case{30, 26, 25}}) {
    Notes n = notesOf(200);
    n.track.strength[static_cast<size_t>(50 + c.outside)] = 0.1f;
    EXPECT_EQ(one(n, {50, 50 + c.frames}).confidence, 1) << c.frames << " " << c.outside;
    // The 0.1 outside stays in place, so a core one frame wider at that end would give 0.1 here,
    // not 0.2.
    n.track.strength[static_cast<size_t>(50 + c.inside)] = 0.2f;
    EXPECT_NEAR(one(n, {50, 50 + c.frames}).confidence, 0.2, 1e-7) << c.frames << " " << c.inside;
  }
  // A one-frame span keeps its only frame: trimming must not empty the core.
  Notes single = notesOf(10);
  single.track.strength[4] = 0.3f;
  EXPECT_NEAR(one(single, {4, 5}).confidence, 0.3, 1e-7);
}

TEST(NoteStatistics, SamplesLevelAndCertainty) {
  Notes n = notesOf(40);
  PitchNote note = one(n, {10, 20});
  // Edges lie half a hop before their frame: 10 * 240 - 120 = 2280 and 20 * 240 - 120 = 4680. For
  // frame 0 that would be -120, and the start is held at 0.
  EXPECT_EQ(note.start, 2280);
  EXPECT_EQ(note.end, 4680);
  EXPECT_NEAR(note.level, 20 * std::log10(0.5 + 1e-12), 1e-9);
  EXPECT_EQ(note.centre, 5700);
  EXPECT_FALSE(note.uncertain);
  EXPECT_EQ(one(n, {0, 10}).start, 0);

  n.track.strength[15] = 0.74f;
  EXPECT_TRUE(one(n, {10, 20}).uncertain);
  n.track.strength[15] = 0.75f;
  EXPECT_FALSE(one(n, {10, 20}).uncertain);

  // A core without a voiced frame: the plain mean of the note's voiced cents.
  Notes hollow = notesOf(40);
  for (size_t k = 12; k < 38; ++k) hollow.cents[k] = 0;
  hollow.cents[10] = 5000;
  hollow.cents[11] = 5100;
  note = one(hollow, {10, 40});  // 30 frames: core 14..36
  // Level and strength are still 0.5 and 1 in these frames; the -120 and 0 come from their cents
  // being 0.
  EXPECT_EQ(note.level, -120);
  EXPECT_EQ(note.confidence, 0);
  EXPECT_EQ(note.octave, 0);
  EXPECT_TRUE(note.uncertain);
  EXPECT_NEAR(note.centre, (5000 + 5100 + 5700 + 5700) / 4.0, 1e-9);
  for (size_t k = 0; k < 40; ++k) hollow.cents[k] = 0;
  // With no voiced frame at all the mean has nothing to divide by, and the centre is 0.
  EXPECT_EQ(one(hollow, {10, 40}).centre, 0);
}

TEST(NoteStatistics, OctaveVotes) {
  struct Case {
    int frames;
    double ratio;
    double octave;
  };
  // A 12-frame note has a core of 10 frames (trim 1).
  for (const Case& c : {Case{3, 2, 1}, Case{2, 2, 0}, Case{3, 0.5, -1}, Case{3, 2 * 1.06, 0}, Case{3, 1.5, 0}}) {
    Notes n = notesOf(12);
    // Frame 0 is trimmed, so the votes start at 1. Three of ten core frames carry the octave, two
    // do not; 2 * 1.06 and 1.5 are too far from an octave to count.
    for (int k = 1; k <= c.frames; ++k) {
      n.track.candidateCount[static_cast<size_t>(k)] = 2;
      n.track.candidatePitch[3 * static_cast<size_t>(k) + 1] = 220 * c.ratio;
    }
    const PitchNote note = one(n, {0, 12});
    EXPECT_EQ(note.octave, c.octave) << c.frames << " " << c.ratio;
    EXPECT_EQ(note.uncertain, c.octave != 0);
  }
}

TEST(NoteStatistics, CentreByCutter) {
  Notes n = notesOf(10);
  for (size_t k = 0; k < 10; ++k) {
    n.cents[k] = 6000 + 10.0 * static_cast<double>(k);
    n.median[k] = 5000;
  }
  n.track.level.assign(10, 1.0f);
  EXPECT_EQ(one(n, {0, 10}, 2).centre, 5000);
  EXPECT_EQ(one(n, {0, 10}, 3).centre, 6045);  // each core frame sees all ten
  n.cents[5] = 0;
  // Frames 1-4 see 0..4 (median 6020), frames 6-8 see 6..9 (6075).
  EXPECT_NEAR(one(n, {0, 10}, 3).centre, (4 * 6020 + 3 * 6075) / 7.0, 1e-9);
  // Level-weighted with cutter 2.
  n.median[3] = 5700;
  // Of core frames 1..8, frame 5 is unvoiced. Six weigh 1 and frame 3 weighs 3, so the divisor is
  // 9 and the centre 5233.3.
  n.track.level[3] = 3.0f;
  EXPECT_NEAR(one(n, {0, 10}, 2).centre, (6 * 5000 + 3 * 5700) / 9.0, 1e-9);
}

}  // namespace
}  // namespace zent::engine::analysis
