// The node graph from small hand-made track lists: the nodes made, live
// propagation, split tails, loops, root order and ring slots, each against
// the graph drawn by hand.

#include <gtest/gtest.h>

#include <vector>

#include "engine/live/engine/node_graph.h"

namespace zent::engine::live {
namespace {

// Builds graphs from small in-memory track lists and compares nodes, edges, plans, costs and rings
// with values worked out by hand. toBus(), reading() and withInserts() make the tracks, settings()
// fixes 64 frames at 48 kHz with 4 blocks ahead, and build() turns both into a graph. Expected
// values are mostly node ids, which follow a fixed order: tracks as listed, track input nodes,
// buses that are read, the master, then split tails. A change to that numbering shifts nearly
// every expectation here.
NodeGraphSettings settings(int32_t threads = 4, int32_t cutMode = 1) {
  NodeGraphSettings s;
  s.block = 64;
  s.rate = 48000;
  s.threads = threads;
  s.ahead = 4;
  s.cutMode = cutMode;
  return s;
}

// A failed build is recorded but does not end the test, and the graph comes back anyway, so check
// the node count before indexing into it.
NodeGraph build(const std::vector<NodeTrack>& tracks, int32_t buses, const NodeGraphSettings& s) {
  NodeGraph g;
  std::string error;
  EXPECT_TRUE(buildNodeGraph(tracks, buses, s, g, error)) << error;
  return g;
}

NodeTrack toBus(int32_t bus) {
  NodeTrack t;
  t.out = bus;
  return t;
}

// With the default out of -1 the track feeds the master instead of a bus.
NodeTrack reading(std::vector<int32_t> inputs, int32_t out = -1) {
  NodeTrack t = toBus(out);
  t.inputs = std::move(inputs);
  return t;
}

// A negative estimate means not measured; such an insert adds a flat 4 units to the track's cost.
NodeTrack withInserts(int32_t count, double estimate = -1.0) {
  NodeTrack t;
  t.inserts.assign(static_cast<size_t>(count), NodeInsert{});
  for (NodeInsert& i : t.inserts) i.estimate = estimate;
  return t;
}

TEST(NodeGraph, OneTrackIsATrackNodeAndTheMaster) {
  NodeGraph g = build({NodeTrack{}}, 0, settings());
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.nodes[0].kind, NodeKind::track);
  EXPECT_EQ(g.nodes[1].kind, NodeKind::master);
  EXPECT_EQ(g.master, 1);
  EXPECT_EQ(g.nodes[1].predecessors, std::vector<int32_t>{0});
  EXPECT_EQ(g.aheadPlan.order, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(g.livePlan.order.empty());
  // Rings of nodes run ahead have ahead + 1 slots, here 4 + 1 = 5; rings of live nodes have one.
  for (const RingShape& r : g.rings) EXPECT_EQ(r.slots, 5);

  NodeTrack live;
  live.live = true;
  g = build({live}, 0, settings());
  // The master reads the live track, so it turns live too and the ahead plan empties.
  EXPECT_EQ(g.livePlan.order, (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(g.aheadPlan.order.empty());
  for (const RingShape& r : g.rings) EXPECT_EQ(r.slots, 1);
}

TEST(NodeGraph, EmptyGraphHasOnlyTheMaster) {
  NodeGraph g = build({}, 0, settings());
  ASSERT_EQ(g.nodes.size(), 1u);
  EXPECT_EQ(g.nodes[0].kind, NodeKind::master);
}

TEST(NodeGraph, LiveSpreadsDownstreamOnly) {
  // 0 -> bus 0 <- 1 ; bus 0 read by 2 -> master; 3 -> master.
  NodeTrack source = toBus(0);
  source.live = true;  // a live input or a state-carrying insert
  NodeGraph g = build({source, toBus(0), reading({0}), NodeTrack{}}, 1, settings());
  // ids: tracks 0..3, bus 0 = 4, master = 5
  ASSERT_EQ(g.nodes.size(), 6u);
  EXPECT_EQ(g.nodes[4].kind, NodeKind::bus);
  EXPECT_TRUE(g.nodes[0].live);
  EXPECT_FALSE(g.nodes[1].live);
  EXPECT_TRUE(g.nodes[4].live);
  EXPECT_TRUE(g.nodes[2].live);
  EXPECT_FALSE(g.nodes[3].live);
  EXPECT_TRUE(g.nodes[5].live);
  EXPECT_EQ(g.livePlan.order, (std::vector<int32_t>{0, 4, 2, 5}));
  // These are positions in livePlan.order, not node ids: 1 is the bus (node 4) and 3 is the master
  // (node 5).
  EXPECT_EQ(g.aheadPlan.order, (std::vector<int32_t>{1, 3}));
  // Bus 0 and the master read an ahead node: one more in-degree each.
  EXPECT_EQ(g.livePlan.aheadFed, (std::vector<int32_t>{1, 3}));
  // Also by position: the bus counts track 0 plus its ahead feed, track 2 counts the bus, and the
  // master counts track 2 plus its ahead feed.
  EXPECT_EQ(g.livePlan.inDegree, (std::vector<int32_t>{0, 2, 1, 2}));
  // The successors of position p lie from offsets[p] up to offsets[p + 1]. The master's range, 3
  // to 3, is empty. Edges from ahead nodes are not listed.
  EXPECT_EQ(g.livePlan.successorOffsets, (std::vector<int32_t>{0, 1, 2, 3, 3}));
  EXPECT_EQ(g.livePlan.successors, (std::vector<int32_t>{1, 2, 3}));
  // The slot count follows the node that writes the ring: track 1 runs ahead and keeps 5 slots
  // although its reader, the bus, is live.
  EXPECT_EQ(g.rings[static_cast<size_t>(g.nodes[1].owned[0])].slots, 5);
  EXPECT_EQ(g.rings[static_cast<size_t>(g.nodes[0].owned[0])].slots, 1);
}

TEST(NodeGraph, BusNobodyReadsGetsNoNode) {
  NodeTrack send;
  send.sends.push_back({false, 1, {}});
  NodeGraph g = build({send}, 2, settings());
  ASSERT_EQ(g.nodes.size(), 2u);
  EXPECT_EQ(g.busNode, (std::vector<int32_t>{-1, -1}));
  // The send to bus 1 leaves no edge; the track reaches the master through its own output.
  EXPECT_EQ(g.nodes[1].predecessors, std::vector<int32_t>{0});
  EXPECT_EQ(g.nodes[0].successors, std::vector<int32_t>{1});
}

TEST(NodeGraph, BusCycleIsALoop) {
  // Track 0 reads bus 0 and writes bus 1; track 1 reads bus 1 and writes bus 0.
  NodeGraph g;
  std::string error;
  // Called directly because build() expects success.
  EXPECT_FALSE(buildNodeGraph({reading({0}, 1), reading({1}, 0)}, 2, settings(), g, error));
  EXPECT_EQ(error, "the graph has a loop");
}

TEST(NodeGraph, SplitsAtHalfWithCutModeTwoOnly) {
  struct Case {
    const char* name;
    int32_t cutMode;
    int32_t threads;
    NodeTrack track;
    int32_t splitAt;
  };
  NodeTrack followed = withInserts(5);
  followed.hasFollowers = true;
  NodeTrack live = withInserts(5);
  live.live = true;
  NodeTrack external = withInserts(5);
  // Insert 3 lies behind the cut that would fall at 2, yet one external insert anywhere keeps the
  // whole track unsplit.
  external.inserts[3].external = true;
  // At 64 frames and 48 kHz 30 % of the period is 400 us.
  NodeTrack cheap = withInserts(4, 99.0);         // 396 us in all
  // The limit is inclusive: 4 x 100 = 400 us splits, while 396 us does not.
  NodeTrack costly = withInserts(4, 100.0);       // 400 us: halves after 2
  // The total is 600 us, above the limit. Twice the running sum misses the total by 0 after one
  // insert and by 100 after two, so the cut falls after the first.
  NodeTrack uneven = withInserts(3, -1.0);
  uneven.inserts[0].estimate = 300.0;
  uneven.inserts[1].estimate = 50.0;
  uneven.inserts[2].estimate = 250.0;             // |600 - 600| after insert 1
  const std::vector<Case> cases = {
      {"cut mode 2, five slots", 2, 4, withInserts(5), 2},
      {"cut mode 0", 0, 4, withInserts(5, 1000.0), -1},
      {"one thread", 2, 1, withInserts(5), -1},
      {"one slot", 2, 4, withInserts(1), 0},
      {"followers", 2, 4, followed, -1},
      {"live", 2, 4, live, -1},
      {"played outside", 2, 4, external, -1},
      {"measured below 30 %", 1, 4, cheap, -1},
      {"measured at 30 %", 1, 4, costly, 2},
      {"measured first minimum", 1, 4, uneven, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NodeGraph g = build({c.track}, 0, settings(c.threads, c.cutMode));
    // Half of one insert is 0, which would leave the head empty, so a track with fewer than two
    // inserts is expected unsplit whatever its row says.
    const int32_t expected = c.track.inserts.size() < 2 ? -1 : c.splitAt;
    EXPECT_EQ(g.nodes[0].splitAt, expected);
    if (expected < 0) {
      EXPECT_EQ(g.nodes.size(), 2u);
      continue;
    }
    ASSERT_EQ(g.nodes.size(), 3u);
    const int32_t tail = g.nodes[0].splitTail;
    EXPECT_EQ(tail, 2);
    EXPECT_EQ(g.nodes[2].kind, NodeKind::splitTail);
    EXPECT_EQ(g.nodes[2].predecessors, std::vector<int32_t>{0});
    EXPECT_EQ(g.nodes[1].predecessors, std::vector<int32_t>{2});  // the master reads the tail
    // The tail has the highest id but runs before the master, so id order is not a valid run
    // order.
    EXPECT_EQ(g.topological, (std::vector<int32_t>{0, 2, 1}));
  }
}

TEST(NodeGraph, SplitTrackKeyedByAnotherKeepsTheKeyOnTheSideThatUsesIt) {
  NodeTrack key;
  key.keyRing = true;
  NodeTrack keyed = withInserts(4);
  keyed.inserts[3].key = 0;  // after the split at 2
  const NodeGraph g = build({key, keyed}, 0, settings(4, 2));
  // ids: 0 key, 1 keyed, 2 master, 3 keyed's tail
  ASSERT_EQ(g.nodes.size(), 4u);
  // The key is used only by insert 3, in the tail, so the head can start without waiting for the
  // key track.
  EXPECT_TRUE(g.nodes[1].predecessors.empty());
  EXPECT_EQ(g.nodes[3].predecessors, (std::vector<int32_t>{1, 0}));
  EXPECT_EQ(g.nodes[2].predecessors, (std::vector<int32_t>{0, 3}));
}

TEST(NodeGraph, RootsByCriticalPathTiesInTopologicalOrder) {
  // Costs: plain track 2 (+ inserts at 4 each), master 0.1 x inputs + 0.5.
  const NodeGraph g = build({NodeTrack{}, withInserts(2), NodeTrack{}, withInserts(2)}, 0, settings(1));
  EXPECT_DOUBLE_EQ(g.nodes[0].cost, 2.0);
  EXPECT_DOUBLE_EQ(g.nodes[1].cost, 10.0);
  EXPECT_DOUBLE_EQ(g.nodes[4].cost, 0.9);
  EXPECT_DOUBLE_EQ(g.nodes[1].criticalPath, 10.9);
  // A critical path is the node's own cost plus the costliest way down: 10 + 0.9 = 10.9 for tracks
  // 1 and 3, 2 + 0.9 = 2.9 for tracks 0 and 2. Longest goes first, and equal paths keep
  // topological order.
  EXPECT_EQ(g.aheadPlan.roots, (std::vector<int32_t>{1, 3, 0, 2}));
}

TEST(NodeGraph, CostOfEstimatedInsertsAndBuses) {
  NodeTrack t = withInserts(2, 640.0);  // 640 us at 64 frames -> 640 x 128 / 64 / 5 = 256
  t.sends.push_back({false, 0, {}});
  t.clips = 3;
  t.extraProcessors = 1;
  const NodeGraph g = build({t, reading({0})}, 1, settings(1));
  // The 3 is the clips and the 512 the two measured inserts at 256 each, which replace the flat 4
  // units.
  EXPECT_DOUBLE_EQ(g.nodes[0].cost, 1 + 3 + 2 + 4 + 512.0);
  EXPECT_DOUBLE_EQ(g.nodes[2].cost, 0.6);  // the bus, one input
}

TEST(NodeGraph, InputNodeReadsTheBusesOfItsTrack) {
  NodeTrack feeder = toBus(0);
  NodeTrack ahead = reading({0});
  ahead.inputAhead = true;
  ahead.clips = 2;
  NodeTrack keyed;
  keyed.keySources = {1};
  const NodeGraph g = build({feeder, ahead, keyed}, 1, settings());
  // ids: tracks 0-2, input of 1 = 3, bus 0 = 4, master 5
  ASSERT_EQ(g.nodes.size(), 6u);
  EXPECT_EQ(g.nodes[3].kind, NodeKind::trackInput);
  EXPECT_EQ(g.nodes[3].predecessors, std::vector<int32_t>{4});
  // The track still reads the bus itself, besides waiting for its input node.
  EXPECT_EQ(g.nodes[1].predecessors, (std::vector<int32_t>{4, 3}));
  // Key source 1 resolves to that track's input node, so the keyed track does not wait for track 1
  // itself.
  EXPECT_EQ(g.nodes[2].predecessors, std::vector<int32_t>{3});
  EXPECT_DOUBLE_EQ(g.nodes[3].cost, 3.0);
  EXPECT_EQ(g.nodes[3].owned.size(), 2u);
}

TEST(NodeGraph, KeyAndListenRingsBelongToTheirTracks) {
  NodeGraphSettings s = settings();
  NodeTrack key;
  key.keyRing = true;
  NodeGraph g = build({key, NodeTrack{}}, 0, s);
  EXPECT_GE(g.nodes[0].keyRing, 0);
  EXPECT_EQ(g.nodes[1].keyRing, -1);
  EXPECT_TRUE(g.nodes[0].listenRings.empty());
  // Listening is set for the whole graph, so the track without a key ring gets its two listen
  // rings as well.
  s.listen = true;
  g = build({key, NodeTrack{}}, 0, s);
  for (int32_t t = 0; t < 2; ++t) {
    ASSERT_EQ(g.nodes[static_cast<size_t>(t)].listenRings.size(), 2u);
    for (int32_t r : g.nodes[static_cast<size_t>(t)].listenRings) EXPECT_EQ(g.rings[static_cast<size_t>(r)].producer, t);
  }
}

TEST(NodeGraph, BedLanesGetBusNodesAndTheFirstFeedsTheMaster) {
  NodeGraphSettings s = settings();
  s.bedChannels = 6;
  s.bedBus = 1;
  NodeTrack surround;
  surround.outputs = {1, 2, 3};
  const NodeGraph g = build({surround}, 4, s);
  // ids: track 0, buses 1..3 = 1..3, master 4
  ASSERT_EQ(g.nodes.size(), 5u);
  // Six bed channels take three buses, two channels each, starting at bedBus. They get nodes
  // although no track reads them; bus 0 is outside the bed and gets none.
  EXPECT_EQ(g.busNode, (std::vector<int32_t>{-1, 1, 2, 3}));
  EXPECT_EQ(g.bedRings.size(), 3u);
  EXPECT_EQ(g.nodes[4].predecessors, std::vector<int32_t>{1});
  for (int32_t b = 1; b <= 3; ++b) EXPECT_EQ(g.nodes[static_cast<size_t>(b)].predecessors, std::vector<int32_t>{0});
}

}  // namespace
}  // namespace zent::engine::live
