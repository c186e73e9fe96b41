// The printer of an engine's own events: the automation passes its tracks
// wrote, then its transport and MIDI reports. One per live run; it keeps the
// open passes between calls, so a pass can span several calls and engines.
//
// Threads: the live command's main loop, the session's stop and graph swap
// call it. It takes its own mutex (the print mutex); a caller that holds the
// session mutex takes it first, never after.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "shared/json/json_write.h"

namespace zent::engine::live {

class LiveEngine;

class TransportPrinter {
 public:
  // Drains the engine's automation rings for tracks 0 .. trackCount - 1 and
  // its event ring, printing each finished pass and each report.
  void printEvents(LiveEngine& engine, int32_t trackCount);

  // A graph hand-over: drains the previous engine, then prints the passes of
  // every track whose automation timing moved on in the next engine.
  void handOver(LiveEngine& previous, LiveEngine& next, int32_t trackCount);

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

  std::mutex mutex_;
  std::vector<Pass> passes_;
};

}  // namespace zent::engine::live
