// The live engine's node graph: which parts of a mix run as separate units
// of work, what each one reads and writes, and the two plans (live nodes
// that must follow the device block by block, and ahead nodes that may run
// up to `ahead` blocks early on the workers).
//
// buildNodeGraph works on a plain description of the tracks (NodeTrack),
// which the engine derives from its graph copy, track runtimes and set-ups.
// Ids: tracks 0 to T-1 (a track's node id is its index), then track inputs,
// buses read by some track (in track order), bed lane buses, the master, and
// split tails. A node's rings are the block rings it produces; consumers
// name the rings they read. Everything is deterministic: sorting is
// first-in first-out from the nodes of no predecessor in id order, and
// roots are ordered by critical path, ties kept in topological order.
//
// Build time only (allocates; may throw std::bad_alloc).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::live {

enum class NodeKind : uint8_t { track = 0, trackInput = 1, bus = 2, master = 3, splitTail = 4 };

struct NodeInsert {
  int32_t key = -1;               // track whose key ring it reads; -1 none
  std::vector<int32_t> keyMix;    // further key tracks
  double estimate = -1.0;         // microseconds per block at this block; <= 0 none
  bool external = false;          // played outside the engine's own DSP
};

struct NodeSend {
  bool pre = false;
  int32_t bus = -1;                // plain target (-1 the master) when targets is empty
  std::vector<int32_t> targets;    // surround lanes and routes: buses, each its own ring
};

struct NodeTrack {
  bool live = false;               // set-up, live input, keys, audition, slots, state-carrying insert
  bool inputAhead = false;         // the track renders its input on its own node
  bool keyRing = false;            // another track reads this one as its key
  bool hasFollowers = false;
  bool ownProcessor = false;
  int32_t clips = 0;
  int32_t extraProcessors = 0;
  std::vector<int32_t> inputs;     // buses read
  std::vector<int32_t> keySources; // tracks whose input node's key ring feeds this one
  std::vector<NodeInsert> inserts;
  std::vector<NodeSend> sends;
  std::vector<int32_t> outputs;    // empty: the "out" bus below
  int32_t out = -1;                // -1 the master
};

struct NodeGraphSettings {
  int32_t block = 64;
  int32_t rate = 48000;
  int32_t threads = 1;
  int32_t ahead = 4;
  int32_t cutMode = 1;             // 0 off, 1 measured, 2 always
  int32_t bedChannels = 0;
  int32_t bedBus = -1;
  bool listen = false;             // an after- or pre-fader listen bus: two listen rings per track
};

struct EngineNode {
  NodeKind kind = NodeKind::track;
  int32_t index = -1;              // track or bus; -1 the master
  bool live = false;
  std::vector<int32_t> predecessors, successors;  // node ids, each once
  std::vector<int32_t> owned;      // rings it produces
  std::vector<int32_t> reads;      // rings it reads
  int32_t splitTail = -1;          // track node: its tail's id
  int32_t splitAt = -1;            // track node: first insert of the tail
  int32_t handOverRing = -1;       // track node: the ring its head hands to its tail
  int32_t keyRing = -1;            // track node: the ring other tracks read as its key
  std::vector<int32_t> listenRings;  // track node: its two listen rings
  double cost = 0.0;
  double criticalPath = 0.0;
};

struct RingShape {
  int32_t producer = -1;
  int32_t slots = 1;               // 1 for a live producer, ahead + 1 otherwise
};

struct NodePlan {
  std::vector<int32_t> order;            // plan index -> node id, topological
  std::vector<int32_t> inDegree;         // per plan index
  std::vector<int32_t> successorOffsets; // n + 1
  std::vector<int32_t> successors;       // plan indexes
  std::vector<int32_t> roots;            // plan indexes, longest critical path first
  std::vector<int32_t> aheadFed;         // live plan: plan indexes with an ahead predecessor
};

struct NodeGraph {
  std::vector<EngineNode> nodes;
  std::vector<RingShape> rings;
  std::vector<int32_t> topological;      // node ids
  std::vector<int32_t> busNode;          // per bus: node id or -1
  std::vector<int32_t> bedRings;         // per bed lane pair: the ring of the extra outputs
  int32_t master = -1;
  NodePlan livePlan, aheadPlan;
};

// Builds nodes, rings, edges, live flags, split tails, costs and both plans.
// False with "the graph has a loop" when the edges form a cycle.
bool buildNodeGraph(const std::vector<NodeTrack>& tracks, int32_t buses, const NodeGraphSettings& settings,
                    NodeGraph& out, std::string& error);

// The cost of one insert in the cost model's units (4 when not estimated).
double insertCost(double estimate, int32_t block);

}  // namespace zent::engine::live
