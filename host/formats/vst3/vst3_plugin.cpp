// Set-up, activation with its bus rules, deactivation and destruction of a
// VST3 instance, and its two queues and value cache.
#include "host/formats/vst3/vst3_plugin.h"

#include <cmath>

namespace zent::host::vst3 {

// Takes a plug-in instance from set-up through activation to destruction, and holds the lock-free
// queue and the hash table that carry its parameter values. Set-up builds the component pair;
// activation stops earlier activity, agrees on sample width and buses, prepares buffers and value
// cache, and only then switches the plug-in on. The flag `active`, guarded by activationMutex
// during these changes, tells the other methods whether processing is possible. The order of calls
// into the plug-in follows VST3's rules and should be kept.
bool ParamQueue::push(const ParamQueueEntry& entry) {
  const uint64_t write = writeCount.load(std::memory_order_relaxed);
  // The counters only grow and are masked just for indexing, so their difference is the fill
  // level. With a mask of 7, write 10 and read 2 differ by 8, which is full. The acquire makes
  // sure the reader has finished with the slot.
  if (write - readCount.load(std::memory_order_acquire) > kMask) return false;
  entries[write & kMask] = entry;
  // Published after the entry is written; the release order keeps the reader from seeing the new
  // count before the data.
  writeCount.store(write + 1, std::memory_order_release);
  return true;
}

bool ParamQueue::pop(ParamQueueEntry& entry) {
  const uint64_t read = readCount.load(std::memory_order_relaxed);
  if (read == writeCount.load(std::memory_order_acquire)) return false;
  // Copied out before readCount moves on, because from then on the writer may reuse the slot.
  entry = entries[read & kMask];
  readCount.store(read + 1, std::memory_order_release);
  return true;
}

// Gives a power of two, since slots wrap with a mask, and at least twice the parameter count plus
// 16. So 24 parameters need 64 and get 64 slots, while 25 need 66 and get 128. Old contents are
// dropped.
void ValueCache::make(int32_t parameters) {
  size_t capacity = 64;
  while (capacity < 2 * size_t(std::max(parameters, 0)) + 16) capacity *= 2;
  ids.assign(capacity, 0);
  values.assign(capacity, 0.0);
  used.assign(capacity, 0);
  count = 0;
}

// Searches from the id's slot onward, wrapping at the end. A known id is overwritten in place; a
// new one takes the first free slot.
void ValueCache::store(uint32_t id, double value) {
  if (ids.empty()) return;
  size_t slot = slotOf(id);
  for (size_t probe = 0; probe < ids.size(); ++probe, slot = (slot + 1) & (ids.size() - 1)) {
    if (used[slot] && ids[slot] == id) {
      values[slot] = value;
      return;
    }
    if (!used[slot]) {
      // New ids are refused once three quarters are used, at 48 of 64 slots. Free slots therefore
      // remain, and a search for a missing id ends early. Known ids can still be updated.
      if (count * 4 >= 3 * ids.size()) return;
      used[slot] = 1;
      ids[slot] = id;
      values[slot] = value;
      ++count;
      return;
    }
  }
}

bool ValueCache::find(uint32_t id, double& value) const {
  if (ids.empty()) return false;
  size_t slot = slotOf(id);
  for (size_t probe = 0; probe < ids.size(); ++probe, slot = (slot + 1) & (ids.size() - 1)) {
    // Entries are not removed one by one, so a free slot proves that the id was not stored further
    // along.
    if (!used[slot]) return false;
    if (ids[slot] == id) {
      value = values[slot];
      return true;
    }
  }
  return false;
}

Vst3Plugin::Vst3Plugin(HostCallbacks& hostCallbacks, std::shared_ptr<Vst3Module> loaded)
    : callbacks(&hostCallbacks), module(std::move(loaded)), componentHandler(*this) {
  for (auto& channel : midiMapping) {
    // -1 means that no parameter is assigned to the controller.
    for (auto& entry : channel) entry.store(-1, std::memory_order_relaxed);
  }
}

// The order matters: the editor and the running processor go before the objects they use, and the
// module goes last because it holds the code of those objects. Stopping and releasing are caught
// separately, so a throw in the first does not skip the second.
Vst3Plugin::~Vst3Plugin() {
  closeEditor();
  caught([&] { stopActivity(); });
  caught([&] { pair.reset(); });
  processData.unprepare();
  module.reset();
}

// Takes activationMutex itself, so the caller must not hold it. Does nothing when inactive;
// otherwise it undoes activation in reverse, ending processing before the component is made
// inactive.
void Vst3Plugin::stopActivity() {
  std::lock_guard<std::mutex> lock(activationMutex);
  if (!active || !pair) return;
  active = false;
  pair->processor->setProcessing(false);
  pair->component->setActive(false);
}

bool Vst3Plugin::setup(const ClassInfo& cls, std::string& error) {
  module->setHostContext(hostApplication.context());
  pair = std::make_unique<ComponentPair>();
  if (!pair->setup(*module, cls, hostApplication.context(), &componentHandler, error)) {
    // A half-built pair is dropped, so for the other methods a non-null `pair` means a completed
    // set-up.
    pair.reset();
    return false;
  }
  describeVst3Class(cls, module->vendor(), *pair, info);
  return true;
}

bool Vst3Plugin::activate(uint32_t frames, bool renders, std::string& error, double rate) {
  return caught([&] { return activateSteps(frames, renders, error, rate); },
                [&] {
                  // A throw leaves activateSteps before it clears this flag. Left set, it would
                  // make restartComponent go on ignoring bus and latency changes.
                  configuring.store(false, std::memory_order_release);
                  return refuse(error, "The plug-in threw while activating.");
                });
}

bool Vst3Plugin::activateSteps(uint32_t frames, bool renders, std::string& error, double rate) {
  if (!pair) {
    error = "The plug-in is not loaded.";
    return false;
  }
  // Written as a negated comparison so that a NaN rate is refused too.
  if (!(rate > 0) || frames < 1 || frames > 1048576) {
    error = "Cannot process at that sample rate or block size.";
    return false;
  }
  // VST3 allows bus arrangements and processing set-up to change only while the component is
  // inactive. This call comes before the lock because it takes the same mutex.
  stopActivity();
  std::unique_lock<std::mutex> lock(activationMutex);
  configuring.store(true, std::memory_order_release);
  // This activation is itself the restart that was asked for. Other pending bits are kept and
  // handled at the end.
  pendingFlags.fetch_and(~kPendingRestart, std::memory_order_acq_rel);
  auto fail = [&](const std::string& text) {
    error = text;
    configuring.store(false, std::memory_order_release);
    return false;
  };
  IAudioProcessor* processor = pair->processor.get();
  const bool can64 = processor->canProcessSampleSize(kSample64) == kResultOk;
  const bool can32 = processor->canProcessSampleSize(kSample32) == kResultOk;
  if (!can64 && !can32) return fail("The plug-in cannot process 32-bit or 64-bit floating point audio.");
  // 64-bit is used when it is wanted, or when the plug-in can do nothing else. With both widths
  // supported and wantDouble false, the result is 32-bit.
  const bool wide = can64 && (!can32 || wantDouble);
  const int32_t sampleSize = wide ? kSample64 : kSample32;
  arrangeBuses();
  ProcessSetup setupRecord{renders ? int32_t(kOffline) : int32_t(kRealtime), sampleSize, int32_t(frames), rate};
  if (processor->setupProcessing(setupRecord) != kResultOk) {
    char whole[32];
    std::snprintf(whole, sizeof whole, "%.0f", std::trunc(rate));
    return fail("The plug-in refused to process at " + std::string(whole) + " Hz.");
  }
  activateBuses();
  processData.unprepare();
  processData.prepare(pair->component.get(), frames, sampleSize);
  ProcessData& data = processData.data;
  data.processMode = setupRecord.processMode;
  data.symbolicSampleSize = sampleSize;
  usesDouble = wide;
  data.inputParameterChanges = &inputChanges;
  data.outputParameterChanges = &outputChanges;
  data.inputEvents = &inputEvents;
  data.outputEvents = &outputEvents;
  data.processContext = &context;
  IEditController* controller = pair->controller.get();
  const int32_t count = controller ? std::max(controller->getParameterCount(), 0) : 0;
  // At least 16 queues, even when there is no controller or it lists fewer parameters. The room is
  // made here so that processing need not allocate.
  inputChanges.setMaxParameters(std::max(count, 16));
  outputChanges.setMaxParameters(std::max(count, 16));
  valueCache.make(count);
  for (int32_t k = 0; k < count; ++k) {
    ParameterInfo parameter{};
    if (controller->getParameterInfo(k, parameter) == kResultOk) {
      valueCache.store(parameter.id, controller->getParamNormalized(parameter.id));
    }
  }
  loadMidiMapping();
  sampleRate = rate;
  maxFrames = frames;
  offline = renders;
  context = ProcessContext{};
  context.sampleRate = rate;
  if (pair->component->setActive(true) != kResultOk) return fail("The plug-in did not activate.");
  processor->setProcessing(true);
  const uint32_t latencyNow = processor->getLatencySamples();
  // Compared only from the second activation on. The first one records the latency without
  // reporting a change.
  const bool latencyMoved = latencyKnown && latencyNow != latencyFrames;
  latencyFrames = latencyNow;
  latencyKnown = true;
  active = true;
  // Released before the host is called: a callback that came back into a method taking
  // activationMutex would otherwise deadlock.
  lock.unlock();
  if (latencyMoved) callbacks->latencyChanged();
  // Requests made during activation are replaced by one fresh request if bits are still pending,
  // such as changed parameter values.
  callbackRequested.store(false, std::memory_order_release);
  if (pendingFlags.load(std::memory_order_acquire) != 0) requestCallbackOnce();
  configuring.store(false, std::memory_order_release);
  return true;
}

// Looks for an arrangement with stereo or mono main buses, trying the candidates in order of
// preference. Only bus 0 can be the main bus, and only if the plug-in marks it as main; the index
// is -1 otherwise.
void Vst3Plugin::arrangeBuses() {
  IComponent* component = pair->component.get();
  IAudioProcessor* processor = pair->processor.get();
  const int32_t a = std::max(component->getBusCount(kAudio, kInput), 0);
  const int32_t b = std::max(component->getBusCount(kAudio, kOutput), 0);
  auto isMain = [&](int32_t count, int32_t direction) {
    BusInfo bus{};
    return count >= 1 && component->getBusInfo(kAudio, direction, 0, bus) == kResultOk && bus.busType == kMain;
  };
  mainInputBus = isMain(a, kInput) ? 0 : -1;
  mainOutputBus = isMain(b, kOutput) ? 0 : -1;
  std::vector<SpeakerArrangement> ins(size_t(a), 0), outs(size_t(b), 0);
  for (int32_t k = 0; k < a; ++k) processor->getBusArrangement(kInput, k, ins[size_t(k)]);
  for (int32_t k = 0; k < b; ++k) processor->getBusArrangement(kOutput, k, outs[size_t(k)]);
  // The attempts below overwrite element 0, so the plug-in's own arrangements are kept for the way
  // back. Other buses keep theirs in each attempt.
  const std::vector<SpeakerArrangement> keptIns = ins, keptOuts = outs;
  auto apply = [&](std::vector<SpeakerArrangement>& i, std::vector<SpeakerArrangement>& o) {
    return processor->setBusArrangements(i.empty() ? nullptr : i.data(), a, o.empty() ? nullptr : o.data(), b);
  };
  if (mainInputBus < 0 && mainOutputBus < 0) {
    apply(ins, outs);
  } else {
    // Pairs of input and output channels: with a main input, stereo to stereo comes first and
    // stereo to mono last.
    static constexpr int kWithInput[4][2] = {{2, 2}, {1, 2}, {1, 1}, {2, 1}};
    static constexpr int kWithoutInput[2][2] = {{0, 2}, {0, 1}};
    const int (*candidates)[2] = mainInputBus == 0 ? kWithInput : kWithoutInput;
    const int candidateCount = mainInputBus == 0 ? 4 : 2;
    auto arrangement = [](int channels) -> SpeakerArrangement {
      return channels == 1 ? kSpeakerM : channels == 2 ? kStereo : 0;
    };
    bool taken = false;
    for (int c = 0; c < candidateCount && !taken; ++c) {
      const SpeakerArrangement wantIn = arrangement(candidates[c][0]), wantOut = arrangement(candidates[c][1]);
      if (mainInputBus == 0) ins[0] = wantIn;
      if (mainOutputBus == 0) outs[0] = wantOut;
      taken = apply(ins, outs) == kResultOk;
      if (!taken) {
        SpeakerArrangement got = 0;
        // A plug-in may refuse the call and still switch over, so the main buses are read back.
        // The candidate counts as taken if each main bus that exists now has the wanted
        // arrangement.
        taken = (mainInputBus < 0 || (processor->getBusArrangement(kInput, 0, got) == kResultOk && got == wantIn)) &&
                (mainOutputBus < 0 || (processor->getBusArrangement(kOutput, 0, got) == kResultOk && got == wantOut));
      }
      if (taken && !(candidates[c][0] == 2 && candidates[c][1] == 2) && !(candidates[c][0] == 0 && candidates[c][1] == 2)) {
        callbacks->log(0, "VST3: the plug-in takes " + std::to_string(candidates[c][0]) + " in and " +
                              std::to_string(candidates[c][1]) + " out; adapting to stereo.");
      }
    }
    if (!taken) {
      ins = keptIns;
      outs = keptOuts;
      apply(ins, outs);
      callbacks->log(0, "VST3: the plug-in kept its own bus arrangement (neither stereo nor mono); adapting.");
    }
  }
  if (mainOutputBus < 0) callbacks->log(1, "VST3: the plug-in has no main audio output; its input passes on.");
}

// Switches each audio bus on or off explicitly. It relies on the main bus indexes from
// arrangeBuses, so it must run after it.
void Vst3Plugin::activateBuses() {
  IComponent* component = pair->component.get();
  sidechainBus = -1;
  const int32_t a = component->getBusCount(kAudio, kInput);
  for (int32_t i = 0; i < a; ++i) {
    BusInfo bus{};
    const bool known = component->getBusInfo(kAudio, kInput, i, bus) == kResultOk;
    const bool aux = known && bus.busType == kAux;
    if (aux && sidechainBus < 0) sidechainBus = i;
    // The first auxiliary input is the sidechain and is on only when wanted; further auxiliary
    // inputs stay off even if the plug-in marks them as active by default. With main 0 and
    // auxiliaries 1 and 2, a wanted sidechain gives on, on, off.
    const bool on = i == mainInputBus || (i == sidechainBus && sidechainWanted) ||
                    (known && !aux && (bus.flags & kDefaultActive));
    component->activateBus(kAudio, kInput, i, on);
  }
  const int32_t b = component->getBusCount(kAudio, kOutput);
  for (int32_t i = 0; i < b; ++i) {
    BusInfo bus{};
    const bool known = component->getBusInfo(kAudio, kOutput, i, bus) == kResultOk;
    component->activateBus(kAudio, kOutput, i, i == mainOutputBus || (known && (bus.flags & kDefaultActive)));
  }
  sidechainActive = sidechainWanted && sidechainBus >= 0;
  hasEventInput = component->getBusCount(kEvent, kInput) > 0;
  if (hasEventInput) component->activateBus(kEvent, kInput, 0, true);
  hasEventOutput = component->getBusCount(kEvent, kOutput) > 0;
  if (hasEventOutput) component->activateBus(kEvent, kOutput, 0, true);
}

void Vst3Plugin::loadMidiMapping() {
  // Filled locally first, so the map in use keeps its old entries while the plug-in is being
  // asked. The 64-bit entries hold every 32-bit parameter id and still leave -1 free for "none".
  int64_t table[16][130];
  for (auto& channel : table) {
    for (auto& entry : channel) entry = -1;
  }
  if (auto mapping = queryAs<IMidiMapping>(pair->controller.get(), kIMidiMappingIid)) {
    for (int16_t channel = 0; channel < 16; ++channel) {
      // VST3 numbers the MIDI controllers 0 to 127 and adds channel pressure as 128 and pitch bend
      // as 129.
      for (int16_t number = 0; number < 130; ++number) {
        ParamID id = 0;
        if (mapping->getMidiControllerAssignment(0, channel, number, id) == kResultOk) table[channel][number] = id;
      }
    }
  }
  for (int channel = 0; channel < 16; ++channel) {
    for (int number = 0; number < 130; ++number) {
      midiMapping[size_t(channel)][size_t(number)].store(table[channel][number], std::memory_order_relaxed);
    }
  }
}

void Vst3Plugin::deactivate() {
  caught([&] { stopActivity(); });
}

void Vst3Plugin::reset() {
  if (!active) return;
  caught([&] {
    // Turning processing off and on lets the plug-in clear its running state, such as delay lines,
    // without a full reactivation.
    pair->processor->setProcessing(false);
    pair->processor->setProcessing(true);
  });
}

uint32_t Vst3Plugin::tail() {
  return pair ? caught([&] { return pair->processor->getTailSamples(); }, [] { return 0u; }) : 0;
}

// Only records the wish; activateBuses applies it at the next activation. True tells the caller
// that something changed and a reactivation is needed for it to take effect.
bool Vst3Plugin::setSidechain(bool connected) {
  if (info.sidechain == 0 || connected == sidechainWanted) return false;
  sidechainWanted = connected;
  return true;
}

const void* Vst3Plugin::araFactory() {
  if (!pair || !componentOffersAra(pair->component.get())) return nullptr;
  auto entry = queryAs<AraIPlugInEntryPoint>(pair->component.get(), kAraIPlugInEntryPointIid);
  return entry ? entry->getFactory() : nullptr;
}

const void* Vst3Plugin::bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) {
  if (!pair || !componentOffersAra(pair->component.get())) return nullptr;
  auto entry = queryAs<AraIPlugInEntryPoint2>(pair->component.get(), kAraIPlugInEntryPoint2Iid);
  return entry ? entry->bindToDocumentControllerWithRoles(documentController, knownRoles, assignedRoles) : nullptr;
}

// The exchange lets only the first caller through until the flag is cleared again, so many
// requests in a row lead to one host callback.
void Vst3Plugin::requestCallbackOnce() {
  if (!callbackRequested.exchange(true, std::memory_order_acq_rel)) callbacks->requestMainThreadCallback();
}

}  // namespace zent::host::vst3
