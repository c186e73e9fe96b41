// A render's external inserts: one ExternalInsert per plug-in instance in
// offline mode, whose lanes the render prints so that the controlling app
// can start a zent-plugin-host for each; the render waits for every host to
// take its lane, checks each plug-in's latency against the one the render
// was planned with, lets the mix engine run the inserts as processors of
// their tracks, and after every block looks for anything that went wrong,
// ending the render at the first problem.
//
// The three checks record the problem (reason, instance, latency value,
// detail) and set the error to "the third-party plug-in of instance <n> "
// + the detail. prepareRenderInserts fails with "a hardware insert plays
// live only, never in a render", "instance <n> is named by two third-party
// inserts of the render" or the insert's own sentence.
//
// Threads: the render's thread; the hosts touch only the lanes.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/graph/graph.h"
#include "engine/stream/processor.h"

namespace zent::engine {

struct RenderInsertEntry {
  int64_t instance = 0;
  int32_t bridgeLatency = 0;
  int32_t plannedLatency = 0;
  uint32_t silentBaseline = 0;
  std::unique_ptr<live::ExternalInsert> insert;
};

struct RenderProblem {
  std::string reason;
  int64_t instance = 0;
  int32_t latencyValue = -1;  // -1: none
  std::string detail;
};

struct RenderInserts {
  double waitSeconds = 20.0;
  std::atomic<uint8_t> abort{0};
  std::vector<RenderInsertEntry> entries;  // track order, then insert order
  // Per graph track: the processors of its outboard inserts, in insert
  // order, for the mix engine (not owned by it).
  std::vector<std::vector<live::Processor*>> trackInserts;
  RenderProblem problem;

  RenderInserts() = default;
  RenderInserts(const RenderInserts&) = delete;
  RenderInserts& operator=(const RenderInserts&) = delete;
  ~RenderInserts();  // the entries last first; each closes its lane
};

// True when any track has an outboard insert (a plug-in or hardware).
bool renderHasExternalInserts(const Graph& graph);
// Null with a sentence on failure; nothing made is left behind.
std::unique_ptr<RenderInserts> prepareRenderInserts(const Graph& graph, std::string& error, double hostWaitSeconds);
// [{"instance":N,"lane":"..."},...]
std::string renderInsertsJson(const RenderInserts& inserts);
// Waits up to the host wait for every host to take its lane.
bool waitForLaneAttach(RenderInserts& inserts, std::string& error);
// Every plug-in's latency as its host reports it equals the planned one.
bool checkRenderLatency(RenderInserts& inserts, std::string& error);
// The health check after every rendered block: false with the first
// problem of any instance.
bool reportRenderInserts(RenderInserts& inserts, std::string& error);
// The render's failure line for a recorded problem.
std::string renderProblemLine(const RenderInserts& inserts, const std::string& error);

}  // namespace zent::engine
