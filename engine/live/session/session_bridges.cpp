// A generation's inserts and the session's plug-in bridges: one
// ExternalInsert per plug-in instance, kept across generations so that a
// host attached to its lane plays on when the graph changes.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "engine/external/external_insert.h"
#include "engine/live/engine/hardware_insert.h"
#include "engine/live/engine/steady_clock.h"
#include "engine/live/session/session.h"

namespace zent::engine::live {

bool Session::buildInserts(const Graph& graph, Generation& generation, std::vector<int64_t>& newInstances,
                           std::string& error) {
  newInstances.clear();
  generation.tracks.resize(graph.tracks.size());
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    TrackLiveSettings& settings = generation.tracks[t];
    for (const Insert& insert : graph.tracks[t].inserts) {
      if (!insert.outboard) continue;
      if (!insert.hardware) {
        error = "track " + std::to_string(t) + ": this build plays no third-party plug-ins";
        return false;
      }
      auto hardware = std::make_unique<HardwareInsert>(insert.hardwareOut, insert.hardwareIn,
                                                       insert.hardwareChannels == 1 ? 1 : 2, insert.sendGain,
                                                       insert.invert ? -insert.returnGain : insert.returnGain,
                                                       std::max(insert.latency, 0), insert.mix);
      settings.live = true;
      settings.insertProcessors.push_back(hardware.get());
      settings.hardware.push_back(hardware.get());
      generation.hardwareInserts.push_back(std::move(hardware));
    }
  }
  return true;
}

void Session::reportLanes(const std::vector<int64_t>& newInstances) {
  if (newInstances.empty() || !options.onLanes) return;
  std::vector<std::pair<int64_t, std::string>> lanes;
  {
    std::lock_guard<std::mutex> lock(bridgesMutex);
    for (int64_t instance : newInstances) {
      auto found = bridges.find(instance);
      if (found != bridges.end()) lanes.emplace_back(instance, found->second->lane().name());
    }
  }
  options.onLanes(lanes);
}

void Session::waitForHosts(const std::vector<int64_t>& newInstances) {
  if (newInstances.empty()) return;
  const int64_t until = steadyNowNs() + static_cast<int64_t>(options.hostWaitSeconds * 1e9);
  for (;;) {
    bool all = true;
    {
      std::lock_guard<std::mutex> lock(bridgesMutex);
      for (int64_t instance : newInstances) {
        auto found = bridges.find(instance);
        if (found != bridges.end() && !found->second->attached()) all = false;
      }
    }
    if (all || steadyNowNs() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(bridgesMutex);
  for (auto& [instance, bridge] : bridges) bridge->unlinkLaneOnceAttached();
}

void Session::pruneBridges() {
  // A parked generation's slots still point at their bridges: it counts too.
  std::set<int64_t> named;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto collect = [&named](const Generation& g) {
      for (const Track& track : g.graph.tracks) {
        for (const Insert& insert : track.inserts) {
          if (insert.outboard && !insert.hardware) named.insert(insert.plugin.instance);
        }
      }
    };
    for (const std::unique_ptr<Generation>& g : generations) collect(*g);
    if (pending != nullptr) collect(*pending);
  }
  std::vector<std::unique_ptr<ExternalInsert>> gone;
  {
    std::lock_guard<std::mutex> lock(bridgesMutex);
    for (auto it = bridges.begin(); it != bridges.end();) {
      if (named.count(it->first) != 0) {
        ++it;
        continue;
      }
      gone.push_back(std::move(it->second));
      it = bridges.erase(it);
    }
  }
  gone.clear();  // closes their lanes, outside the lock
}

bool Session::killExternal(int64_t instance) {
  std::lock_guard<std::mutex> lock(bridgesMutex);
  auto found = bridges.find(instance);
  if (found == bridges.end()) return false;
  found->second->dead.store(1, std::memory_order_relaxed);
  return true;
}

std::vector<BridgeStatus> Session::bridgeStats() {
  std::vector<BridgeStatus> out;
  std::lock_guard<std::mutex> lock(bridgesMutex);
  for (auto& [instance, bridge] : bridges) {
    bridge->unlinkLaneOnceAttached();
    out.push_back({instance, bridge->stats(), static_cast<uint32_t>(bridge->bridgeFrames())});
  }
  return out;
}

void Session::closeLanes() {
  std::lock_guard<std::mutex> lock(bridgesMutex);
  for (auto& [instance, bridge] : bridges) bridge->lane().close();
}

std::vector<std::vector<float>> matchInserts(const Graph& previous, const std::vector<std::vector<float>>& previousValues,
                                             const Graph& next) {
  std::vector<std::vector<float>> out(next.tracks.size());
  for (size_t t = 0; t < next.tracks.size(); ++t) {
    const Track& track = next.tracks[t];
    out[t].assign(track.inserts.size(), -1.0f);
    if (track.id.empty()) continue;
    size_t j = 0;
    while (j < previous.tracks.size() && previous.tracks[j].id != track.id) ++j;
    if (j == previous.tracks.size() || j >= previousValues.size()) continue;
    const std::vector<Insert>& old = previous.tracks[j].inserts;
    for (size_t i = 0; i < track.inserts.size(); ++i) {
      const Insert& ni = track.inserts[i];
      if (ni.id.empty()) continue;
      for (size_t k = 0; k < old.size(); ++k) {
        const Insert& oi = old[k];
        if (oi.id != ni.id || oi.outboard != ni.outboard || oi.hardware != ni.hardware ||
            oi.stage.processor != ni.stage.processor || oi.oversample != ni.oversample) {
          continue;
        }
        if (k < previousValues[j].size()) out[t][i] = previousValues[j][k];
        break;
      }
    }
  }
  return out;
}

}  // namespace zent::engine::live
