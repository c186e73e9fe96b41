// What an engine sends to the session's MIDI out sender: the tracks' routes
// and the clock and time code state. The session points `queue` at its
// sender and sets the ports (indices of the sender's open outputs) after
// preparation; the device thread runs both once per block while the engine
// is heard.
#pragma once

#include <vector>

#include "engine/live/engine/midi_out_routes.h"
#include "engine/live/engine/midi_sync.h"

namespace zent::engine::live {

struct LiveMidiOut {
  MidiOutSender* queue = nullptr;         // null: no MIDI out
  std::vector<MidiOutRouteState> routes;  // per track; a track without MIDI out has no events
  MidiSyncState sync;
};

}  // namespace zent::engine::live
