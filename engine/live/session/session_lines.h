// Event lines that read a running session: what the live command's main
// loop and its stop print from the session's engine and telemetry file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/live/session/event_lines.h"

namespace zent::engine::live {

class LiveEngine;
class Session;

// The engine's block counters as "load" and "stopped" give them: the
// telemetry's own (dropouts, late blocks and ahead waits as misses, each
// counted on across graph swaps).
BlockCounts countsOf(const LiveEngine& engine);

// The "load" line: the long form from the session's telemetry file when its
// load section has been written, else the short form from the current
// engine (under the session mutex); empty when neither exists.
std::string loadEventLine(Session& session);

// The "midi-out" line of the current generation's MIDI-out routes; empty
// when it opened none.
std::string midiOutEventLine(Session& session);

// The "external" lines of the main loop, one per plug-in instance: when an
// instance first reports a state past connecting, when its state changes,
// and when its counters (underruns, skipped, invalid) change and 250 ms
// have passed since its last line.
class ExternalReporter {
 public:
  std::vector<std::string> lines(Session& session, int64_t nowNs);

 private:
  struct Entry {
    int32_t state = 0;
    uint64_t underruns = 0, skipped = 0, invalid = 0;
    int64_t printed = INT64_MIN / 2;
  };
  std::map<int64_t, Entry> table;
};

}  // namespace zent::engine::live
