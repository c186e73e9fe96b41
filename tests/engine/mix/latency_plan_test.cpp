/*
 * Checks latency planning against figures worked out by hand. The table cases pass a graph and its
 * tracks' own latencies straight to computeLatencyPlan, while the later tests build runtimes with
 * buildInsertChains and read the offsets it leaves in them. In both, a bus is as late as its
 * latest writer, and a track reading it starts at that figure and adds its own latency. Writers
 * that would arrive earlier are expected to be delayed to match.
 */
#include "engine/mix/latency_plan.h"

#include <gtest/gtest.h>

#include "engine/mix/insert_chains.h"
#include "tests/engine/mix/spies.h"

namespace zent::engine {
namespace {

using Frames = std::vector<int64_t>;

// An out of -1 goes to the main mix; inputs are the buses the track reads.
Track writer(int32_t out, std::vector<int32_t> inputs = {}) {
  Track track;
  track.out = out;
  track.inputs = std::move(inputs);
  return track;
}

Send sendTo(int32_t bus) {
  Send send;
  send.bus = bus;
  return send;
}

// The graph and own are what the plan is computed from, and the rest is what it must return.
// Vectors hold one entry per track, and sendDelay holds an inner list per track with one entry per
// send.
struct PlanCase {
  const char* name;
  Graph graph;
  Frames own;
  Frames trackDelay;
  std::vector<Frames> sendDelay;
  int64_t total;
  Frames inputLatency;
  Frames outputLatency;
};

Graph withBuses(int32_t buses, std::vector<Track> tracks) {
  Graph graph;
  graph.buses = buses;
  graph.tracks = std::move(tracks);
  return graph;
}

std::vector<PlanCase> planCases() {
  std::vector<PlanCase> cases;
  cases.push_back({"main mix only", withBuses(0, {writer(-1), writer(-1), writer(-1)}), {10, 50, 0}, {40, 0, 50},
                   {{}, {}, {}}, 50, {0, 0, 0}, {10, 50, 0}});
  // Nothing reads bus 3, so its writer's 10 frames neither raise the total above 5 nor delay the
  // other track.
  cases.push_back({"unread bus", withBuses(4, {writer(3), writer(-1)}), {10, 5}, {0, 0}, {{}, {}}, 5, {0, 0},
                   {10, 5}});
  // Bus 3 settles at 256, so the first writer waits 256 - 64 = 192. The reader then ends at 256 +
  // 10 = 266, which is the total.
  cases.push_back({"two tracks into a bus", withBuses(4, {writer(3), writer(3), writer(-1, {3})}), {64, 256, 10},
                   {192, 0, 0}, {{}, {}, {}}, 266, {0, 0, 256}, {64, 256, 266}});
  {
    // Track 1 reads bus 2 at 100 and ends at 104, the total, so the direct outputs wait 104 - 30 =
    // 74 and 104 - 100 = 4. A send's delay is measured to its own bus instead: 100 - 30 = 70.
    Graph graph = withBuses(3, {writer(-1), writer(-1, {2}), writer(-1)});
    graph.tracks[0].sends = {sendTo(-1), sendTo(2)};
    graph.tracks[2].sends = {sendTo(2)};
    // Bus 2 holds sends of tracks 0 (own 30) and 2 (own 100): L = 100.
    cases.push_back({"sends", graph, {30, 4, 100}, {74, 0, 4}, {{0, 70}, {}, {0}}, 104, {0, 100, 0},
                     {30, 104, 100}});
  }
  {
    // Bus 7 lies among the 12 lanes starting at bus 4, so track 1 is aligned with track 0's
    // surround output: 100 - 30 = 70.
    Graph graph = withBuses(10, {writer(-1), writer(7)});
    graph.bedChannels = 12;
    graph.bedBus = 4;
    graph.tracks[0].surround.bed = 12;
    graph.tracks[0].surround.bus = 4;
    cases.push_back({"bed lanes are one node", graph, {100, 30}, {0, 70}, {{}, {}}, 100, {0, 0}, {100, 30}});
  }
  {
    // The tracks write different lanes of one bed, yet track 1 waits 8 - 3 = 5 and the reader of
    // bus 5 starts at 8. Route 9 is outside the 6 buses and changes no figure.
    Graph graph = withBuses(6, {writer(-1), writer(-1), writer(-1, {5})});
    graph.beds = {Bed{4, 4}};  // buses 4 and 5 are node 4
    graph.tracks[0].routes = {Route{4, {}}, Route{9, {}}};
    graph.tracks[1].routes = {Route{5, {}}};
    cases.push_back({"routes into a further bed", graph, {8, 3, 1}, {0, 5, 0}, {{}, {}, {}}, 9, {0, 0, 8},
                     {8, 3, 9}});
  }
  // Each track reads the other's bus. The expected figures break the loop at track 1, whose input
  // counts as 0: it ends at 7, and track 0 at 7 + 5 = 12. Neither reaches the main mix, so the
  // total stays 0.
  cases.push_back({"cycle through buses", withBuses(2, {writer(0, {1}), writer(1, {0})}), {5, 7}, {0, 0},
                   {{}, {}}, 0, {7, 0}, {12, 7}});
  // A negative latency counts as 0, and so does the missing entry for the third track.
  cases.push_back({"short and negative own", withBuses(0, {writer(-1), writer(-1), writer(-1)}), {-40, 20}, {20, 0, 20},
                   {{}, {}, {}}, 20, {0, 0, 0}, {0, 20, 0}});
  return cases;
}

TEST(LatencyPlan, HandComputedFigures) {
  for (const PlanCase& c : planCases()) {
    SCOPED_TRACE(c.name);
    const LatencyPlan plan = computeLatencyPlan(c.graph, c.own);
    EXPECT_EQ(plan.trackDelay, c.trackDelay);
    EXPECT_EQ(plan.sendDelay, c.sendDelay);
    EXPECT_EQ(plan.total, c.total);
    EXPECT_EQ(plan.inputLatency, c.inputLatency);
    EXPECT_EQ(plan.outputLatency, c.outputLatency);
  }
}

Insert delayInsert(int32_t latency) {
  Insert insert;
  insert.stage.processor = "zent-align";
  insert.latency = latency;
  return insert;
}

// The second track starts at the 100 frames its input bus carries. Its own latency is desk 12 +
// key alignment 20 + inserts 5 and 7 = 44, so the first slot sits at 100 + 12 + 20 = 132 and the
// chain ends at 144.
TEST(LatencyPlan, OffsetsAlongATrack) {
  Graph graph = withBuses(1, {writer(0), writer(-1, {0})});
  graph.tracks[0].inserts = {delayInsert(100)};
  Track& track = graph.tracks[1];
  track.hasDesk = true;
  track.desk.processor = "zent-desk";  // 12 samples
  track.keyAlign = 20;
  track.inserts = {delayInsert(5), delayInsert(7)};
  track.sends = {sendTo(-1), sendTo(-1), sendTo(-1)};
  track.sends[0].pickoff = -1;
  track.sends[1].pickoff = 2;
  track.sends[2].pickoff = 1;
  std::vector<TrackRuntime<double>> runtimes;
  std::string error;
  ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, nullptr)) << error;
  const TrackRuntime<double>& r = runtimes[1];
  EXPECT_EQ(ownTrackLatency(track, r), 44);
  EXPECT_EQ(r.deskOffset, 100);
  EXPECT_EQ(r.slots[0].timelineOffset, 132);
  EXPECT_EQ(r.slots[1].timelineOffset, 137);
  EXPECT_EQ(r.chainLatency, 144);
  EXPECT_EQ(r.taps[0].latency, 100);  // the head: the input latency
  EXPECT_EQ(r.taps[1].latency, 144);  // past the last slot
  EXPECT_EQ(r.taps[2].latency, 137);
  EXPECT_EQ(runtimes[0].chainLatency, 100);

  // The reference r still points into runtimes, so it shows the figures as planned again: 144 + 9
  // = 153.
  const Frames extra = {0, 9};
  planTrackLatency(graph, runtimes, &extra);
  EXPECT_EQ(r.chainLatency, 153);
  EXPECT_EQ(r.taps[1].latency, 144);  // extra is not part of a tap
}

// The table points at the elements of spies, so that vector must not be resized or destroyed while
// the runtimes are in use.
struct MidiTrack {
  std::vector<test::SpyLive> spies = std::vector<test::SpyLive>(4);
  Graph graph;
  ExternalTable table;
  std::vector<TrackRuntime<float>> runtimes;
};

Insert outboard(int32_t latency, bool midi, bool instrument) {
  Insert insert;
  insert.outboard = true;
  insert.latency = latency;
  insert.plugin.latency = latency;
  insert.plugin.midi = midi;
  insert.plugin.instrument = instrument;
  return insert;
}

void buildMidiTrack(MidiTrack& m, std::vector<Insert> inserts, bool builtInInstrument, bool printMidi) {
  m.graph = withBuses(0, {writer(-1)});
  m.graph.tracks[0].inserts = std::move(inserts);
  m.graph.tracks[0].instrument.present = builtInInstrument;
  m.graph.tracks[0].printMidi = printMidi;
  m.table = {{&m.spies[0], &m.spies[1], &m.spies[2], &m.spies[3]}};
  std::string error;
  ASSERT_TRUE(buildInsertChains(m.graph, 128, m.runtimes, error, &m.table)) << error;
}

// The MIDI effects add up on their own path, 10 + 20 = 30, skipping the audio insert between them.
// Without printing, the instrument sounds 30 late and the audio insert brings the track to 33;
// with printing, only the insert's 3 remain.
TEST(LatencyPlan, MidiEffectsBeforeTheBuiltInInstrument) {
  for (bool print : {false, true}) {
    SCOPED_TRACE(print);
    MidiTrack m;
    buildMidiTrack(m, {outboard(10, true, false), outboard(3, false, false), outboard(20, true, false)}, true, print);
    const TrackRuntime<float>& r = m.runtimes[0];
    EXPECT_EQ(r.midiEffectSlots, (std::vector<int32_t>{0, 2}));
    EXPECT_EQ(r.slots[0].timelineOffset, 0);
    EXPECT_EQ(r.slots[2].timelineOffset, 10);
    EXPECT_EQ(r.printMidiOffset, 30);
    // Printing the instrument's MIDI keeps the effects off the audio path.
    EXPECT_EQ(ownTrackLatency(m.graph.tracks[0], r), print ? 3 : 33);
    EXPECT_EQ(r.deskOffset, print ? 0 : 30);
    EXPECT_EQ(r.slots[1].timelineOffset, print ? 0 : 30);
    EXPECT_EQ(r.chainLatency, print ? 3 : 33);
  }
}

// MIDI passes from slot 0 to 2 to 3, around the audio insert, so its offset is 10 + 20 = 30. The
// instrument's place on the timeline does include that insert: 10 + 3 + 20 = 33, and its own 4
// makes 37.
TEST(LatencyPlan, MidiChainIntoAPluginInstrument) {
  MidiTrack m;
  buildMidiTrack(m,
                 {outboard(10, true, false), outboard(3, false, false), outboard(20, true, false),
                  outboard(4, false, true)},
                 true, true);
  const TrackRuntime<float>& r = m.runtimes[0];
  EXPECT_EQ(r.slots[0].midiTo, 2);
  EXPECT_EQ(r.slots[2].midiTo, 3);
  EXPECT_EQ(r.pluginInstrumentSlot, 3);
  EXPECT_EQ(r.printMidiOffset, 30);
  EXPECT_TRUE(r.printMidiRing);
  // With a plug-in instrument present, the MIDI effects count again.
  EXPECT_EQ(ownTrackLatency(m.graph.tracks[0], r), 37);
  EXPECT_EQ(r.slots[3].timelineOffset, 33);
}

}  // namespace
}  // namespace zent::engine
