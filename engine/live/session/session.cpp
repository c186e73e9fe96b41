// The session's construction, destruction and small accessors.
#include "engine/live/session/session.h"

#include "engine/live/session/session_host.h"

namespace zent::engine::live {

Session::Session()
    : sources(kSourceSlots),
      sourceUsers(kSourceSlots, 0),
      sourceKeys(kSourceSlots),
      host(std::make_unique<Host>()) {}

Session::~Session() { stop(); }

std::string deviceErrorCode(Device& device) {
  const std::string name = deviceErrorName(device.errorKind());
  return name.empty() ? "other" : name;
}

LiveEngine* Session::currentEngine() {
  return generations.empty() ? nullptr : generations.back()->engine.get();
}

int32_t Session::generation() {
  std::lock_guard<std::mutex> lock(mutex);
  return generations.empty() ? 0 : generations.back()->number;
}

int64_t Session::blocksDone() const { return host->blocksDone.load(std::memory_order_acquire); }

int64_t Session::silentInputFrames() const { return host->silentInputFrames.load(std::memory_order_relaxed); }

int64_t Session::signalPeriods() const { return host->inputActivity.load(std::memory_order_relaxed); }

int64_t Session::captureFrames() const { return host->captured.load(std::memory_order_acquire); }

int64_t Session::captureCapacity() const { return static_cast<int64_t>(host->captureLeft.size()); }

bool Session::inputDenied() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  return device != nullptr && device->inputDenied();
}

DeviceDescription Session::deviceDescription() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  return device != nullptr ? device->describe() : DeviceDescription{};
}

DeviceStatus Session::deviceStatus() {
  std::lock_guard<std::mutex> lock(deviceMutex);
  return device != nullptr ? device->status() : DeviceStatus{};
}

void Session::threadCount(int32_t& count) {
  std::lock_guard<std::mutex> lock(mutex);
  if (LiveEngine* engine = currentEngine()) count = engine->threadCount();
}

void Session::setOutput(bool mute, bool dim, bool mono, bool /*duck*/, bool fold, bool phones, bool dry) {
  const uint32_t flags = (mute ? 1u : 0u) | (dim ? 2u : 0u) | (mono ? 4u : 0u) | (fold ? 16u : 0u) |
                         (phones ? 32u : 0u) | (dry ? 64u : 0u);
  host->outputFlags.store(flags, std::memory_order_relaxed);
}

bool Session::killExternal(int64_t /*instance*/) { return false; }

std::vector<int32_t> Session::openMidiRoutes(const Graph& graph, LiveEngine& /*engine*/) {
  std::vector<int32_t> routes(graph.tracks.size(), -1);
  std::lock_guard<std::mutex> lock(midiRoutesMutex);
  midiRoutes.clear();
  return routes;
}

void bindMidiRoutes(LiveEngine& engine, MidiOutSender& sender, const std::vector<int32_t>& routes) {
  engine.midiOut.queue = &sender;
  for (size_t t = 0; t < engine.midiOut.routes.size(); ++t) {
    engine.midiOut.routes[t].port = t < routes.size() ? routes[t] : -1;
  }
}

bool Session::readTransport(TransportPlan& plan) const { return host->readTransport(plan); }

}  // namespace zent::engine::live
