#include "engine/live/engine/engine_memory.h"

#include <algorithm>
#include <set>

#include "engine/graph/graph_memory.h"
#include "engine/live/engine/engine.h"
#include "engine/mix/insert_chains.h"
#include "engine/mix/make_processor.h"
#include "engine/mix/meter_tap.h"
#include "engine/mix/mix_memory.h"

namespace zent::engine::live {
namespace {

constexpr double kHeader = 64.0;           // one heap block's header and rounding
constexpr double kListsPerTrack = 48.0;    // lists of one element per track
constexpr double kScope = 160.0 * 1024.0;  // the scope processor and its buffers
// Clicks, tempo maps, note repeat, statistics, and the tables the first
// engine of a process fills (the clicks' wavetables).
constexpr double kServices = 3.0 * 1024.0 * 1024.0;
constexpr double kNodeLists = 160.0;  // a node's lists and its share of the plans
constexpr double kEdge = 96.0;        // an edge in the lists, the plans and the edge set

double block(double bytes) { return heapBlockBytes(bytes); }
double listOf(double count, double size) { return count > 0 ? block(count * size) : 0.0; }

// A wire list of `count` rings, with its two pointer lists.
template <typename T>
double wireListBytes(double count) {
  return listOf(count, sizeof(int32_t)) + 2.0 * listOf(count, sizeof(T*));
}

// What one track's node is fed by and feeds, as the node graph counts it.
struct TrackShape {
  double outputs = 0;  // bed lanes and routes of its output
  double targets = 0;  // buses its sends' lanes and routes reach
  double keyMix = 0;
  double keyed = 0;  // inserts keyed by a track
  bool split = false;
  bool leaks = false;  // renders its input on a node of its own
  bool key = false;    // an insert of another track reads it as its key
};

TrackShape shapeOf(const Track& track, bool cut) {
  TrackShape s;
  if (track.surround.bed > 0 && track.surround.bus >= 0) s.outputs = track.surround.bed / 2;
  if (s.outputs > 0 || !track.routes.empty()) s.outputs += static_cast<double>(track.routes.size());
  for (const Send& send : track.sends) {
    s.targets += static_cast<double>(send.routes.size()) + (send.surround ? track.surround.bed / 2 : 0);
  }
  bool outboard = false;
  for (const Insert& insert : track.inserts) {
    s.keyMix += static_cast<double>(insert.keyMix.size());
    s.keyed += insert.key >= 0 ? 1 : 0;
    outboard = outboard || insert.outboard;
  }
  s.split = cut && track.inserts.size() >= 2 && !outboard;
  return s;
}

// What other tracks make of each track: whether an insert reads it as its
// key, whether it leaks into another, and how many leak into it.
struct TrackUses {
  std::vector<uint8_t> key, leaks;
  std::vector<double> leaksInto;

  explicit TrackUses(const Graph& graph)
      : key(graph.tracks.size(), 0), leaks(graph.tracks.size(), 0), leaksInto(graph.tracks.size(), 0.0) {
    auto in = [&](int32_t track) { return track >= 0 && static_cast<size_t>(track) < key.size(); };
    for (const Track& track : graph.tracks) {
      for (const Insert& insert : track.inserts) {
        if (in(insert.key)) key[static_cast<size_t>(insert.key)] = 1;
        for (const KeyMixEntry& entry : insert.keyMix) {
          if (in(entry.track)) key[static_cast<size_t>(entry.track)] = 1;
        }
      }
    }
    for (const LeakRoute& route : graph.leakRoutes) {
      if (in(route.from)) leaks[static_cast<size_t>(route.from)] = 1;
      if (in(route.to)) leaksInto[static_cast<size_t>(route.to)] += 1.0;
    }
  }
};

}  // namespace

template <typename T>
double liveEngineBytes(const Graph& graph, const std::vector<LiveTrackSetup>& setups,
                       const LiveEngineOptions& options) {
  const double n = std::max(options.block, 1);
  const double slots = std::max(options.ahead, 0) + 1;
  const double threads = std::max(options.threads, 1);
  const double rate = graph.rate;
  const double tracks = static_cast<double>(graph.tracks.size());
  const bool cut = options.cutMode != 0 && options.ahead > 0 && options.threads >= 2;
  const double ringBytes =
      2.0 * sizeof(RingShape) + sizeof(BlockRing<T>) + block(slots * 2.0 * n * sizeof(T)) + block(slots);

  double bytes = graphCopyBytes(graph) + trackRuntimesBytes<T>(graph, options.block);

  // The records kept per track, each list one heap block.
  const double perTrack = sizeof(AutomationState) + sizeof(TrackNodeState) + sizeof(Processor*) + sizeof(int64_t) + 1 +
                          sizeof(std::string) + sizeof(MidiOutRouteState) + sizeof(Arpeggiator) + sizeof(ArpSettings) +
                          sizeof(MeterTap) + 3.0 * sizeof(TrackWires<T>) + sizeof(NodeTrack) +
                          2.0 * sizeof(CostRecord) + sizeof(size_t) + sizeof(MeterLookup) + 2.0 * sizeof(void*) +
                          sizeof(int32_t) + (kProfileValues + 13) * sizeof(float) + 4.0 * sizeof(int32_t) +
                          4.0 * sizeof(std::vector<int32_t>) + 2.0 * sizeof(LiveTrackSetup);
  bytes += tracks * perTrack + kListsPerTrack * kHeader;

  std::set<int32_t> busNodes;
  if (graph.bedChannels >= 2) {
    for (int32_t k = 0; k < graph.bedChannels / 2; ++k) busNodes.insert(graph.bedBus + k);
  }
  double nodes = 1.0, rings = 0.0, edges = 0.0, splits = 0.0;
  const TrackUses uses(graph);
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const Track& track = graph.tracks[t];
    TrackShape s = shapeOf(track, cut);
    s.key = uses.key[t] != 0;
    s.leaks = uses.leaks[t] != 0;
    const double leakSources = uses.leaksInto[t];
    const double inputs = static_cast<double>(track.inputs.size());
    const double inserts = static_cast<double>(track.inserts.size());
    const double sends = static_cast<double>(track.sends.size());
    const bool input = track.live.input >= 0 || (t < setups.size() && setups[t].input >= 0);
    for (int32_t b : track.inputs) busNodes.insert(b);

    // Automation capture, meter taps, input stage.
    bytes += block(kAutomationEvents * sizeof(AutomationPoint));
    bytes += meterTapBytes(options.block, static_cast<int32_t>(slots), true, rate);
    bytes += sends * (2.0 * sizeof(MeterTap) + meterTapBytes(options.block, static_cast<int32_t>(slots), false, rate));
    if (input) bytes += 2.0 * sizeof(MeterTap) + meterTapBytes(options.block, static_cast<int32_t>(slots), false, rate);
    if (track.live.hasStage) {
      Stage pre;
      pre.processor = "zent-pre";
      pre.params = track.live.stage;
      bytes += kProcessorBytes + preparedStageBytes(pre, options.block, rate) + listOf(4.0 * n, sizeof(double)) +
               block(sizeof(EventRing<MeterRecord>) + 64.0 * sizeof(MeterRecord));
    }
    if (track.midiOut.on) bytes += 2.0 * listOf(static_cast<double>(track.midiOut.messages.size()), sizeof(int32_t));
    bytes += block(track.id.size() + track.instrument.keysId.size() + 2.0);

    // Wires of the track's node, its tail and its input node.
    const double wired = 1.0 + (s.split ? 1.0 : 0.0) + (s.leaks ? 1.0 : 0.0);
    double wires = wireListBytes<T>(inputs) + wireListBytes<T>(leakSources) + wireListBytes<T>(inserts) +
                   wireListBytes<T>(s.keyMix) + wireListBytes<T>(sends) + wireListBytes<T>(s.outputs) +
                   listOf(sends, sizeof(typename TrackWires<T>::List)) + 3.0 * listOf(sends, sizeof(void*));
    for (const Send& send : track.sends) {
      wires += wireListBytes<T>(static_cast<double>(send.routes.size()) + (send.surround ? track.surround.bed / 2 : 0));
    }
    bytes += wired * wires;

    // The description the node graph is built from.
    bytes += listOf(inputs, sizeof(int32_t)) + listOf(leakSources, sizeof(int32_t)) +
             listOf(inserts, sizeof(NodeInsert)) + listOf(sends, sizeof(NodeSend)) + listOf(s.outputs, sizeof(int32_t));
    for (const Insert& insert : track.inserts) {
      bytes += listOf(static_cast<double>(insert.keyMix.size()), sizeof(int32_t));
    }
    for (const Send& send : track.sends) {
      bytes += listOf(static_cast<double>(send.routes.size()) + track.surround.bed, sizeof(int32_t));
    }

    // Per-insert bookkeeping of the node (and its tail): taps, stamps,
    // capture pointers, meter look-ups and cost figures.
    double stages = 0.0;
    for (const Insert& insert : track.inserts) stages += 2.0 + static_cast<double>(insert.chain.size());
    bytes += (s.split ? 2.0 : 1.0) *
                 (listOf(inserts, sizeof(int32_t)) + listOf(inserts, sizeof(uint32_t)) + listOf(inserts, sizeof(T*))) +
             listOf(inserts, sizeof(int32_t)) + listOf(stages, sizeof(int32_t)) +
             inserts * (sizeof(float) + sizeof(int64_t));
    if (s.split) {
      bytes +=
          block(sizeof(EventRing<MeterRecord>) + meterQueueRecords(static_cast<size_t>(stages)) * sizeof(MeterRecord));
    }

    // Nodes, rings and edges of the track.
    nodes += 1.0 + (s.split ? 1.0 : 0.0) + (s.leaks ? 1.0 : 0.0);
    splits += s.split ? 1.0 : 0.0;
    rings += sends + 1.0 + s.outputs + s.targets + (s.key ? 1.0 : 0.0) + (graph.listen != 0 ? 2.0 : 0.0) +
             (s.split ? 1.0 : 0.0) + (s.leaks ? 2.0 : 0.0);
    edges += inputs * (s.leaks ? 2.0 : 1.0) + 2.0 + leakSources + s.keyed + s.keyMix + sends + s.targets + s.outputs +
             (s.split ? 2.0 : 0.0);
  }
  nodes += static_cast<double>(busNodes.size());
  rings += static_cast<double>(busNodes.size());
  edges += static_cast<double>(busNodes.size());

  // Each node's record (its list grows by doubling), lists, command ring
  // and scheduling state; each edge; each ring.
  bytes += nodes * (3.0 * sizeof(EngineNode) + kNodeLists + sizeof(CommandRing<LiveCommand>) +
                    block(64.0 * sizeof(LiveCommand)) + 2.0 * kHeader);
  bytes += edges * kEdge + rings * ringBytes;
  if (splits > 0) bytes += tracks * slots * (kHandOverPieces * sizeof(HandOverPiece) + sizeof(int32_t));

  // Work areas of every thread, the master, the outputs and the services.
  const double scratch = kScratchCount * (block(n * sizeof(T) + kHeader) + block(n * sizeof(double) + kHeader) +
                                          block(n * sizeof(float) + kHeader)) +
                         block(n * kSurroundGainsPerFrame * sizeof(double) + kHeader);
  bytes += threads * (scratch + 2.0 * n * sizeof(double));
  bytes += outputStagesBytes(graph, options.block) + 8.0 * listOf(n, sizeof(double));
  bytes += 2.0 * (sizeof(MeterTap) + meterTapBytes(options.block, static_cast<int32_t>(slots), true, rate));
  bytes += std::max(options.inputChannels, 0) * (sizeof(MeterTap) + meterTapBytes(options.block, 1, false, rate));
  bytes += kSignalTaps * (block(slots * 4.0 * n * sizeof(float)) + block(slots * sizeof(uint64_t))) +
           block(kSignalTaps * sizeof(SignalTap));
  bytes += block(256.0 * sizeof(LiveCommand)) + block(256.0 * sizeof(MidiReport));
  bytes += (64.0 + 16.0 + 3.0) * listOf(n, sizeof(double)) + kScope + kServices;
  return bytes;
}

template double liveEngineBytes<float>(const Graph&, const std::vector<LiveTrackSetup>&, const LiveEngineOptions&);
template double liveEngineBytes<double>(const Graph&, const std::vector<LiveTrackSetup>&, const LiveEngineOptions&);

}  // namespace zent::engine::live
