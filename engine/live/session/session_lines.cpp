#include "engine/live/session/session_lines.h"

#include <algorithm>
#include <mutex>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

BlockCounts countsOf(const LiveEngine& engine) {
  BlockCounts counts;
  counts.blocks = static_cast<uint64_t>(engine.blocksDone.load(std::memory_order_relaxed));
  counts.skipped = engine.skippedBlocks();
  return counts;
}

std::string loadEventLine(Session& session) {
  LoadSnapshot snapshot;
  if (session.telemetry.readLoad(snapshot)) {
    double threadLoads[kTelemetryThreads];
    LoadFigures f;
    f.counts = {snapshot.blocks, snapshot.dropouts, snapshot.late, snapshot.misses, snapshot.skipped};
    f.load = snapshot.load;
    f.loadAvg = snapshot.loadAvg;
    f.loadPeak = snapshot.loadPeak;
    f.cpu = snapshot.cpu;
    f.position = snapshot.position;
    f.playing = snapshot.playing != 0;
    f.threads = std::clamp<int32_t>(snapshot.threads, 0, kTelemetryThreads);
    for (int32_t i = 0; i < f.threads; ++i) threadLoads[i] = snapshot.threadLoads[i].busy;
    f.threadLoads = threadLoads;
    return loadLine(f);
  }
  std::lock_guard<std::mutex> lock(session.mutex);
  const LiveEngine* engine = session.currentEngine();
  return engine ? shortLoadLine(countsOf(*engine)) : std::string();
}

}  // namespace zent::engine::live
