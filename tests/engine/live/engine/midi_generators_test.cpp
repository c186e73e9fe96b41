// The arpeggiator and note repeat against sequences worked by hand at
// 48 kHz, 120 bpm (a beat is 24000 frames) and 4 steps per beat (6000
// frames a step): orders over two octaves, ties, accents, releases, the
// transport's grid with swing, the free clock while stopped at the map's
// tempo; repeat rates and their limits.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/live/engine/arpeggiator.h"
#include "engine/live/engine/note_repeat.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 500;

struct Ev {
  uint32_t message;
  int64_t frame;
  bool operator==(const Ev&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Ev& e) {
  return os << "{0x" << std::hex << e.message << std::dec << ", " << e.frame << "}";
}

uint32_t on(int note, int velocity = 100, int channel = 0) {
  return 0x90u | static_cast<uint32_t>(channel) | static_cast<uint32_t>(note) << 8 |
         static_cast<uint32_t>(velocity) << 16;
}
uint32_t off(int note, int channel = 0) { return 0x80u | static_cast<uint32_t>(channel) | static_cast<uint32_t>(note) << 8; }

// Runs a generator block by block up to engine frame `until`; its events.
template <typename Event, int32_t kRoom, typename Run>
std::vector<Ev> runBlocks(const TransportState& transport, int64_t& block, int64_t until, Run run) {
  std::vector<Ev> out;
  Event events[kRoom];
  for (; block * kBlock < until; ++block) {
    TransportSegment segments[2];
    const int32_t count = splitBlockAtTransport(transport, block, kBlock, segments);
    const int32_t made = run(block, kBlock, segments, count, events);
    for (int32_t i = 0; i < made; ++i) out.push_back({events[i].message, events[i].frame});
  }
  return out;
}

TempoMap steady(double bpm) {
  TempoMap map;
  TempoPoint p;
  p.bpm = bpm;
  buildTempoMap(map, {p}, bpm);
  return map;
}

struct ArpRig {
  TempoMap tempo = steady(120.0);
  Arpeggiators arps;
  TransportState transport;  // stopped at 0 unless set
  int64_t block = 0;

  explicit ArpRig(ArpSettings s) {
    s.on = true;
    buildArpeggiators(arps, {s}, kRate, tempo);
  }
  bool input(uint32_t message, int64_t frame) { return arpeggiatorInput(arps, 0, message, frame); }
  std::vector<Ev> runTo(int64_t until) {
    return runBlocks<ArpEvent, kArpEventsPerBlock>(transport, block, until, [&](auto&&... a) {
      return runArpeggiators(arps, a...);
    });
  }
  std::vector<int> notesOn(const std::vector<Ev>& events) {
    std::vector<int> notes;
    for (const Ev& e : events) {
      if ((e.message & 0xF0) == 0x90) notes.push_back(static_cast<int>(e.message >> 8 & 0x7F));
    }
    return notes;
  }
};

ArpSettings settings(int mode, int octaves, const char* pattern = "", double gate = 0.5) {
  ArpSettings s;
  s.mode = mode;
  s.per = 4.0;
  s.octaves = octaves;
  s.gate = gate;
  s.patternLength = static_cast<int32_t>(std::strlen(pattern));
  for (int32_t i = 0; i < s.patternLength; ++i) s.pattern[static_cast<size_t>(i)] = pattern[i];
  return s;
}

TEST(Arpeggiator, OrdersOverTwoOctaves) {
  const struct {
    int mode;
    std::vector<int> notes;
  } cases[] = {
      {0, {60, 64, 72, 76, 60, 64, 72, 76, 60}},  // up
      {1, {76, 72, 64, 60, 76, 72, 64, 60, 76}},  // down
      {2, {60, 64, 72, 76, 72, 64, 60, 64, 72}},  // up-down
      {4, {64, 60, 76, 72, 64, 60, 76, 72, 64}},  // as played: E4 pressed first
  };
  for (const auto& c : cases) {
    ArpRig rig(settings(c.mode, 2));
    EXPECT_TRUE(rig.input(on(64), 0));
    EXPECT_TRUE(rig.input(on(60), 10));
    EXPECT_EQ(rig.notesOn(rig.runTo(9 * 6000)), c.notes) << "mode " << c.mode;
  }
}

TEST(Arpeggiator, ChordPlaysEveryNoteOfEveryOctave) {
  ArpRig rig(settings(5, 3));
  rig.input(on(60), 0);
  rig.input(on(110), 0);
  // 110 + 12 = 122; 110 + 24 = 134 is beyond 127.
  EXPECT_EQ(rig.notesOn(rig.runTo(1)), (std::vector<int>{60, 110, 72, 122, 84}));
}

TEST(Arpeggiator, RandomFollowsXorshiftFromTheSeed) {
  ArpRig rig(settings(3, 1));
  rig.input(on(60), 0);
  rig.input(on(62), 0);
  rig.input(on(64), 0);
  // xorshift32 (13, 17, 5) from 625341585, each state mod 3, worked apart.
  std::vector<int> expected;
  uint32_t x = 625341585;
  const int notes[] = {60, 62, 64};
  for (int i = 0; i < 6; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    expected.push_back(notes[x % 3]);
  }
  EXPECT_EQ(rig.notesOn(rig.runTo(6 * 6000)), expected);
}

// Stopped at 0: steps every 6000 frames from the press; gate 0.5 ends a
// note 3000 frames after its step.
TEST(Arpeggiator, TiesAccentsAndGates) {
  ArpRig rig(settings(0, 1, "x-X."));
  rig.input(on(60, 100), 0);
  EXPECT_EQ(rig.runTo(24000), (std::vector<Ev>{{on(60, 100), 0},      // x, tied into the next step
                                               {off(60), 9000},        // the tie's own gate: 6000 + 3000
                                               {on(60, 127), 12000},   // X: 100 + 32 capped at 127
                                               {off(60), 15000}}));    // "." rests
}

TEST(Arpeggiator, ReleaseWithLatchOffStopsAndEndsTheTieAtTheLaterTime) {
  {
    ArpRig rig(settings(0, 1, "x-"));
    rig.input(on(60), 0);
    rig.runTo(1000);
    EXPECT_TRUE(rig.input(off(60), 1000));  // tied end 3000 lies later
    EXPECT_EQ(rig.runTo(30000), (std::vector<Ev>{{off(60), 3000}}));
  }
  {
    ArpRig rig(settings(0, 1, "x-"));
    rig.input(on(60), 0);
    rig.runTo(5000);
    EXPECT_TRUE(rig.input(0x003C90, 5000));  // note-on with velocity 0 is a release
    EXPECT_EQ(rig.runTo(30000), (std::vector<Ev>{{off(60), 5000}}));
  }
  {
    ArpSettings s = settings(0, 1);
    s.latch = true;  // released keys keep playing until a new press
    ArpRig rig(s);
    rig.input(on(60), 0);
    rig.input(off(60), 100);
    EXPECT_EQ(rig.notesOn(rig.runTo(18000)), (std::vector<int>{60, 60, 60}));
    rig.input(on(67), 18000);  // all keys were up: a fresh start drops 60
    EXPECT_EQ(rig.notesOn(rig.runTo(30000)), (std::vector<int>{67, 67}));
  }
}

TEST(Arpeggiator, AllNotesOffEndsTheGateAndPassesOn) {
  ArpRig rig(settings(0, 1, "x-"));
  rig.input(on(60), 0);
  rig.runTo(1000);
  EXPECT_FALSE(rig.input(0x007BB0, 1200));  // controller 123 is not taken
  EXPECT_FALSE(rig.input(0x0007B0, 1200));
  EXPECT_FALSE(rig.input(off(61), 1200));   // not held: not taken
  EXPECT_EQ(rig.runTo(30000), (std::vector<Ev>{{off(60), 1200}}));
}

// Playing from song frame 1000: the first step at the press, then the grid
// (steps at 6000, 12000 ...) with odd steps 0.5 x 0.5 / 4 beats = 1500
// frames late; engine frames are song frames - 1000.
TEST(Arpeggiator, StepsFollowTheTransportGridWithSwing) {
  ArpSettings s = settings(0, 1, "", 0.1);
  s.swing = 0.5;
  ArpRig rig(s);
  rig.transport.playing = 1;
  rig.transport.anchorFrame = 1000;
  rig.input(on(60), 0);
  std::vector<int64_t> steps;
  for (const Ev& e : rig.runTo(30000)) {
    if ((e.message & 0xF0) == 0x90) steps.push_back(e.frame);
  }
  EXPECT_EQ(steps, (std::vector<int64_t>{0, 6500, 11000, 18500, 23000}));
}

// Stopped, the step length comes from the map's tempo at the transport's
// position: 120 bpm up to beat 8 (4 s), then 60.
TEST(Arpeggiator, StoppedStepsAtTheMapsTempo) {
  for (const auto& [position, step] : {std::pair<int64_t, int64_t>{0, 6000}, {200000, 12000}}) {
    ArpRig rig(settings(0, 1));
    TempoPoint fast, slow;
    fast.bpm = 120.0;
    slow.bpm = 60.0;
    slow.beat = 8.0;
    buildTempoMap(rig.tempo, {fast, slow}, 120.0);
    rig.transport.anchorFrame = position;
    rig.input(on(60), 0);
    std::vector<int64_t> steps;
    for (const Ev& e : rig.runTo(4 * step)) {
      if ((e.message & 0xF0) == 0x90) steps.push_back(e.frame);
    }
    EXPECT_EQ(steps, (std::vector<int64_t>{0, step, 2 * step, 3 * step})) << position;
  }
}

TEST(Arpeggiator, SeventeenthKeyIsCountedAndDropped) {
  ArpRig rig(settings(0, 1));
  for (int k = 0; k < 17; ++k) EXPECT_TRUE(rig.input(on(40 + k), 0));
  EXPECT_EQ(rig.arps.tracks[0].heldCount, 16);
  EXPECT_EQ(rig.arps.tracks[0].overflows, 1u);
  EXPECT_FALSE(arpeggiatorInput(rig.arps, 1, on(60), 0));  // no such track
}

// ---- note repeat ----

struct RepeatRig {
  NoteRepeatTable table;
  TransportState transport;
  int64_t block = 0;

  RepeatRig() {
    ClickSettings click;
    click.beat = 0.5;  // 120 bpm
    prepareNoteRepeat(table, click, kRate);
  }
  std::vector<Ev> runTo(int64_t until) {
    return runBlocks<RepeatEvent, kRepeatEventsPerBlock>(transport, block, until, [&](auto&&... a) {
      return runNoteRepeat(table, a...);
    });
  }
};

TEST(NoteRepeat, RatesAreLimitedAndBadOnesRefused) {
  RepeatRig rig;
  const struct {
    double rate;
    bool ok;
    double kept;
  } cases[] = {{100.0, true, 64.0}, {0.1, true, 0.25}, {2.0, true, 2.0},
               {0.0, false, 0.0},   {-1.0, false, 0.0}, {std::nan(""), false, 0.0}, {INFINITY, false, 0.0}};
  for (const auto& c : cases) {
    rig.table.count = 0;
    EXPECT_EQ(setNoteRepeat(rig.table, 0, on(36), 0, c.rate, 0.0), c.ok) << c.rate;
    if (c.ok) {
      EXPECT_EQ(rig.table.entries[0].rate, c.kept) << c.rate;
    } else {
      EXPECT_EQ(rig.table.count, 0) << c.rate;
    }
  }
  rig.table.count = 0;
  for (int k = 0; k < 16; ++k) EXPECT_TRUE(setNoteRepeat(rig.table, 0, on(36 + k), 0, 1.0, 0.0));
  EXPECT_FALSE(setNoteRepeat(rig.table, 1, on(36), 0, 1.0, 0.0));
  EXPECT_EQ(rig.table.overflows, 1u);
}

// Playing from song frame 0, 2 hits a beat (12000 frames), swing 0.5 puts
// odd hits 3000 frames late; each hit's note-off comes 6000 frames after it.
TEST(NoteRepeat, HitsOnTheGridUntilReleased) {
  RepeatRig rig;
  rig.transport.playing = 1;
  ASSERT_TRUE(setNoteRepeat(rig.table, 3, on(36, 90, 9), 0, 2.0, 0.5));
  std::vector<Ev> first = rig.runTo(30000);
  EXPECT_EQ(first, (std::vector<Ev>{{on(36, 90, 9), 0},
                                    {off(36, 9), 6000},
                                    {on(36, 90, 9), 15000},
                                    {off(36, 9), 21000},
                                    {on(36, 90, 9), 24000}}));
  ASSERT_TRUE(setNoteRepeat(rig.table, 3, 0x002499, 30000, 0.0, 0.0));  // release
  EXPECT_EQ(rig.runTo(60000), (std::vector<Ev>{{off(36, 9), 30000}}));
  EXPECT_EQ(rig.table.count, 0);  // dropped once its last note-off went
}

TEST(NoteRepeat, StoppedHitsFollowTheFreeClock) {
  RepeatRig rig;
  ASSERT_TRUE(setNoteRepeat(rig.table, 0, on(40), 700, 4.0, 0.0));  // every 6000 frames from 700
  std::vector<int64_t> hits;
  for (const Ev& e : rig.runTo(20000)) {
    if ((e.message & 0xF0) == 0x90) hits.push_back(e.frame);
  }
  EXPECT_EQ(hits, (std::vector<int64_t>{700, 6700, 12700, 18700}));
  releaseNoteRepeats(rig.table);
  EXPECT_EQ(rig.runTo(40000), (std::vector<Ev>{{off(40), 21700}}));
}

}  // namespace
}  // namespace zent::engine::live
