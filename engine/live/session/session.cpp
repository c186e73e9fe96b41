// The session's construction, destruction and small accessors.
#include "engine/live/session/session.h"

#include "engine/live/session/session_host.h"

namespace zent::engine::live {

// The three slot tables have one size, so a slot number indexes them all. They are declared before
// the loader, which is built over sources and needs it to exist first.
Session::Session()
    : sources(kSourceSlots),
      sourceUsers(kSourceSlots, 0),
      sourceKeys(kSourceSlots),
      loader(sources),
      host(std::make_unique<Host>()) {}

// stop() does nothing on a session that never started, so the loader is stopped separately, before
// the members it works over are destroyed.
Session::~Session() {
  stop();
  loader.stop();
}

std::string deviceErrorCode(Device& device) {
  const std::string name = deviceErrorName(device.errorKind());
  return name.empty() ? "other" : name;
}

bool Session::audition(const PreviewRequest& request, std::string& error) {
  // Only the strip's voice is checked against the graph. The session's mutex is released before
  // the queue is called, since the queue takes locks of its own.
  if (request.voice == kPreviewVoices) {
    bool open = false;
    {
      std::lock_guard<std::mutex> lock(mutex);
      // An empty track id is refused even if a graph is playing.
      if (!generations.empty() && !request.track.empty()) {
        for (const Track& track : generations.back()->graph.tracks) open = open || (track.audition && track.id == request.track);
      }
    }
    if (!open) {
      error = "track " + request.track + " is not open for an audition in the graph that plays";
      return false;
    }
  }
  return previews.start(request, error);
}

void Session::engineTiming(int64_t& latencyFrames, int64_t& blocks) {
  std::lock_guard<std::mutex> lock(mutex);
  // The pointer is used only while the mutex is held, because a graph swap can retire the engine.
  // Both figures therefore come from the same engine.
  const LiveEngine* engine = currentEngine();
  latencyFrames = engine != nullptr ? engine->outputLatency : 0;
  blocks = engine != nullptr ? engine->blocksDone.load(std::memory_order_acquire) : 0;
}

LiveEngine* Session::currentEngine() {
  return generations.empty() ? nullptr : generations.back()->engine.get();
}

int32_t Session::generation() {
  std::lock_guard<std::mutex> lock(mutex);
  return generations.empty() ? 0 : generations.back()->number;
}

// The host's own count, distinct from the current engine's blocksDone that engineTiming reads.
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

void Session::setOutput(bool mute, bool dim, bool mono, bool duck, bool fold, bool phones, bool dry) {
  // Mute with fold gives 1 + 16 = 17. The value 8 is never set: duck is not an output flag and
  // goes to the preview queue instead.
  const uint32_t flags = (mute ? 1u : 0u) | (dim ? 2u : 0u) | (mono ? 4u : 0u) | (fold ? 16u : 0u) |
                         (phones ? 32u : 0u) | (dry ? 64u : 0u);
  // One word holds every switch, so the device thread cannot see half of a change; relaxed order
  // is enough as no other data is published with it.
  host->outputFlags.store(flags, std::memory_order_relaxed);
  previews.duck(duck);  // a full ring drops the request
}

std::vector<int32_t> Session::openMidiRoutes(Generation& generation) {
  const Graph& graph = generation.graph;
  std::vector<int32_t> outputs(graph.tracks.size(), -1);
  std::vector<SessionMidiRoute>& routes = generation.midiRoutes;
  routes.clear();
  // Records a route for every port tried, including one that did not open, so its error can still
  // be reported.
  auto open = [&](const std::string& track, const std::string& sync, const std::string& port) {
    SessionMidiRoute route{track, sync, port, -1, {}};
    route.output = midiOut.openOutput(port, route.error);
    routes.push_back(route);
    return route.output;
  };
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const Track& track = graph.tracks[t];
    // Results keep the graph's track order, because bindMidiRoutes matches them to the engine's
    // routes by index.
    if (track.midiOut.on) outputs[t] = open(track.id, "", track.midiOut.port);
  }
  MidiSyncState& sync = generation.engine->midiOut.sync;
  // Ports that did not open are skipped and the rest packed: outputs 4, -1 and 7 give clockPorts 4
  // and 7 with a count of 2. A port beyond kMaxSyncPorts is still opened and listed, but the
  // engine does not get it.
  sync.clockPortCount = 0;
  sync.timeCodePortCount = 0;
  if (graph.sync.on) {
    for (const std::string& port : graph.sync.clock) {
      const int32_t output = open("", "clock", port);
      if (output >= 0 && sync.clockPortCount < kMaxSyncPorts) sync.clockPorts[sync.clockPortCount++] = output;
    }
    for (const std::string& port : graph.sync.mtc) {
      const int32_t output = open("", "mtc", port);
      if (output >= 0 && sync.timeCodePortCount < kMaxSyncPorts) sync.timeCodePorts[sync.timeCodePortCount++] = output;
    }
  }
  return outputs;
}

void Session::publishMidiRoutes(const Generation& generation) {
  // The copy is made before locking and only swapped in under the mutex. Declared ahead of the
  // lock, it then frees the old list after the mutex is released.
  std::vector<SessionMidiRoute> routes = generation.midiRoutes;
  std::lock_guard<std::mutex> lock(midiRoutesMutex);
  midiRoutes.swap(routes);
}

void bindMidiRoutes(LiveEngine& engine, MidiOutSender& sender, const std::vector<int32_t>& routes) {
  // The engine only borrows the sender, which must outlive it.
  engine.midiOut.queue = &sender;
  // The engine's route count governs: surplus entries in the list are ignored, and missing ones
  // clear the port to -1.
  for (size_t t = 0; t < engine.midiOut.routes.size(); ++t) {
    engine.midiOut.routes[t].port = t < routes.size() ? routes[t] : -1;
  }
}

bool Session::readTransport(TransportPlan& plan) const { return host->readTransport(plan); }

}  // namespace zent::engine::live
