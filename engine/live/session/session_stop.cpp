// Session::stop and the summaries written while and after a session runs.
#include <algorithm>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

void Session::stop() {
  // A swap in progress ends first (its waits are bounded); one that comes
  // after finds the session stopped.
  std::lock_guard<std::mutex> swapping(swapMutex);
  if (!started.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> lock(deviceMutex);
    if (device != nullptr) {
      device->stop();
      device->close();
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::unique_ptr<Generation>& g : generations) {
      if (g->engine != nullptr) g->engine->stop();
    }
  }
  midiOut.stop();
  std::unique_ptr<Generation> retired;
  {
    std::lock_guard<std::mutex> lock(mutex);
    retired = std::move(pending);
  }
  if (retired != nullptr) {
    if (retired->engine != nullptr) {
      retired->engine->stop();
      if (options.onEngineRetired) options.onEngineRetired(*retired->engine);
    }
    if (retired->loaderToken != 0) loader.dropUses(retired->loaderToken);
    retired->loaderToken = 0;
    releaseSources(retired->sourceSlots);
    retired.reset();
    pruneBridges();
  }
  closeLanes();
  started.store(false, std::memory_order_release);

  traceEvent(3, 2, kTraceControl, blocksDone(), 0, 0.0);
  // A writer may still hold the ring: it stops being current first and its
  // mapping outlives the close.
  setCurrentTraceRing(nullptr);
  trace.close();
}

void Session::publishTelemetry() {
  telemetry.publishSessionValue(steadyNowNs());
  if (!telemetry.isOpen() && !trace.isOpen()) return;
  const LoaderStats stats = loader.stats();
  if (telemetry.isOpen()) telemetry.publishSessionInfo(stats);
  if (trace.isOpen() && stats.missingFrames > loaderStatsSeen[0]) {
    const uint64_t missing = stats.missingFrames - loaderStatsSeen[0];
    const uint64_t reads = stats.misses > loaderStatsSeen[1] ? stats.misses - loaderStatsSeen[1] : 0;
    traceEvent(2, 13, kTraceControl, static_cast<int64_t>(missing), static_cast<int64_t>(reads), 0.0);
  }
  loaderStatsSeen[0] = stats.missingFrames;
  loaderStatsSeen[1] = stats.misses;
}

bool Session::setTraceLevel(uint8_t level) {
  if (!trace.isOpen()) return false;
  trace.setLevel(level);
  trace.write(3, 4, kTraceControl, level, 0, 0.0);  // whatever the new level
  return true;
}

// Written from the capture buffers where they lie: a capture may fill most
// of the memory the session had, so no second copy is made.
bool Session::captureToFile(const OutputTarget& target, std::string& error) {
  const int64_t frames = captureFrames();
  AudioPlanes planes;
  {
    std::lock_guard<std::mutex> lock(mutex);
    planes.rate = generations.empty() ? 48000 : generations.back()->graph.rate;
  }
  const Host& h = *host;
  planes.frames = static_cast<uint64_t>(std::clamp<int64_t>(frames, 0, static_cast<int64_t>(h.captureLeft.size())));
  planes.channels = {h.captureLeft.data(), h.captureRight.data()};
  for (const std::vector<double>& extra : h.captureExtra) planes.channels.push_back(extra.data());
  return writeWavPlanes(target, planes, kWavFloat64, kNoDither, 0, error);
}

}  // namespace zent::engine::live
