// Which track, MIDI-out route and slot of the playing graph each part of a
// new graph continues: the maps the engine that takes over reads at the
// hand-over (built on the command thread, before the swap arms).
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "engine/graph/graph.h"
#include "engine/live/engine/live_engine.h"

namespace zent::engine::live {

// The tracks of a graph by id, made once so that pairing every track of a
// large graph takes one look-up each.
class TrackIds {
 public:
  explicit TrackIds(const Graph& graph);
  // Index of the first track with this id; -1 for an empty id or none.
  int32_t find(const std::string& id) const;

 private:
  std::unordered_map<std::string, int32_t> first_;
};

// Fills the engine's track map (by id, first match), its route map (by MIDI
// port, last match) and its slot maps: for each track paired by id, per
// slot of the playing track, the new track's last slot of the same name or
// -1.
void mapHandOver(const Graph& previous, const Graph& next, LiveEngine& engine);

}  // namespace zent::engine::live
