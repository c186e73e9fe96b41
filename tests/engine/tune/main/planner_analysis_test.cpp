// The planner's pitch analysis: the 5-frame median, the slope, and the
// 25-state note tracker on synthetic pitch curves (steps, glides, octave
// errors, dropouts, MIDI edits), with the best paths worked by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/tune/main/planner_analysis.h"
#include "engine/tune/main/vibrato_analysis.h"

namespace zent::tune::main {
namespace {

AheadRings ringsWith(const std::vector<double>& pitch, const std::vector<int>& states, double limit) {
  AheadRings r;
  for (size_t k = 0; k < pitch.size(); ++k) r.write(static_cast<double>(k), pitch[k] > 0, states[k], pitch[k]);
  r.aheadLimit = limit;
  return r;
}

struct MedianCase {
  std::string name;
  std::vector<double> pitch;  // frames 0..4, c = 2
  std::vector<int> states;
  double limit, median;
};

TEST(FramesMedian, FiveFramesAroundThePlannedOne) {
  const std::vector<MedianCase> cases = {
      {"an octave error in the middle is outvoted", {60, 61, 72, 62, 63}, {2, 2, 2, 2, 2}, 5, 62},
      {"an octave error ahead is outvoted", {60, 60.1, 60.2, 72.2, 60.3}, {2, 2, 2, 2, 2}, 5, 60.2},
      {"frames ahead need state 2", {60, 61, 62, 63, 70}, {2, 2, 2, 2, 1}, 5, 61.5},
      {"frames ahead must be analysed", {60, 61, 62, 63, 70}, {2, 2, 2, 2, 2}, 4, 61.5},
      {"unvoiced frames are left out", {0, 61, 62, 0, 64}, {2, 2, 2, 2, 2}, 5, 62},
      {"only the frame itself", {0, 0, 62.5, 0, 0}, {2, 2, 2, 2, 2}, 5, 62.5},
      {"behind the frame any state counts", {60, 61, 62, 0, 0}, {0, 1, 2, 2, 2}, 5, 61},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(framesMedian(ringsWith(c.pitch, c.states, c.limit), 2), c.median);
  }
  // Nothing voiced: the frame's own (raw) pitch.
  AheadRings r;
  r.write(2, false, 0, 61.7);
  r.aheadLimit = 3;
  EXPECT_DOUBLE_EQ(framesMedian(r, 2), 61.7);
}

TEST(FrameSlope, BackFirstThenAhead) {
  // Medians rise 0.04 per frame; an 8 ms span of 2 frames gives 10 semitones per second.
  std::vector<double> pitch = {60.0, 60.04, 60.08, 60.12, 60.16};
  AheadRings r = ringsWith(pitch, {1, 1, 2, 2, 2}, 5);
  for (int k = 0; k < 5; ++k) r.frameMedian512[static_cast<size_t>(k)] = pitch[static_cast<size_t>(k)];
  FrameSlope s = frameSlope(r, 2, 1, 2, 0.008);
  EXPECT_TRUE(s.known);
  EXPECT_NEAR(s.slope, 10, 1e-9);
  // The frame 2 back has state 0: the slope looks ahead.
  r.frameState512[0] = 0;
  s = frameSlope(r, 2, 1, 2, 0.008);
  EXPECT_TRUE(s.known);
  EXPECT_NEAR(s.slope, 10, 1e-9);
  // Ahead needs state 2, analysed.
  r.frameState512[4] = 1;
  s = frameSlope(r, 2, 1, 2, 0.008);
  EXPECT_FALSE(s.known);
  EXPECT_EQ(s.slope, 0);
  // A frame of state 0 has no slope.
  r = ringsWith(pitch, {2, 2, 2, 2, 2}, 5);
  EXPECT_FALSE(frameSlope(r, 2, 0, 2, 0.008).known);
}

DecodedNotes cMajor() {
  DecodedNotes n;
  n.clear();
  for (int k : {0, 2, 4, 5, 7, 9, 11}) n.noteStates[static_cast<size_t>(k)] = 1;
  n.effectiveNotes = n.noteStates;
  return n;
}

TrackerFrame sung(double pitch) {
  TrackerFrame f;
  f.usable = pitch > 0;
  f.pitch = pitch;
  return f;
}

// Runs the tracker over every frame, then reads the best path back to each frame.
std::vector<double> trackedPath(const std::vector<TrackerFrame>& frames, const DecodedNotes& notes, double proLevel = 1,
                                NoteTracker* out = nullptr) {
  NoteTracker t;
  t.reset();
  t.trackerStates = notes.noteStates;
  for (size_t f = 0; f < frames.size(); ++f) t.step(static_cast<double>(f), frames[f], notes, proLevel);
  std::vector<double> path;
  for (size_t c = 0; c < frames.size(); ++c) {
    t.backtrack(static_cast<double>(c));
    path.push_back(t.trackedNote);
  }
  if (out != nullptr) *out = t;
  return path;
}

std::vector<TrackerFrame> curve(std::initializer_list<std::pair<int, double>> parts) {
  std::vector<TrackerFrame> v;
  for (const auto& [count, pitch] : parts)
    for (int i = 0; i < count; ++i) v.push_back(sung(pitch));
  return v;
}

struct PathCase {
  std::string name;
  std::vector<TrackerFrame> frames;
  std::vector<std::pair<int, double>> expected;  // runs of tracked notes
};

std::vector<double> expand(const std::vector<std::pair<int, double>>& runs) {
  std::vector<double> v;
  for (const auto& [count, note] : runs) v.insert(v.end(), static_cast<size_t>(count), note);
  return v;
}

TEST(NoteTracker, KeepsTheTruePath) {
  // An octave jump costs 12 going and 12 coming back; a frame off its note at
  // most 1. So up to 23 wrong frames in a row are ridden out, 30 are not.
  std::vector<TrackerFrame> glide;
  for (int i = 0; i < 20; ++i) glide.push_back(sung(60));
  for (int i = 0; i < 60; ++i) {
    TrackerFrame f = sung(60 + 7.0 * i / 59);
    f.slope = 7.0 / 59 / 0.004;  // about 30 semitones per second
    glide.push_back(f);
  }
  for (int i = 0; i < 40; ++i) glide.push_back(sung(67));
  std::vector<TrackerFrame> dropout = curve({{20, 64.1}, {15, 0}, {20, 64.2}});
  const std::vector<PathCase> cases = {
      {"a steady note", curve({{40, 64.2}}), {{40, 64}}},
      {"a step between two notes", curve({{30, 60.1}, {30, 64.05}}), {{30, 60}, {30, 64}}},
      {"an out-of-scale pitch goes to the nearer scale note", curve({{30, 61.1}}), {{30, 62}}},
      {"an octave error of 5 frames", curve({{30, 60.1}, {5, 72.1}, {30, 60.1}}), {{65, 60}}},
      {"an octave error of 20 frames", curve({{30, 60.1}, {20, 72.1}, {30, 60.1}}), {{80, 60}}},
      {"a real octave leap of 30 frames", curve({{30, 60.1}, {30, 72.1}, {30, 60.1}}),
       {{30, 60}, {30, 72}, {30, 60}}},
      {"a dropout keeps the note", dropout, {{55, 64}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(trackedPath(c.frames, cMajor()), expand(c.expected));
  }
  // A glide from C to G passes through the scale notes in order.
  const std::vector<double> path = trackedPath(glide, cMajor());
  EXPECT_EQ(path.front(), 60);
  EXPECT_EQ(path.back(), 67);
  for (size_t i = 1; i < path.size(); ++i) {
    EXPECT_GE(path[i], path[i - 1]);
    EXPECT_EQ(cMajor().noteStates[static_cast<size_t>(pitchClassOf(path[i]))], 1) << path[i];
  }
}

TEST(NoteTracker, WindowMovesOnlyForLeapsAboveSixSemitones) {
  NoteTracker t;
  const DecodedNotes notes = cMajor();
  std::vector<TrackerFrame> frames = curve({{5, 60}, {5, 66}, {5, 54}, {5, 67}});
  t = NoteTracker{};
  t.reset();
  t.trackerStates = notes.noteStates;
  const std::vector<double> centres = {60, 60, 60, 67};
  for (size_t f = 0; f < frames.size(); ++f) {
    t.step(static_cast<double>(f), frames[f], notes, 1);
    EXPECT_EQ(t.trackerCentre, centres[f / 5]) << f;
  }
  // The centre stays within 12 .. 115.
  t.reset();
  t.step(0, sung(5), notes, 1);
  EXPECT_EQ(t.trackerCentre, 12);
  t.step(1, sung(125), notes, 1);
  EXPECT_EQ(t.trackerCentre, 115);
}

TEST(NoteTracker, MidiEditForcesItsNote) {
  for (double midi : {65.0, 48.0, 71.0}) {
    std::vector<TrackerFrame> frames = curve({{20, 60.1}});
    for (auto& f : frames) f.midiNote = midi;
    EXPECT_EQ(trackedPath(frames, cMajor()), std::vector<double>(20, midi)) << midi;
  }
}

TEST(NoteTracker, ClassRulesAndFreeFrames) {
  DecodedNotes notes = cMajor();
  NoteTracker t;
  // Costs of one frame relative to the least: a far note costs 1 (the
  // distance term is capped), D at 61.4 0.36 plus its penalty.
  const TrackerFrame at61 = sung(61.4);
  for (const auto& [weight, dCost] : std::vector<std::pair<double, double>>{{0.5, 0}, {0.7, 0.06}}) {
    t.reset();
    t.trackerStates = notes.noteStates;
    t.trackerWeights.fill(0);
    t.trackerWeights[2] = weight;
    t.step(0, at61, notes, 1);
    const auto& row = t.trackerCost[static_cast<size_t>(t.trackerBuffer)];
    EXPECT_NEAR(row[14], dCost, 1e-12) << weight;                          // D (window 48..72)
    EXPECT_NEAR(row[12], weight == 0.5 ? 1 - 0.86 : 0, 1e-12) << weight;  // C
    EXPECT_GE(row[13], 1e8) << weight;                                     // C# is out of the scale
  }

  // A steep slope weakens the pull of the notes: at 60 semitones per second
  // the emission is scaled by 36 / 3636.
  t.reset();
  t.trackerStates = notes.noteStates;
  t.trackerWeights.fill(0);
  TrackerFrame steep = sung(61.4);
  steep.slope = 60;
  t.step(0, steep, notes, 1);
  const double scale = 36.0 / (60 * 60 + 36);
  const auto& row = t.trackerCost[static_cast<size_t>(t.trackerBuffer)];
  // Window 48..72 around 60: D is state 14, C state 12 (costs relative to the least).
  EXPECT_NEAR(row[14], 0, 1e-12);
  EXPECT_NEAR(row[12], (1 - 0.36) * scale, 1e-12);

  // Held classes and the leave flag make frames free: no emission.
  notes.noteStates[1] = 2;
  t.reset();
  t.trackerStates = notes.noteStates;
  t.step(0, sung(61.1), notes, 1);
  for (double v : t.trackerCost[static_cast<size_t>(t.trackerBuffer)]) EXPECT_EQ(v, 0);
}

TEST(NoteTracker, LookAheadDecidesAnAmbiguousFrame) {
  // 61.0 lies as far from C as from D; the frames after it decide.
  const DecodedNotes notes = cMajor();
  EXPECT_EQ(trackedPath(curve({{1, 61.0}, {20, 62.0}}), notes)[0], 62);
  EXPECT_EQ(trackedPath(curve({{1, 61.0}, {20, 60.0}}), notes)[0], 60);
  // Nothing processed at or after the frame: no tracked note.
  NoteTracker t;
  t.reset();
  t.trackerStates = notes.noteStates;
  t.step(0, sung(61.0), notes, 1);
  t.backtrack(5);
  EXPECT_EQ(t.trackedNote, -1);
}

TEST(VibratoAnalysis, MeasuresRateAndDepthOfASungVibrato) {
  // Frames of 64 samples at 48 kHz; the median pitch swings +-0.5 semitones.
  for (double rate : {4.5, 5.5, 6.5}) {
    VibratoAnalysis v;
    const double hop = 64, sampleRate = 48000, T = hop / sampleRate;
    v.reset(hop, sampleRate);
    v.restart(69, 0);
    const double coef = 1 - std::exp(-T / 0.2);
    for (int c = 0; c < 1500; ++c) {
      const double m = 69 + 0.5 * std::sin(6.283185307179586 * rate * c * T);
      v.step(m, c * hop, T, sampleRate, coef, 3.8);
    }
    EXPECT_NEAR(v.vibratoRate, rate, 0.1 * rate);
    EXPECT_NEAR(v.vibratoDepth, 0.5, 0.05) << rate;
    EXPECT_GE(v.vibratoCycles, 2);
    EXPECT_GT(v.vibratoLock, 0.9);
  }
  // A steady pitch has no vibrato.
  VibratoAnalysis steady;
  steady.reset(64, 48000);
  steady.restart(69, 0);
  for (int c = 0; c < 1500; ++c) steady.step(69, c * 64.0, 64.0 / 48000, 48000, 0.0064, 3.8);
  EXPECT_EQ(steady.vibratoCycles, 0);
  EXPECT_EQ(steady.vibratoDepth, 0);
}

}  // namespace
}  // namespace zent::tune::main
