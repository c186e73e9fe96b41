// The note-engine branch: events built from the schedule, the curves and the
// live keys, seen through a recording engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/instruments/track/instrument_track.h"
#include "tests/engine/instruments/track/recording_engine.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

using test::Recorded;
using test::RecordingEngine;

constexpr double kRate = 48000.0;

engine::InstrumentVoice note(int32_t key, double time, double duration) {
  engine::InstrumentVoice v;
  v.kind = 7;
  v.key = key;
  v.time = time;
  v.duration = duration;
  v.velocity = 0.75;
  return v;
}

struct Fixture {
  InstrumentTrack track;
  RecordingEngine* notes = nullptr;
  RecordingEngine* keys = nullptr;
  std::vector<float> left = std::vector<float>(4096), right = std::vector<float>(4096);

  explicit Fixture(const engine::InstrumentSettings& given) {
    engine::InstrumentSettings settings = given;
    settings.present = true;
    settings.engine = "zent-one";
    test::firstMade = test::lastMade = nullptr;
    track.makeEngine = &test::makeRecording;
    std::string error;
    EXPECT_TRUE(track.load(settings, error, kRate)) << error;
    notes = test::firstMade;
    keys = settings.hasKeys ? test::lastMade : nullptr;
  }
  bool render(int64_t position, int32_t frames, bool rolling = true, int64_t loopStart = -1,
              int64_t keysPosition = -1) {
    std::fill(left.begin(), left.end(), 0.0f);
    std::fill(right.begin(), right.end(), 0.0f);
    return track.render(position, frames, rolling, loopStart, left.data(), right.data(), keysPosition);
  }
  // Plays from `from` to `to` in blocks of `block`.
  void play(int64_t from, int64_t to, int32_t block) {
    for (int64_t p = from; p < to; p += block) render(p, static_cast<int32_t>(std::min<int64_t>(block, to - p)));
  }
};

TEST(NoteEngineBranch, NotesStartAndEndAtTheirFramesAcrossStretches) {
  engine::InstrumentSettings settings;
  engine::InstrumentVoice slide = note(62, 0.0125, 0.01);  // 600 .. 1080
  slide.slide = 1;
  slide.pitch = -3.5;
  settings.voices = {note(60, 0.001, 0.5), slide, note(64, 0.001, 0.0)};
  Fixture f(settings);
  f.play(0, 30000, 1000);
  for (int calls : f.notes->calls) EXPECT_LE(calls, 256);
  const std::vector<Recorded> ons = f.notes->ofType(NoteOn);
  ASSERT_EQ(ons.size(), 3u);
  EXPECT_EQ(ons[0].frame, 48);
  EXPECT_EQ(ons[0].event.key, 60);
  EXPECT_EQ(ons[0].event.noteId, 0);
  EXPECT_EQ(ons[0].event.value, 0.75);
  EXPECT_EQ(ons[1].frame, 48);
  EXPECT_EQ(ons[1].event.noteId, 1);  // equal starts keep the settings' order
  EXPECT_EQ(ons[2].frame, 600);
  EXPECT_EQ(ons[2].event.noteId, 2);
  EXPECT_EQ(ons[2].event.pitch, -3.5);
  EXPECT_EQ(ons[2].event.glide, 480.0 / kRate);
  EXPECT_EQ(ons[0].event.glide, 0.0);
  const std::vector<Recorded> offs = f.notes->ofType(NoteOff);
  ASSERT_EQ(offs.size(), 3u);
  // A note of duration 0 lasts one frame; its note-off is sent with the
  // next engine call.
  EXPECT_EQ(offs[0].frame, 256);
  EXPECT_EQ(offs[0].event.noteId, 1);
  EXPECT_EQ(offs[1].frame, 1080);
  EXPECT_EQ(offs[2].frame, 48 + 24000);
  EXPECT_EQ(offs[2].event.key, 0);
}

TEST(NoteEngineBranch, ControlCurvesOnTheGridOnlyOnChange) {
  engine::InstrumentSettings settings;
  // cutoff rises over the first 256 frames, then holds; the third lane names no parameter.
  settings.lanes = {{"cutoff", {0.0, 0.0, 256.0 / kRate, 1.0}}, {"cutoff", {0.0, 5.0, 1.0, 5.0}},
                    {"nothing", {0.0, 1.0, 1.0, 1.0}}};
  settings.bend = {0.0, 3.0, 512.0 / kRate, -1.0};
  settings.mod = {0.0, 0.25};
  Fixture f(settings);
  f.play(0, 1024, 100);
  const std::vector<Recorded> params = f.notes->ofType(Parameter);
  // Frame 0: both lanes, in lane order; then the rising lane at 64, 128,
  // 192 and 256 (its last change).
  ASSERT_EQ(params.size(), 6u);
  EXPECT_EQ(params[0].frame, 0);
  EXPECT_EQ(params[0].event.value, 0.0);
  EXPECT_EQ(params[0].event.key, 3);
  EXPECT_EQ(params[1].frame, 0);
  EXPECT_EQ(params[1].event.value, 5.0);
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(params[static_cast<size_t>(i + 1)].frame, 64 * i);
    EXPECT_DOUBLE_EQ(params[static_cast<size_t>(i + 1)].event.value, i / 4.0);
  }
  const std::vector<Recorded> mods = f.notes->ofType(Modulation);
  ASSERT_EQ(mods.size(), 1u);
  EXPECT_EQ(mods[0].event.value, 0.25);
  // Bend: 3 semitones clamps to 1 (and stays 1 while bend(t) >= 2), -1
  // semitone at the end gives -0.5.
  const std::vector<Recorded> bends = f.notes->ofType(PitchBend);
  ASSERT_GE(bends.size(), 2u);
  EXPECT_EQ(bends.front().frame, 0);
  EXPECT_EQ(bends.front().event.value, 1.0);
  EXPECT_GT(bends[1].frame, 64);
  EXPECT_EQ(bends.back().frame, 512);
  EXPECT_EQ(bends.back().event.value, -0.5);
  for (size_t i = 1; i < bends.size(); ++i) EXPECT_EQ(bends[i].frame % 64, 0);

  // A jump resends everything at the jump, with the time of the grid frame
  // below it.
  const size_t before = f.notes->events.size();
  f.render(100, 50);
  ASSERT_GE(f.notes->events.size(), before + 3);
  const Recorded& resent = f.notes->events[before];
  EXPECT_EQ(resent.event.type, Parameter);
  EXPECT_EQ(resent.frame, f.notes->rendered - 50);
  EXPECT_DOUBLE_EQ(resent.event.value, 0.25);  // cutoff at 64 frames
}

TEST(NoteEngineBranch, ListsAreCountedWhenFull) {
  {
    engine::InstrumentSettings settings;
    for (int i = 0; i < 4097; ++i) settings.lanes.push_back({"cutoff", {0.0, 1.0 + i, 1.0, 1.0 + i}});
    Fixture f(settings);
    f.render(0, 64);
    EXPECT_EQ(f.notes->events.size(), 4096u);
    EXPECT_EQ(f.track.droppedEvents, 1u);
  }
  {
    engine::InstrumentSettings settings;
    for (int i = 0; i < 513; ++i) {
      settings.voices.push_back(note(60, 0.0, 1.0));
      settings.voices.back().pressCurve = {0.0, 0.5, 1.0, 0.5};
    }
    Fixture f(settings);
    f.render(0, 64);
    EXPECT_EQ(f.track.noteCurves.size(), 512u);
    EXPECT_EQ(f.track.droppedEvents, 1u);
    EXPECT_EQ(f.notes->ofType(NotePressure).size(), 513u);
  }
}

TEST(NoteEngineBranch, PerNoteCurvesFollowTheNote) {
  engine::InstrumentSettings settings;
  engine::InstrumentVoice v = note(60, 100.0 / kRate, 1000.0 / kRate);
  v.pressCurve = {0.0, 0.2, 480.0 / kRate, 0.6};
  v.bendCurve = {0.0, 0.0, 1.0, 0.0};  // flat: one value, never sent
  v.timbreCurve = {0.0, 0.5};           // one pair: read at the start only
  settings.voices = {v};
  Fixture f(settings);
  f.play(0, 2000, 128);
  const std::vector<Recorded> press = f.notes->ofType(NotePressure);
  ASSERT_GE(press.size(), 2u);
  EXPECT_EQ(press[0].frame, 100);
  EXPECT_EQ(press[0].event.value, 0.2);
  EXPECT_EQ(press[0].event.noteId, 0);
  EXPECT_EQ(press[0].event.key, 60);
  // Then every 64 frames while it changes: at 128, ... 576 (= 100 + 476).
  EXPECT_EQ(press[1].frame, 128);
  EXPECT_DOUBLE_EQ(press[1].event.value, 0.2 + 0.4 * 28.0 / 480.0);
  EXPECT_EQ(press.back().frame, 640);
  EXPECT_DOUBLE_EQ(press.back().event.value, 0.6);
  EXPECT_EQ(press.size(), 10u);
  EXPECT_TRUE(f.notes->ofType(NotePitch).empty());
  EXPECT_TRUE(f.notes->ofType(NoteTimbre).empty());
  EXPECT_TRUE(f.track.noteCurves.empty());  // left when the note ended
}

TEST(NoteEngineBranch, PreRollRebuildsAtMostTenSeconds) {
  struct Case {
    double start, duration, jump;
    int64_t preroll;  // frames the engine renders before the jump's block
    size_t noteOns;
  };
  const Case cases[] = {
      {0.5, 3.0, 2.5, 96000, 1},      // 2 s into a 3 s note: from the note's start
      {1.0, 90.0, 61.0, 480000, 0},   // 60 s into a 90 s note: the last 10 s only
      {0.0, 1.0, 1.5, 0, 0},          // over and no tail: nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.jump);
    engine::InstrumentSettings settings;
    settings.voices = {note(60, c.start, c.duration)};
    Fixture f(settings);
    const uint8_t flag = 1;
    f.track.rebuildOnJump = &flag;
    const int64_t p = static_cast<int64_t>(c.jump * kRate);
    f.render(p, 128);
    EXPECT_EQ(f.notes->resets, 1);
    EXPECT_EQ(f.notes->rendered, c.preroll + 128);
    EXPECT_EQ(f.notes->ofType(NoteOn).size(), c.noteOns);
    if (c.noteOns > 0) {
      EXPECT_EQ(f.notes->ofType(NoteOn)[0].frame, 0);
    }
  }
  // A tail keeps a finished note in the pre-roll.
  engine::InstrumentSettings settings;
  settings.voices = {note(60, 0.0, 1.0)};
  Fixture f(settings);
  const uint8_t flag = 1;
  f.track.rebuildOnJump = &flag;
  f.notes->tail = 0.6;
  f.render(72000, 128);
  EXPECT_EQ(f.notes->rendered, 72000 + 128);
  ASSERT_EQ(f.notes->ofType(NoteOff).size(), 1u);
  EXPECT_EQ(f.notes->ofType(NoteOff)[0].frame, 48000);
}

TEST(NoteEngineBranch, JumpsLoopsAndStop) {
  engine::InstrumentSettings settings;
  settings.voices = {note(60, 0.0, 0.1), note(62, 0.05, 10.0)};  // 0..4800 and 2400..482400
  Fixture f(settings);
  f.play(0, 3000, 500);
  EXPECT_EQ(f.notes->resets, 1);  // the first block
  // Onto the loop start: no reset, the pending note-offs stay and the notes
  // from the loop start play again.
  f.render(0, 500, true, 0);
  EXPECT_EQ(f.notes->resets, 1);
  EXPECT_EQ(f.notes->ofType(NoteOn).size(), 3u);
  // Elsewhere: a reset, the pending note-offs dropped; a note that started
  // before the jump is not heard.
  f.render(4000, 500, true, 0);
  EXPECT_EQ(f.notes->resets, 2);
  f.play(4500, 600000, 4096);
  EXPECT_EQ(f.notes->ofType(NoteOn).size(), 3u);
  EXPECT_EQ(f.notes->ofType(NoteOff).size(), 0u);
  // Stop: one reset; an inactive engine is not rendered.
  const int64_t rendered = f.notes->rendered;
  EXPECT_FALSE(f.render(0, 256, false));
  EXPECT_FALSE(f.render(256, 256, false));
  EXPECT_EQ(f.notes->resets, 3);
  EXPECT_EQ(f.notes->rendered, rendered);
  f.notes->active = true;
  EXPECT_TRUE(f.render(512, 600, false));
  EXPECT_EQ(f.notes->rendered, rendered + 600);
  EXPECT_EQ(f.left[0], 1.0f);
  EXPECT_EQ(f.left[256], 1.0f);  // calls of at most 256 frames
  EXPECT_EQ(f.left[512], 1.0f);
}

TEST(NoteEngineBranch, ALoopReplayingALongNoteNeverLosesItsNoteOff) {
  engine::InstrumentSettings settings;
  settings.voices = {note(60, 0.0, 10.0)};
  Fixture f(settings);
  for (int i = 0; i < 4; ++i) f.render(0, 256, true, 0);
  // Room for two note-offs: the third and fourth note-ons are not sent.
  EXPECT_EQ(f.notes->ofType(NoteOn).size(), 2u);
  EXPECT_EQ(f.track.droppedEvents, 2u);
  f.play(256, 481000, 4096);
  EXPECT_EQ(f.notes->ofType(NoteOff).size(), 2u);
}

TEST(NoteEngineBranch, LiveKeys) {
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  Fixture f(settings);
  ASSERT_NE(f.keys, nullptr);
  f.keys->active = true;  // rendered every block, so its count is the keys clock
  // Note-on 60 with a length; note-on 62 held; a second note-on on 62.
  EXPECT_TRUE(f.track.queueEvent(0x90 | 60 << 8 | 100 << 16, 1000, 4800, 2.5));
  EXPECT_TRUE(f.track.queueEvent(0x90 | 62 << 8 | 127 << 16, 1010, 0, 0.0));
  EXPECT_TRUE(f.track.queueEvent(0x90 | 62 << 8 | 64 << 16, 1020, -3, 0.0));
  EXPECT_TRUE(f.track.queueEvent(0xE0 | 0 << 8 | 0 << 16, 1030, 0, 0.0));
  EXPECT_TRUE(f.track.queueEvent(0xB0 | 1 << 8 | 127 << 16, 1040, 0, 0.0));
  EXPECT_TRUE(f.track.queueEvent(0x80 | 62 << 8, 9000, 0, 0.0));
  for (int64_t k = 0; k < 12000; k += 512) f.render(k + 100000, 512, true, -1, k);
  const std::vector<Recorded> ons = f.keys->ofType(NoteOn);
  ASSERT_EQ(ons.size(), 3u);
  EXPECT_EQ(ons[0].frame, 1000);
  EXPECT_EQ(ons[0].event.value, 100.0 / 127.0);
  EXPECT_EQ(ons[0].event.pitch, 2.5);
  EXPECT_EQ(ons[1].event.noteId, 1);
  EXPECT_EQ(ons[2].event.noteId, 2);
  const std::vector<Recorded> offs = f.keys->ofType(NoteOff);
  ASSERT_EQ(offs.size(), 3u);
  EXPECT_EQ(offs[0].frame, 1020);  // the first 62 ends as the second starts
  EXPECT_EQ(offs[0].event.noteId, 1);
  EXPECT_EQ(offs[1].frame, 5800);  // the length ends it by itself
  EXPECT_EQ(offs[1].event.noteId, 0);
  EXPECT_EQ(offs[2].frame, 9000);
  EXPECT_EQ(offs[2].event.noteId, 2);
  EXPECT_EQ(f.keys->ofType(PitchBend)[0].event.value, -1.0);
  EXPECT_EQ(f.keys->ofType(Modulation)[0].event.value, 1.0);

  // 256 queued messages, the 257th refused.
  for (int i = 0; i < 256; ++i) EXPECT_TRUE(f.track.queueEvent(0xB0 | 1 << 8, 50000, 0, 0.0));
  EXPECT_FALSE(f.track.queueEvent(0xB0 | 1 << 8, 50000, 0, 0.0));
}

TEST(NoteEngineBranch, PerNoteExpressionOnChannels) {
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  Fixture f(settings);
  constexpr int32_t kExpr = 1 << 24;
  f.track.queueEvent(kExpr | 0xE2 | 0x7F << 8 | 0x7F << 16, 10, 0, 0.0);  // channel 3 bend fully up
  f.track.queueEvent(kExpr | 0x92 | 60 << 8 | 127 << 16, 20, 0, 0.0);
  f.track.queueEvent(kExpr | 0xD2 | 64 << 8, 30, 0, 0.0);
  f.track.queueEvent(kExpr | 0xB2 | 74 << 8 | 0 << 16, 40, 0, 0.0);
  f.track.queueEvent(kExpr | 0x92 | 67 << 8 | 127 << 16, 50, 0, 0.0);
  f.track.queueEvent(kExpr | 0x82 | 67 << 8, 60, 0, 0.0);
  f.render(0, 256, true, -1, 0);
  std::vector<std::pair<uint8_t, int64_t>> seen;
  for (const Recorded& r : f.keys->events) seen.emplace_back(r.event.type, r.frame);
  const std::vector<std::pair<uint8_t, int64_t>> expected = {
      {NoteOn, 20},       {NotePitch, 20},    {NotePressure, 30}, {NoteTimbre, 40}, {NoteOff, 50},
      {NoteOn, 50},       {NotePitch, 50},    {NotePressure, 50}, {NoteTimbre, 50}, {NoteOff, 60}};
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(f.keys->events[1].event.value, 48.0);
  EXPECT_EQ(f.keys->events[4].event.key, 60);
  EXPECT_EQ(f.keys->events[4].event.noteId, 0);
  EXPECT_EQ(f.keys->events[9].event.noteId, 1);
}

TEST(NoteEngineBranch, RenderQueueAndPreRollAllocateNothing) {
  engine::InstrumentSettings settings;
  settings.hasKeys = true;
  settings.lanes = {{"cutoff", {0.0, 0.0, 1.0, 1.0}}};
  settings.bend = {0.0, 0.0, 1.0, 2.0};
  settings.mod = {0.0, 0.0, 1.0, 1.0};
  for (int i = 0; i < 64; ++i) {
    settings.voices.push_back(note(40 + i % 40, 0.01 * i, 0.3));
    settings.voices.back().pressCurve = {0.0, 0.0, 0.2, 1.0};
  }
  Fixture f(settings);
  f.notes->record = false;
  f.keys->record = false;
  f.keys->active = true;
  const uint8_t flag = 1;
  zent::test::CountAllocations count;
  for (int64_t p = 0; p < 48000; p += 512) {
    f.track.queueEvent(0x90 | static_cast<int32_t>(40 + p % 40) << 8 | 100 << 16, p + 3, p % 1024, 0.0);
    f.track.queueEvent(static_cast<int32_t>(1 << 24) | 0xE1 | 0x7F << 16, p + 7, 0, 0.0);
    f.render(p, 512, true, -1, p);
  }
  f.track.rebuildOnJump = &flag;
  f.render(20000, 512, true, -1, 48000);
  f.render(0, 512, false, -1, 48512);
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::instruments
