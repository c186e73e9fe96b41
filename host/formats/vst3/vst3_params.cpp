// The main-thread side of a VST3 instance: the component handler, deferred
// work, the parameter list, value texts, idle parameter flushes and the
// saved state "ZVS3".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>

#include "host/formats/vst3/vst3_plugin.h"

namespace zent::host::vst3 {

namespace {

// Moves parameter values, restart requests and saved state between a plug-in's controller, the
// host's callbacks and the audio side. Edits made in the plug-in enter through the component
// handler and edits made by the host through flushParams; both reach the toAudio queue by way of
// pushToAudio. Requests to restart, reread values or reload the MIDI mapping are marked in
// pendingFlags, and onMainThread carries them out later, together with the values waiting in
// toMain. Loading a state ends by queuing the controller's values again, so that the audio side
// follows it.
const char kBadState[] = "That state is not a VST3 state saved by Rero Rodadu.";

uint64_t readU64(const uint8_t* at) {
  uint64_t value = 0;
  // Starts at the highest byte, so the stored order is little-endian on any machine: bytes 5, 1
  // and six zeros give 261.
  for (int k = 7; k >= 0; --k) value = value << 8 | at[k];
  return value;
}

// The inverse of readU64: 261 is appended as 5, 1 and six zeros. The two must keep the same byte
// order, or saved states stop loading.
void appendU64(std::vector<uint8_t>& out, uint64_t value) {
  for (int k = 0; k < 8; ++k) out.push_back(uint8_t(value >> (8 * k)));
}

// Runs a handler body; what it throws becomes kInternalError.
template <class F>
tresult guarded(F&& body) {
  // The plug-in calls these handlers through a binary interface, and a C++ exception must not
  // travel across it into the plug-in's code.
  try {
    return body();
  } catch (...) {
    return kInternalError;
  }
}

}  // namespace

// The layout is an 8-byte header, a 64-bit length with the component's bytes, then a 64-bit length
// with the controller's bytes. The outputs are written only on success. With 3 component and 5
// controller bytes the size is 32, componentAt is 16 and controllerAt is 27.
bool parseVst3State(const uint8_t* data, size_t size, size_t& componentAt, size_t& componentSize,
                    size_t& controllerAt, size_t& controllerSize) {
  if (size < 16 || std::memcmp(data, "ZVS3", 4) != 0) return false;
  const uint32_t version = uint32_t(data[4]) | uint32_t(data[5]) << 8 | uint32_t(data[6]) << 16 | uint32_t(data[7]) << 24;
  if (version != 1) return false;
  const uint64_t c = readU64(data + 8);
  // Compares by subtraction, because 16 + c could wrap around for a huge stored length. The second
  // test keeps room for the controller's own 8-byte length, so the read below stays inside the
  // data.
  if (c > size - 16 || size - 16 - c < 8) return false;
  const uint64_t k = size - 24 - c;
  // The controller part must fill the rest exactly; both cut-off data and extra bytes at the end
  // are refused.
  if (readU64(data + 16 + c) != k) return false;
  componentAt = 16;
  componentSize = size_t(c);
  controllerAt = size_t(24 + c);
  controllerSize = size_t(k);
  return true;
}

// Component handler.

tresult ComponentHandler::queryInterface(const TUID iid, void** obj) {
  // The handler has two interface bases, so FUnknown is answered through one fixed base and each
  // interface gets its own cast to the right address.
  if (kFUnknownIid == iid || kIComponentHandlerIid == iid) {
    *obj = static_cast<IComponentHandler*>(this);
    return kResultOk;
  }
  if (kIComponentHandler2Iid == iid) {
    *obj = static_cast<IComponentHandler2*>(this);
    return kResultOk;
  }
  *obj = nullptr;
  return kNoInterface;
}

tresult ComponentHandler::beginEdit(ParamID id) {
  return guarded([&] {
    // The last argument is the phase of the gesture: 1 begins it, 0 carries a value, 2 ends it.
    // The plug-in passes no value here, so the current one is read from its controller.
    plugin.callbacks->paramChanged(id, plugin.controllerValue(id), 1);
    return kResultOk;
  });
}

tresult ComponentHandler::performEdit(ParamID id, ParamValue valueNormalized) {
  return guarded([&] {
    const double v = unitValue(valueNormalized);
    // The audio side and the host get the same value, the one unitValue returns, not the raw
    // number from the plug-in.
    plugin.pushToAudio(id, v, 0);
    plugin.callbacks->paramChanged(id, v, 0);
    return kResultOk;
  });
}

tresult ComponentHandler::endEdit(ParamID id) {
  return guarded([&] {
    plugin.callbacks->paramChanged(id, plugin.controllerValue(id), 2);
    return kResultOk;
  });
}

// May be called in the middle of activateSteps, so it restarts nothing itself: it collects the
// work as bits and leaves it to onMainThread.
tresult ComponentHandler::restartComponent(int32_t flags) {
  return guarded([&] {
    const bool configuring = plugin.configuring.load(std::memory_order_acquire);
    uint32_t pending = 0;
    if (flags & (kReloadComponent | kPrefetchableSupportChanged)) pending |= Vst3Plugin::kPendingRestart;
    // While activation is running, bus and latency changes ask for no restart, since activation
    // itself is setting up the buses and reads the latency at its end. Without this test a plug-in
    // that reports its latency from setActive could restart over and over. A reload request still
    // counts.
    if ((flags & (kIoChanged | kLatencyChanged)) && !configuring) pending |= Vst3Plugin::kPendingRestart;
    const bool parameters = flags & (kParamValuesChanged | kParamTitlesChanged | kParamIDMappingChanged);
    if (parameters) pending |= Vst3Plugin::kPendingValues;
    if (flags & kMidiCCAssignmentChanged) pending |= Vst3Plugin::kPendingMidiMapping;
    if (pending) {
      // The bits must be set before the callback is requested, or onMainThread could run first and
      // find nothing to do.
      plugin.pendingFlags.fetch_or(pending, std::memory_order_acq_rel);
      plugin.requestCallbackOnce();
    }
    if (parameters) plugin.callbacks->paramsRescanned();
    return kResultOk;
  });
}

tresult ComponentHandler::setDirty(TBool state) {
  return guarded([&] {
    if (state) plugin.callbacks->stateDirty();
    return kResultOk;
  });
}

tresult ComponentHandler::requestOpenEditor(FIDString) { return kResultFalse; }

// Queues and deferred work.

double Vst3Plugin::controllerValue(uint32_t id) {
  return pair && pair->controller ? pair->controller->getParamNormalized(id) : 0.0;
}

// The queue takes one writer at a time, so the spin flag lines up the threads that push. It is
// held for a single push. When the queue is full the value is dropped, and the log line appears
// only while overflowWarned is still unset.
void Vst3Plugin::pushToAudio(uint32_t id, double value, uint8_t kind) {
  while (toAudioSpin.exchange(1, std::memory_order_acquire) != 0) {
  }
  const bool kept = toAudio.push({id, value, kind});
  toAudioSpin.store(0, std::memory_order_release);
  if (!kept && !overflowWarned.exchange(true, std::memory_order_acq_rel)) {
    callbacks->log(1, "VST3: too many parameter changes at once; some were dropped.");
  }
}

// Sends the controller's values with kind 1, where single edits use kind 0. A parameter whose info
// cannot be read is skipped.
void Vst3Plugin::queueAllValues() {
  if (!pair || !pair->controller) return;
  IEditController* controller = pair->controller.get();
  const int32_t count = controller->getParameterCount();
  for (int32_t k = 0; k < count; ++k) {
    ParameterInfo parameter{};
    if (controller->getParameterInfo(k, parameter) != kResultOk) continue;
    pushToAudio(parameter.id, unitValue(controller->getParamNormalized(parameter.id)), 1);
  }
}

void Vst3Plugin::onMainThread() {
  caught([&] {
    // Cleared before the pending bits are taken. A bit set after the exchange below then leads to
    // a new request; in the opposite order that request could be swallowed and the work left
    // undone.
    callbackRequested.store(false, std::memory_order_release);
    const uint32_t pending = pendingFlags.exchange(0, std::memory_order_acq_rel);
    if (pending & kPendingRestart) callbacks->requestRestart();
    if ((pending & kPendingMidiMapping) && pair) loadMidiMapping();
    if (pending & kPendingValues) queueAllValues();
    ParamQueueEntry entry;
    while (toMain.pop(entry)) {
      if (pair && pair->controller) pair->controller->setParamNormalized(entry.id, entry.value);
      // Every entry updates the controller, so its display follows, but only kind 2 is also
      // reported to the host as a change.
      if (entry.kind == 2) callbacks->paramChanged(entry.id, entry.value, 0);
    }
  });
}

// Parameters.

std::vector<ParamInfo> Vst3Plugin::parameters() {
  return caught([&]() -> std::vector<ParamInfo> {
    std::vector<ParamInfo> out;
    if (!pair || !pair->controller) return out;
    IEditController* controller = pair->controller.get();
    // Maps a unit's id to its parent's id and its name. It stays empty when the controller has no
    // unit interface, and then the module paths are empty too.
    std::map<UnitID, std::pair<UnitID, std::string>> units;
    if (auto unitInfo = queryAs<IUnitInfo>(controller, kIUnitInfoIid)) {
      const int32_t count = unitInfo->getUnitCount();
      for (int32_t k = 0; k < count; ++k) {
        UnitInfo unit{};
        if (unitInfo->getUnitInfo(k, unit) == kResultOk) units[unit.id] = {unit.parentUnitId, toUtf8(unit.name, 128)};
      }
    }
    const int32_t count = controller->getParameterCount();
    for (int32_t k = 0; k < count; ++k) {
      ParameterInfo parameter{};
      if (controller->getParameterInfo(k, parameter) != kResultOk) continue;
      ParamInfo p;
      p.id = parameter.id;
      p.name = toUtf8(parameter.title, 128);
      UnitID unit = parameter.unitId;
      // Walks from the parameter's unit up to the root, putting each parent's name in front. Unit
      // 5 "Env" under unit 2 "Synth" under root 0 gives "Env", then "Synth/Env". The walk ends at
      // the root (0), at no parent (-1) or at an unknown id, and the limit of 32 steps stops units
      // that name each other as parents.
      for (int step = 0; step < 32 && unit != 0 && unit != -1; ++step) {
        auto found = units.find(unit);
        if (found == units.end()) break;
        p.module = p.module.empty() ? found->second.second : found->second.second + "/" + p.module;
        unit = found->second.first;
      }
      // VST3 controllers speak in normalized values, so the range is 0 to 1 for every parameter,
      // and the default and current values are on that scale.
      p.min = 0;
      p.max = 1;
      p.defaultValue = unitValue(parameter.defaultNormalizedValue);
      p.steps = std::max(parameter.stepCount, 0);
      static constexpr std::pair<int32_t, uint32_t> kFlags[] = {
          {ParameterInfo::kCanAutomate, kParamAutomatable}, {ParameterInfo::kIsReadOnly, kParamReadOnly},
          {ParameterInfo::kIsHidden, kParamHidden},         {ParameterInfo::kIsBypass, kParamBypass},
          {ParameterInfo::kIsList, kParamList},             {ParameterInfo::kIsWrapAround, kParamPeriodic}};
      for (const auto& [vst3, ours] : kFlags) {
        if (parameter.flags & vst3) p.flags |= ours;
      }
      p.unit = toUtf8(parameter.units, 128);
      p.value = unitValue(controller->getParamNormalized(parameter.id));
      out.push_back(std::move(p));
    }
    return out;
  }, [] { return std::vector<ParamInfo>{}; });
}

// On failure `text` is left as it was, so the caller must look at the result.
bool Vst3Plugin::valueToText(uint32_t id, double value, std::string& text) {
  return caught([&]() -> bool {
    if (!pair || !pair->controller) return false;
    String128 string{};
    if (pair->controller->getParamStringByValue(id, unitValue(value), string) != kResultOk) return false;
    text = toUtf8(string, 128);
    return true;
  }, [] { return false; });
}

// Delivers host edits while no audio is running through the plug-in. The controller is updated
// directly, the processor through the queue and an empty process call.
void Vst3Plugin::flushParams(const ProcessEvent* events, size_t count) {
  caught([&] {
    if (!pair) return;
    for (size_t k = 0; k < count; ++k) {
      if (events[k].kind != kEventParameter) continue;
      const double v = unitValue(events[k].value);
      if (pair->controller) pair->controller->setParamNormalized(events[k].data, v);
      pushToAudio(events[k].data, v, 0);
    }
    // Does not wait for an activation or deactivation in progress. If the lock is taken or the
    // plug-in is inactive, the values stay in toAudio for a later drain.
    std::unique_lock<std::mutex> lock(activationMutex, std::try_to_lock);
    if (!lock.owns_lock() || !active) return;
    inputChanges.clearQueue();
    outputChanges.clearQueue();
    inputEvents.clear();
    outputEvents.clear();
    drainToAudio();
    if (inputChanges.getParameterCount() < 1) return;
    // Works on a copy, so the buffers and sizes prepared for real blocks stay untouched. The copy
    // still points at the same change and event lists, which is why they were emptied above. Zero
    // samples and no buses make this a parameter flush.
    ProcessData data = processData.data;
    data.numSamples = 0;
    data.numInputs = data.numOutputs = 0;
    data.inputs = data.outputs = nullptr;
    pair->processor->process(data);
    collectOutputParams();
  });
}

// State.

bool Vst3Plugin::saveState(std::vector<uint8_t>& out, std::string& error) {
  return caught([&]() -> bool {
    if (!pair) {
      error = "The plug-in is not loaded.";
      return false;
    }
    auto component = Ref<MemoryStream>::adopt(new MemoryStream);
    if (pair->component->getState(component.get()) != kResultOk) {
      error = "The plug-in did not save its state.";
      return false;
    }
    auto controller = Ref<MemoryStream>::adopt(new MemoryStream);
    // A controller that is the same object as the component has nothing further to save. A
    // separate one that fails is not an error: its stream is emptied, so no half-written bytes are
    // stored.
    if (pair->controller && !pair->controllerIsComponent && pair->controller->getState(controller.get()) != kResultOk) {
      controller->setSize(0);
    }
    if (component->getSize() < 0 || controller->getSize() < 0) {
      error = "The plug-in's state could not be read.";
      return false;
    }
    out.assign({'Z', 'V', 'S', '3', 1, 0, 0, 0});
    // Component first, then controller, as parseVst3State expects. Two empty streams still give 24
    // bytes: the header and two zero lengths.
    for (MemoryStream* stream : {component.get(), controller.get()}) {
      appendU64(out, uint64_t(stream->getSize()));
      out.insert(out.end(), stream->getData(), stream->getData() + stream->getSize());
    }
    return true;
  }, [&] { return refuse(error, "The plug-in threw while saving its state."); });
}

bool Vst3Plugin::loadState(const uint8_t* data, size_t size, std::string& error) {
  return caught([&]() -> bool {
    if (!pair) {
      error = "The plug-in is not loaded.";
      return false;
    }
    size_t componentAt = 0, componentSize = 0, controllerAt = 0, controllerSize = 0;
    if (!data || !parseVst3State(data, size, componentAt, componentSize, controllerAt, controllerSize)) {
      error = kBadState;
      return false;
    }
    // The memory streams below borrow these bytes instead of copying them. The vectors are
    // declared first so that they are destroyed after the streams.
    const std::vector<uint8_t> componentBytes(data + componentAt, data + componentAt + componentSize);
    const std::vector<uint8_t> controllerBytes(data + controllerAt, data + controllerAt + controllerSize);
    auto stream = Ref<MemoryStream>::adopt(new MemoryStream(componentBytes.data(), componentBytes.size()));
    if (pair->component->setState(stream.get()) != kResultOk) {
      // A failure code alone does not reject the state. If the component now saves exactly the
      // bytes it was given, it has taken them and loading goes on.
      auto held = Ref<MemoryStream>::adopt(new MemoryStream);
      if (pair->component->getState(held.get()) != kResultOk || size_t(held->getSize()) != componentBytes.size() ||
          !std::equal(componentBytes.begin(), componentBytes.end(), held->getData())) {
        error = "The plug-in did not accept that state.";
        return false;
      }
    }
    if (pair->controller && !pair->controllerIsComponent) {
      // The component has moved the read position, so the stream is rewound before the controller
      // reads the same bytes.
      stream->seek(0, IBStream::kIBSeekSet, nullptr);
      pair->controller->setComponentState(stream.get());
      // The controller's own state comes after the component's, so that it is applied on top. An
      // empty part means none was saved.
      if (!controllerBytes.empty()) {
        auto controllerStream =
            Ref<MemoryStream>::adopt(new MemoryStream(controllerBytes.data(), controllerBytes.size()));
        pair->controller->setState(controllerStream.get());
      }
    }
    queueAllValues();
    return true;
  }, [&] { return refuse(error, "The plug-in threw while taking a state."); });
}

}  // namespace zent::host::vst3
