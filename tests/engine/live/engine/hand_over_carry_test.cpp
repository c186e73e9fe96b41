// The carry at a graph take-over between two prepared engines: held
// MIDI-out notes kept on a route with the same port, channel and output or
// released through the new engine; the clock count kept or recomputed from
// the position under the new tempo map; arpeggiator keys by latch and on;
// note repeat renumbered; the event counters continuing from the old
// engine's totals, without the new engine's own blocks before the take-over;
// nothing allocated. Hand-worked.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/hand_over_carry.h"
#include "engine/live/engine/midi_generators.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/midi_sync.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

std::unique_ptr<LiveEngine> prepared(int32_t tracks, double bpm = 120.0) {
  Graph graph;
  graph.tracks.resize(static_cast<size_t>(tracks));
  for (Track& t : graph.tracks) {
    t.midiOut.on = true;
    t.midiOut.port = "Zent Test MIDI Out";
  }
  graph.tempo.push_back(TempoPoint{0, bpm});
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, 64);
  std::string error;
  EXPECT_TRUE(engine->prepare(graph, nullptr, {}, LiveEngineOptions{}, error)) << error;
  return engine;
}

struct Pair {
  std::unique_ptr<LiveEngine> previous = prepared(2), next = prepared(2);
  std::vector<MidiTestSend> sent;
  MidiOutSender sender;
  Pair() {
    sender.prepare(makeTestMidiOut([this](const MidiTestSend& s) { sent.push_back(s); }, true), 48000, 0, false);
    std::string error;
    EXPECT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0) << error;
    for (LiveEngine* e : {previous.get(), next.get()}) {
      e->midiOut.queue = &sender;
      for (MidiOutRouteState& r : e->midiOut.routes) r.port = 0;
    }
    next->trackMap = {0, 1};
    next->routeMap = {0, 1};
  }
};

TEST(HandOverCarry, HeldNotesStayOnAKeptRouteAndAreReleasedFromAGoneOne) {
  struct Case {
    const char* name;
    std::vector<int32_t> routeMap;
    uint8_t nextChannel;
    int32_t keptCount;  // notes held by the new route 0
    size_t released;    // note-offs and pedal ups sent
  };
  const Case cases[] = {
      {"same port, channel and output", {0, -1}, 0, 1, 0},
      {"no route with that port", {-1, -1}, 0, 0, 2},
      {"another channel", {0, -1}, 5, 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    MidiHeldNotes& held = p.previous->midiOut.routes[0].held;
    held.words[0] = uint64_t{1} << 60;  // note 60 on channel 0
    held.count = 1;
    held.sustain = 1;  // the pedal is down on channel 0
    p.next->routeMap = c.routeMap;
    p.next->midiOut.routes[0].channel = c.nextChannel;
    carryHandOver(*p.next, *p.previous);
    EXPECT_EQ(p.next->midiOut.routes[0].held.count, c.keptCount);
    p.sender.pump(0);
    size_t messages = 0;
    for (const MidiTestSend& s : p.sent) messages += s.flush ? 0 : 1;
    EXPECT_EQ(messages, c.released);
    if (c.released > 0) {
      EXPECT_EQ(p.previous->midiOut.routes[0].held.count, 0);
    }
  }
}

TEST(HandOverCarry, TheClockCountFollowsThePositionUnderTheNewTempo) {
  struct Case {
    const char* name;
    double bpm;
    int64_t tick;  // after the carry
  };
  // Carried: position 48000 (1 s) with tick 48 (2 beats at 120 bpm).
  const Case cases[] = {
      {"the same tempo keeps the count", 120.0, 48},
      {"60 bpm puts tick 48 at 2 s, past the tolerance: recomputed", 60.0, 24},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<LiveEngine> previous = prepared(1), next = prepared(1, c.bpm);
    previous->midiOut.sync.expected = 48000;
    previous->midiOut.sync.clockTick = 48;
    previous->midiOut.sync.quarterFrame = 100;  // 480 frames each at 25 fps
    carryHandOver(*next, *previous);
    EXPECT_EQ(next->midiOut.sync.expected, 48000);
    EXPECT_EQ(next->midiOut.sync.clockTick, c.tick);
    EXPECT_EQ(next->midiOut.sync.quarterFrame, 100);
  }
  // A stopped transport carries its counts as they are.
  std::unique_ptr<LiveEngine> previous = prepared(1), next = prepared(1, 60.0);
  previous->midiOut.sync.clockTick = 48;
  carryHandOver(*next, *previous);
  EXPECT_EQ(next->midiOut.sync.clockTick, 48);
}

TEST(HandOverCarry, ArpeggiatorKeysFollowLatchAndOn) {
  struct Case {
    const char* name;
    bool on, latch;
    std::vector<uint8_t> notes;
    bool running;
  };
  const Case cases[] = {
      {"latched keeps every key", true, true, {60, 64, 67}, true},
      {"unlatched keeps the keys held down", true, false, {60, 67}, true},
      {"switched off drops them", false, false, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    Arpeggiator& old = p.previous->midiGenerators()->arps.tracks[0];
    old.on = true;
    old.running = true;
    old.heldCount = 3;
    old.held[0] = {60, 100, 0, true, 0};
    old.held[1] = {64, 100, 0, false, 10};
    old.held[2] = {67, 100, 0, true, 20};
    old.stepCounter = 9;
    Arpeggiator& mine = p.next->midiGenerators()->arps.tracks[0];
    mine.on = c.on;
    mine.latch = c.latch;
    mine.octaves = 3;
    carryHandOver(*p.next, *p.previous);
    const Arpeggiator& a = p.next->midiGenerators()->arps.tracks[0];
    ASSERT_EQ(a.heldCount, static_cast<int32_t>(c.notes.size()));
    for (size_t k = 0; k < c.notes.size(); ++k) EXPECT_EQ(a.held[k].note, c.notes[k]);
    EXPECT_EQ(a.running, c.running);
    EXPECT_EQ(a.octaves, 3);         // its own settings
    EXPECT_EQ(a.stepCounter, 9);     // the old run state
  }
}

TEST(HandOverCarry, NoteRepeatIsRenumberedAndCountersContinue) {
  Pair p;
  NoteRepeatTable& old = p.previous->midiGenerators()->repeat;
  old.count = 2;
  old.entries[0].track = 0;
  old.entries[0].note = 36;
  old.entries[1].track = 1;
  old.entries[1].note = 38;
  p.next->trackMap = {1, -1};  // the new track 0 continues the old track 1; the old track 0 is gone
  p.next->midiGenerators()->repeat.count = 1;
  // Both tracks have nothing to play: each skips every block.
  std::vector<double> left(64), right(64);
  auto run = [&](LiveEngine& engine, int blocks) {
    for (int b = 0; b < blocks; ++b) engine.process(nullptr, left.data(), right.data());
  };
  p.previous->dropouts.store(5);
  p.previous->carryCounters(7, 3, 20);  // as taken over from an engine before it
  run(*p.previous, 3);
  EXPECT_EQ(p.previous->skippedBlocks(), 26u);
  // A block that ran past its period counts late; under load that can add
  // to the totals, which the next engine must carry all the same.
  const uint64_t late = p.previous->lateBlocks();
  const uint64_t waits = p.previous->aheadWaits();
  EXPECT_GE(late, 7u);
  EXPECT_GE(waits, 3u);
  run(*p.next, 5);  // its preroll, which the device never played
  EXPECT_EQ(p.next->skippedBlocks(), 10u);
  long allocations = 0;
  {
    test::CountAllocations count;
    carryHandOver(*p.next, *p.previous);
    allocations = count.count();
  }
  EXPECT_EQ(allocations, 0);
  const NoteRepeatTable& repeat = p.next->midiGenerators()->repeat;
  ASSERT_EQ(repeat.count, 1);
  EXPECT_EQ(repeat.entries[0].track, 0);
  EXPECT_EQ(repeat.entries[0].note, 38);
  EXPECT_EQ(p.next->dropouts.load(), 5u);
  EXPECT_EQ(p.next->lateBlocks(), late);
  EXPECT_EQ(p.next->aheadWaits(), waits);
  EXPECT_EQ(p.next->skippedBlocks(), 26u);
  run(*p.next, 2);
  EXPECT_EQ(p.next->skippedBlocks(), 30u);
}

}  // namespace
}  // namespace zent::engine::live
