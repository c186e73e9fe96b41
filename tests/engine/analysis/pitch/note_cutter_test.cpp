#include <gtest/gtest.h>

#include <cmath>

#include "engine/analysis/pitch/cents_curve.h"
#include "engine/analysis/pitch/note_cutter.h"
#include "tests/engine/analysis/pitch/cents_pieces.h"

namespace zent::engine::analysis {
namespace {

using Spans = std::vector<NoteSpan>;
const auto steps = test::centsPieces;

// A track at 48 kHz, hop 240 (d = 10, K = 30, G = 12 frames) of the given
// cents per frame (0 unvoiced) at level 0.5, with the curves centsCurve makes.
struct Sung {
  PitchTrack track;
  std::vector<double> cents, smoothed, median;
};

Sung sung(const std::vector<double>& values) {
  Sung s;
  s.track.rate = 48000;
  s.track.hop = 240;
  s.track.frames = static_cast<int64_t>(values.size());
  s.track.level.assign(values.size(), 0.5f);
  s.track.brightness.assign(values.size(), 0);
  std::vector<float> pitch;
  for (double v : values) pitch.push_back(v > 0 ? static_cast<float>(440 * std::pow(2.0, (v - 6900) / 1200)) : 0.0f);
  centsCurve(pitch, 48000, 240, s.cents, s.smoothed, s.median);
  return s;
}

TEST(CutNotes, RunsAndSteps) {
  struct Case {
    const char* what;
    std::vector<double> cents;
    Spans expected;
  };
  const std::vector<Case> cases = {
      {"a run of 9 frames gives no note", steps({{5, 0}, {9, 6000}, {5, 0}}), {}},
      {"10 frames give one", steps({{5, 0}, {10, 6000}, {5, 0}}), {{5, 15}}},
      {"two runs", steps({{12, 6000}, {5, 0}, {12, 6700}}), {{0, 12}, {17, 29}}},
      {"a step with no boundary candidate stays one note", steps({{40, 6000}, {40, 6015}}), {{0, 80}}},
  };
  for (const Case& c : cases) {
    const Sung s = sung(c.cents);
    EXPECT_EQ(cutNotes(s.track, s.cents, s.median), c.expected) << c.what;
  }
  // Two pitches a semitone apart, 40 frames each: two notes split near the change.
  const Sung two = sung(steps({{40, 6000}, {40, 6100}}));
  const Spans notes = cutNotes(two.track, two.cents, two.median);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].start, 0);
  EXPECT_NEAR(notes[0].end, 40, 3);
  EXPECT_EQ(notes[0].end, notes[1].start);
  EXPECT_EQ(notes[1].end, 80);
  // A 20-cent vibrato at 5.5 Hz stays one note.
  std::vector<double> vibrato;
  for (int k = 0; k < 200; ++k) vibrato.push_back(6000 + 20 * std::sin(2 * M_PI * 5.5 * k / 200));
  const Sung v = sung(vibrato);
  EXPECT_EQ(cutNotes(v.track, v.cents, v.median), (Spans{{0, 200}}));
}

TEST(CutNotes, LevelDips) {
  Sung s = sung(steps({{100, 6000}}));
  s.track.level[50] = 0.5f / 4;  // 12 dB down
  EXPECT_EQ(cutNotes(s.track, s.cents, s.median), (Spans{{0, 50}, {50, 100}}));
  s.track.level[50] = 0.5f / 3;  // 9.5 dB: no dip
  EXPECT_EQ(cutNotes(s.track, s.cents, s.median), (Spans{{0, 100}}));
  s.track.level[50] = 0.5f;
  s.track.level[15] = 0.5f / 8;  // closer than 20 frames to the run's start
  EXPECT_EQ(cutNotes(s.track, s.cents, s.median), (Spans{{0, 100}}));
}

TEST(CutNotes, AGlideBetweenNotesIsShared) {
  // 40 frames at C4, 20 frames gliding 10 cents a frame (no 10-frame stretch
  // within 15 cents), 40 frames at D4: two notes meeting inside the glide.
  std::vector<double> c = steps({{40, 6000}});
  for (int k = 1; k <= 20; ++k) c.push_back(6000 + 10 * k);
  c.insert(c.end(), 40, 6200);
  const Sung s = sung(c);
  const Spans notes = cutNotes(s.track, s.cents, s.median);
  ASSERT_EQ(notes.size(), 2u) << notes.size();
  EXPECT_EQ(notes[0].start, 0);
  EXPECT_GE(notes[0].end, 40);
  EXPECT_LE(notes[0].end, 60);
  EXPECT_EQ(notes[1].start, notes[0].end);
  EXPECT_EQ(notes[1].end, 100);
}

TEST(BridgeGaps, QuietUnvoicedGapsClose) {
  struct Case {
    const char* what;
    void (*change)(PitchTrack&);
    bool closes;
  };
  const std::vector<Case> cases = {
      {"a soft gap", [](PitchTrack&) {}, true},
      {"a sibilant frame", [](PitchTrack& t) { t.brightness[33] = 255; }, false},
      {"a frame more than 10 dB under the edge", [](PitchTrack& t) { t.level[33] = 0.05f / 3.5f; }, false},
      {"a frame 10 dB under", [](PitchTrack& t) { t.level[33] = 0.05f / 3.1f; }, true},
  };
  for (const Case& c : cases) {
    Sung s = sung(steps({{30, 6000}, {8, 0}, {30, 6200}}));
    for (size_t k = 30; k < 38; ++k) s.track.level[k] = 0.05f;
    s.track.level[29] = 0.05f;  // the quieter edge
    c.change(s.track);
    Spans spans{{0, 30}, {38, 68}};
    bridgeGaps(s.track, s.cents, spans);
    EXPECT_EQ(spans, c.closes ? (Spans{{0, 34}, {34, 68}}) : (Spans{{0, 30}, {38, 68}})) << c.what;
  }
  // A voiced frame, or a gap beyond 12 frames, stays open.
  Sung voiced = sung(steps({{30, 6000}, {3, 0}, {1, 6100}, {4, 0}, {30, 6200}}));
  Spans spans{{0, 30}, {38, 68}};
  bridgeGaps(voiced.track, voiced.cents, spans);
  EXPECT_EQ(spans, (Spans{{0, 30}, {38, 68}}));
  Sung wide = sung(steps({{30, 6000}, {13, 0}, {30, 6200}}));
  spans = {{0, 30}, {43, 73}};
  bridgeGaps(wide.track, wide.cents, spans);
  EXPECT_EQ(spans, (Spans{{0, 30}, {43, 73}}));
}

}  // namespace
}  // namespace zent::engine::analysis
