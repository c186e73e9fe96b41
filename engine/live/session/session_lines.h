// Event lines that read a running session: what the live command's main
// loop and its stop print from the session's engine and telemetry file.
#pragma once

#include <string>

#include "engine/live/session/event_lines.h"

namespace zent::engine::live {

class LiveEngine;
class Session;

// The engine's block counters as "load" and "stopped" give them.
BlockCounts countsOf(const LiveEngine& engine);

// The "load" line: the long form from the session's telemetry file when its
// load section has been written, else the short form from the current
// engine (under the session mutex); empty when neither exists.
std::string loadEventLine(Session& session);

// The "midi-out" line of the current generation's MIDI-out routes; empty
// when it opened none.
std::string midiOutEventLine(Session& session);

}  // namespace zent::engine::live
