// The graph swap on a paced null device: a swap that takes over and
// crossfades, the refusals that leave the old generation playing (a graph
// whose tracks the new engine cannot hold among them), a device
// that never answers, and the transport projection the swap plans with
// (hand-worked).
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/engine/capture_sink.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// Swaps graphs in a running session and checks the result record, the generation number and what
// is left in the session and its host. Session::start makes generation 1, and a successful
// swapGraph raises the number by one while a refused one leaves it. Hooks in session.options let a
// test delay the build or the arming at chosen points, so that misses and long delays happen on
// demand. After several of the refusals the same session must still accept a plain graph. The last
// test needs no session and checks the transport arithmetic alone.
Graph swapGraphOf(int32_t rate = 48000) {
  Graph graph;
  graph.rate = rate;
  graph.tracks.resize(1);
  graph.tracks[0].id = "t";
  return graph;
}

// The paced flag keeps its default of true, so blocks follow the clock: 64 frames at 48000 Hz take
// about 1.33 ms.
SessionOptions paced() {
  SessionOptions options;
  options.realtime = false;
  options.midiOut = "none";
  return options;
}

TEST(GraphSwap, ASwapTakesOverAtItsBlockAndCrossfades) {
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(swapGraphOf(), paced(), error, nullptr)) << error;
  int retired = 0;
  // Set after start, on the session's own options, so the session must look the callback up when
  // an engine retires.
  session.options.onEngineRetired = [&retired](LiveEngine&) { ++retired; };
  for (uint32_t expected : {2u, 3u}) {
    const GraphSwapResult r = session.swapGraph(swapGraphOf());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.generation, expected);
    // 480 frames are 10 ms at 48000 Hz.
    EXPECT_EQ(r.fade, 480);
    EXPECT_TRUE(r.faded);
    EXPECT_GE(r.tries, 1);
    EXPECT_GE(r.atBlock, 0);
    EXPECT_EQ(r.loaded, 0);
    EXPECT_EQ(session.generation(), static_cast<int32_t>(expected));
  }
  // Each old generation goes once its crossfade is over.
  EXPECT_EQ(retired, 2);
  EXPECT_FALSE(session.host->fading.load());
  // A stopped session refuses a swap with the same sentence as one that was never started.
  session.stop();
  const GraphSwapResult after = session.swapGraph(swapGraphOf());
  EXPECT_FALSE(after.ok);
  EXPECT_EQ(after.error, "the session has not started");
}

// The hook holds each attempt back until the device has passed its target,
// so the host must report a miss; the swap retries with twice the lead.
struct MissingHook {
  Session* session = nullptr;
  // With 16, the leads 2, 4 and 8 miss and the fourth try, at 16, goes through; INT64_MAX makes
  // every lead tried here miss.
  int64_t missBelow = 0;  // leads below this miss
  std::vector<int64_t> leads;
  void operator()(int64_t lead, int64_t targetPeriod) {
    leads.push_back(lead);
    // Returning at once leaves the swap its full lead. Otherwise the wait below lasts until the
    // device is past the target, so it needs a device that is still running.
    if (lead >= missBelow) return;
    while (session->host->blocksDone.load() <= targetPeriod + 1) std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
};

TEST(GraphSwap, AMissedTargetIsRetriedWithDoubleTheLead) {
  struct Case {
    const char* name;
    int32_t rate, block;
    int64_t missBelow;
    bool ok;
  };
  // Twelve doublings from 2 end at a lead of 4096, so the second case uses short blocks: 16 frames
  // at 192000 Hz take about 83 microseconds, a sixteenth of a 64-frame block at 48000 Hz.
  const Case cases[] = {
      {"three misses, then a hit", 48000, 64, 16, true},
      {"gives up after 12 tries", 192000, 16, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    SessionOptions options = paced();
    options.block = c.block;
    std::string error;
    ASSERT_TRUE(session.start(swapGraphOf(c.rate), options, error, nullptr)) << error;
    MissingHook hook{&session, c.missBelow, {}};
    // The lambda refers to the local hook. Storing the hook itself would copy it, and the leads
    // would be recorded in the copy.
    session.options.armHook = [&hook](int64_t lead, int64_t target) { hook(lead, target); };
    const GraphSwapResult r = session.swapGraph(swapGraphOf(c.rate));
    ASSERT_EQ(r.ok, c.ok) << r.error;
    ASSERT_GE(hook.leads.size(), 4u);
    // The leads must be 2, 4, 8, 16 and so on, with none skipped or repeated.
    for (size_t i = 0; i < hook.leads.size(); ++i) EXPECT_EQ(hook.leads[i], int64_t{2} << i) << i;
    EXPECT_EQ(r.tries, static_cast<int32_t>(hook.leads.size()));
    if (c.ok) {
      EXPECT_EQ(session.generation(), 2);
      EXPECT_GE(r.atBlock, 0);
    } else {
      EXPECT_EQ(r.error, "the device kept ahead of the new graph");
      EXPECT_EQ(r.tries, 12);
      EXPECT_EQ(session.generation(), 1);
      // Giving up must also withdraw the hand-over, or the host could still act on it later.
      EXPECT_EQ(session.host->handOverState.load(), 0);
    }
    session.stop();
  }
}

// A swap refused after it opened the new graph's MIDI outputs leaves the
// routes of the graph that plays; the swap that takes over brings its own.
TEST(GraphSwap, TheMidiOutRoutesAreThoseOfTheGraphThatPlays) {
  // Track id and port both differ between the graphs, so a route's text tells which graph it came
  // from. The rate goes with the 16-frame block below to keep the twelve missed tries short.
  auto routed = [](const char* track, const char* port) {
    Graph graph = swapGraphOf(192000);
    graph.tracks[0].id = track;
    graph.tracks[0].midiOut.on = true;
    graph.tracks[0].midiOut.port = port;
    return graph;
  };
  // Copies the routes out as text under their mutex, so the comparisons run without holding the
  // lock.
  auto routes = [](Session& session) {
    std::lock_guard<std::mutex> lock(session.midiRoutesMutex);
    std::vector<std::string> out;
    for (const SessionMidiRoute& r : session.midiRoutes) out.push_back(r.track + " on " + r.port);
    return out;
  };
  Session session;
  SessionOptions options = paced();
  options.block = 16;
  options.midiOut = "test";
  std::string error;
  ASSERT_TRUE(session.start(routed("a", "Zent Test MIDI Out"), options, error, nullptr)) << error;
  const std::vector<std::string> first = {"a on Zent Test MIDI Out"};
  EXPECT_EQ(routes(session), first);
  // Every try misses, so the refusal comes at the end of the swap and not from an early check of
  // the graph.
  MissingHook hook{&session, INT64_MAX, {}};
  session.options.armHook = [&hook](int64_t lead, int64_t target) { hook(lead, target); };
  const GraphSwapResult refused = session.swapGraph(routed("b", "Zent Test MIDI Out 2"));
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "the device kept ahead of the new graph");
  EXPECT_EQ(routes(session), first);
  // With the hook gone, the same graph can meet its target, and the port asked for by the refused
  // swap must be obtainable again.
  session.options.armHook = nullptr;
  const GraphSwapResult taken = session.swapGraph(routed("b", "Zent Test MIDI Out 2"));
  ASSERT_TRUE(taken.ok) << taken.error;
  EXPECT_EQ(routes(session), std::vector<std::string>{"b on Zent Test MIDI Out 2"});
  session.stop();
}

TEST(GraphSwap, RefusedSwapsLeaveTheOldGraphPlaying) {
  Session session;
  std::string error;
  EXPECT_EQ(session.swapGraph(swapGraphOf()).error, "the session has not started");
  ASSERT_TRUE(session.start(swapGraphOf(), paced(), error, nullptr)) << error;
  struct Case {
    const char* name;
    Graph graph;
    std::string error;
  };
  Graph plugin = swapGraphOf();
  plugin.tracks.resize(3);
  plugin.tracks[2].inserts.emplace_back();
  plugin.tracks[2].inserts.back().outboard = true;
  plugin.tracks[2].inserts.back().plugin.instance = 9;
  // One frame past the limit of 1,048,576.
  plugin.tracks[2].inserts.back().plugin.bridge = 1048577;
  Graph missing = swapGraphOf();
  missing.sources.push_back("/nonexistent/a.wav");
  // Each graph has one fault, so each error names the check that refused it. The array is not
  // const because the graphs are moved into the swap.
  Case cases[] = {
      {"another rate", swapGraphOf(44100), "the graph is at 44100 Hz and the device at 48000 Hz"},
      {"a plug-in's bridge past its limit", plugin, "the bridge's latency is at most 1,048,576 frames"},
      {"a missing source", missing, "cannot open /nonexistent/a.wav: no such file or directory"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    const GraphSwapResult r = session.swapGraph(std::move(c.graph));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(session.generation(), 1);
    // Two more finished blocks show that the device still runs the old engine. The wait has no
    // deadline, so a halted device would hang here.
    const int64_t before = session.blocksDone();
    EXPECT_TRUE(session.host->engine != nullptr);
    while (session.blocksDone() < before + 2) sched_yield();
  }
  // Nothing of the refused graphs is left in the slots or the bridges.
  EXPECT_TRUE(session.sourceIndex.empty());
  // The plug-in case named instance 9, and the refusal must leave no entry for it.
  EXPECT_TRUE(session.bridges.empty());
  EXPECT_TRUE(session.swapGraph(swapGraphOf()).ok);
}

TEST(GraphSwap, ANewGraphWhoseTracksCannotBeHeldLeavesTheOldGraphPlaying) {
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(swapGraphOf(), paced(), error, nullptr)) << error;
  // Set only after start, so the first graph is not held to it. The 1,000,000 bytes appear as "1
  // MB" in the refusal.
  setMemoryRoomOverride(1'000'000);
  const GraphSwapResult r = session.swapGraph(swapGraphOf());
  // The override outlives the session unless it is reset; with 0 the last swap finds room again.
  setMemoryRoomOverride(0);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(std::regex_match(r.error, std::regex("the graph's 1 track needs [0-9]+ MB; there are 1 MB"))) << r.error;
  EXPECT_EQ(session.generation(), 1);
  const int64_t before = session.blocksDone();
  while (session.blocksDone() < before + 2) sched_yield();
  EXPECT_TRUE(session.swapGraph(swapGraphOf()).ok);
}

// The instance number is fixed at 7, so graphs from here differ only in the bridge and the
// oversampling, and a swap between them concerns the same plug-in.
Graph pluginSwapGraph(int32_t bridge, int32_t oversample) {
  Graph graph = swapGraphOf();
  Insert insert;
  insert.id = "p";
  insert.outboard = true;
  insert.oversample = oversample;
  insert.latency = oversample > 1 ? 128 : 0;  // covers the oversampling filters
  insert.plugin.instance = 7;
  insert.plugin.bridge = bridge;
  graph.tracks[0].inserts.push_back(insert);
  return graph;
}

TEST(GraphSwap, APluginInstanceKeepsItsBridgeAcrossSwaps) {
  Session session;
  SessionOptions options = paced();
  options.hostWaitSeconds = 0.05;
  std::vector<std::vector<std::pair<int64_t, std::string>>> lanes;
  options.onLanes = [&lanes](const std::vector<std::pair<int64_t, std::string>>& l) { lanes.push_back(l); };
  std::string error;
  ASSERT_TRUE(session.start(pluginSwapGraph(256, 1), options, error, nullptr)) << error;
  ASSERT_EQ(lanes.size(), 1u);
  ASSERT_EQ(lanes[0].size(), 1u);
  EXPECT_EQ(lanes[0][0].first, 7);
  ASSERT_EQ(session.bridges.size(), 1u);
  // A plain pointer kept to compare identity; the session owns the bridge, and the last step,
  // which drops the plug-in, leaves this pointer unusable.
  const ExternalInsert* bridge = session.bridges[7].get();
  EXPECT_EQ(bridge->bridgeFrames(), 256);

  struct Step {
    const char* name;
    Graph graph;
    std::string error;  // empty: the swap succeeds
    size_t bridges;
  };
  Graph plain = swapGraphOf();
  // The bridge is compared with oversampling counted in: 128 frames at twice the rate make 256,
  // which matches the bridge already there, while 512 does not. The steps run in order on one
  // session, each starting from the graph the last success left.
  Step steps[] = {
      {"the same instance again", pluginSwapGraph(256, 1), "", 1},
      {"its bridge changed", pluginSwapGraph(512, 1),
       "a third-party plug-in's bridge cannot change while it plays (instance 7)", 1},
      {"oversampled twice with half the bridge", pluginSwapGraph(128, 2), "", 1},
      {"no plug-in any more", plain, "", 0},
  };
  int32_t generation = 1;
  for (Step& s : steps) {
    SCOPED_TRACE(s.name);
    const GraphSwapResult r = session.swapGraph(std::move(s.graph));
    EXPECT_EQ(r.ok, s.error.empty()) << r.error;
    EXPECT_EQ(r.error, s.error);
    // Only a success moves the expected number, so the steps give 2, 2, 3 and 4.
    if (r.ok) generation = static_cast<int32_t>(r.generation);
    EXPECT_EQ(session.generation(), generation);
    EXPECT_EQ(session.bridges.size(), s.bridges);
    // The check on the count matters because indexing the map with 7 would add an empty entry once
    // the plug-in is gone.
    if (s.bridges == 1) {
      EXPECT_EQ(session.bridges[7].get(), bridge);  // kept, not made again
    }
  }
  EXPECT_EQ(lanes.size(), 1u);  // a lane is reported only when it is made
  // The last step removed instance 7, so there is nothing left to kill.
  EXPECT_FALSE(session.killExternal(7));
  session.stop();
}

TEST(GraphSwap, ADeviceThatStopsEndsTheSwapAndTheOldGraphStays) {
  struct Case {
    const char* name;
    int32_t stallMs;  // the null device stops calling after this
    const char* error;
  };
  const Case cases[] = {
      {"never runs", 0, "the device is not running"},
      {"stops while the swap is armed", 300, "the device stopped asking for audio"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session;
    SessionOptions options = paced();
    options.faults.stallMs = c.stallMs;
    std::string error;
    ASSERT_TRUE(session.start(swapGraphOf(), options, error, nullptr)) << error;
    const GraphSwapResult r = session.swapGraph(swapGraphOf());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(session.generation(), 1);
    // Both host states must be back at 0, so nothing of the failed swap waits for a device that no
    // longer calls.
    EXPECT_EQ(session.host->snapshotState.load(), 0);
    EXPECT_EQ(session.host->handOverState.load(), 0);
  }
}

// A build held up for three seconds leaves the new engine far behind a
// device it cannot catch (its blocks took longer than a period): without
// inputs to record it jumps ahead; while recording it gives up instead.
TEST(GraphSwap, ASwapFarBehindJumpsUnlessItRecords) {
  // Discards what it is given; having any recorder at all is what puts the swap under the
  // recording rule.
  struct NoTake final : CaptureSink {
    void capture(int64_t, int, const TransportState&, const double* const*, int) override {}
    void dropped(int64_t) override {}
  };
  // Declared outside the loop because the session's options hold only its address, so it must
  // outlive the session.
  NoTake sink;
  for (const bool recording : {false, true}) {
    SCOPED_TRACE(recording ? "recording" : "not recording");
    Session session;
    SessionOptions options = paced();
    options.transport.playing = 1;
    if (recording) options.recorder = &sink;
    // Blocks 0, 1 and 2 of the first build sleep one second each. In 3 seconds the device plays
    // about 2250 blocks of 64 frames at 48000 Hz. Later builds are not delayed, so a swap that
    // jumps ahead can then keep up.
    options.catchUpHook = [](int32_t builds, int64_t block) {
      if (builds == 0 && block < 3) std::this_thread::sleep_for(std::chrono::seconds(1));
    };
    std::string error;
    ASSERT_TRUE(session.start(swapGraphOf(), options, error, nullptr)) << error;
    const GraphSwapResult r = session.swapGraph(swapGraphOf());
    if (recording) {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error,
                "the machine is too busy to hand the graph over while it records; the graph that plays stays");
      // No jump is even tried while recording; the swap fails with the old generation in place.
      EXPECT_EQ(r.jumps, 0);
      EXPECT_EQ(session.generation(), 1);
    } else {
      EXPECT_TRUE(r.ok) << r.error;
      EXPECT_GE(r.jumps, 1);
      EXPECT_EQ(session.generation(), 2);
    }
  }
}

// Memory running out while the new generation is built fails the swap with
// the engine's sentence; the old graph plays on and the next swap works.
TEST(GraphSwap, RunningOutOfMemoryLeavesTheOldGraphPlaying) {
  Session session;
  std::string error;
  ASSERT_TRUE(session.start(swapGraphOf(), paced(), error, nullptr)) << error;
  Graph big = swapGraphOf();
  big.tracks.resize(64);
  // Declared outside the braces so the result outlives the allocation limit.
  GraphSwapResult r;
  {
    // The threshold is 65,536 bytes and holds only inside these braces, so the old engine was
    // built without it and the last swap runs without it.
    zent::test::FailLargeAllocations fail(1ul << 16);
    r = session.swapGraph(std::move(big));
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "not enough memory for the live engine");
  EXPECT_EQ(session.generation(), 1);
  EXPECT_EQ(session.host->handOverState.load(), 0);
  EXPECT_TRUE(session.swapGraph(swapGraphOf()).ok);
}

TEST(GraphSwap, TheTransportIsProjectedBothWaysAroundTheAnchor) {
  TransportState playing;
  // Block 10 sits at frame 1000, and other blocks are counted from there: block 12 is 1000 + 2 x
  // 64 = 1128, and block 5 is 1000 - 5 x 64 = 680.
  playing.anchorBlock = 10;
  playing.anchorFrame = 1000;
  playing.playing = 1;
  TransportState looping = playing;
  looping.looping = 1;
  // The loop is 400 frames long and contains the anchor. Block 14 would be at 1256, 56 past the
  // end, so it lands at 800 + 56 = 856; block 6 would be at 744, so it lands one loop length
  // later, at 1144.
  looping.loopStart = 800;
  looping.loopEnd = 1200;
  TransportState stopping = playing;
  // Block 20 would be at 1640 and is held at 1300, while block 14, at 1256, has not reached the
  // stop.
  stopping.stopAt = 1300;
  TransportState stopped = playing;
  stopped.playing = 0;
  struct Case {
    const char* name;
    TransportState state;
    int64_t block;
    int64_t frame;
  };
  // Blocks of 64 frames.
  const Case cases[] = {
      {"stopped holds", stopped, 100, 1000},
      {"forwards", playing, 12, 1128},
      {"backwards", playing, 5, 680},
      {"backwards past frame 0", playing, -10, -280},
      {"loop forwards before its end", looping, 13, 1192},
      {"loop forwards wraps", looping, 14, 856},             // 1256 - 1200 past the end
      {"loop backwards inside", looping, 7, 808},
      {"loop backwards below its start", looping, 6, 1144},  // 744: 1200 - (55 mod 400) - 1
      {"stop-at holds", stopping, 20, 1300},
      {"stop-at not yet", stopping, 14, 1256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(transportFrameAt(c.state, c.block, 64), c.frame);
  }
}

}  // namespace
}  // namespace zent::engine::live
