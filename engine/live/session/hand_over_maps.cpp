/*
 * Pairs the tracks, MIDI-out routes and slots of a new graph with those of the playing one and
 * writes the result into the engine that takes over. TrackIds indexes the playing graph once, then
 * mapHandOver walks the new graph's tracks and looks each one up. All three maps are first reset
 * to their unpaired state, so whatever finds no partner keeps it.
 */
#include "engine/live/session/hand_over_maps.h"

#include <unordered_map>
#include <vector>

namespace zent::engine::live {

TrackIds::TrackIds(const Graph& graph) {
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const std::string& id = graph.tracks[t].id;
    // emplace leaves an existing entry alone, so of two tracks with one id the lower index wins.
    if (!id.empty()) first_.emplace(id, static_cast<int32_t>(t));
  }
}

int32_t TrackIds::find(const std::string& id) const {
  const auto found = id.empty() ? first_.end() : first_.find(id);
  return found != first_.end() ? found->second : -1;
}

void mapHandOver(const Graph& previous, const Graph& next, LiveEngine& engine) {
  const size_t count = next.tracks.size();
  engine.trackMap.assign(count, -1);
  engine.routeMap.assign(count, -1);
  engine.slotMaps.assign(count, LiveEngine::SlotMap{});
  const TrackIds ids(previous);
  // The last playing track that sends MIDI out through each port.
  std::unordered_map<std::string, int32_t> lastOnPort;
  for (size_t q = 0; q < previous.tracks.size(); ++q) {
    if (previous.tracks[q].midiOut.on) lastOnPort[previous.tracks[q].midiOut.port] = static_cast<int32_t>(q);
  }
  for (size_t t = 0; t < count; ++t) {
    const Track& track = next.tracks[t];
    const int32_t p = ids.find(track.id);
    engine.trackMap[t] = p;
    if (p >= 0) {
      // The slot command names a slot by its last match; so does the carry.
      const std::vector<Slot>& was = previous.tracks[static_cast<size_t>(p)].slots;
      LiveEngine::SlotMap& map = engine.slotMaps[t];
      map.previousTrack = p;
      map.slots.assign(was.size(), -1);
      for (size_t k = 0; k < was.size(); ++k) {
        for (size_t j = 0; j < track.slots.size(); ++j) {
          // No break: with new slots a, b, a the old slot a ends at 2.
          if (track.slots[j].id == was[k].id) map.slots[k] = static_cast<int32_t>(j);
        }
      }
    }
    // Routes pair by port alone, so even a track without a partner can continue one.
    if (!track.midiOut.on) continue;
    if (const auto q = lastOnPort.find(track.midiOut.port); q != lastOnPort.end()) engine.routeMap[t] = q->second;
  }
}

}  // namespace zent::engine::live
