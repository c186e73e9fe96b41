// Session::start: the first generation, the files, the device and the
// host, in the order that lets a failure leave nothing running that the
// device thread could reach.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <new>

#include "engine/foundations/memory/memory_limit.h"
#include "engine/live/devices/backend_table.h"
#include "engine/live/session/generation_setup.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "engine/registry/registry.h"

namespace zent::engine::live {
namespace {

DeviceConfig deviceConfig(const SessionOptions& o, int32_t rate) {
  DeviceConfig c;
  c.deviceId = o.deviceName;
  c.inputDeviceId = o.inputDeviceName;
  c.rate = rate;
  c.block = o.block;
  c.inputs = o.inputs;
  c.outputs = std::clamp(o.outputs, 2, 64);
  c.realtime = o.realtime;
  c.paced = o.paced;
  c.periods = 2;
  c.mode = o.mode;
  c.fallback = o.fallback;
  c.loopback = o.loopbackInput;
  c.faultRefuse = o.faults.refuseStart;
  c.faultMissing = o.faults.startMissing;
  c.faultBusy = o.faults.startBusy;
  c.faultMinBlock = o.faults.startBlock;
  c.faultInputDenied = o.faults.inputDenied;
  c.faultStallMs = o.faults.stallMs;
  c.faultLoseMs = o.faults.loseMs;
  c.faultRateMs = o.faults.rateChangeMs;
  c.faultRateTo = o.faults.rateChangeHz;
  c.faultDefaultMs = o.faults.defaultChangeMs;
  c.clockRate = o.faults.clockHz;
  c.undeclaredDelay = o.undeclaredDelay;
  return c;
}

MidiOutSender::Factory midiOutFactory(const SessionOptions& o) {
  return [kind = o.midiOut, report = o.onMidiTestSend](std::string& error) -> std::unique_ptr<MidiOutSystem> {
    if (kind == "system") return makeAlsaMidiOut(error);
    if (kind == "test") return makeTestMidiOut(report, true);
    error = "MIDI out is off for this session";
    return nullptr;
  };
}

// Unlinks the host from the engine of a start that fails after linking
// them, so the open device's client never points at a discarded engine.
struct HostLink {
  Session::Host& host;
  bool kept = false;
  ~HostLink() {
    if (!kept) host.engine = nullptr;
  }
};

// Whether the capture buffers fit in the memory left; else false with the
// sentence.
bool captureFits(int64_t frames, int32_t channels, std::string& error) {
  const double bytes =
      static_cast<double>(frames) * sizeof(double) * std::clamp(channels, 2, Session::Host::kMaxCaptureChannels);
  const uint64_t room = std::min(machineRoom(), memoryRoom());
  if (bytes <= static_cast<double>(room)) return true;
  error = "the capture (--capture-seconds) needs " + neededMegabytes(bytes) + " MB; there are " + roomMegabytes(room) +
          " MB";
  return false;
}

}  // namespace

LiveEngineOptions liveEngineOptions(const SessionOptions& o, int32_t generation) {
  LiveEngineOptions e;
  e.block = o.block;
  e.threads = o.threads;
  e.ahead = o.ahead;
  e.skipIdle = o.skipLate ? 1 : 0;
  e.realtimeWorkers = o.realtime ? 1 : 0;
  e.inputChannels = o.inputs;
  e.initialTransport = o.transport;
  e.generation = generation;
  e.firstBlock = o.firstBlock;
  e.cutMode = o.cut;
  e.insertCostEstimates = o.nodeCosts;
  return e;
}

std::vector<LiveTrackSetup> liveTrackSetups(const std::vector<TrackLiveSettings>& tracks) {
  std::vector<LiveTrackSetup> setups(tracks.size());
  for (size_t t = 0; t < tracks.size(); ++t) {
    setups[t].live = tracks[t].live;
    setups[t].input = tracks[t].input;
    setups[t].monitor = tracks[t].monitor;
    setups[t].muted = tracks[t].muted;
    setups[t].extraProcessors = tracks[t].processors;
    setups[t].insertProcessors = tracks[t].insertProcessors;
    setups[t].hardware = tracks[t].hardware;
  }
  return setups;
}

bool Session::start(Graph graph, const SessionOptions& given, std::string& error, std::vector<Audio>* audios) {
  errorCode = "session";
  if (started.load(std::memory_order_relaxed)) {
    error = "the session has started";
    return false;
  }
  try {
    options = given;
    // A free-running null device never waits: neither its thread nor the
    // workers nor the MIDI out sender may then hold a real-time policy. Other
    // backends keep their hardware's pace whatever --free says.
    if (!options.paced && options.backend == "null") options.realtime = false;

    // The source memory budget: the option, else the environment.
    const int64_t budget = options.sourceMemory >= 0 ? options.sourceMemory : sourceMemoryFromEnvironment();
    loader.configure(budget, options.loaderThreadHook, [this](TransportPlan& plan) { return readTransport(plan); });

    TransportState seed = options.transport;
    host->publishTransport(seed);

    auto generation = std::make_unique<Generation>();

    // Sources: decoded audio takes slots 0, 1, ...; files are admitted
    // through the loader.
    std::vector<int32_t> newSlots;
    if (audios != nullptr) {
      if (audios->size() > static_cast<size_t>(kSourceSlots)) {
        error = "too many sources";
        return false;
      }
      for (size_t i = 0; i < audios->size(); ++i) {
        const int32_t slot = static_cast<int32_t>(i);
        sources[i] = Source(std::move((*audios)[i]));
        sourceKeys[i] = std::string("\x01memory:") + std::to_string(i);
        sourceIndex[sourceKeys[i]] = slot;
        sourceUsers[i] = 1;
        generation->sourceSlots.push_back(slot);
      }
    } else {
      int32_t opened = 0;
      if (!admitSources(graph, generation->sourceSlots, newSlots, opened, error, &startCuts)) return false;
    }
    // The capture buffers, the largest part of what the start makes once
    // the sources are chosen: counted against the memory left (their zeros
    // are written at once, so a buffer the system cannot hold would get the
    // process killed, not refused), then made before the sources held whole
    // and the engine count what is left.
    const double captureWanted = std::floor(std::max(graph.rate, 0) * options.captureSeconds);
    const int64_t captureFrames =
        captureWanted >= 9e18 ? INT64_MAX : static_cast<int64_t>(std::max(captureWanted, 0.0));
    if (!captureFits(captureFrames, options.captureChannels, error)) return false;
    if (!host->configure(options.block, options.inputs, captureFrames, graph.rate, options.captureChannels, error)) {
      return false;
    }
    if (!registerSourceUses(*generation, graph, newSlots, error)) return false;

    generation->number = nextGeneration++;
    generation->tracks = options.tracks.empty() ? std::vector<TrackLiveSettings>(graph.tracks.size())
                                                : options.tracks;

    std::vector<int64_t> newInstances;
    if (!buildInserts(graph, *generation, newInstances, error)) {
      pruneBridges();
      return false;
    }
    reportLanes(newInstances);

    makeLiveEngine(generation->engine, graph.precision);
    LiveEngine& engine = *generation->engine;
    if (!engine.prepare(graph, &sources, liveTrackSetups(generation->tracks), liveEngineOptions(options, generation->number),
                        error)) {
      return false;
    }

    // The reference ring, from the graph's reference.
    const int32_t rate = std::max(graph.rate, 1);
    const bool referenceOn = graph.reference.enabled && graph.reference.on;
    reference.rate = rate;
    reference.defaultCoefficient = 1.0 - std::exp(-1.0 / (rate * 0.008));
    reference.coefficient = reference.defaultCoefficient;
    reference.commands.assign(ReferenceRing::kRecords, ReferenceCommand{});
    reference.readCount.store(0, std::memory_order_relaxed);
    reference.writeCount.store(0, std::memory_order_relaxed);
    reference.on.store(referenceOn ? 1 : 0, std::memory_order_relaxed);
    reference.onNow.store(referenceOn ? 1 : 0, std::memory_order_relaxed);
    reference.gain = graph.reference.gain;
    reference.mixLevel.store(referenceOn ? 0.0 : 1.0, std::memory_order_relaxed);
    reference.referenceLevel.store(referenceOn ? graph.reference.gain : 0.0, std::memory_order_relaxed);
    engine.referenceRing = &reference;

    // The scope the engines feed.
    scope = dsp::createProcessor("zent-scope", 10);
    if (scope == nullptr) {
      error = "zent-scope is not in this engine";
      return false;
    }
    scope->setParameter(scope->parameterIndex("reset", 5), 0.0);
    scope->prepare(options.block, graph.rate);

    if (!options.telemetryPath.empty() && !telemetry.create(options.telemetryPath, error)) return false;
    if (!options.tracePath.empty()) {
      if (!trace.create(options.tracePath, options.traceLevel, error)) return false;
      loaderStatsSeen[0] = loaderStatsSeen[1] = 0;
      setCurrentTraceRing(&trace);
    }

    engine.telemetry = telemetry.isOpen() ? &telemetry : nullptr;
    engine.captureSink = options.recorder;
    generation->graph = std::move(graph);
    const Graph& played = generation->graph;

    errorCode = "backend";
    device = openDevice(options.backend, error);
    if (device == nullptr) return false;

    host->counterInput = options.counterInput;
    host->captureHeard = options.captureHeard;

    // Previews.
    previewMixer.setRate(played.rate);
    previewMixer.setBlock(options.block);
    if (!previews.startLoader(played.rate, options.previewThreadHook)) {
      errorCode = "session";
      error = "cannot start the preview loader";
      return false;
    }
    host->previewMixer = &previewMixer;
    engine.stripFeed = &previewMixer.feed;
    host->telemetry = telemetry.isOpen() ? &telemetry : nullptr;
    host->reference = &reference;

    scratchLeft.assign(static_cast<size_t>(options.block), 0.0);
    scratchRight.assign(static_cast<size_t>(options.block), 0.0);
    scratchSilence.assign(static_cast<size_t>(options.block), 0.0);
    scratchInputs.assign(static_cast<size_t>(std::max(options.inputs, 0)), scratchSilence.data());

    host->engine = &engine;
    HostLink link{*host};

    // The device; a refusal of many outputs is retried once with two.
    DeviceConfig config = deviceConfig(options, played.rate);
    if (!device->open(config, host.get(), error)) {
      bool opened = false;
      if (config.outputs > 2) {
        config.outputs = 2;
        std::string second;
        opened = device->open(config, host.get(), second);
        if (opened) error.clear();
      }
      if (!opened) {
        errorCode = deviceErrorCode(*device);
        return false;
      }
    }
    const DeviceDescription description = device->describe();

    midiOut.prepareWithFactory(midiOutFactory(options), played.rate, description.outputLatency, options.realtime);
    bindMidiRoutes(engine, midiOut, openMidiRoutes(*generation));
    host->midiOut = &midiOut;
    host->clockEveryPeriod = description.period == options.block;
    host->clockGapNanos = static_cast<int64_t>(options.block) * 250'000'000 / std::max(played.rate, 1);
    if (!midiOut.startThread()) {
      errorCode = "session";
      error = kNoMidiOutThread;
      return false;
    }

    waitForHosts(newInstances);
    engine.resetProcessors();
    errorCode = "session";
    if (!engine.start(error)) return false;

    if (!device->start(error)) {
      // A start without a kind failed for want of a thread: the session's.
      errorCode = device->errorKind() == kErrorNone ? "session" : deviceErrorCode(*device);
      engine.stop();
      return false;
    }
    publishMidiRoutes(*generation);
    {
      std::lock_guard<std::mutex> lock(mutex);
      generations.push_back(std::move(generation));
    }
    link.kept = true;
    loader.setStillToMake(0);
    started.store(true, std::memory_order_release);
    errorCode.clear();

    const DeviceDescription playing = deviceDescription();
    int32_t threads = 0;
    threadCount(threads);
    traceEvent(3, 1, kTraceControl, playing.rate, playing.block, threads);
    return true;
  } catch (const std::bad_alloc&) {
    error = "not enough memory for the live session";
    return false;
  }
}

}  // namespace zent::engine::live
