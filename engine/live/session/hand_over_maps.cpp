#include "engine/live/session/hand_over_maps.h"

#include <vector>

namespace zent::engine::live {

int32_t trackById(const Graph& graph, const std::string& id) {
  if (id.empty()) return -1;
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    if (graph.tracks[t].id == id) return static_cast<int32_t>(t);
  }
  return -1;
}

void mapHandOver(const Graph& previous, const Graph& next, LiveEngine& engine) {
  const size_t count = next.tracks.size();
  engine.trackMap.assign(count, -1);
  engine.routeMap.assign(count, -1);
  engine.slotMaps.assign(count, LiveEngine::SlotMap{});
  for (size_t t = 0; t < count; ++t) {
    const Track& track = next.tracks[t];
    const int32_t p = trackById(previous, track.id);
    engine.trackMap[t] = p;
    if (p >= 0) {
      // The slot command names a slot by its last match; so does the carry.
      const std::vector<Slot>& was = previous.tracks[static_cast<size_t>(p)].slots;
      LiveEngine::SlotMap& map = engine.slotMaps[t];
      map.previousTrack = p;
      map.slots.assign(was.size(), -1);
      for (size_t k = 0; k < was.size(); ++k) {
        for (size_t j = 0; j < track.slots.size(); ++j) {
          if (track.slots[j].id == was[k].id) map.slots[k] = static_cast<int32_t>(j);
        }
      }
    }
    if (!track.midiOut.on) continue;
    for (size_t q = 0; q < previous.tracks.size(); ++q) {
      if (previous.tracks[q].midiOut.on && previous.tracks[q].midiOut.port == track.midiOut.port) {
        engine.routeMap[t] = static_cast<int32_t>(q);
      }
    }
  }
}

}  // namespace zent::engine::live
