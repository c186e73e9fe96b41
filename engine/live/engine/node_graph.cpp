/*
 * Turns track descriptions into a graph of nodes joined by rings, and that graph into two run
 * plans, one for live nodes and one for nodes computed ahead. buildNodeGraph drives a Builder
 * through a fixed order: create nodes, give them rings, wire the readers, sort, spread the live
 * flag, cut heavy tracks in two and sort again, then weigh the nodes and lay out the plans. Later
 * steps rely on two layouts set early: track t is node t, and a track's rings lie in a set order
 * in its owned list.
 */
#include "engine/live/engine/node_graph.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <unordered_set>

namespace zent::engine::live {

namespace {

void addOnce(std::vector<int32_t>& list, int32_t value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(value);
}

// Works directly on the caller's graph through g. Nodes refer to each other by id, because a
// reference into g.nodes may not survive the next addNode.
struct Builder {
  const std::vector<NodeTrack>& tracks;
  const NodeGraphSettings& settings;
  NodeGraph& g;
  std::vector<int32_t> inputNode;   // per track: its input node or -1
  std::vector<int32_t> mainRing;    // per track
  std::vector<int32_t> keyRing;     // per track: ring other tracks read as its key, -1 none
  std::vector<int32_t> inputKeyRing;  // per track: its input node's key ring, -1 none
  std::unordered_set<uint64_t> edges;  // consumer << 32 | producer, each edge once

  int32_t addNode(NodeKind kind, int32_t index) {
    EngineNode n;
    n.kind = kind;
    n.index = index;
    g.nodes.push_back(std::move(n));
    return static_cast<int32_t>(g.nodes.size() - 1);
  }

  // The new ring goes to the end of its producer's owned list, so creation order decides its place
  // there. The one slot is provisional until buildNodeGraph sets the final count.
  int32_t addRing(int32_t producer) {
    g.rings.push_back({producer, 1});
    g.nodes[static_cast<size_t>(producer)].owned.push_back(static_cast<int32_t>(g.rings.size() - 1));
    return static_cast<int32_t>(g.rings.size() - 1);
  }

  // The set keeps a node fed by every track (the master) from a scan per edge.
  void edge(int32_t from, int32_t to) {
    // The casts through uint32_t keep a sign from spilling into the other half of the key.
    const uint64_t key = static_cast<uint64_t>(static_cast<uint32_t>(to)) << 32 | static_cast<uint32_t>(from);
    if (edges.insert(key).second) g.nodes[static_cast<size_t>(to)].predecessors.push_back(from);
  }

  // The node that reads what goes to bus b (-1 the master); -1 when no node.
  int32_t target(int32_t bus) const {
    if (bus < 0) return g.master;
    return static_cast<size_t>(bus) < g.busNode.size() ? g.busNode[static_cast<size_t>(bus)] : -1;
  }

  void feed(int32_t producer, int32_t ring, int32_t consumer) {
    // A send or output to a bus without a node ends here: its ring exists, but this call adds no
    // reader.
    if (consumer < 0) return;
    g.nodes[static_cast<size_t>(consumer)].reads.push_back(ring);
    edge(producer, consumer);
  }

  // Tracks come first so that node id equals track index, which the rest of the builder uses
  // without a lookup. A bus gets a node only when a track reads it or the bed covers it.
  void create(int32_t buses) {
    const auto count = static_cast<int32_t>(tracks.size());
    for (int32_t t = 0; t < count; ++t) addNode(NodeKind::track, t);
    inputNode.assign(tracks.size(), -1);
    for (int32_t t = 0; t < count; ++t) {
      if (tracks[static_cast<size_t>(t)].inputAhead) inputNode[static_cast<size_t>(t)] = addNode(NodeKind::trackInput, t);
    }
    g.busNode.assign(static_cast<size_t>(std::max(buses, 0)), -1);
    auto busNodeFor = [&](int32_t b) {
      if (b >= 0 && static_cast<size_t>(b) < g.busNode.size() && g.busNode[static_cast<size_t>(b)] < 0) {
        g.busNode[static_cast<size_t>(b)] = addNode(NodeKind::bus, b);
      }
    };
    for (const NodeTrack& t : tracks) {
      for (int32_t b : t.inputs) busNodeFor(b);
    }
    if (settings.bedChannels >= 2) {
      for (int32_t k = 0; k < settings.bedChannels / 2; ++k) busNodeFor(settings.bedBus + k);
    }
    g.master = addNode(NodeKind::master, -1);
  }

  // wire finds a track's rings by position, so sends, main, outputs and send targets must be made
  // in this sequence; key and listen rings are appended after them.
  void makeTrackRings() {
    mainRing.assign(tracks.size(), -1);
    keyRing.assign(tracks.size(), -1);
    inputKeyRing.assign(tracks.size(), -1);
    for (size_t t = 0; t < tracks.size(); ++t) {
      const NodeTrack& tr = tracks[t];
      const auto n = static_cast<int32_t>(t);
      for (size_t s = 0; s < tr.sends.size(); ++s) addRing(n);
      mainRing[t] = addRing(n);
      for (size_t o = 0; o < tr.outputs.size(); ++o) addRing(n);
      for (const NodeSend& s : tr.sends) {
        for (size_t k = 0; k < s.targets.size(); ++k) addRing(n);
      }
    }
    // Every other node: track inputs a feed and a key ring, the rest one.
    for (size_t id = tracks.size(); id < g.nodes.size(); ++id) {
      const auto n = static_cast<int32_t>(id);
      // wire takes this ring with owned.front(), so a key ring has to follow it.
      addRing(n);
      if (g.nodes[id].kind == NodeKind::trackInput) {
        inputKeyRing[static_cast<size_t>(g.nodes[id].index)] = addRing(n);
      }
    }
    for (size_t t = 0; t < tracks.size(); ++t) {
      if (tracks[t].keyRing) keyRing[t] = addRing(static_cast<int32_t>(t));
      g.nodes[t].keyRing = keyRing[t];
      if (settings.listen) {
        g.nodes[t].listenRings = {addRing(static_cast<int32_t>(t)), addRing(static_cast<int32_t>(t))};
      }
    }
  }

  void wire() {
    for (size_t ti = 0; ti < tracks.size(); ++ti) {
      const NodeTrack& tr = tracks[ti];
      const auto t = static_cast<int32_t>(ti);
      const int32_t in = inputNode[ti];
      for (int32_t b : tr.inputs) {
        const int32_t bn = target(b);
        if (b < 0 || bn < 0) continue;
        const int32_t ring = g.nodes[static_cast<size_t>(bn)].owned.front();
        feed(bn, ring, t);
        if (in >= 0) feed(bn, ring, in);
      }
      if (in >= 0) feed(in, g.nodes[static_cast<size_t>(in)].owned.front(), t);
      // Key sources are read from the other track's input node, which has only buses as
      // predecessors, so two tracks naming each other do not form a loop by that alone. Insert
      // keys below come from the track node itself, and a mutual pair there closes one.
      for (int32_t s : tr.keySources) {
        const int32_t sn = inputNode[static_cast<size_t>(s)];
        if (sn >= 0) feed(sn, inputKeyRing[static_cast<size_t>(s)], t);
      }
      for (const NodeInsert& ins : tr.inserts) {
        if (ins.key >= 0 && keyRing[static_cast<size_t>(ins.key)] >= 0) {
          feed(ins.key, keyRing[static_cast<size_t>(ins.key)], t);
        }
        for (int32_t m : ins.keyMix) {
          if (m >= 0 && keyRing[static_cast<size_t>(m)] >= 0) feed(m, keyRing[static_cast<size_t>(m)], t);
        }
      }
      // Rings of track t in creation order: sends, main, outputs, send targets.
      const auto& owned = g.nodes[ti].owned;
      const size_t sendCount = tr.sends.size();
      std::vector<size_t> targetStart(sendCount, 0);
      // With 2 sends, 1 output and 2 targets on the second send, owned holds the sends at 0 and 1,
      // main at 2, the output at 3 and the targets at 4 and 5, so next starts at 4.
      size_t next = sendCount + 1 + tr.outputs.size();
      for (size_t s = 0; s < sendCount; ++s) {
        targetStart[s] = next;
        next += tr.sends[s].targets.size();
      }
      // Pre sends are wired before the others, which fixes their order in a consumer's reads; the
      // main or output rings follow.
      for (int pass = 0; pass < 2; ++pass) {
        for (size_t s = 0; s < sendCount; ++s) {
          const NodeSend& send = tr.sends[s];
          if (send.pre != (pass == 0)) continue;
          if (send.targets.empty()) {
            feed(t, owned[s], target(send.bus));
          } else {
            for (size_t k = 0; k < send.targets.size(); ++k) {
              feed(t, owned[targetStart[s] + k], target(send.targets[k]));
            }
          }
        }
      }
      if (tr.outputs.empty()) {
        feed(t, mainRing[ti], target(tr.out));
      } else {
        for (size_t o = 0; o < tr.outputs.size(); ++o) feed(t, owned[sendCount + 1 + o], target(tr.outputs[o]));
      }
    }
    if (settings.bedChannels >= 2) {
      for (int32_t k = 0; k < settings.bedChannels / 2; ++k) {
        const int32_t bn = target(settings.bedBus + k);
        if (bn < 0) continue;
        g.bedRings.push_back(g.nodes[static_cast<size_t>(bn)].owned.front());
        if (k == 0) feed(bn, g.bedRings.back(), g.master);
      }
    }
  }

  void linkSuccessors() {
    for (EngineNode& n : g.nodes) n.successors.clear();
    for (size_t id = 0; id < g.nodes.size(); ++id) {
      for (int32_t p : g.nodes[id].predecessors) g.nodes[static_cast<size_t>(p)].successors.push_back(static_cast<int32_t>(id));
    }
    for (EngineNode& n : g.nodes) std::sort(n.successors.begin(), n.successors.end());
  }

  // Repeatedly takes nodes with no open predecessor. Nodes on a loop, and those behind it, never
  // reach degree 0, so the order comes out shorter than the node list and the build fails. The
  // links are rebuilt first because split changes predecessors between the two calls.
  bool sort(std::string& error) {
    linkSuccessors();
    std::vector<int32_t> degree(g.nodes.size());
    std::deque<int32_t> queue;
    for (size_t id = 0; id < g.nodes.size(); ++id) {
      degree[id] = static_cast<int32_t>(g.nodes[id].predecessors.size());
      if (degree[id] == 0) queue.push_back(static_cast<int32_t>(id));
    }
    g.topological.clear();
    while (!queue.empty()) {
      const int32_t n = queue.front();
      queue.pop_front();
      g.topological.push_back(n);
      for (int32_t s : g.nodes[static_cast<size_t>(n)].successors) {
        if (--degree[static_cast<size_t>(s)] == 0) queue.push_back(s);
      }
    }
    if (g.topological.size() != g.nodes.size()) {
      error = "the graph has a loop";
      return false;
    }
    return true;
  }

  // In topological order a predecessor's flag is settled before it is read, so one pass carries it
  // to everything downstream. An input node precedes its track, so it takes the track's flag in a
  // second pass.
  void propagateLive() {
    for (int32_t id : g.topological) {
      EngineNode& n = g.nodes[static_cast<size_t>(id)];
      if (n.kind == NodeKind::track) n.live = tracks[static_cast<size_t>(n.index)].live;
      for (int32_t p : n.predecessors) n.live = n.live || g.nodes[static_cast<size_t>(p)].live;
    }
    for (EngineNode& n : g.nodes) {
      if (n.kind == NodeKind::trackInput && g.nodes[static_cast<size_t>(n.index)].live) n.live = true;
    }
  }

  // The insert index where the tail starts, or -1 to leave the track whole. Mode 2 cuts in the
  // middle regardless of cost, 5 inserts giving 2; otherwise the total has to be heavy enough.
  int32_t splitPoint(const NodeTrack& tr) const {
    const auto slots = static_cast<int32_t>(tr.inserts.size());
    if (tr.hasFollowers) return -1;
    if (settings.cutMode == 2) return slots / 2;
    double total = 0.0;
    for (const NodeInsert& i : tr.inserts) total += std::max(i.estimate, 0.0);
    // The limit grows with the duration of a block: 128 frames at 48000 give 800.
    if (slots < 2 || total < 300000.0 * settings.block / settings.rate) return -1;
    int32_t best = -1;
    double bestGap = 0.0;
    double head = 0.0;
    for (int32_t k = 1; k < slots; ++k) {
      head += std::max(tr.inserts[static_cast<size_t>(k - 1)].estimate, 0.0);
      // This is the difference between tail and head. Estimates 400, 100 and 500 give gaps of 200
      // at k = 1 and 0 at k = 2, so the tail starts at insert 2; on a tie the earlier cut stays.
      const double gap = std::fabs(total - 2.0 * head);
      if (best < 0 || gap < bestGap) {
        best = k;
        bestGap = gap;
      }
    }
    return best;
  }

  // Appends split tails; true when some were made.
  bool split() {
    if (settings.cutMode == 0 || settings.ahead <= 0 || settings.threads < 2 || tracks.empty()) return false;
    std::vector<int32_t> tailOf(g.nodes.size(), -1);
    bool any = false;
    for (size_t ti = 0; ti < tracks.size(); ++ti) {
      const NodeTrack& tr = tracks[ti];
      if (g.nodes[ti].live || tr.inserts.size() < 2 || !tr.keySources.empty()) continue;
      if (std::any_of(tr.inserts.begin(), tr.inserts.end(), [](const NodeInsert& i) { return i.external; })) continue;
      const int32_t k = splitPoint(tr);
      if (k < 0) continue;
      const int32_t tail = addNode(NodeKind::splitTail, static_cast<int32_t>(ti));
      g.nodes[ti].splitTail = tail;
      g.nodes[ti].splitAt = k;
      g.nodes[ti].handOverRing = addRing(static_cast<int32_t>(ti));
      tailOf[ti] = tail;
      // Keeps tailOf as long as g.nodes, now that a tail was appended.
      tailOf.push_back(-1);
      any = true;
    }
    if (!any) return false;
    auto mapped = [&](int32_t id) {
      return static_cast<size_t>(id) < tailOf.size() && tailOf[static_cast<size_t>(id)] >= 0 ? tailOf[static_cast<size_t>(id)] : id;
    };
    // Consumers of a cut track now wait for its tail, the half that finishes the track's output.
    for (EngineNode& n : g.nodes) {
      if (n.kind == NodeKind::splitTail) continue;
      for (int32_t& p : n.predecessors) p = mapped(p);
    }
    for (size_t ti = 0; ti < tracks.size(); ++ti) {
      const int32_t tail = tailOf[ti];
      if (tail < 0) continue;
      EngineNode& head = g.nodes[ti];
      // The head keeps its bus and input edges and loses those from key tracks. The insert loop
      // below gives each key edge to the half that uses it, so the head does not wait for a key
      // that only the tail needs.
      std::vector<int32_t> kept;
      for (int32_t p : head.predecessors) {
        const NodeKind kind = g.nodes[static_cast<size_t>(p)].kind;
        if (kind != NodeKind::track && kind != NodeKind::splitTail) kept.push_back(p);
      }
      head.predecessors = kept;
      g.nodes[static_cast<size_t>(tail)].predecessors = {static_cast<int32_t>(ti)};
      const NodeTrack& tr = tracks[ti];
      for (size_t i = 0; i < tr.inserts.size(); ++i) {
        auto& into = static_cast<int32_t>(i) < head.splitAt ? head.predecessors
                                                            : g.nodes[static_cast<size_t>(tail)].predecessors;
        const NodeInsert& ins = tr.inserts[i];
        if (ins.key >= 0 && keyRing[static_cast<size_t>(ins.key)] >= 0) addOnce(into, mapped(ins.key));
        for (int32_t m : ins.keyMix) {
          if (m >= 0 && keyRing[static_cast<size_t>(m)] >= 0) addOnce(into, mapped(m));
        }
      }
    }
    return true;
  }

  void costs() {
    for (EngineNode& n : g.nodes) {
      const auto inputs = static_cast<double>(n.predecessors.size());
      const NodeTrack* tr = n.index >= 0 && n.kind != NodeKind::bus ? &tracks[static_cast<size_t>(n.index)] : nullptr;
      auto inserts = [&](size_t from, size_t to) {
        double c = 0.0;
        for (size_t i = from; i < to; ++i) c += insertCost(tr->inserts[i].estimate, settings.block);
        return c;
      };
      switch (n.kind) {
        case NodeKind::track: {
          const size_t all = tr->inserts.size();
          if (n.splitTail < 0) {
            n.cost = static_cast<double>(tr->sends.size()) + tr->clips + 2 +
                     4.0 * (tr->extraProcessors + (tr->ownProcessor ? 1 : 0)) + inserts(0, all);
          } else {
            // Both halves together weigh 1 more than the whole: sends and extra processors count
            // for the tail, clips and the own processor for the head.
            n.cost = tr->clips + 2 + (tr->ownProcessor ? 4.0 : 0.0) + inserts(0, static_cast<size_t>(n.splitAt));
          }
          break;
        }
        case NodeKind::splitTail: {
          const EngineNode& head = g.nodes[static_cast<size_t>(n.index)];
          n.cost = 4.0 * tr->extraProcessors + static_cast<double>(tr->sends.size()) + 1 +
                   inserts(static_cast<size_t>(head.splitAt), tr->inserts.size());
          break;
        }
        case NodeKind::trackInput:
          n.cost = tr->clips + 1;
          break;
        case NodeKind::bus:
        case NodeKind::master:
          n.cost = 0.1 * inputs + 0.5;
          break;
      }
    }
    // Walks the order backwards so that successors are done first. A track of cost 5 feeding only
    // a master of cost 0.6 gets 5.6.
    for (auto it = g.topological.rbegin(); it != g.topological.rend(); ++it) {
      EngineNode& n = g.nodes[static_cast<size_t>(*it)];
      double longest = 0.0;
      for (int32_t s : n.successors) longest = std::max(longest, g.nodes[static_cast<size_t>(s)].criticalPath);
      n.criticalPath = n.cost + longest;
    }
  }

  // roots, successors and aheadFed hold positions in this plan's order, not node ids. The
  // successors of entry i run from successorOffsets[i] up to, but not including,
  // successorOffsets[i + 1].
  void plan(NodePlan& p, bool live) {
    p = NodePlan{};
    std::vector<int32_t> position(g.nodes.size(), -1);
    for (int32_t id : g.topological) {
      if (g.nodes[static_cast<size_t>(id)].live != live) continue;
      position[static_cast<size_t>(id)] = static_cast<int32_t>(p.order.size());
      p.order.push_back(id);
    }
    const size_t count = p.order.size();
    p.inDegree.assign(count, 0);
    p.successorOffsets.assign(count + 1, 0);
    for (size_t i = 0; i < count; ++i) {
      const EngineNode& n = g.nodes[static_cast<size_t>(p.order[i])];
      bool fedAhead = false;
      for (int32_t q : n.predecessors) {
        if (g.nodes[static_cast<size_t>(q)].live == live) {
          ++p.inDegree[i];
        } else {
          fedAhead = true;
        }
      }
      // All producers computed ahead share one extra count, which no node of this plan can
      // release, and it keeps the node out of the roots. With 1 live and 3 ahead predecessors the
      // in-degree is 2.
      if (live && fedAhead) {
        ++p.inDegree[i];
        p.aheadFed.push_back(static_cast<int32_t>(i));
      }
      for (int32_t s : n.successors) {
        if (g.nodes[static_cast<size_t>(s)].live == live) p.successors.push_back(position[static_cast<size_t>(s)]);
      }
      p.successorOffsets[i + 1] = static_cast<int32_t>(p.successors.size());
      if (p.inDegree[i] == 0) p.roots.push_back(static_cast<int32_t>(i));
    }
    // Longest remaining path first; equal ones keep topological order.
    std::stable_sort(p.roots.begin(), p.roots.end(), [&](int32_t a, int32_t b) {
      return g.nodes[static_cast<size_t>(p.order[static_cast<size_t>(a)])].criticalPath >
             g.nodes[static_cast<size_t>(p.order[static_cast<size_t>(b)])].criticalPath;
    });
  }
};

}  // namespace

// Scales the estimate to a block of 128 frames, then divides by 5: 100 at block 256 gives 10.
// Without an estimate an insert weighs 4, as much as one processor in costs.
double insertCost(double estimate, int32_t block) {
  return estimate > 0.0 ? estimate * 128.0 / block / 5.0 : 4.0;
}

// On false, error is set and out holds a partly built graph without plans or final ring sizes.
bool buildNodeGraph(const std::vector<NodeTrack>& tracks, int32_t buses, const NodeGraphSettings& settings,
                    NodeGraph& out, std::string& error) {
  out = NodeGraph{};
  Builder b{tracks, settings, out, {}, {}, {}, {}, {}};
  b.create(buses);
  b.makeTrackRings();
  b.wire();
  if (!b.sort(error)) return false;
  b.propagateLive();
  if (b.split()) {
    // A tail's rings: the consumers of the head now read the tail.
    if (!b.sort(error)) return false;
    for (EngineNode& n : out.nodes) {
      // propagateLive is not run again; split cuts only tracks that are not live, so their tails
      // are not live either.
      if (n.kind == NodeKind::splitTail) n.live = false;
    }
  }
  b.costs();
  b.plan(out.livePlan, true);
  b.plan(out.aheadPlan, false);
  for (RingShape& r : out.rings) {
    // With ahead at 3, a ring whose producer is not live gets 4 slots. A cut track's rings still
    // name the head as producer, whose flag equals the tail's.
    r.slots = out.nodes[static_cast<size_t>(r.producer)].live ? 1 : settings.ahead + 1;
  }
  return true;
}

}  // namespace zent::engine::live
