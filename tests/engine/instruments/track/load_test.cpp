// The note-engine registry and the loading of instrument tracks.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>

#include "engine/instruments/track/instrument_track.h"
#include "tests/engine/instruments/track/recording_engine.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments {
namespace {

// Stands for "no end" where a track's frame limits are checked.
constexpr int64_t kLargest = std::numeric_limits<int64_t>::max();

// The length is passed apart from the text, so each row's count must match its string. The near
// misses are a trailing space, a cut name, an added letter and a changed case.
TEST(NoteEngineRegistry, NamesAreWholeAndCaseSensitive) {
  struct Case {
    const char* name;
    size_t length;
    bool known;
  };
  const Case cases[] = {
      {"zent-one", 8, true},      {"zent-one ", 9, false},  {"zent-on", 7, false},   {"Zent-one", 8, false},
      {"zent-drums", 10, true},   {"zent-loops", 10, true}, {"zent-origin", 11, true}, {"zent-origins", 12, false},
      {"", 0, false},             {"zent-ONE", 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name, c.length));
    EXPECT_EQ(hasNoteEngine(c.name, c.length), c.known);
    // Other names make nothing (the engines' own tests check what the names make).
    if (!c.known) {
      EXPECT_EQ(createNoteEngine(c.name, c.length), nullptr);
    }
  }
}

engine::InstrumentVoice voice(uint8_t kind, double time, double duration = 0.0) {
  engine::InstrumentVoice v;
  v.kind = kind;
  v.time = time;
  v.freq = 440.0;
  v.duration = duration;
  v.velocity = 1.0;
  return v;
}

// Works on its own copy, so the voice passed in stays unplaced.
engine::InstrumentVoice placed(engine::InstrumentVoice v) {
  v.placed = 1;
  return v;
}

// Kind 7 is the kind a note engine accepts; the 440 Hz set by voice() stays in place beside the
// key.
engine::InstrumentVoice note(int32_t key, double time, double duration) {
  engine::InstrumentVoice v = voice(7, time, duration);
  v.key = key;
  return v;
}

TEST(InstrumentTrackLoad, BuiltInCases) {
  struct Case {
    const char* what;
    std::vector<engine::InstrumentVoice> voices;
    bool keys;
    bool keysPlaced;
    const char* error;  // null: loads
    size_t pool;
    int64_t placedUntil;
  };
  // A synth voice of 0.1 s ends 0.5 s + 1024 frames later (24000 + 1024).
  const double apart = (24000.0 + 1024.0) / 48000.0;
  // The pool sizes here fit 4 plus 2 for each voice sounding at once. With starts 25024 frames
  // apart the second voice begins just as the first ends, giving 6; one frame closer they overlap,
  // giving 8. The placed kick starts at frame 48000 and is placed until 48000 + 14464 = 62464,
  // while a placed voice of kind 4 leaves no end. Rows with an error hold zeros that are not
  // compared.
  const Case cases[] = {
      {"nothing", {}, false, false, nullptr, 4, -1},
      {"two apart", {voice(0, 0.0, 0.1), voice(0, apart, 0.1)}, false, false, nullptr, 6, -1},
      {"two overlapping", {voice(0, 0.0, 0.1), voice(0, apart - 1.0 / 48000.0, 0.1)}, false, false, nullptr, 8, -1},
      {"placed kick", {placed(voice(1, 1.0))}, false, false, nullptr, 6, 62464},
      {"placed hat", {placed(voice(4, 0.5)), placed(voice(1, 1.0))}, false, false, nullptr, 6, kLargest},
      {"placed voices, keys without pan", {placed(voice(1, 1.0))}, true, false,
       "an instrument's keys are placed as its voices are (voices Place)", 0, 0},
      {"voices without pan, keys with", {voice(1, 1.0)}, true, true,
       "an instrument's voices (and keys) are all placed or none (voices Place)", 0, 0},
      {"one placed, one not", {voice(1, 1.0), placed(voice(1, 2.0))}, false, false,
       "an instrument's voices (and keys) are all placed or none (voices Place)", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    engine::InstrumentSettings settings;
    settings.present = true;
    settings.voices = c.voices;
    settings.hasKeys = c.keys;
    settings.keysPlaced = c.keysPlaced;
    InstrumentTrack track;
    std::string error;
    const bool loaded = track.load(settings, error, 48000.0);
    // A refused load is judged by its result and exact sentence alone; the track's fields are not
    // read.
    if (c.error != nullptr) {
      EXPECT_FALSE(loaded);
      EXPECT_EQ(error, c.error);
      continue;
    }
    ASSERT_TRUE(loaded) << error;
    EXPECT_EQ(track.pool.size(), c.pool);
    EXPECT_EQ(track.poolFree.back(), 0);  // voice 0 is taken first
    EXPECT_EQ(track.placedUntil, c.placedUntil);
    EXPECT_EQ(track.stereo, c.placedUntil >= 0);
    EXPECT_EQ(track.keyPool.size(), c.keys ? 96u : 0u);
  }
}

// The same settings run through every step below, each changing only what it needs, so the order
// of the steps matters.
TEST(InstrumentTrackLoad, NoteEngineCases) {
  engine::InstrumentSettings settings;
  settings.present = true;
  settings.engine = "zent-origin";
  std::string error;
  {
    InstrumentTrack track;  // a registry that makes nothing for the name
    // Replaces the registry before load, to reach the error for a name that yields no engine.
    track.makeEngine = [](const char*, size_t) -> std::unique_ptr<NoteEngine> { return nullptr; };
    EXPECT_FALSE(track.load(settings, error, 48000.0));
    EXPECT_EQ(error, "no note engine is called zent-origin");
  }
  {
    InstrumentTrack track;  // the program's own registry
    EXPECT_TRUE(track.load(settings, error, 48000.0)) << error;
  }
  struct Case {
    const char* what;
    engine::InstrumentVoice v;
    bool loads;
  };
  // One above the highest key; the table also tries key 0, the lowest one allowed.
  engine::InstrumentVoice wrongKey = note(128, 0.0, 1.0);
  const Case cases[] = {
      {"synth voice", voice(0, 0.0, 1.0), false},
      {"key 128", wrongKey, false},
      {"key 0", note(0, 0.0, 1.0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings.voices = {c.v};
    InstrumentTrack track;
    track.makeEngine = &test::makeRecording;
    // Cleared so that a sentence left by an earlier load cannot satisfy the check below.
    error.clear();
    EXPECT_EQ(track.load(settings, error, 48000.0), c.loads);
    if (!c.loads) {
      EXPECT_EQ(error, "a note engine's voices are notes of keys 0 to 127");
    }
  }

  // Duration 0 gives one frame; equal starts keep the settings' order; an
  // unknown lane and a lane of one number are dropped.
  settings.voices = {note(64, 0.5, 0.0), note(60, 0.25, 1.0), note(62, 0.5, 1.0)};
  // Points are time and value pairs, so "drive" with a single number has no whole pair, while
  // "cutoff" with one pair is enough to bind.
  settings.lanes = {{"nothing", {0.0, 1.0, 1.0, 2.0}}, {"drive", {0.0}}, {"cutoff", {0.0, 1.0}}};
  settings.hasKeys = true;
  InstrumentTrack track;
  track.makeEngine = &test::makeRecording;
  ASSERT_TRUE(track.load(settings, error, 48000.0)) << error;
  // Stops the test here if the count is wrong, since the lines below index the schedule. It is
  // ordered by start: key 60 at 0.25 s, then 64 and 62, both at 0.5 s.
  ASSERT_EQ(track.schedule.size(), 3u);
  EXPECT_EQ(track.schedule[0].key, 60);
  EXPECT_EQ(track.schedule[1].key, 64);
  // 0.5 s * 48000 = 24000.
  EXPECT_EQ(track.schedule[1].start, 24000);
  EXPECT_EQ(track.schedule[1].length, 1);
  EXPECT_EQ(track.schedule[2].key, 62);
  ASSERT_EQ(track.laneBindings.size(), 1u);
  EXPECT_EQ(track.laneBindings[0].parameter, 3);
  EXPECT_TRUE(track.stereo);
  EXPECT_EQ(track.placedUntil, kLargest);
  // With a note engine the live window spans the whole int64 range.
  EXPECT_EQ(track.liveWindowStart, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(track.liveWindowEnd, kLargest);
  EXPECT_NE(track.keysEngine, nullptr);
  // One more than the three scheduled notes. The room is reserved at load, so that adding
  // note-offs while rendering need not allocate.
  EXPECT_EQ(track.pendingOffs.capacity(), 4u);
}

TEST(InstrumentTrackLoad, MemoryExhaustionBecomesASentence) {
  engine::InstrumentSettings settings;
  settings.present = true;
  // All 2,000 voices start at 0 and last 10 s, so they all overlap and the pool cannot be kept
  // small by reuse.
  for (int i = 0; i < 2000; ++i) settings.voices.push_back(voice(0, 0.0, 10.0));
  settings.hasKeys = true;
  InstrumentTrack track;
  std::string error;
  // Starts true so that only a load that really returns false passes the check.
  bool loaded = true;
  {
    // Makes large allocations fail, with 1 << 20 = 1,048,576 bytes as the limit. The inner scope
    // ends this before the checks and the second load.
    zent::test::FailLargeAllocations fail(1 << 20);
    loaded = track.load(settings, error, 47999.0);
  }
  EXPECT_FALSE(loaded);
  EXPECT_EQ(error, "not enough memory for the instrument");
  // The same track must load once memory is back, so a failed load may not leave it unusable.
  EXPECT_TRUE(track.load(settings, error, 47999.0));
}

}  // namespace
}  // namespace zent::instruments
