// Session::stop and the summaries written while and after a session runs.
#include <algorithm>

#include "engine/foundations/audio/wav_writer.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"

namespace zent::engine::live {

void Session::stop() {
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
    retired->loaderToken = 0;
    for (int32_t slot : retired->sourceSlots) {
      const size_t s = static_cast<size_t>(slot);
      if (sourceUsers[s] > 0 && --sourceUsers[s] == 0) {
        sourceIndex.erase(sourceKeys[s]);
        sourceKeys[s].clear();
        sources[s].clear();
      }
    }
    retired.reset();
  }
  started.store(false, std::memory_order_release);
}

void Session::publishTelemetry() {}

bool Session::setTraceLevel(uint8_t /*level*/) { return false; }

bool Session::captureToFile(const std::string& path, std::string& error) {
  const int64_t frames = captureFrames();
  Audio audio;
  {
    std::lock_guard<std::mutex> lock(mutex);
    audio.rate = generations.empty() ? 48000 : generations.back()->graph.rate;
  }
  const Host& h = *host;
  const size_t n = static_cast<size_t>(std::clamp<int64_t>(frames, 0, static_cast<int64_t>(h.captureLeft.size())));
  auto take = [&](const std::vector<double>& from) {
    audio.channels.emplace_back(from.begin(), from.begin() + static_cast<std::ptrdiff_t>(n));
  };
  take(h.captureLeft);
  take(h.captureRight);
  for (const std::vector<double>& extra : h.captureExtra) take(extra);
  return writeWav(path, audio, kWavFloat64, kNoDither, 0, error);
}

}  // namespace zent::engine::live
