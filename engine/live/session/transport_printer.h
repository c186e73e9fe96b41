// The printer of an engine's own events: the automation passes its tracks
// wrote, then its transport and MIDI reports, with a transport line for
// every wrap of its loop (transport_wraps.h). One per live run; it keeps the
// open passes between calls, so a pass can span several calls and engines,
// and follows the transport of each engine it prints until it is retired.
//
// Threads: the live command's main loop, the session's stop and graph swap
// call it. It takes its own mutex (the print mutex); a caller that holds the
// session mutex takes it first, never after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/live/session/transport_plan.h"
#include "engine/live/session/transport_wraps.h"
#include "shared/json/json_write.h"

namespace zent::engine::live {

class LiveEngine;

// The session's published transport (Session::readTransport).
using TransportReader = std::function<bool(TransportPlan&)>;

class TransportPrinter {
 public:
  // Drains the engine's automation rings for tracks 0 .. trackCount - 1 and
  // its event ring, printing each finished pass and each report, and the
  // wraps of its loop up to the blocks it has played. `published`, for the
  // engine that plays, reads the transport the session publishes, from which
  // the loop of each stretch is learnt; `stopped`: the device plays no more.
  void printEvents(LiveEngine& engine, int32_t trackCount, const TransportReader* published = nullptr,
                   bool stopped = false);

  // A graph hand-over: drains the previous engine (its wraps up to the block
  // the next one took over at), then prints the passes of every track whose
  // automation timing moved on in the next engine.
  void handOver(LiveEngine& previous, LiveEngine& next, int32_t trackCount);

  // The engine is retired: its events were printed and it is forgotten.
  void retire(LiveEngine& engine, int32_t trackCount);

 private:
  struct Pass {
    int32_t track = 0;  // the index it was last seen at
    int32_t lane = 0;
    std::string id;     // the track's id, may be empty
    std::vector<zent::AutomationPoint> points;  // time and value
  };

  Pass& findPass(int32_t track, int32_t lane, const std::string& id);
  void printPass(Pass& pass);
  void drainAutomation(LiveEngine& engine, int32_t trackCount);
  TransportWraps& wrapsOf(const LiveEngine& engine);
  void printLocked(LiveEngine& engine, int32_t trackCount, const TransportReader* published, bool stopped);

  std::mutex mutex_;
  std::vector<Pass> passes_;
  std::vector<std::unique_ptr<TransportWraps>> wraps_;  // one per engine printed and not retired
};

}  // namespace zent::engine::live
