// Commands reaching a playing engine: the engine ring's capacity and order,
// what each track command changes (and what it must leave alone), where a
// split track's commands land, taps and slot switches, a stop behind blocks
// rendered ahead with its fades, and the scope's crossfade weights. Both
// precisions. The records here are written field by field, as the session's
// tests read them, so each reader is checked against the record's layout;
// at compile time, each type's reader gives back what its maker wrote.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/registry/registry.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;

// Every field of a case has a value of its own, so a reader that takes
// another field than its maker wrote, or a maker that names another type,
// fails to compile.
template <typename P>
constexpr bool roundTrips(CommandType type, LiveCommand (*make)(const P&, LiveCommand),
                          P (*read)(const LiveCommand&), const P& p) {
  static_assert(std::is_trivially_copyable_v<P>);
  const LiveCommand c = make(p, LiveCommand{});
  return commandType(c) == type && read(c) == p;
}
static_assert(commandType(makePlay()) == CommandType::play && commandType(makeStop()) == CommandType::stop);
static_assert(roundTrips(CommandType::locate, makeLocate, readLocate, {48000}));
static_assert(roundTrips(CommandType::loop, makeLoop, readLoop, {true, 96, 960}));
static_assert(roundTrips(CommandType::fader, makeFader, readFader, {3, 0.5}));
static_assert(roundTrips(CommandType::vca, makeVca, readVca, {4, 0.25}));
static_assert(roundTrips(CommandType::pan, makePan, readPan, {2, 7, -0.5}));
static_assert(roundTrips(CommandType::mute, makeMute, readMute, {5, true}));
static_assert(roundTrips(CommandType::param, makeParam, readParam, {1, 2, 3, 0.75}));
static_assert(roundTrips(CommandType::stage, makeStage, readStage, {6, 5, 4, 3, -30.0, -12.0, true}));
static_assert(roundTrips(CommandType::send, makeSend, readSend, {1, 3, 2, 0.125}));
static_assert(roundTrips(CommandType::monitor, makeMonitor, readMonitor, {7, true}));
static_assert(roundTrips(CommandType::mode, makeMode, readMode, {2, 9, 3}));
static_assert(roundTrips(CommandType::touch, makeTouch, readTouch, {3, 4, true, 0.5, 0.25}));
static_assert(roundTrips(CommandType::write, makeWrite, readWrite, {8, 6, true, -0.5, 0.75}));
static_assert(roundTrips(CommandType::click, makeClick, readClick, {true}));
static_assert(roundTrips(CommandType::input, makeInput, readInput, {9, true, false, 0.5, 1}));
static_assert(roundTrips(CommandType::stopAt, makeStopAt, readStopAt, {24000}));
static_assert(roundTrips(CommandType::countIn, makeCountIn, readCountIn, {4, 0.5, 3}));
static_assert(roundTrips(CommandType::midi, makeMidi, readMidi, {2, 0x1403c90u, 480, true, -2.0, 9600}));
static_assert(roundTrips(CommandType::window, makeWindow, readWindow, {480, 960}));
static_assert(roundTrips(CommandType::tap, makeTap, readTap, {1, 2, 15, true, 7}));
static_assert(roundTrips(CommandType::loudness, makeLoudness, readLoudness, {3.0}));
static_assert(roundTrips(CommandType::slot, makeSlot, readSlot, {1, 2, 480}));
static_assert(roundTrips(CommandType::repeat, makeRepeat, readRepeat, {3, 0x643c90u, 8.0, 0.25}));
static_assert(roundTrips(CommandType::listen, makeListen, readListen, {4, true}));
static_assert(roundTrips(CommandType::meter, makeMeter, readMeter, {5, true}));

std::vector<Source> sines(int channels) {
  std::vector<Source> out;
  Audio a;
  a.rate = kRate;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(20000));
  for (int c = 0; c < channels; ++c) {
    for (size_t i = 0; i < a.channels[static_cast<size_t>(c)].size(); ++i) {
      a.channels[static_cast<size_t>(c)][i] = 0.5 * std::sin(0.01 * (c + 1) * static_cast<double>(i));
    }
  }
  out.emplace_back(std::move(a));
  return out;
}

Track clipTrack() {
  Track t;
  t.fader = AutomatedValue(1.0);
  Clip c;
  c.length = 20000;
  t.clips.push_back(c);
  return t;
}

Insert comp() {
  Insert i;
  i.stage.processor = "zent-comp";
  return i;
}

struct Rig {
  std::vector<Source> sources = sines(2);
  std::unique_ptr<LiveEngine> engine;
  std::vector<double> left, right;

  Rig(const Graph& g, int precision, LiveEngineOptions o, const std::vector<LiveTrackSetup>& setups = {}) {
    makeLiveEngine(engine, precision);
    std::string error;
    EXPECT_TRUE(engine->prepare(g, &sources, setups, o, error)) << error;
    EXPECT_TRUE(engine->start(error)) << error;
    left.assign(static_cast<size_t>(o.block), 0.0);
    right = left;
  }
  ~Rig() { engine->stop(); }

  void block() { engine->process(nullptr, left.data(), right.data()); }
  template <typename T>
  Engine<T>& as() {
    return static_cast<Engine<T>&>(*engine);
  }
};

Graph oneTrack() {
  Graph g;
  g.rate = kRate;
  g.tracks = {clipTrack()};
  return g;
}

LiveEngineOptions options(int32_t block = 64, int32_t threads = 1, int32_t ahead = 0) {
  LiveEngineOptions o;
  o.block = block;
  o.threads = threads;
  o.ahead = ahead;
  o.initialTransport.playing = 1;
  return o;
}

class Commands : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, Commands, ::testing::Values(32, 64));

template <typename T>
const Track& trackOf(Rig& rig, size_t t) {
  return rig.as<T>().graphCopy().tracks[t];
}

template <typename T>
void ringHoldsTwoHundredFiftySixInOrder(int precision) {
  Rig rig(oneTrack(), precision, options());
  for (int32_t k = 0; k < 256; ++k) {
    const LiveCommand c = makeWindow({k, 1000 + k});
    ASSERT_TRUE(rig.engine->pushCommand(c)) << k;
  }
  EXPECT_FALSE(rig.engine->pushCommand(makeWindow({0, 0})));
  rig.block();
  EXPECT_EQ(rig.as<T>().recordFrom(), 255);
  EXPECT_EQ(rig.as<T>().recordTo(), 1255);
  EXPECT_TRUE(rig.engine->pushCommand(makeWindow({0, 0})));
}

TEST_P(Commands, TheRingTakesTwoHundredFiftySixAndAppliesThemInOrder) {
  if (GetParam() == 32) {
    ringHoldsTwoHundredFiftySixInOrder<float>(32);
  } else {
    ringHoldsTwoHundredFiftySixInOrder<double>(64);
  }
}

// One track command, what it should leave in the track.
struct TrackCase {
  const char* name;
  LiveCommand cmd;
  double (*read)(const Track&);
  double expected;
};

double faderOf(const Track& t) { return t.fader.segments.empty() ? t.fader.value : t.fader.segments[0].startValue; }

template <typename T>
void trackCommands(int precision) {
  auto pan = [](int32_t side, double v) { return makePan({0, side, v}); };
  auto send = [](int32_t what, double v) { return makeSend({0, 0, what, v}); };
  const TrackCase cases[] = {
      {"fader", makeFader({0, 0.3}), faderOf, 0.3},
      {"pan main clamped", pan(0, -4.0), [](const Track& t) { return t.pan.segments[0].startValue; }, -1.0},
      {"pan right on a mono track", pan(2, 0.4), [](const Track& t) { return t.panRight.segments[0].endValue; }, 0.4},
      {"lfe 5", pan(8, 5.0), [](const Track& t) { return t.surround.lfe.value; }, 3.1622776601683795},
      {"width clamped", pan(6, -1.0), [](const Track& t) { return t.surround.width.value; }, 0.0},
      {"mute", makeMute({0, false}), [](const Track& t) { return t.audible; }, 0.0},
      {"a mute leaves the static mute gain", makeMute({0, false}), [](const Track& t) { return t.muteGain.value; },
       1.0},
      {"send level", send(0, 0.6), [](const Track& t) { return t.sends[0].level.value; }, 0.6},
      {"send pan clamped", send(1, 2.0), [](const Track& t) { return t.sends[0].pan; }, 1.0},
      {"send halo clamped", send(2, 3.0), [](const Track& t) { return t.sends[0].halo; }, 1.0},
      {"vca", makeVca({0, 0.5}), [](const Track& t) { return t.vca.value; }, 0.5},
      {"listen", makeListen({0, true}), [](const Track& t) { return t.listening; }, 1.0},
      {"meter pre", makeMeter({0, true}), [](const Track& t) { return t.meterPre; }, 1.0},
      {"a track past the last", makeFader({3, 0.3}), faderOf, 1.0},
  };
  for (const TrackCase& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = oneTrack();
    g.tracks[0].monoLaw = true;
    g.buses = 1;
    Send s;
    s.bus = 0;
    g.tracks[0].sends.push_back(s);
    Rig rig(g, precision, options());
    ASSERT_TRUE(rig.engine->pushCommand(c.cmd));
    rig.block();
    EXPECT_EQ(c.read(trackOf<T>(rig, 0)), c.expected);
  }
}

TEST_P(Commands, TrackCommandsChangeTheirLanes) {
  if (GetParam() == 32) {
    trackCommands<float>(32);
  } else {
    trackCommands<double>(64);
  }
}

// One track at the graph's "audible", with a MIDI out.
Graph graphAt(double audible) {
  Graph g = oneTrack();
  g.tracks[0].audible = audible;
  g.tracks[0].midiOut.on = true;
  return g;
}

// A mute reaches the strip at the next block and glides to silence over
// 10 ms (480 frames), from then on playing exactly as a graph "audible" of 0
// does; an unmute glides back to the graph's "audible". The track's MIDI out
// follows: never out while muted, nor after an unmute when the graph's
// "audible" is 0.
void muteGlidesAsAudible(int precision) {
  Rig live(graphAt(0.5), precision, options()), plain(graphAt(0.5), precision, options()),
      silent(graphAt(0.0), precision, options());
  Rig* rigs[] = {&live, &plain, &silent};
  auto blocks = [&](int count) {
    for (int k = 0; k < count; ++k) {
      for (Rig* rig : rigs) rig->block();
    }
  };
  auto sameAs = [&live](const Rig& other) { return live.left == other.left && live.right == other.right; };
  blocks(4);
  ASSERT_TRUE(sameAs(plain));
  ASSERT_TRUE(live.engine->pushCommand(makeMute({0, false})));
  ASSERT_TRUE(silent.engine->pushCommand(makeMute({0, false})));
  blocks(1);
  EXPECT_FALSE(sameAs(plain));  // the glide has begun
  EXPECT_FALSE(live.engine->midiOut.routes[0].audible);
  blocks(7);  // 512 frames since the mute
  for (int k = 0; k < 4; ++k) {
    blocks(1);
    ASSERT_TRUE(sameAs(silent)) << k;
    for (size_t i = 0; i < live.left.size(); ++i) ASSERT_TRUE(live.left[i] == 0.0 && live.right[i] == 0.0) << i;
  }
  ASSERT_TRUE(live.engine->pushCommand(makeMute({0, true})));
  ASSERT_TRUE(silent.engine->pushCommand(makeMute({0, true})));
  blocks(8);
  for (int k = 0; k < 4; ++k) {
    blocks(1);
    EXPECT_TRUE(sameAs(plain)) << k;
  }
  EXPECT_TRUE(live.engine->midiOut.routes[0].audible);
  EXPECT_FALSE(silent.engine->midiOut.routes[0].audible);
}

TEST_P(Commands, AMuteGlidesToSilenceAndAnUnmuteBackToTheGraphsAudible) { muteGlidesAsAudible(GetParam()); }

// A track set up as muted (the mute a graph swap carries) plays from the
// first block exactly as a graph "audible" of 0 does, without a glide, and
// its MIDI out is silent; an unmute glides back to the graph's "audible".
void mutedSetupPlaysAsAudibleZero(int precision) {
  std::vector<LiveTrackSetup> muted(1);
  muted[0].muted = true;
  Rig carried(graphAt(0.5), precision, options(), muted), plain(graphAt(0.5), precision, options()),
      silent(graphAt(0.0), precision, options());
  Rig* rigs[] = {&carried, &plain, &silent};
  auto blocks = [&](int count) {
    for (int k = 0; k < count; ++k) {
      for (Rig* rig : rigs) rig->block();
    }
  };
  auto sameAs = [&carried](const Rig& other) {
    return carried.left == other.left && carried.right == other.right;
  };
  EXPECT_FALSE(carried.engine->midiOut.routes[0].audible);
  for (int k = 0; k < 4; ++k) {
    blocks(1);
    ASSERT_FALSE(sameAs(plain)) << k;
    ASSERT_TRUE(sameAs(silent)) << k;
  }
  ASSERT_TRUE(carried.engine->pushCommand(makeMute({0, true})));
  blocks(1);
  EXPECT_FALSE(sameAs(plain));  // the glide has begun
  EXPECT_FALSE(sameAs(silent));
  EXPECT_TRUE(carried.engine->midiOut.routes[0].audible);
  blocks(7);  // 512 frames since the unmute
  for (int k = 0; k < 4; ++k) {
    blocks(1);
    EXPECT_TRUE(sameAs(plain)) << k;
  }
}

TEST_P(Commands, ATrackSetUpAsMutedPlaysAsAudibleZeroUntilUnmuted) { mutedSetupPlaysAsAudibleZero(GetParam()); }

template <typename T>
void automatedFaderIgnoresCommands(int precision) {
  Graph g = oneTrack();
  AutomationEvent e;
  e.kind = 1;
  e.time = 1.0;
  e.value = 0.2;
  g.tracks[0].fader.events = {e};
  Rig rig(g, precision, options());
  rig.block();
  const std::vector<LaneSegment> before = trackOf<T>(rig, 0).fader.segments;
  ASSERT_TRUE(rig.engine->pushCommand(makeFader({0, 0.9})));
  rig.block();
  const Track& t = trackOf<T>(rig, 0);
  ASSERT_EQ(t.fader.segments.size(), before.size());
  EXPECT_EQ(t.fader.value, 1.0);
  for (size_t k = 0; k < before.size(); ++k) {
    EXPECT_EQ(t.fader.segments[k].startValue, before[k].startValue);
    EXPECT_EQ(t.fader.segments[k].endValue, before[k].endValue);
  }
}

TEST_P(Commands, AFaderCommandLeavesAnAutomatedLaneAlone) {
  if (GetParam() == 32) {
    automatedFaderIgnoresCommands<float>(32);
  } else {
    automatedFaderIgnoresCommands<double>(64);
  }
}

// A track of six compressors split at insert 3 over two nodes: a glided
// stage change of insert 3 (code 6) starts its glide on the tail's side, one
// of the shell of insert 2 (code 5) or of insert 2 (code 4) on the head's.
template <typename T>
void stageCommandsOfASplitTrack(int precision) {
  struct Row {
    int32_t code;
    int32_t side;
  };
  for (const Row row : {Row{6, 1}, Row{4, 0}, Row{10, 1}}) {
    SCOPED_TRACE(row.code);
    Graph g = oneTrack();
    for (int k = 0; k < 6; ++k) g.tracks[0].inserts.push_back(comp());
    LiveEngineOptions o = options(64, 2, 2);
    o.cutMode = 2;
    Rig rig(g, precision, o);
    ASSERT_EQ(rig.engine->trackSplitInserts()[0], 3);
    const int32_t thresh = rig.engine->parameterIndexByName(0, row.code, "thresh", 0);
    ASSERT_GE(thresh, 0);
    const LiveCommand c = makeStage(
        {.track = 0, .stage = row.code, .parameter = thresh, .value = -30.0, .glideFrom = 0.0, .glide = true});
    ASSERT_TRUE(rig.engine->pushCommand(c));
    // The nodes apply it at the first block they render after the drain,
    // which may lie up to two blocks ahead; the glide lasts 11 x 128 frames.
    for (int k = 0; k < 6; ++k) rig.block();
    rig.engine->stop();
    const TrackRuntime<T>& rt = rig.as<T>().trackRuntimes()[0];
    EXPECT_EQ(rt.sides[row.side].queue.rampCount, 1);
    EXPECT_EQ(rt.sides[1 - row.side].queue.rampCount, 0);
  }
}

TEST_P(Commands, StageCommandsOfASplitTrackGoToTheSideThatHoldsTheStage) {
  if (GetParam() == 32) {
    stageCommandsOfASplitTrack<float>(32);
  } else {
    stageCommandsOfASplitTrack<double>(64);
  }
}

template <typename T>
void tapMoves(int precision) {
  Graph g = oneTrack();
  g.tracks.push_back(clipTrack());
  g.tracks[0].inserts = {comp(), comp()};
  g.tracks[1].inserts = {comp()};
  Rig rig(g, precision, options());
  LiveCommand tap = makeTap({.track = 0, .insert = 0, .slot = 4, .on = true});
  ASSERT_TRUE(rig.engine->pushCommand(tap));
  rig.block();
  Engine<T>& e = rig.as<T>();
  EXPECT_EQ(e.insertTap(0, 0), 4);
  EXPECT_EQ(e.tapSlots()[4].stamp, 1u);
  // Move slot 4 to track 1 and, in the same drain, take slot 5 onto the
  // insert that held 4.
  tap.track = 1;
  ASSERT_TRUE(rig.engine->pushCommand(tap));
  const LiveCommand other = makeTap({.track = 0, .insert = 0, .slot = 5, .on = true});
  ASSERT_TRUE(rig.engine->pushCommand(other));
  rig.block();
  EXPECT_EQ(e.insertTap(0, 0), 5);
  EXPECT_EQ(e.insertTap(0, 1), -1);
  EXPECT_EQ(e.insertTap(1, 0), 4);
  EXPECT_TRUE(e.tapSlots()[4].active);
  EXPECT_EQ(e.tapSlots()[4].track, 1);
  // An insert past the track's list switches the slot off.
  tap = makeTap({.track = 1, .insert = 3, .slot = 4, .on = true});
  ASSERT_TRUE(rig.engine->pushCommand(tap));
  rig.block();
  EXPECT_EQ(e.insertTap(1, 0), -1);
  EXPECT_FALSE(e.tapSlots()[4].active);
}

TEST_P(Commands, TapMovesUntapTheOldInsertFirst) {
  if (GetParam() == 32) {
    tapMoves<float>(32);
  } else {
    tapMoves<double>(64);
  }
}

TEST_P(Commands, SlotSwitchOpensItsWindowOnTheNext128FrameStep) {
  Graph g = oneTrack();
  Slot slot;
  slot.source = 0;
  g.tracks[0].slots = {slot, slot};
  Rig rig(g, GetParam(), options(40));
  for (int k = 0; k < 25; ++k) rig.block();
  LiveCommand c = makeSlot({.track = 0, .slot = 1});
  ASSERT_TRUE(rig.engine->pushCommand(c));
  rig.block();  // block 25 starts at frame 1000
  int32_t selected = -1;
  int64_t from = 0, start = 0, end = 0;
  ASSERT_TRUE(rig.engine->trackSlot(0, selected, from));
  EXPECT_EQ(selected, 1);
  EXPECT_EQ(from, 1000);
  ASSERT_TRUE(rig.engine->trackWindow(0, start, end));
  EXPECT_EQ(start, 1024);
  EXPECT_EQ(end, std::numeric_limits<int64_t>::max());
  // Switching off at frame 1040 closes it at the next step: 1152.
  c = makeSlot({.track = 0, .slot = -1});
  ASSERT_TRUE(rig.engine->pushCommand(c));
  rig.block();
  EXPECT_FALSE(rig.engine->trackSlot(0, selected, from));
  ASSERT_TRUE(rig.engine->trackWindow(0, start, end));
  EXPECT_EQ(end, 1152);
  EXPECT_FALSE(rig.engine->trackWindow(1, start, end));
}

// A selected slot plays its whole source in a loop from the switch frame,
// with the side rules of a clip: the same output, bit for bit, as clips of
// the source laid end to end from that frame.
TEST_P(Commands, ASelectedSlotPlaysItsSourceInALoopFromTheSwitchFrame) {
  for (const int32_t side : {0, 2}) {
    SCOPED_TRACE(side);
    Graph slotted = oneTrack();
    slotted.tracks[0].clips.clear();
    Slot slot;
    slot.side = side;
    slotted.tracks[0].slots = {slot};
    Graph clips = oneTrack();
    clips.tracks[0].clips.clear();
    for (const int64_t at : {1610, 21610, 41610}) {
      Clip c;
      c.at = at;
      c.length = 20000;
      c.side = side;
      clips.tracks[0].clips.push_back(c);
    }
    Rig played(slotted, GetParam(), options(64));
    Rig reference(clips, GetParam(), options(64));
    const LiveCommand c = makeSlot({.track = 0, .slot = 0, .delay = 10});
    double sum = 0.0;
    for (int k = 0; k < 700; ++k) {  // past the second loop
      if (k == 25) {
        ASSERT_TRUE(played.engine->pushCommand(c));  // block 25 starts at frame 1600
      }
      played.block();
      reference.block();
      for (size_t i = 0; i < played.left.size(); ++i) {
        ASSERT_EQ(played.left[i], reference.left[i]) << "frame " << k * 64 + static_cast<int>(i);
        ASSERT_EQ(played.right[i], reference.right[i]) << "frame " << k * 64 + static_cast<int>(i);
        sum += std::abs(played.left[i]);
      }
    }
    EXPECT_GT(sum, 1000.0);
  }
}

// With the transport stopped a track's head is one channel, but a slot with
// two channels holds it in two from its window on (the next 128-frame step
// after the switch): from there the stopped engine plays the slot as the
// rolling one does, bit for bit; before, both sides carry the same fold
// (to the last bits of the pan law).
TEST_P(Commands, AWideSlotHoldsTheHeadInTwoChannelsFromItsWindowOn) {
  Graph g = oneTrack();
  g.tracks[0].clips.clear();
  g.tracks[0].slots = {Slot{}};
  LiveEngineOptions still = options(64);
  still.initialTransport.playing = 0;
  Rig rolling(g, GetParam(), options(64));
  Rig stopped(g, GetParam(), still);
  const LiveCommand c = makeSlot({.track = 0, .slot = 0, .delay = 10});
  size_t folded = 0, differing = 0;
  for (int k = 0; k < 60; ++k) {
    if (k == 25) {  // block 25 starts at frame 1600: the slot plays from 1610, two wide from 1664
      ASSERT_TRUE(rolling.engine->pushCommand(c));
      ASSERT_TRUE(stopped.engine->pushCommand(c));
    }
    rolling.block();
    stopped.block();
    for (size_t i = 0; i < stopped.left.size(); ++i) {
      const int64_t f = k * 64 + static_cast<int64_t>(i);
      const double l = stopped.left[i], r = stopped.right[i];
      if (f >= 1611 && f < 1664) folded += l != 0.0 && std::abs(l - r) < 1e-12;
      if (f >= 1664) differing += stopped.left[i] != rolling.left[i] || stopped.right[i] != rolling.right[i];
    }
  }
  EXPECT_EQ(folded, 1664u - 1611u);
  EXPECT_EQ(differing, 0u);
  int64_t start = 0, end = 0;
  ASSERT_TRUE(stopped.engine->trackWindow(0, start, end));
  EXPECT_EQ(start, 1664);
}

// A new generation takes the slot selections and windows over: a slot
// that maps keeps playing from its frame; one that is gone closes the
// window at the next 128-frame step above the current block's start.
TEST_P(Commands, TakeOverCarriesSlotsAndCutsWindowsOfGoneSlots) {
  Graph g = oneTrack();
  Slot slot;
  slot.source = 0;
  g.tracks[0].slots = {slot, slot};
  Rig before(g, GetParam(), options(64));
  const LiveCommand c = makeSlot({.track = 0, .slot = 1, .delay = 10});
  ASSERT_TRUE(before.engine->pushCommand(c));
  before.block();
  struct Row {
    std::vector<int32_t> map;
    int32_t slot;
    int64_t end;
  };
  for (const Row& row : {Row{{-1, 0}, 0, std::numeric_limits<int64_t>::max()}, Row{{0, -1}, -1, 1408}}) {
    Rig after(g, GetParam(), options(64));
    for (int k = 0; k < 20; ++k) after.block();  // block 20 starts at frame 1280
    after.engine->slotMaps = {LiveEngine::SlotMap{0, row.map}};
    after.engine->takeOver(*before.engine);
    int32_t selected = -1;
    int64_t from = 0, start = 0, end = 0;
    EXPECT_EQ(after.engine->trackSlot(0, selected, from), row.slot >= 0);
    if (row.slot >= 0) {
      EXPECT_EQ(selected, row.slot);
      EXPECT_EQ(from, 10);
    }
    ASSERT_TRUE(after.engine->trackWindow(0, start, end));
    EXPECT_EQ(start, 0);
    EXPECT_EQ(end, row.end);
  }
}

// A stop while 4 blocks are rendered ahead takes effect after them plus the
// 10 ms of fade blocks; over those blocks the clip fades as sin^2 and the
// output fades as sin^2 again (sin^4 in all), against the same engine that
// keeps playing.
TEST_P(Commands, StopBehindFourBlocksAheadFadesOut) {
  const int32_t n = 64;
  LiveEngineOptions o = options(n, 3, 4);
  o.declickOnStop = 1;
  o.spinMicroseconds = 200000;
  Rig stopped(oneTrack(), GetParam(), o);
  Rig playing(oneTrack(), GetParam(), options(n));
  const int64_t b = 20;
  for (int64_t k = 0; k < b; ++k) {
    stopped.block();
    playing.block();
  }
  // Let the workers get four blocks ahead of the device.
  const Scheduler& s = GetParam() == 32 ? stopped.as<float>().scheduling() : stopped.as<double>().scheduling();
  for (int k = 0; k < 2000 && s.highestAheadCompleted() < b + 3; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(s.highestAheadCompleted(), b + 3);
  ASSERT_TRUE(stopped.engine->pushCommand(makeStop()));
  const int32_t fade = transportFadeBlocks(kRate, n);
  ASSERT_EQ(fade, 8);
  const int64_t planStart = b + 4 + fade;
  for (int64_t k = b; k < planStart + 2; ++k) {
    stopped.block();
    playing.block();
    EXPECT_EQ(stopped.engine->planPending(), k < planStart) << k;
    EXPECT_EQ(stopped.engine->transportAt().playing, k + 1 < planStart ? 1 : 0) << k;
    const int64_t p = planStart * n;
    const double length = static_cast<double>(fade) * n;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t t = k * n + i;
      double gain = 1.0;
      if (t >= p) {
        gain = 0.0;
      } else if (t >= p - fade * n) {
        const double x = (static_cast<double>(p - t) - 0.5) / length;
        gain = std::pow(std::sin(std::min(x, 1.0) * 1.5707963267948966), 4.0);
      }
      ASSERT_NEAR(stopped.left[static_cast<size_t>(i)], playing.left[static_cast<size_t>(i)] * gain,
                  GetParam() == 32 ? 1e-6 : 1e-12)
          << "block " << k << " frame " << i;
    }
  }
  MidiReport report;
  bool transportReport = false;
  while (stopped.engine->takeReport(report)) transportReport = transportReport || report.track == -1;
  EXPECT_TRUE(transportReport);
}

// A processor the session put on a track that takes MIDI.
class MidiTaker final : public Processor {
 public:
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const* in, double* const* out, int32_t frames) override {
    for (int c = 0; c < 2; ++c) std::copy(in[c], in[c] + frames, out[c]);
  }
  bool queueMidi(uint32_t message, int64_t length) override {
    taken.push_back({message, length});
    return true;
  }
  std::vector<std::pair<uint32_t, int64_t>> taken;
};

// A "midi" command reaches the track's processor once, whether its node
// follows the device (delivered by the drain, reported) or runs ahead
// (delivered when the node next runs, on its own thread).
TEST_P(Commands, MidiReachesTheTracksProcessorOnce) {
  for (bool live : {true, false}) {
    SCOPED_TRACE(live);
    MidiTaker taker;
    std::vector<LiveTrackSetup> setups(1);
    setups[0].live = live;
    setups[0].extraProcessors = {&taker};
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, GetParam());
    const std::vector<Source> sources = sines(2);
    std::string error;
    ASSERT_TRUE(engine->prepare(oneTrack(), &sources, setups, options(64, 2, 2), error)) << error;
    ASSERT_TRUE(engine->start(error)) << error;
    // Note-on 60, velocity 64, own channel kept.
    const LiveCommand c = makeMidi({.track = 0, .message = 0x01403C90, .length = 100});
    std::vector<double> left(64), right(64);
    engine->process(nullptr, left.data(), right.data());
    ASSERT_TRUE(engine->pushCommand(c));
    for (int k = 0; k < 6; ++k) engine->process(nullptr, left.data(), right.data());
    engine->stop();
    ASSERT_EQ(taker.taken.size(), 1u);
    EXPECT_EQ(taker.taken[0].first, 0x403C90u);
    EXPECT_EQ(taker.taken[0].second, 100);
    MidiReport report;
    int notes = 0;
    while (engine->takeReport(report)) notes += report.track == 0 && report.message == 0x01403C90u ? 1 : 0;
    EXPECT_EQ(notes, live ? 1 : 0);
  }
}

// A track monitoring device input 0: the "input" command's gain scales what
// the strip hears, and "monitor" off silences it.
TEST_P(Commands, LiveInputFollowsTheInputAndMonitorCommands) {
  Graph g;
  g.rate = kRate;
  g.tracks.resize(1);
  g.tracks[0].fader = AutomatedValue(1.0);
  g.tracks[0].live.input = 0;
  g.tracks[0].live.channels = 1;
  g.tracks[0].live.monitor = true;
  std::vector<double> input(64);
  const double* inputs[1] = {input.data()};
  auto run = [&](const std::vector<LiveCommand>& commands) {
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, GetParam());
    LiveEngineOptions o = options(64);
    o.inputChannels = 1;
    std::string error;
    EXPECT_TRUE(engine->prepare(g, nullptr, {}, o, error)) << error;
    for (const LiveCommand& c : commands) EXPECT_TRUE(engine->pushCommand(c));
    std::vector<double> out;
    std::vector<double> left(64), right(64);
    for (int k = 0; k < 20; ++k) {
      for (int i = 0; i < 64; ++i) input[static_cast<size_t>(i)] = 0.5 * std::sin(0.05 * (64 * k + i));
      engine->process(inputs, left.data(), right.data());
      out.insert(out.end(), left.begin(), left.end());
    }
    return out;
  };
  const LiveCommand gain = makeInput({.track = 0, .monitor = true, .playback = true, .gain = 0.5});
  const std::vector<double> full = run({});
  const std::vector<double> half = run({gain});
  const std::vector<double> off = run({makeMonitor({0, false})});
  double energy = 0.0;
  for (size_t i = 0; i < full.size(); ++i) {
    energy += full[i] * full[i];
    ASSERT_NEAR(half[i], 0.5 * full[i], GetParam() == 32 ? 1e-7 : 1e-15) << i;
    ASSERT_EQ(off[i], 0.0) << i;
  }
  EXPECT_GT(energy, 1.0);
}

// A scope that keeps the first plane it was given.
class StubScope final : public dsp::Processor {
 public:
  StubScope() : dsp::Processor(std::span<const dsp::ParameterSpec>()) {}
  static inline std::vector<double> seen;
  void prepare(int, double) override {}
  void process(const dsp::InputBus* inputs, int, double* const*, int, int frames) override {
    seen.assign(inputs[0].channels[0], inputs[0].channels[0] + frames);
  }
  int latency() const override { return 0; }
};

std::unique_ptr<dsp::Processor> stubScope(const char* name, size_t length) {
  if (std::string(name, length) == "zent-scope") return std::make_unique<StubScope>();
  return dsp::createProcessor(name, length);
}

TEST_P(Commands, CrossfadeWeightsFollowTheHandOverCurve) {
  setLiveProcessorFactory(&stubScope);
  Graph empty;
  empty.rate = kRate;
  Rig rig(empty, GetParam(), options(64));
  setLiveProcessorFactory(nullptr);
  rig.block();
  EXPECT_EQ(StubScope::seen, std::vector<double>(64, 0.0));
  std::vector<double> ones(64, 1.0);
  for (int32_t elapsed : {0, 16}) {
    rig.engine->handOver = true;
    rig.block();
    CrossfadeSource source{ones.data(), ones.data(), nullptr, elapsed, 32};
    rig.engine->crossfadeFrom(&source);
    rig.engine->handOver = false;
    ASSERT_EQ(StubScope::seen.size(), 64u);
    const double s0 = std::sin((elapsed + 0.5) / 32.0 * 1.5707963267948966);
    EXPECT_EQ(StubScope::seen[0], static_cast<double>(static_cast<float>(1.0 - s0 * s0)));
    for (int32_t j = 32 - elapsed; j < 64; ++j) EXPECT_EQ(StubScope::seen[static_cast<size_t>(j)], 0.0) << j;
    EXPECT_GT(StubScope::seen[static_cast<size_t>(31 - elapsed)], 0.0);
  }
  // Without a hand-over the block is staged on its own.
  rig.engine->crossfadeFrom(nullptr);
  rig.block();
  EXPECT_EQ(StubScope::seen, std::vector<double>(64, 0.0));
}

// The same command sequence gives both engines the same transport, block
// by block, and the same reports.
TEST(CommandsBothPrecisions, SameTransportAndReports) {
  Rig single(oneTrack(), 32, options(128));
  Rig twice(oneTrack(), 64, options(128));
  auto both = [&](const LiveCommand& c) {
    ASSERT_TRUE(single.engine->pushCommand(c));
    ASSERT_TRUE(twice.engine->pushCommand(c));
  };
  for (int64_t k = 0; k < 60; ++k) {
    if (k == 3) both(makeLoop({true, 1000, 3000}));
    if (k == 30) {
      both(makeStopAt({2500}));
      both(makeLoop({}));
    }
    if (k == 45) {
      both(makeLocate({64}));
      both(makePlay());
    }
    single.block();
    twice.block();
    const TransportState a = single.engine->transportAt();
    const TransportState b = twice.engine->transportAt();
    ASSERT_EQ(a.anchorBlock, b.anchorBlock) << k;
    ASSERT_EQ(a.anchorFrame, b.anchorFrame) << k;
    ASSERT_EQ(a.playing, b.playing) << k;
    ASSERT_EQ(a.looping, b.looping) << k;
    ASSERT_EQ(a.loopStart, b.loopStart) << k;
    ASSERT_EQ(a.loopEnd, b.loopEnd) << k;
    ASSERT_EQ(a.stopAt, b.stopAt) << k;
    ASSERT_EQ(single.engine->takeStopAt(), twice.engine->takeStopAt()) << k;
  }
  MidiReport x, y;
  int reports = 0;
  while (single.engine->takeReport(x)) {
    ASSERT_TRUE(twice.engine->takeReport(y));
    EXPECT_EQ(x.track, y.track);
    EXPECT_EQ(x.frame, y.frame);
    EXPECT_EQ(x.position, y.position);
    EXPECT_EQ(x.playing, y.playing);
    ++reports;
  }
  EXPECT_FALSE(twice.engine->takeReport(y));
  EXPECT_GE(reports, 3);
}

}  // namespace
}  // namespace zent::engine::live
