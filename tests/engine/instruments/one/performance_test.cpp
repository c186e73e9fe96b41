// Events into voices: chords, strum, the arpeggiator, stealing, mono
// layers, slides and per-note expression.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tests/engine/instruments/one/one_fixture.h"

namespace zent::instruments::test {
namespace {

// Turns events into a record of which voices start and get released, and when. `play` renders one
// frame per call, so a change in the voice slots can be dated to the frame, and appends what it
// finds to `starts` and `released`. Those lists outlive both `play` and `make`, so tests that run
// several cases clear them in between. Frame numbers restart at 0 with each `play`, while the
// engine carries on from where it was.
class ZentOnePerformance : public OneFixture {
 protected:
  struct Start {
    int64_t frame;
    int key;
  };
  // Renders frame by frame and lists each voice start and release (frame
  // from the start of this run, key).
  void play(std::vector<NoteEvent> events, int frames) {
    int64_t stamp = 0;
    // Start stamps grow from voice to voice, so the highest one present marks what came before
    // this run; a voice above it is new.
    for (const ZentOneVoice& v : one->voiceSlots()) stamp = std::max(stamp, v.startStamp);
    std::array<uint8_t, ZentOne::kVoices> wasReleased{};
    for (size_t s = 0; s < wasReleased.size(); ++s)
      wasReleased[s] = one->voiceSlots()[s].active != 0 ? one->voiceSlots()[s].released : 0;
    size_t next = 0;
    for (int f = 0; f < frames; ++f) {
      std::vector<NoteEvent> mine;
      // Events must be sorted by frame, since the loop stops at the first one still ahead. Each
      // becomes frame 0 of its one-frame call.
      while (next < events.size() && events[next].frame <= f) {
        NoteEvent e = events[next++];
        e.frame = 0;
        mine.push_back(e);
      }
      float l = 0, r = 0;
      one->render(mine.data(), static_cast<int>(mine.size()), &l, &r, 1);
      std::vector<std::pair<int64_t, int>> fresh;
      for (size_t s = 0; s < one->voiceSlots().size(); ++s) {
        const ZentOneVoice& v = one->voiceSlots()[s];
        if (v.active != 0 && v.startStamp > stamp) fresh.push_back({v.startStamp, v.key});
        if (v.active != 0 && v.released != 0 && wasReleased[s] == 0) released.push_back({f, v.key});
        wasReleased[s] = v.active != 0 ? v.released : 0;
      }
      // Slot order need not be start order, so voices begun in the same frame are sorted by stamp.
      std::sort(fresh.begin(), fresh.end());
      for (const auto& [s, key] : fresh) {
        starts.push_back({f, key});
        stamp = std::max(stamp, s);
      }
    }
  }
  std::vector<int> startedKeys() const {
    std::vector<int> keys;
    for (const Start& s : starts) keys.push_back(s.key);
    return keys;
  }
  std::vector<Start> starts, released;
};

TEST_F(ZentOnePerformance, Chords) {
  struct Case {
    Params params;
    int key;
    std::vector<int> keys;
  };
  // Inversion comes before voicing: 60 64 67 becomes 64 67 72, then voicing 3 drops the lowest
  // note an octave to 52. An inversion of 3 on a triad stops at 2, as in 67 72 75. With chord 17,
  // key 66 lies outside the scale and moves down to 65.
  const Case cases[] = {
      {{{"chord", 1}}, 60, {60, 64, 67}},
      {{{"chord", 1}, {"inversion", 1}}, 60, {64, 67, 72}},
      {{{"chord", 1}, {"inversion", 1}, {"voicing", 3}}, 60, {52, 67, 72}},
      {{{"chord", 1}, {"voicing", 1}}, 60, {52, 60, 67}},
      {{{"chord", 4}, {"voicing", 2}}, 60, {60, 67, 76, 83}},
      {{{"chord", 2}, {"inversion", 3}}, 60, {67, 72, 75}},
      {{{"chord", 17}, {"chordSize", 3}}, 64, {64, 67, 71}},
      {{{"chord", 17}, {"chordSize", 3}}, 66, {65, 69, 72}},
      {{{"chord", 17}, {"chordSize", 5}, {"key", 2}, {"scale", 1}}, 62, {62, 65, 69, 72, 76}},
      {{{"chord", 13}}, 120, {120, 127}},
      {{{"chord", 16}}, 0, {0, 3, 7, 10, 14, 17}},
  };
  for (const Case& c : cases) {
    make(c.params);
    play({noteOn(0, c.key, 1)}, 1);
    std::vector<int> keys = startedKeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, c.keys) << c.key;
    starts.clear();
  }
}

TEST_F(ZentOnePerformance, StrumAndItsCancellation) {
  make({{"chord", 1}, {"strum", 0.01}});
  play({noteOn(0, 60, 1)}, 1200);
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_EQ(starts[0].frame, 0);
  EXPECT_EQ(starts[1].frame, 480);
  EXPECT_EQ(starts[2].frame, 960);
  EXPECT_EQ(startedKeys(), (std::vector<int>{60, 64, 67}));
  // Downwards, and a note-off before the second note cancels the rest.
  make({{"chord", 1}, {"strum", 0.01}, {"strumDown", 1}});
  starts.clear();
  play({noteOn(0, 60, 1), noteOff(300, 1)}, 1200);
  EXPECT_EQ(startedKeys(), std::vector<int>{67});
  EXPECT_EQ(one->strumCount(), 0);
}

TEST_F(ZentOnePerformance, ArpeggiatorPatterns) {
  struct Case {
    int mode;
    std::vector<int> keys;
  };
  // Two octaves extend the held 60 and 64 to 60 64 72 76. Mode 2 turns round without repeating the
  // end notes.
  const Case cases[] = {
      {0, {60, 64, 72, 76, 60, 64, 72, 76}},
      {1, {76, 72, 64, 60, 76, 72, 64, 60}},
      {2, {60, 64, 72, 76, 72, 64, 60, 64}},
      {4, {64, 60, 76, 72, 64, 60, 76, 72}},  // as played: 64 first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    make({{"arp", 1}, {"arpMode", static_cast<double>(c.mode)}, {"arpOctaves", 2}});
    starts.clear();
    if (c.mode == 4) {
      play({noteOn(0, 64, 2), noteOn(0, 60, 1)}, 8 * 6000);
    } else {
      play({noteOn(0, 60, 1), noteOn(0, 64, 2)}, 8 * 6000);
    }
    EXPECT_EQ(startedKeys(), c.keys);
    // A step is 6000 frames, a sixteenth at 120 bpm. Eight steps end at frame 48000, so a ninth
    // start falls just outside the run.
    for (size_t i = 0; i < starts.size(); ++i) EXPECT_EQ(starts[i].frame, static_cast<int64_t>(6000 * i));
  }
}

TEST_F(ZentOnePerformance, ArpeggiatorSwingGateAndRepeatedKeys) {
  make({{"arp", 1}, {"arpSwing", 0.5}, {"arpGate", 0.8}});
  play({noteOn(0, 60, 1), noteOn(0, 60, 2), noteOn(0, 64, 3)}, 24001);
  // A swing of 0.5 delays every second step by half a step, 6000 to 9000 and 18000 to 21000, so
  // steps last 9000 and 3000 frames in turn. The run has 24001 frames to include the start at
  // 24000.
  const std::vector<int64_t> frames = {0, 9000, 12000, 21000, 24000};
  ASSERT_EQ(starts.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(starts[i].frame, frames[i]);
  // The key held twice plays once per pattern.
  EXPECT_EQ(startedKeys(), (std::vector<int>{60, 64, 60, 64, 60}));
  // Gates: 0.8 of 9000 and of 3000 frames.
  ASSERT_GE(released.size(), 4u);
  EXPECT_EQ(released[0].frame, 7200);
  EXPECT_EQ(released[1].frame, 9000 + 2400);
  EXPECT_EQ(released[2].frame, 12000 + 7200);
  EXPECT_EQ(released[3].frame, 21000 + 2400);
  // A user note-off ends no arpeggiated note; the pattern stops when no key is held.
  starts.clear();
  released.clear();
  play({noteOff(0, 1), noteOff(0, 2), noteOff(0, 3)}, 12000);
  EXPECT_TRUE(starts.empty());
  EXPECT_EQ(released.size(), 1u);  // the note of step 24000, at its gate
  EXPECT_EQ(one->arpNoteCount(), 0);
  EXPECT_EQ(one->arpReleaseCount(), 0);
}

TEST_F(ZentOnePerformance, OneVoiceSteals) {
  make({{"voices", 1}});
  play({noteOn(0, 60, 1), noteOn(1000, 64, 2)}, 1001);
  // The stolen voice fades out instead of being cut, so it is still active beside the new one and
  // does not count towards the limit of one.
  ASSERT_EQ(activeVoices(), 2);
  const ZentOneVoice* first = nullptr;
  for (const ZentOneVoice& v : one->voiceSlots())
    if (v.active != 0 && v.key == 60) first = &v;
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->stolen, 1);
  play({}, 300);
  EXPECT_EQ(activeVoices(), 2);
  play({}, 100);  // gone in about 7.5 ms (360 frames from full level)
  EXPECT_EQ(activeVoices(), 1);
  EXPECT_EQ(soundingKeys(), std::vector<int>{64});
}

TEST_F(ZentOnePerformance, StealingPrefersReleasedThenOldest) {
  make({{"voices", 3}, {"a.release", 5}});
  // With a release of 5 s, 62 is still active at frame 40 and gives way to 65. At frame 50 the
  // voices 60, 64 and 65 are left, and the oldest goes.
  play({noteOn(0, 60, 1), noteOn(10, 62, 2), noteOn(20, 64, 3), noteOff(30, 2), noteOn(40, 65, 4),
        noteOn(50, 67, 5)},
       51);
  // 62 was released: it goes first; then the oldest held, 60.
  for (const ZentOneVoice& v : one->voiceSlots()) {
    if (v.active == 0) continue;
    const bool gone = v.key == 62 || v.key == 60;
    EXPECT_EQ(v.stolen != 0, gone) << v.key;
  }
}

TEST_F(ZentOnePerformance, MonoLayerReturnsToTheHeldNote) {
  make({{"a.mono", 1}});
  play({noteOn(0, 60, 1), noteOn(100, 64, 2)}, 200);
  ASSERT_EQ(activeVoices(), 1);
  // `v` refers to the slot itself, so the checks after each later `play` see its current state.
  const ZentOneVoice& v = *std::find_if(one->voiceSlots().begin(), one->voiceSlots().end(),
                                         [](const ZentOneVoice& x) { return x.active != 0; });
  EXPECT_EQ(v.pitch, 64.0);
  play({noteOff(0, 2)}, 100);
  EXPECT_EQ(activeVoices(), 1);
  EXPECT_EQ(v.pitch, 60.0);
  EXPECT_EQ(v.released, 0);
  EXPECT_EQ(v.amp.stage, 1);  // no new attack
  EXPECT_EQ(starts.size(), 1u);
  play({noteOff(0, 1)}, 1);
  EXPECT_EQ(v.released, 1);
}

TEST_F(ZentOnePerformance, SlideReachesItsPitch) {
  make({});
  play({noteOn(0, 60, 1), noteOn(480, 67, 2, 1.0, 0.5)}, 481);
  EXPECT_EQ(starts.size(), 1u);
  const ZentOneVoice& v = one->voiceSlots()[0];
  // The slide starts at frame 480. These 23983 frames bring it to 1499 of 1500 ticks, about 0.005
  // semitones short; the next 16 frames complete it.
  play({}, 23983);
  EXPECT_LT(v.pitch, 67.0);
  EXPECT_GT(v.pitch, 66.9);
  play({noteOff(0, 2)}, 16);
  EXPECT_EQ(v.pitch, 67.0);  // 1500 ticks of 16 frames: 0.5 s
  EXPECT_EQ(v.released, 0);  // the slide note's own note-off ends nothing
  play({noteOff(0, 1)}, 1);
  EXPECT_EQ(v.released, 1);
}

TEST_F(ZentOnePerformance, DayLongSlideKeepsItsTickCount) {
  make({}, 768000.0);
  play({noteOn(0, 60, 1), noteOn(1, 72, 2, 1.0, 86400.0)}, 2);
  const ZentOneVoice& v = one->voiceSlots()[0];
  // 86400 s x 768000 / 16 gives a count beyond the signed 32-bit limit of 2147483647, so it needs
  // a wider type.
  EXPECT_EQ(v.glideTicksLeft, 4147200000);
  EXPECT_NEAR(v.glideStep, 12.0 / 4147200000.0, 1e-20);
}

TEST_F(ZentOnePerformance, PerNoteExpression) {
  make({});
  // The voice is released at frame 10 but still sounding, and its id still reaches it at frame 20.
  // Id 9 belongs to no voice and changes nothing here. Timbre is limited to 1 and pitch to -48.
  play({noteOn(0, 60, 1), noteOff(10, 1), event(20, NotePressure, 0, 0.7, 1), event(20, NoteTimbre, 0, 2.0, 1),
        event(20, NotePitch, 0, -60, 1), event(20, NotePressure, 0, 0.2, 9)},
       21);
  const ZentOneVoice& v = one->voiceSlots()[0];
  EXPECT_EQ(v.released, 1);
  EXPECT_EQ(v.notePressure, 0.7);
  EXPECT_EQ(v.noteTimbre, 1.0);
  EXPECT_EQ(v.notePitch, -48.0);
  // Values that are not numbers change nothing; the bend settles at 0.5 of 2 semitones.
  play({event(0, PitchBend, 0, 0.5), event(0, PitchBend, 0, std::nan("")), event(0, NotePressure, 0, std::nan(""), 1)},
       4800);
  EXPECT_NEAR(one->smoothedBendSemitones(), 1.0, 1e-9);
  EXPECT_EQ(v.notePressure, 0.7);
}

}  // namespace
}  // namespace zent::instruments::test
