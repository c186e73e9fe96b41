// MIDI out of the live engine through the sender's test system, read back
// with the due times it reports (turned into frames): clock, pointer,
// Start/Stop/Continue and time code for transport moves against
// midi_sync_reference.py; the routes' held notes, sustain and chase against
// sequences worked by hand; the engine sending both while heard, nothing
// while not, and allocating nothing on the device thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/live/devices/midi_out_backends.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_out_routes.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/midi_sync.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/run_program.h"

namespace zent::engine::live {
namespace {

constexpr int64_t kT0 = 1'000'000'000'000;

struct Sent {
  int64_t frame;
  int32_t port;
  uint32_t message;
  bool operator==(const Sent&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "{" << s.frame << ", " << s.port << ", 0x" << std::hex << s.message << std::dec << "}";
}

// A sender on the test system with both outputs open and frame 0 at kT0;
// every message comes back as the frame it is due at.
struct Wire {
  std::vector<MidiTestSend> records;
  MidiOutSender sender;
  int32_t rate;

  explicit Wire(int32_t r) : rate(r) {
    sender.prepare(makeTestMidiOut([this](const MidiTestSend& s) { records.push_back(s); }, true), rate, 0, false);
    std::string error;
    EXPECT_EQ(sender.openOutput("Zent Test MIDI Out", error), 0) << error;
    EXPECT_EQ(sender.openOutput("Zent Test MIDI Out 2", error), 1) << error;
    sender.addClockPair(0, kT0);
  }

  std::vector<Sent> take() {
    sender.pump(kT0);
    std::vector<Sent> out;
    for (const MidiTestSend& r : records) {
      if (r.flush) continue;
      const double frames = static_cast<double>(r.atNs - kT0) * rate / 1e9;
      out.push_back({std::llround(frames), r.port, r.midi});
    }
    records.clear();
    return out;
  }
};

// ---- clock and time code against the reference script ----

// What midi_sync_reference.py prints for one case.
struct Script {
  Graph g;
  int32_t clock = 0, mtc = 0, block = 0, blocks = 0;
  int64_t latency = 0;
  double bpm = 120.0;
  std::vector<std::pair<int64_t, TransportState>> moves;
  MidiOutRoute events;
  std::vector<Sent> expected;

  explicit Script(const char* name) {
    const std::string script = test::sourceDir() + "/tests/engine/live/engine/midi_sync_reference.py";
    const test::ProgramResult run = test::runProgram("/usr/bin/python3", {script, name});
    EXPECT_EQ(run.exitStatus, 0) << run.errors;
    std::istringstream lines(run.output);
    std::string word;
    g.sync.on = true;
    while (lines >> word) {
      if (word == "setup") {
        lines >> g.rate >> g.sync.rate >> bpm >> clock >> mtc >> block >> latency;
      } else if (word == "state") {
        int64_t b = 0;
        int playing = 0, looping = 0;
        TransportState s;
        lines >> b >> s.anchorFrame >> playing >> looping >> s.loopStart >> s.loopEnd >> s.stopAt;
        s.anchorBlock = b;
        s.playing = static_cast<uint8_t>(playing);
        s.looping = static_cast<uint8_t>(looping);
        moves.emplace_back(b, s);
      } else if (word == "blocks") {
        lines >> blocks;
      } else if (word == "event") {
        int64_t frame = 0;
        int32_t message = 0;
        lines >> frame >> message;
        events.frames.push_back(frame);
        events.messages.push_back(message);
      } else if (word == "expect") {
        Sent e{};
        lines >> e.frame >> e.port >> e.message;
        expected.push_back(e);
      }
    }
    EXPECT_GT(blocks, 0) << run.output;
  }

  // Runs every block's segments through `one`, collecting what the wire
  // sends in due-time order.
  template <typename Block>
  std::vector<Sent> play(Wire& wire, Block one) {
    std::vector<Sent> got;
    size_t move = 0;
    TransportState transport;
    for (int64_t b = 0; b < blocks; ++b) {
      if (move < moves.size() && moves[move].first == b) transport = moves[move++].second;
      TransportSegment segments[2];
      const int32_t count = splitBlockAtTransport(transport, b, block, segments);
      one(transport, segments, count, latency + b * block);
      for (const Sent& s : wire.take()) got.push_back(s);
    }
    // Messages come due in time order whatever order they were queued in.
    std::stable_sort(got.begin(), got.end(), [](const Sent& x, const Sent& y) { return x.frame < y.frame; });
    return got;
  }

  void compare(const std::vector<Sent>& got) const {
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i]) << "message " << i;
  }
};

class SyncReference : public ::testing::TestWithParam<const char*> {};

TEST_P(SyncReference, MatchesTheScript) {
  Script script(GetParam());
  if (script.clock != 0) script.g.sync.clock = {"clock"};
  if (script.mtc != 0) script.g.sync.mtc = {"time code"};
  TempoPoint point;
  point.bpm = script.bpm;
  script.g.tempo = {point};
  MidiSyncSetup setup;
  setUpMidiSync(setup, script.g);
  MidiSyncState state;
  state.clockPortCount = 1;
  state.clockPorts[0] = 0;
  state.timeCodePortCount = 1;
  state.timeCodePorts[0] = 1;
  Wire wire(script.g.rate);
  script.compare(script.play(wire, [&](const TransportState& transport, const TransportSegment* segments,
                                       int32_t count, int64_t time) {
    for (int32_t k = 0; k < count; ++k) {
      runMidiSync(setup, state, segments[k], time + segments[k].offset, transport, wire.sender);
    }
  }));
  EXPECT_EQ(wire.sender.dropped(), 0u);
}

class RouteReference : public ::testing::TestWithParam<const char*> {};

TEST_P(RouteReference, MatchesTheScript) {
  Script script(GetParam());
  script.events.on = true;
  MidiOutRouteState route;
  buildMidiOutRoute(route, script.events);
  route.port = 1;
  Wire wire(script.g.rate);
  script.compare(script.play(wire, [&](const TransportState&, const TransportSegment* segments, int32_t count,
                                       int64_t time) { runMidiOutRoute(route, segments, count, time, &wire.sender); }));
}

INSTANTIATE_TEST_SUITE_P(Moves, RouteReference, ::testing::Values("SustainHeldAtStop", "JumpChasesLanes"),
                         [](const auto& info) { return std::string(info.param); });

INSTANTIATE_TEST_SUITE_P(Moves, SyncReference,
                         ::testing::Values("StartFromZero", "LoopWrapShorterThanJump", "LocateWhileStopped",
                                           "JumpWhilePlayingThenStop", "SmallJumpAheadKeepsClock",
                                           "StopAtInsideBlock", "DropFrameTenMinutes", "DropFrameFromZero",
                                           "ThirtyFramesAnHourIn"),
                         [](const auto& info) { return std::string(info.param); });

// Hand-worked pieces of the time code: 29.97 at count 17982 is 00:10:00;00
// (18 labels skipped), counts 0 and 1 of a ten-minute block skip none, and
// count 1800 is 00:01:00;02.
TEST(TimeCode, DropFrameLabels) {
  const struct {
    int64_t q;
    double fps;
    uint32_t data;
  } cases[] = {
      {71928 + 4, 29.97, 0x40 | 10},  // minutes low nibble of 00:10:00;00
      {71928 + 0, 29.97, 0x00},       // frames 0
      {71928 + 7, 29.97, 0x70 | 4},   // rate code 29.97, hours high bit 0
      {0, 29.97, 0x00},
      {1, 29.97, 0x10},
      {7200 + 0, 29.97, 0x02},        // count 1800: frame label 2
      {7200 + 4, 29.97, 0x41},        // minute 1
      {7, 24.0, 0x70},
      {7, 25.0, 0x72},
      {7, 30.0, 0x76},
      {8 * 15 + 0, 30.0, 0x00 | 0},   // count 30 at 30 fps: frame 0
      {8 * 15 + 2, 30.0, 0x20 | 1},   // second 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(timeCodeQuarterFrame(c.q, c.fps), 0xF1u | c.data << 8) << c.q << " at " << c.fps;
  }
}

// ---- routes ----

struct RouteRig {
  MidiOutRoute events;
  MidiOutRouteState route;
  Wire wire{48000};

  explicit RouteRig(std::vector<std::pair<int64_t, int32_t>> list) {
    events.on = true;
    for (const auto& [frame, message] : list) {
      events.frames.push_back(frame);
      events.messages.push_back(message);
    }
    buildMidiOutRoute(route, events);
    route.port = 1;
  }

  // One 64-frame block at song position `from` (playing or not), sent from
  // queue frame `time`.
  std::vector<Sent> block(int64_t from, bool playing, int64_t time) {
    TransportSegment s{from, 0, 64, static_cast<uint8_t>(playing ? 1 : 0)};
    runMidiOutRoute(route, &s, 1, time, &wire.sender);
    return wire.take();
  }
};

TEST(MidiOutRoutes, StopWithSustainSendsNoteOffsThenPedalUp) {
  RouteRig rig({{10, 0x403C91},    // C4 on, channel 1
                {20, 0x7F40B1},    // sustain down, channel 1
                {30, 0x504890},    // C5 on, channel 0
                {40, 0x7F40B3}});  // sustain down, channel 3
  EXPECT_EQ(rig.block(0, true, 1000),
            (std::vector<Sent>{{1010, 1, 0x403C91}, {1020, 1, 0x7F40B1}, {1030, 1, 0x504890}, {1040, 1, 0x7F40B3}}));
  EXPECT_EQ(rig.route.held.count, 2);
  // Word 0 (channel 0, notes below 64) is empty; word 1 holds 72 = 64 + 8,
  // word 2 holds 60 on channel 1.
  EXPECT_EQ(rig.block(64, false, 1064),
            (std::vector<Sent>{{1064, 1, 0x004880}, {1064, 1, 0x003C81}, {1064, 1, 0x0040B1}, {1064, 1, 0x0040B3}}));
  EXPECT_EQ(rig.route.held.count, 0);
  EXPECT_EQ(rig.route.held.sustain, 0);
  EXPECT_EQ(rig.route.expected, -1);
  EXPECT_TRUE(rig.block(64, false, 1128).empty());  // nothing left to release
}

TEST(MidiOutRoutes, NoteOffOnlyForHeldNotes) {
  RouteRig rig({{5, 0x003C80},     // off for a note never on: not sent
                {6, 0x403C90},     // on
                {7, 0x003C90},     // on with velocity 0: an off, sent
                {8, 0x003C80},     // again: not held any more
                {9, 0x00C5}});     // program change: sent as it is
  EXPECT_EQ(rig.block(0, true, 0), (std::vector<Sent>{{6, 1, 0x403C90}, {7, 1, 0x003C90}, {9, 1, 0x00C5}}));
  EXPECT_EQ(rig.route.held.count, 0);
}

TEST(MidiOutRoutes, JumpReleasesAndChasesControllersPressureAndBend) {
  RouteRig rig({{0, 0x0107B0},     // volume 1
                {10, 0x403C90},    // note on
                {20, 0x0207B0},    // volume 2
                {30, 0x100AB0},    // pan 16
                {40, 0x2000E0},    // bend
                {50, 0x30D0},      // pressure 0x30
                {300, 0x0307B0},   // volume 3 (after the jump's position)
                {300, 0x403E90}});
  rig.block(0, true, 0);
  // A jump to 200: the note ends, then each lane's last value before 200
  // is sent again, lanes in the order they first appear.
  EXPECT_EQ(rig.block(200, true, 64),
            (std::vector<Sent>{{64, 1, 0x003C80}, {64, 1, 0x0207B0}, {64, 1, 0x100AB0}, {64, 1, 0x2000E0},
                               {64, 1, 0x30D0}}));
  EXPECT_EQ(rig.route.expected, 264);
  // Continues: no chase, the events of 264..327 only.
  EXPECT_EQ(rig.block(264, true, 128), (std::vector<Sent>{{164, 1, 0x0307B0}, {164, 1, 0x403E90}}));
}

TEST(MidiOutRoutes, DisabledOrPortlessRoutesHoldNothing) {
  RouteRig rig({{0, 0x403C90}});
  rig.route.enabled = false;
  EXPECT_TRUE(rig.block(0, true, 0).empty());
  rig.route.enabled = true;
  rig.route.port = -1;
  EXPECT_TRUE(rig.block(0, true, 0).empty());
  rig.route.port = 5;  // not open: the queue drops it, the route still holds the note
  rig.block(0, true, 0);
  EXPECT_TRUE(rig.wire.take().empty());
  EXPECT_EQ(rig.route.held.count, 1);
  releaseHeldNotes(rig.route, 0, nullptr);
  EXPECT_EQ(rig.route.held.count, 0);
}

// ---- through the engine ----

Graph syncedGraph() {
  Graph g;
  g.rate = 48000;
  Track t;
  t.fader = AutomatedValue(1.0);
  t.midiOut.on = true;
  t.midiOut.frames = {0, 100, 24000};
  t.midiOut.messages = {0x403C90, 0x003C80, 0x404090};
  g.tracks = {t};
  g.sync.on = true;
  g.sync.clock = {"a"};
  g.sync.mtc = {"b"};
  return g;
}

struct EngineRig {
  std::unique_ptr<LiveEngine> engine;
  Wire wire{48000};
  std::vector<double> left = std::vector<double>(64), right = std::vector<double>(64);

  explicit EngineRig(int precision, const Graph& graph = syncedGraph()) {
    makeLiveEngine(engine, precision);
    LiveEngineOptions o;
    o.block = 64;
    o.threads = 1;
    o.ahead = 0;
    std::string error;
    EXPECT_TRUE(engine->prepare(graph, nullptr, {}, o, error)) << error;
    EXPECT_TRUE(engine->start(error)) << error;
    engine->midiOut.queue = &wire.sender;
    engine->midiOut.routes[0].port = 1;
    engine->midiOut.sync.clockPorts[0] = 0;
    engine->midiOut.sync.clockPortCount = 1;
    engine->midiOut.sync.timeCodePorts[0] = 0;
    engine->midiOut.sync.timeCodePortCount = 1;
  }
  ~EngineRig() { engine->stop(); }
  void blocks(int count) {
    for (int i = 0; i < count; ++i) engine->process(nullptr, left.data(), right.data());
  }
};

class EngineMidiOut : public ::testing::TestWithParam<int> {};

TEST_P(EngineMidiOut, PlaysRoutesAndSyncWhileHeard) {
  EngineRig rig(GetParam());
  rig.blocks(2);  // stopped at 0: one pointer
  EXPECT_EQ(rig.wire.take(), (std::vector<Sent>{{0, 0, 0x00F2}}));
  LiveCommand play;
  play.type = static_cast<uint8_t>(CommandType::play);
  ASSERT_TRUE(rig.engine->pushCommand(play));
  rig.blocks(1);  // block 2 starts at song frame 0
  const std::vector<Sent> first = rig.wire.take();
  ASSERT_GE(first.size(), 4u);
  EXPECT_EQ(first[0], (Sent{128, 1, 0x403C90}));  // the route's note, then the sync
  EXPECT_EQ(first[1], (Sent{128, 0, 0xFA}));      // Start
  EXPECT_EQ(first[2], (Sent{128, 0, 0xF8}));      // the first tick
  EXPECT_EQ(first[3], (Sent{128, 0, 0x00F1}));    // quarter frame 0
  rig.engine->heard = false;
  rig.blocks(400);
  EXPECT_TRUE(rig.wire.take().empty());
}

TEST_P(EngineMidiOut, NoAllocationOnTheDeviceThread) {
  EngineRig rig(GetParam());
  LiveCommand play;
  play.type = static_cast<uint8_t>(CommandType::play);
  ASSERT_TRUE(rig.engine->pushCommand(play));
  rig.blocks(1);
  rig.wire.take();
  long allocations = 0;
  for (int i = 0; i < 40; ++i) {
    {
      test::CountAllocations count;
      rig.blocks(50);  // 2000 frames: ticks, quarter frames and the notes
      allocations += count.count();
    }
    rig.wire.take();
  }
  EXPECT_EQ(allocations, 0);
}

// "midi" commands with the echo flag leave through the track's route on its
// channel (channel 5 here), a note with a length with its note-off; bit 24
// keeps the message's own channel; no flag, no echo.
TEST_P(EngineMidiOut, EchoesPlayedMessagesOnTheRoutesChannel) {
  Graph g = syncedGraph();
  g.sync.on = false;
  g.tracks[0].midiOut.channel = 5;
  EngineRig rig(GetParam(), g);
  rig.blocks(3);
  auto midi = [](uint32_t message, int64_t length, bool echo) {
    return makeMidi({.track = 0, .message = message, .length = length, .echo = echo});
  };
  ASSERT_TRUE(rig.engine->pushCommand(midi(0x403C90, 480, true)));
  ASSERT_TRUE(rig.engine->pushCommand(midi(0x1407B3, 0, true)));
  ASSERT_TRUE(rig.engine->pushCommand(midi(0x1000000u | 0x1407B3, 0, true)));
  ASSERT_TRUE(rig.engine->pushCommand(midi(0x403E90, 0, false)));
  rig.blocks(1);  // block 3
  EXPECT_EQ(rig.wire.take(),
            (std::vector<Sent>{{192, 1, 0x403C95}, {192, 1, 0x1407B5}, {192, 1, 0x1407B3}, {672, 1, 0x003C85}}));
}

// A processor on a live track that takes every message.
class MidiTaker final : public Processor {
 public:
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* in, double* const* out, int32_t frames) override {
    for (int c = 0; c < 2; ++c) std::copy(in[c], in[c] + frames, out[c]);
  }
  bool queueMidi(uint32_t message, int64_t) override {
    taken.push_back(message);
    return true;
  }
  std::vector<uint32_t> taken;
};

// The arpeggiator takes the played key (reported, not echoed) and plays its
// steps into the track's processor and out through the route; a repeat pad
// does the same with its hits, each one reported.
TEST_P(EngineMidiOut, GeneratorsPlayIntoTheTrackAndOut) {
  Graph g = syncedGraph();
  g.sync.on = false;
  g.tracks[0].midiOut.frames.clear();
  g.tracks[0].midiOut.messages.clear();
  g.tracks[0].arp.on = true;
  g.tracks[0].arp.per = 4.0;  // 6000 frames a step at the default 120 bpm
  g.tracks[0].arp.gate = 0.5;
  g.tracks.push_back(g.tracks[0]);
  g.tracks[1].arp.on = false;
  MidiTaker arpTaker, padTaker;
  std::vector<LiveTrackSetup> setups(2);
  setups[0].live = setups[1].live = true;
  setups[0].extraProcessors = {&arpTaker};
  setups[1].extraProcessors = {&padTaker};
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  LiveEngineOptions o;
  o.block = 64;
  o.threads = 1;
  o.ahead = 0;
  std::string error;
  ASSERT_TRUE(engine->prepare(g, nullptr, setups, o, error)) << error;
  Wire wire(48000);
  engine->midiOut.queue = &wire.sender;
  engine->midiOut.routes[0].port = 0;
  engine->midiOut.routes[1].port = 1;
  ASSERT_TRUE(engine->pushCommand(makeMidi({.track = 0, .message = 0x643C90, .echo = true})));
  // 3000 frames a hit.
  ASSERT_TRUE(engine->pushCommand(makeRepeat({.track = 1, .message = 0x502499, .perBeat = 8.0})));
  std::vector<double> left(64), right(64);
  for (int k = 0; k < 200; ++k) engine->process(nullptr, left.data(), right.data());  // 12800 frames
  EXPECT_EQ(arpTaker.taken, (std::vector<uint32_t>{0x643C90, 0x3C80, 0x643C90, 0x3C80, 0x643C90}));
  EXPECT_EQ(padTaker.taken.size(), 9u);  // hits at 0, 3000 ... 12000 with an off between
  std::vector<Sent> arpOut, padOut;
  for (const Sent& s : wire.take()) (s.port == 0 ? arpOut : padOut).push_back(s);
  EXPECT_EQ(arpOut, (std::vector<Sent>{{0, 0, 0x643C90}, {3000, 0, 0x3C80}, {6000, 0, 0x643C90},
                                       {9000, 0, 0x3C80}, {12000, 0, 0x643C90}}));
  ASSERT_EQ(padOut.size(), 9u);
  EXPECT_EQ(padOut[0], (Sent{0, 1, 0x502490}));  // the route's channel 0
  EXPECT_EQ(padOut[1], (Sent{1500, 1, 0x2480}));
  EXPECT_EQ(padOut[2], (Sent{3000, 1, 0x502490}));
  MidiReport report;
  int keys = 0, hits = 0;
  while (engine->takeReport(report)) {
    keys += report.track == 0 ? 1 : 0;
    hits += report.track == 1 ? 1 : 0;
  }
  EXPECT_EQ(keys, 1);
  EXPECT_EQ(hits, 9);
}

INSTANTIATE_TEST_SUITE_P(Precisions, EngineMidiOut, ::testing::Values(32, 64));

}  // namespace
}  // namespace zent::engine::live
