/*
 * Finds the latest arrival at each bus by a remembered recursion: a node takes the maximum over
 * the tracks writing it, and a track takes the maximum over its input nodes plus its own latency.
 * Delays are then the gap between a destination's latency and the track's. The runtime half first
 * sums each track's own latency, feeds the sums to that plan, and walks each track's chain from
 * its input latency to place desk, slots and taps.
 */
#include "engine/mix/latency_plan.h"

#include <algorithm>

namespace zent::engine {

namespace {

// Known latencies are never negative, since own latencies are clamped and the rest are sums and
// maxima from 0, so -1 cannot be mistaken for one.
constexpr int64_t kUnknown = -1;

// The bus graph with its remembered latencies.
class BusGraph {
 public:
  // Beds are joined before anything calls node(), because read marks and writer lists are stored
  // per joined node. Index buses, one past the last bus, is the main mix. Both arguments are kept
  // by reference and must outlive the object.
  BusGraph(const Graph& graph, const std::vector<int64_t>& own) : graph_(graph), own_(own) {
    const int32_t buses = std::max(graph.buses, 0);
    busCount_ = buses;
    nodeOf_.resize(static_cast<size_t>(buses));
    for (int32_t b = 0; b < buses; ++b) nodeOf_[static_cast<size_t>(b)] = b;
    for (const Bed& bed : graph.beds) joinBed(bed.bus, bed.channels);
    joinBed(graph.bedBus, graph.bedChannels);  // last: the graph's own bed wins
    const size_t nodes = static_cast<size_t>(buses) + 1;
    read_.assign(nodes, false);
    writers_.assign(nodes, {});
    nodeLatency_.assign(nodes, kUnknown);
    const size_t tracks = graph.tracks.size();
    trackLatency_.assign(tracks, kUnknown);
    busy_.assign(tracks, false);
    inputLatency_.assign(tracks, 0);

    output_ = graph.bedChannels >= 1 && graph.bedBus >= 0 && graph.bedBus < buses ? node(graph.bedBus) : buses;
    read_[static_cast<size_t>(buses)] = true;
    read_[static_cast<size_t>(output_)] = true;
    for (const Track& track : graph.tracks) {
      for (int32_t b : track.inputs) {
        if (b >= 0 && b < buses) read_[static_cast<size_t>(node(b))] = true;
      }
    }
    std::vector<int32_t> destinations;
    for (size_t i = 0; i < tracks; ++i) {
      const Track& track = graph.tracks[i];
      outputDestinations(track, destinations);
      // A track that reaches a node by both output and send is listed twice, which is harmless
      // because nodeAt takes a maximum.
      for (int32_t n : destinations) writers_[static_cast<size_t>(n)].push_back(static_cast<int32_t>(i));
      for (const Send& send : track.sends) {
        sendDestinations(track, send, destinations);
        for (int32_t n : destinations) writers_[static_cast<size_t>(n)].push_back(static_cast<int32_t>(i));
      }
    }
  }

  // If tracks with own latencies 100 and 0 both feed the main mix, that node sits at 100 and their
  // delays become 0 and 100. The clamps at 0 matter in cycles, where a node may be remembered with
  // less latency than a track writing it.
  LatencyPlan plan() {
    LatencyPlan result;
    const size_t tracks = graph_.tracks.size();
    result.trackDelay.assign(tracks, 0);
    result.sendDelay.resize(tracks);
    std::vector<int32_t> destinations;
    for (size_t i = 0; i < tracks; ++i) {
      const Track& track = graph_.tracks[i];
      const int64_t e = trackAt(static_cast<int32_t>(i));
      outputDestinations(track, destinations);
      bool any = false;
      int64_t d = 0;
      for (int32_t n : destinations) {
        // Output destinations that no track reads and that are not the mix or bed output do not
        // add delay. Sends below have no such filter.
        if (!read_[static_cast<size_t>(n)]) continue;
        const int64_t l = nodeAt(n);
        d = any ? std::max(d, l) : l;
        any = true;
      }
      if (any) result.trackDelay[i] = std::max<int64_t>(0, d - e);
      result.sendDelay[i].assign(track.sends.size(), 0);
      for (size_t j = 0; j < track.sends.size(); ++j) {
        sendDestinations(track, track.sends[j], destinations);
        int64_t g = 0;
        for (int32_t n : destinations) g = std::max(g, nodeAt(n));
        result.sendDelay[i][j] = std::max<int64_t>(0, g - e);
      }
    }
    result.total = nodeAt(output_);
    // Filled in by trackAt, so this copy must come after the loop that has visited each track.
    result.inputLatency = inputLatency_;
    result.outputLatency.resize(tracks);
    for (size_t i = 0; i < tracks; ++i) result.outputLatency[i] = std::max<int64_t>(0, trackLatency_[i]);
    return result;
  }

 private:
  // Each bus carries two channels, so a bed of 6 channels starting at bus 4 maps buses 4, 5 and 6
  // to node 4. The 64-bit sum keeps a large first bus from overflowing.
  void joinBed(int32_t first, int32_t channels) {
    if (channels < 2 || first < 0) return;
    for (int32_t k = 0; k < channels / 2; ++k) {
      const int64_t b = static_cast<int64_t>(first) + k;
      if (b < busCount_) nodeOf_[static_cast<size_t>(b)] = first;
    }
  }

  int32_t node(int32_t bus) const { return nodeOf_[static_cast<size_t>(bus)]; }

  static void addOnce(std::vector<int32_t>& list, int32_t n) {
    if (std::find(list.begin(), list.end(), n) == list.end()) list.push_back(n);
  }

  // node(first + k) for k below lanes / 2, for the buses that exist.
  void addLanes(std::vector<int32_t>& list, int32_t first, int32_t lanes) const {
    if (lanes < 2 || first < 0) return;
    for (int32_t k = 0; k < lanes / 2; ++k) {
      const int64_t b = static_cast<int64_t>(first) + k;
      if (b < busCount_) addOnce(list, node(static_cast<int32_t>(b)));
    }
  }

  void addRoutes(std::vector<int32_t>& list, const std::vector<Route>& routes) const {
    for (const Route& route : routes) {
      if (route.bus >= 0 && route.bus < busCount_) addOnce(list, node(route.bus));
    }
  }

  // The first matching case decides, with no fallback: a track whose routes are all out of range
  // writes nowhere, even if out is valid. A negative out means the main mix; one past the last bus
  // means no destination.
  void outputDestinations(const Track& track, std::vector<int32_t>& list) const {
    list.clear();
    if (track.routes.empty() && track.surround.bed > 0 && track.surround.bus >= 0) {
      addLanes(list, track.surround.bus, track.surround.bed);
    } else if (!track.routes.empty()) {
      addRoutes(list, track.routes);
    } else if (track.out < 0) {
      list.push_back(busCount_);
    } else if (track.out < busCount_) {
      list.push_back(node(track.out));
    }
  }

  // A surround send takes its lane count from the track's own bed, not from the send. Unlike a
  // track's out, a negative bus here gives no destination.
  void sendDestinations(const Track& track, const Send& send, std::vector<int32_t>& list) const {
    list.clear();
    if (send.surround) {
      addLanes(list, send.bus, track.surround.bed);
    } else if (!send.routes.empty()) {
      addRoutes(list, send.routes);
    } else if (send.bus >= 0 && send.bus < busCount_) {
      list.push_back(node(send.bus));
    }
  }

  // Has no guard of its own against cycles; the recursion ends because each loop passes through a
  // track, where busy_ stops it.
  int64_t nodeAt(int32_t n) {
    const size_t at = static_cast<size_t>(n);
    if (nodeLatency_[at] != kUnknown) return nodeLatency_[at];
    int64_t latency = 0;
    for (int32_t w : writers_[at]) latency = std::max(latency, trackAt(w));
    if (nodeLatency_[at] == kUnknown) nodeLatency_[at] = latency;  // a value found while unwinding stays
    return latency;
  }

  // A track with own latency 10 that reads and writes bus 0 meets itself while busy, so bus 0 is
  // remembered at 0 and the track ends at 10.
  int64_t trackAt(int32_t i) {
    const size_t at = static_cast<size_t>(i);
    if (trackLatency_[at] != kUnknown) return trackLatency_[at];
    if (busy_[at]) return 0;  // met again inside a cycle through buses
    busy_[at] = true;
    int64_t input = 0;
    for (int32_t b : graph_.tracks[at].inputs) {
      if (b >= 0 && b < busCount_) input = std::max(input, nodeAt(node(b)));
    }
    busy_[at] = false;
    inputLatency_[at] = input;
    const int64_t own = at < own_.size() ? std::max<int64_t>(0, own_[at]) : 0;
    trackLatency_[at] = input + own;
    return trackLatency_[at];
  }

  const Graph& graph_;
  const std::vector<int64_t>& own_;
  int32_t busCount_ = 0;
  int32_t output_ = 0;
  std::vector<int32_t> nodeOf_;
  std::vector<bool> read_;
  std::vector<std::vector<int32_t>> writers_;
  std::vector<int64_t> nodeLatency_;
  std::vector<int64_t> trackLatency_;
  std::vector<bool> busy_;
  std::vector<int64_t> inputLatency_;
};

int64_t positive(int64_t x) { return x > 0 ? x : 0; }

}  // namespace

LatencyPlan computeLatencyPlan(const Graph& graph, const std::vector<int64_t>& own) {
  return BusGraph(graph, own).plan();
}

template <typename T>
int64_t ownTrackLatency(const Track& track, const TrackRuntime<T>& runtime) {
  int64_t own = 0;
  if (track.hasDesk && runtime.desk) own += runtime.desk->latency();
  own += track.keyAlign;
  bool pluginInstrument = false;
  // Needs a full pass first, since the instrument plugin may come after the inserts whose counting
  // depends on it.
  for (const Insert& insert : track.inserts) pluginInstrument = pluginInstrument || (insert.outboard && insert.plugin.instrument);
  for (const Insert& insert : track.inserts) {
    const bool fedByInstrument =
        insert.outboard && insert.plugin.midi && !insert.plugin.bypass && track.instrument.present;
    // When MIDI is printed and no insert is an instrument plugin, inserts working on the
    // instrument's MIDI do not delay the track's audio. planTrackLatency likewise leaves m out of
    // d when printing.
    if (track.printMidi && fedByInstrument && !pluginInstrument) continue;
    own += insert.latency;
  }
  return own;
}

template <typename T>
void planTrackLatency(const Graph& graph, std::vector<TrackRuntime<T>>& runtimes, const std::vector<int64_t>* extra) {
  const size_t count = std::min(runtimes.size(), graph.tracks.size());
  auto extraOf = [&](size_t i) -> int64_t {
    return extra != nullptr && i < extra->size() ? positive((*extra)[i]) : 0;
  };
  std::vector<int64_t> own(count);
  // Tracks beyond count get no entry here, and the plan counts them as 0.
  for (size_t i = 0; i < count; ++i) own[i] = ownTrackLatency(graph.tracks[i], runtimes[i]) + extraOf(i);
  const LatencyPlan plan = computeLatencyPlan(graph, own);

  for (size_t i = 0; i < count; ++i) {
    const Track& track = graph.tracks[i];
    TrackRuntime<T>& runtime = runtimes[i];
    std::vector<InsertSlot>& slots = runtime.slots;
    const int64_t c = positive(plan.inputLatency[i]);
    int64_t m = 0;
    for (int32_t k : runtime.midiEffectSlots) {
      if (k < 0 || static_cast<size_t>(k) >= slots.size()) continue;
      // MIDI effect offsets start at 0, not at the input latency c.
      slots[static_cast<size_t>(k)].timelineOffset = m;
      m += positive(slots[static_cast<size_t>(k)].latency);
    }
    int64_t d = c + (track.printMidi ? 0 : m);
    runtime.deskOffset = d;
    d += positive(track.keyAlign) + (runtime.desk ? positive(runtime.desk->latency()) : 0);
    // With c 100, a desk of 32, slots of 64 and 10, and no keyAlign or MIDI effects, the desk sits
    // at 100, the slots at 132 and 196, and d ends at 206. MIDI slots are skipped, having been
    // placed above.
    for (InsertSlot& slot : slots) {
      if (slot.midiIn) continue;
      slot.timelineOffset = d;
      d += positive(slot.latency);
    }
    // Must follow the slot loop, whose offsets it reads. A tap on a slot gets the latency at that
    // slot's input; a pickoff outside the slots, other than -1, gets the end of the chain.
    for (SendTap<T>& tap : runtime.taps) {
      if (tap.pickoff == -1) {
        tap.latency = c;
      } else if (tap.pickoff >= 0 && static_cast<size_t>(tap.pickoff) < slots.size()) {
        tap.latency = slots[static_cast<size_t>(tap.pickoff)].timelineOffset;
      } else {
        tap.latency = d;
      }
    }
    runtime.chainLatency = d + extraOf(i);
    runtime.printMidiOffset = m;
    const int32_t p = runtime.pluginInstrumentSlot;
    if (p >= 0 && static_cast<size_t>(p) <= slots.size()) {
      int64_t offset = 0;
      int32_t o = p;
      // Follows midiTo links backwards from the instrument, adding slots on that path. With p 3,
      // slot 2 (latency 20) feeding 3 and slot 0 (latency 5) feeding 2, the offset is 25; a slot 1
      // feeding elsewhere is passed over.
      for (int32_t k = p - 1; k >= 0; --k) {
        if (slots[static_cast<size_t>(k)].midiTo == o) {
          offset += positive(slots[static_cast<size_t>(k)].latency);
          o = k;
        }
      }
      runtime.printMidiOffset = offset;
    }
  }
}

template int64_t ownTrackLatency<float>(const Track&, const TrackRuntime<float>&);
template int64_t ownTrackLatency<double>(const Track&, const TrackRuntime<double>&);
template void planTrackLatency<float>(const Graph&, std::vector<TrackRuntime<float>>&, const std::vector<int64_t>*);
template void planTrackLatency<double>(const Graph&, std::vector<TrackRuntime<double>>&, const std::vector<int64_t>*);

}  // namespace zent::engine
