// A generation's inserts and the session's plug-in bridges: one
// ExternalInsert per plug-in instance, kept across generations so that a
// host attached to its lane plays on when the graph changes.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "engine/external/external_insert.h"
#include "engine/external/external_slot.h"
#include "engine/live/engine/hardware_insert.h"
#include "engine/live/session/hand_over_maps.h"
#include "engine/live/session/session.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {

// Sizes generation.tracks like graph.tracks, so both share one index, then gives each outboard
// insert its processor in chain order. Inserts that are not outboard get none here. newInstances
// ends up naming the instances whose bridge this call made, which is what reportLanes and
// waitForHosts take. On false the generation is half filled, and bridges made for earlier inserts
// stay in the map.
bool Session::buildInserts(const Graph& graph, Generation& generation, std::vector<int64_t>& newInstances,
                           std::string& error) {
  newInstances.clear();
  generation.tracks.resize(graph.tracks.size());
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    TrackLiveSettings& settings = generation.tracks[t];
    for (const Insert& insert : graph.tracks[t].inserts) {
      if (!insert.outboard) continue;
      if (!insert.hardware) {
        if (!addPluginSlot(graph, insert, settings, generation, newInstances, error)) return false;
        continue;
      }
      // A channel count other than 1 becomes 2, a negative latency becomes 0, and the inversion
      // travels as the sign of the return gain: 0.5 inverted is passed as -0.5.
      auto hardware = std::make_unique<HardwareInsert>(insert.hardwareOut, insert.hardwareIn,
                                                       insert.hardwareChannels == 1 ? 1 : 2, insert.sendGain,
                                                       insert.invert ? -insert.returnGain : insert.returnGain,
                                                       std::max(insert.latency, 0), insert.mix);
      settings.live = true;
      // The settings borrow raw pointers while generation.hardwareInserts owns the object. Moving
      // the unique_ptr does not move what it points to, so they hold as long as the generation
      // does.
      settings.insertProcessors.push_back(hardware.get());
      settings.hardware.push_back(hardware.get());
      generation.hardwareInserts.push_back(std::move(hardware));
    }
  }
  return true;
}

namespace {

// Smallest power of two not below n: 9 gives 16, 16 stays 16, and 0 or 1 gives 1.
uint32_t nextPowerOfTwo(uint64_t n) {
  uint64_t p = 1;
  while (p < n) p <<= 1;
  return static_cast<uint32_t>(p);
}

}  // namespace

// Finds the instance's bridge or makes it, then builds a fresh ExternalSlot on it for this
// generation. The session's map owns the bridge and the generation owns the slot, so a rebuilt
// graph gets new automation and notes on the same lane.
bool Session::addPluginSlot(const Graph& graph, const Insert& insert, TrackLiveSettings& settings,
                            Generation& generation, std::vector<int64_t>& newInstances, std::string& error) {
  const PluginInsert& plugin = insert.plugin;
  const int32_t os = std::max(insert.oversample, 1);
  // Counted at the oversampled rate: a bridge of 256 frames at 2x is 512.
  const int64_t bridgeFrames = int64_t{plugin.bridge} * os;
  const int64_t expected = plugin.bridge == 0 ? 0 : bridgeFrames;
  ExternalInsert* bridge = nullptr;
  {
    std::lock_guard<std::mutex> lock(bridgesMutex);
    auto found = bridges.find(plugin.instance);
    if (found != bridges.end()) {
      // The product is compared, so a new oversampling factor is refused like a new bridge length:
      // 256 frames going from 1x to 2x is 256 against 512. A bridge of 0 is 0 at each factor and
      // passes.
      if (found->second->bridgeFrames() != expected) {
        error = "a third-party plug-in's bridge cannot change while it plays (instance " +
                std::to_string(plugin.instance) + ")";
        return false;
      }
      // Used after the lock is released. The map holds the object by unique_ptr, so other
      // insertions leave the pointer good, but erasing this entry would not: pruning must not
      // overlap a build that relies on it.
      bridge = found->second.get();
    }
  }
  if (bridge == nullptr) {
    // Making a lane can take long: outside the lock.
    BridgeOptions o;
    o.mode = plugin.bridge == 0 ? kSynchronous : kLatencyBridge;
    o.bridgeLatency = static_cast<int32_t>(std::min<int64_t>(bridgeFrames, INT32_MAX));
    // The duration of 64 frames at the graph's rate, in nanoseconds: 1333333 at 48000. The integer
    // division needs a rate of at least 1.
    o.minWaitNs = plugin.bridge == 0 ? 64'000'000'000 / std::max(graph.rate, 1) : -1;
    o.spinNs = -1;
    o.extraSpinNs = 0;
    o.marginNs = -1;
    o.timeLimitNs = 20'000'000'000;
    // Counts from the plain bridge length, since the chunk size handed to make already grows with
    // the oversampling. A bridge of 1024 gives 8 + 8 = 16 slots, 1152 gives 17 and so 32, and the
    // cap is 256.
    o.slots = static_cast<int32_t>(std::min<uint32_t>(nextPowerOfTwo(static_cast<uint64_t>(plugin.bridge / 128 + 8)), 256));
    o.eventsPerChunk = 512;
    o.maxPluginLatency = 32768;
    std::unique_ptr<ExternalInsert> made = ExternalInsert::make(o, 128 * os, error);
    if (made == nullptr) return false;
    made->declaredLatency.store(plugin.latency, std::memory_order_relaxed);
    made->prepare(128 * os, 2, static_cast<double>(os) * graph.rate);
    bridge = made.get();
    std::unique_ptr<ExternalInsert> replaced;
    {
      std::lock_guard<std::mutex> lock(bridgesMutex);
      // An older entry is moved out first so that its destructor runs after the lock is released.
      // For a new key operator[] has just made a null pointer, and nothing is destroyed.
      replaced = std::move(bridges[plugin.instance]);
      bridges[plugin.instance] = std::move(made);
    }
    newInstances.push_back(plugin.instance);
  }
  // A bridge that was found may carry the previous graph's latency, so it is stored for both
  // cases.
  bridge->declaredLatency.store(plugin.latency, std::memory_order_relaxed);
  auto slot = std::make_unique<ExternalSlot>(*bridge);
  slot->bypass = plugin.bypass ? 1 : 0;
  // A ring is made just for a latency beyond the capacity the bridge reports, and it travels with
  // the slot.
  if (plugin.latency > bridge->delayCapacityShown.load(std::memory_order_relaxed)) {
    slot->delayRing = bridge->makeDelayRing(plugin.latency);
  }
  std::vector<ExternalAutomationPoint> points;
  points.reserve(plugin.rows.size());
  // Frames are scaled into the oversampled timeline the plug-in runs on: frame 480 at 2x becomes
  // 960. Note starts and lengths below need the same factor, or notes and automation would drift
  // apart.
  for (const PluginRow& row : plugin.rows) points.push_back({row.frame * os, row.id, row.value});
  setAutomation(slot->automation, points);
  std::vector<ClipNote> notes;
  notes.reserve(plugin.notes.size());
  for (const PluginNote& n : plugin.notes) notes.push_back({n.frame * os, n.length * os, n.key, n.velocity, 0});
  setNotes(slot->automation, notes);
  settings.live = true;
  settings.insertProcessors.push_back(slot.get());
  generation.externalSlots.push_back(std::move(slot));
  return true;
}

// Gathers the names under the lock and calls onLanes after it, so a callback that enters a method
// taking bridgesMutex does not deadlock. Instances no longer in the map are left out.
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

// Polls until each new instance is attached or hostWaitSeconds has passed. Running out of time is
// no error: playback goes on and the host may attach later. An instance missing from the map
// counts as ready.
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
    // Sleeps with the lock released, so other users of the bridges can get in between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::lock_guard<std::mutex> lock(bridgesMutex);
  for (auto& [instance, bridge] : bridges) bridge->unlinkLaneOnceAttached();
}

// Collects the instances in use under one mutex and erases under the other, so the two are not
// held together here. A bridge whose generation is in neither generations nor pending is dropped,
// so a new generation must be placed there first.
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

// Raises the flag and leaves the bridge in the map, so its statistics can still be read. False
// means the instance is unknown.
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
    // Catches hosts that attached after waitForHosts had given up.
    bridge->unlinkLaneOnceAttached();
    out.push_back({instance, bridge->stats(), static_cast<uint32_t>(bridge->bridgeFrames())});
  }
  return out;
}

void Session::closeLanes() {
  std::lock_guard<std::mutex> lock(bridgesMutex);
  for (auto& [instance, bridge] : bridges) bridge->lane().close();
}

// Carries per-insert values from one graph to the next by track id and insert id, not by position.
// With old inserts a, b at 0.5, 0.8, the new order b, a, c gives 0.8, 0.5, -1, where -1 means no
// earlier value.
std::vector<std::vector<float>> matchInserts(const Graph& previous, const std::vector<std::vector<float>>& previousValues,
                                             const Graph& next) {
  std::vector<std::vector<float>> out(next.tracks.size());
  const TrackIds ids(previous);
  for (size_t t = 0; t < next.tracks.size(); ++t) {
    const Track& track = next.tracks[t];
    out[t].assign(track.inserts.size(), -1.0f);
    const int32_t found = ids.find(track.id);
    if (found < 0 || static_cast<size_t>(found) >= previousValues.size()) continue;
    const auto j = static_cast<size_t>(found);
    const std::vector<Insert>& old = previous.tracks[j].inserts;
    for (size_t i = 0; i < track.inserts.size(); ++i) {
      const Insert& ni = track.inserts[i];
      if (ni.id.empty()) continue;
      for (size_t k = 0; k < old.size(); ++k) {
        const Insert& oi = old[k];
        // The same id with another kind, processor or oversampling is a different insert, and its
        // old value would not describe it.
        if (oi.id != ni.id || oi.outboard != ni.outboard || oi.hardware != ni.hardware ||
            oi.stage.processor != ni.stage.processor || oi.oversample != ni.oversample) {
          continue;
        }
        if (k < previousValues[j].size()) out[t][i] = previousValues[j][k];
        // The first match ends the search even when previousValues is too short to hold it; the
        // result then stays -1.
        break;
      }
    }
  }
  return out;
}

}  // namespace zent::engine::live
