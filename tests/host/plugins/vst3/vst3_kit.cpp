/*
 * Serves VST3 classes to a host from the module's table: the exported entry hands out one static
 * factory, and createInstance builds a KitPlugin around the matching record. That record's role
 * and fault bits decide which interfaces the object answers and which calls fail or throw. Inside
 * an object the parameter values are shared: state calls, controller calls and process work on the
 * same vector. A component greets its controller on connect, which needs the host context kept by
 * initialize. Test hooks reach the last initialized controller through a global pointer.
 */
#include "tests/host/plugins/vst3/vst3_kit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

// C linkage keeps the names unmangled, so a host can look the symbols up by name; default
// visibility keeps them exported even when the build hides symbols.
#define KIT_EXPORT extern "C" __attribute__((visibility("default")))

namespace zent::testplugin::vst3 {

namespace {

// Widens byte by byte and ends the text with a zero, cutting it at units - 1 characters; a null
// source gives an empty string. units must be at least 1, as the terminator is written in every
// case. The uint8_t step stops sign extension: byte 0xE9 becomes 0x00E9, not 0xFFE9.
void copyText(const char* from, char16* to, size_t units) {
  size_t k = 0;
  for (; from && from[k] && k + 1 < units; ++k) to[k] = char16(uint8_t(from[k]));
  to[k] = 0;
}

void copyText(const char* from, char* to, size_t size) {
  std::snprintf(to, size, "%s", from ? from : "");
}

// Counts without a named layout get one bit per channel from the lowest up: 6 channels give (1 <<
// 6) - 1 = 63. setBusArrangements compares against this result, so both must go through the same
// mapping.
SpeakerArrangement arrangementOf(int32_t channels) {
  return channels == 1 ? kSpeakerM : channels == 2 ? kStereo : (SpeakerArrangement(1) << channels) - 1;
}

// ARA's VST3 entry points, answering with no factory and no binding.
class AraEntry : public AraIPlugInEntryPoint, public AraIPlugInEntryPoint2 {
 public:
  // Offers no way on to other interfaces; the two ARA pointers are handed out directly by
  // KitPlugin::queryInterface.
  tresult queryInterface(const TUID, void** obj) override {
    *obj = nullptr;
    return kNoInterface;
  }
  // The object is static, so the count is a constant and release must not delete anything.
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  const void* getFactory() override { return nullptr; }
  const void* bindToDocumentController(const void*) override { return nullptr; }
  const void* bindToDocumentControllerWithRoles(const void*, uint32_t, uint32_t) override { return nullptr; }
};
AraEntry araEntry;

class KitPlugin;
// Set by initialize for classes with a controller side and cleared by terminate; atomic because
// zentTestPoke may load it from another thread.
std::atomic<KitPlugin*> lastController{nullptr};
// One copy for the whole module, overwritten by whichever instance last processed with a context.
ProcessContext lastContext{};

class KitPlugin : public IComponent,
                  public IAudioProcessor,
                  public IEditController,
                  public IConnectionPoint,
                  public IMidiMapping,
                  public IUnitInfo {
 public:
  // Keeps a reference to the record, which must outlive the object. The three lists follow table
  // order, so an index into the record is also an index into them.
  explicit KitPlugin(const KitClass& kitClass) : cls(kitClass) {
    for (const auto& p : cls.params) values.push_back(p.defaultValue);
    for (const auto& b : cls.audioIn) inActive.push_back(b.flags & kDefaultActive);
    for (const auto& b : cls.audioOut) outActive.push_back(b.flags & kDefaultActive);
  }
  virtual ~KitPlugin() = default;

  // FUnknown.
  tresult queryInterface(const TUID iid, void** obj) override {
    // Each interface is a separate base with its own address, so the pointer must be cast to the
    // requested base before it becomes a void pointer. FUnknown is answered with the IComponent
    // base whatever the role, which gives the object one stable identity.
    void* answer = nullptr;
    // A Single class passes both tests and so answers the component and the controller interfaces
    // from one object.
    const bool component = cls.role != Role::Controller, controller = cls.role != Role::Component;
    if (kFUnknownIid == iid || kIPluginBaseIid == iid) answer = static_cast<IComponent*>(this);
    if (component && kIComponentIid == iid) answer = static_cast<IComponent*>(this);
    if (component && kIAudioProcessorIid == iid) answer = static_cast<IAudioProcessor*>(this);
    if (controller && kIEditControllerIid == iid) answer = static_cast<IEditController*>(this);
    // Only split classes have a peer to talk to, so a Single class denies having a connection
    // point.
    if (cls.role != Role::Single && kIConnectionPointIid == iid) answer = static_cast<IConnectionPoint*>(this);
    if (controller && cls.midiCc >= 0 && kIMidiMappingIid == iid) answer = static_cast<IMidiMapping*>(this);
    if (controller && !cls.units.empty() && kIUnitInfoIid == iid) answer = static_cast<IUnitInfo*>(this);
    // The ARA answers leave early and skip addRef: they point at the static araEntry, not at this
    // object, whose count must not change for them.
    if ((cls.faults & kFaultAraFirst) && kAraIPlugInEntryPointIid == iid) {
      *obj = static_cast<AraIPlugInEntryPoint*>(&araEntry);
      return kResultOk;
    }
    if ((cls.faults & kFaultAraSecond) && kAraIPlugInEntryPoint2Iid == iid) {
      *obj = static_cast<AraIPlugInEntryPoint2*>(&araEntry);
      return kResultOk;
    }
    *obj = answer;
    if (!answer) return kNoInterface;
    addRef();
    return kResultOk;
  }
  uint32_t addRef() override { return ++references; }
  uint32_t release() override {
    // The new count is kept in a local because the object may be gone by the time it is returned.
    const uint32_t left = --references;
    if (left == 0) delete this;
    return left;
  }

  // IPluginBase.
  tresult initialize(FUnknown* hostContext) override {
    // Both faults leave before anything is stored, so an instance that failed to initialize is not
    // reachable through lastController.
    if (cls.faults & kFaultInitThrows) throw std::runtime_error("the test plug-in throws");
    if (cls.faults & kFaultInitFails) return kResultFalse;
    // Held without a reference of its own; tell uses it later, so the host must initialize before
    // connecting and keep the context alive.
    context = hostContext;
    if (cls.role != Role::Component) lastController.store(this);
    return kResultOk;
  }
  tresult terminate() override {
    // Clears the global only if it still names this object, so ending an older controller does not
    // unhook a newer one. The local copy is needed because a failed exchange writes the current
    // value into it.
    KitPlugin* self = this;
    lastController.compare_exchange_strong(self, nullptr);
    ++terminations;
    if (std::getenv("ZENT_TEST_PLUGIN_SAY_TERMINATE")) std::fprintf(stderr, "[zent-test-plugin] terminate %s\n", cls.name);
    return kResultOk;
  }

  // IComponent.
  tresult getControllerClassId(TUID classId) override {
    if (!cls.controllerCid) return kResultFalse;
    // Copies exactly 16 bytes with no terminator, the size of a class id.
    std::memcpy(classId, cls.controllerCid, 16);
    return kResultOk;
  }
  tresult setIoMode(int32_t) override { return kResultOk; }
  // A type other than kAudio counts as events, and a direction other than kInput as output;
  // getBusInfo relies on this same split for its range check.
  int32_t getBusCount(int32_t type, int32_t dir) override {
    if (type == kAudio) return int32_t(dir == kInput ? cls.audioIn.size() : cls.audioOut.size());
    return dir == kInput ? cls.eventIn : cls.eventOut;
  }
  tresult getBusInfo(int32_t type, int32_t dir, int32_t index, BusInfo& bus) override {
    if (index < 0 || index >= getBusCount(type, dir)) return kInvalidArgument;
    bus.mediaType = type;
    bus.direction = dir;
    if (type == kAudio) {
      const KitBus& b = (dir == kInput ? cls.audioIn : cls.audioOut)[size_t(index)];
      bus.channelCount = b.channels;
      bus.busType = b.busType;
      bus.flags = b.flags;
    } else {
      // Event buses have no record in the table beyond their count, so all of them report the same
      // fixed layout.
      bus.channelCount = 16;
      bus.busType = kMain;
      bus.flags = kDefaultActive;
    }
    copyText(type == kAudio ? "Audio" : "Events", bus.name, 128);
    return kResultOk;
  }
  tresult getRoutingInfo(RoutingInfo&, RoutingInfo&) override { return kNotImplemented; }
  tresult activateBus(int32_t type, int32_t dir, int32_t index, TBool state) override {
    // Event buses keep no active flag, so the request is accepted without looking at the index.
    if (type != kAudio) return kResultOk;
    auto& list = dir == kInput ? inActive : outActive;
    if (index < 0 || index >= int32_t(list.size())) return kInvalidArgument;
    list[size_t(index)] = state != 0;
    return kResultOk;
  }
  tresult setActive(TBool state) override {
    // Only switching on throws; a host can still deactivate the instance.
    if (state && (cls.faults & kFaultThrowsOnActive)) throw std::runtime_error("setActive throws");
    isActive = state != 0;
    return kResultOk;
  }
  tresult setState(IBStream* state) override {
    // Reads into a separate vector, so a missing or short stream leaves the current values as they
    // were. The size must match: two parameters need exactly 16 bytes.
    std::vector<double> read(values.size());
    int32_t got = 0;
    if (!state || state->read(read.data(), int32_t(read.size() * 8), &got) != kResultOk || got != int32_t(read.size() * 8)) {
      return kResultFalse;
    }
    // Stored before the refusal below, so that getState returns the new bytes even when this call
    // reports failure.
    values = read;
    return cls.faults & kFaultRefuseState ? kResultFalse : kResultOk;
  }
  tresult getState(IBStream* state) override {
    if (!state) return kInvalidArgument;
    if (cls.faults & kFaultThrowsInCalls) throw std::runtime_error("getState throws");
    if (cls.role == Role::Controller) {  // echoes what the component last said
      int32_t written = 0;
      // A controller has nothing to report until setComponentState has delivered some bytes;
      // before that it fails rather than writing an empty state.
      return echo.empty() ? kResultFalse : state->write(echo.data(), int32_t(echo.size()), &written);
    }
    int32_t written = 0;
    return state->write(values.data(), int32_t(values.size() * 8), &written);
  }

  // IAudioProcessor.
  // Takes only its own channel counts on its main buses.
  tresult setBusArrangements(SpeakerArrangement* inputs, int32_t numIns, SpeakerArrangement* outputs,
                             int32_t numOuts) override {
    // The counts must match first, since the lambda reads asked[0] for a class that has buses.
    if (numIns != int32_t(cls.audioIn.size()) || numOuts != int32_t(cls.audioOut.size())) return kResultFalse;
    // Looks at the first bus only, and only when it is a main bus, so a side-chain layout is not
    // checked. A stereo main bus accepts kStereo and refuses mono.
    auto fits = [](const std::vector<KitBus>& buses, const SpeakerArrangement* asked) {
      return buses.empty() || buses[0].busType != kMain || asked[0] == arrangementOf(buses[0].channels);
    };
    return fits(cls.audioIn, inputs) && fits(cls.audioOut, outputs) ? kResultOk : kResultFalse;
  }
  tresult getBusArrangement(int32_t dir, int32_t index, SpeakerArrangement& arr) override {
    const auto& list = dir == kInput ? cls.audioIn : cls.audioOut;
    if (index < 0 || index >= int32_t(list.size())) return kInvalidArgument;
    arr = arrangementOf(list[size_t(index)].channels);
    return kResultOk;
  }
  tresult canProcessSampleSize(int32_t size) override {
    return size == kSample32 || (size == kSample64 && !(cls.faults & kFaultOnly32)) ? kResultOk : kResultFalse;
  }
  uint32_t getLatencySamples() override { return 0; }
  tresult setupProcessing(ProcessSetup& setup) override {
    // Decides which buffer pointers process will read, so it has to agree with the sample size the
    // host then sends.
    wide = setup.symbolicSampleSize == kSample64;
    // Calls back into the host while the host is still inside setupProcessing, which exercises its
    // handling of re-entrant restart requests.
    if ((cls.faults & kFaultRestartInSetup) && handler) handler->restartComponent(kLatencyChanged);
    return kResultOk;
  }
  tresult setProcessing(TBool) override { return kResultOk; }
  tresult process(ProcessData& data) override {
    if (cls.faults & kFaultThrowsInCalls) throw std::runtime_error("process throws");
    // A reference into values, so the last gain applied stays for the next block and shows up in
    // getState. The table needs at least one parameter, because gainIndex falls back to 0.
    double& gain = values[gainIndex()];
    IParamValueQueue* gainPoints = nullptr;
    if (data.inputParameterChanges) {
      // If several queues carry the gain's id, the last one is used.
      for (int32_t k = 0; k < data.inputParameterChanges->getParameterCount(); ++k) {
        IParamValueQueue* queue = data.inputParameterChanges->getParameterData(k);
        if (queue && queue->getParameterId() == cls.gainId) gainPoints = queue;
      }
    }
    // Takes the value and marks it as used in one step, so each poke is reported at most once. -1
    // means nothing waits, which leaves 0.0 free as a real value.
    const double reported = pendingOutput.exchange(-1.0);
    if (reported >= 0 && data.outputParameterChanges) {
      int32_t index = 0;
      if (IParamValueQueue* queue = data.outputParameterChanges->addParameterData(cls.gainId, index)) {
        queue->addPoint(0, reported, index);
      }
    }
    echoNotes(data);
    // A call without a context leaves the previous transport in place.
    if (data.processContext) lastContext = *data.processContext;
    if (data.numSamples > 0 && data.numOutputs > 0) {
      if (wide) {
        mix<double>(data, gain, gainPoints);
      } else {
        mix<float>(data, gain, gainPoints);
      }
    } else if (gainPoints && gainPoints->getPointCount() > 0) {
      // With no audio to render, the block acts as a parameter flush: only the queue's final point
      // matters, and it goes straight into gain.
      int32_t offset = 0;
      gainPoints->getPoint(gainPoints->getPointCount() - 1, offset, gain);
    }
    // Applied after mixing, so the current block still sounds with the old gain and the reported
    // value takes effect from the next one.
    if (reported >= 0) gain = reported;
    return kResultOk;
  }
  uint32_t getTailSamples() override { return 0; }

  // IEditController.
  tresult setComponentState(IBStream* state) override {
    if (!state) return kInvalidArgument;
    // Room for one full state; the resize below then trims it to what arrived, with a negative
    // count treated as zero.
    echo.assign(values.size() * 8, 0);
    int32_t got = 0;
    state->read(echo.data(), int32_t(echo.size()), &got);
    echo.resize(size_t(std::max(got, 0)));
    // Only a complete state updates the parameters. A shorter one is still kept in echo, so
    // getState can repeat it.
    if (got == int32_t(values.size() * 8)) std::memcpy(values.data(), echo.data(), echo.size());
    return kResultOk;
  }
  int32_t getParameterCount() override { return int32_t(cls.params.size()); }
  tresult getParameterInfo(int32_t index, ParameterInfo& info) override {
    if (index < 0 || index >= getParameterCount()) return kInvalidArgument;
    // Limited to the active state so that a host can list the parameters first and meet the
    // exception later.
    if (isActive && (cls.faults & kFaultThrowsInCalls)) throw std::runtime_error("getParameterInfo throws");
    const KitParam& p = cls.params[size_t(index)];
    info.id = p.id;
    copyText(p.title, info.title, 128);
    copyText(p.title, info.shortTitle, 128);
    copyText(p.units, info.units, 128);
    info.stepCount = p.stepCount;
    info.defaultNormalizedValue = p.defaultValue;
    info.unitId = p.unit;
    info.flags = p.flags;
    return kResultOk;
  }
  tresult getParamStringByValue(ParamID id, ParamValue value, String128 string) override {
    if (indexOf(id) < 0) return kResultFalse;
    char text[32];
    // Shows the plain value, twice the normalised one: 0.25 reads "0.50". The factor must stay
    // equal to the one in normalizedParamToPlain and in mix.
    std::snprintf(text, sizeof text, "%.2f", 2.0 * value);
    copyText(text, string, 128);
    return kResultOk;
  }
  tresult getParamValueByString(ParamID, TChar*, ParamValue&) override { return kNotImplemented; }
  ParamValue normalizedParamToPlain(ParamID, ParamValue value) override { return 2.0 * value; }
  ParamValue plainParamToNormalized(ParamID, ParamValue value) override { return value / 2.0; }
  ParamValue getParamNormalized(ParamID id) override {
    const int index = indexOf(id);
    if (index < 0) return 0.0;
    // Answered from the flag that notify sets, so writing this parameter through
    // setParamNormalized or a state does not change what is read back.
    if (id == cls.heardId) return heard ? 1.0 : 0.0;
    return values[size_t(index)];
  }
  tresult setParamNormalized(ParamID id, ParamValue value) override {
    const int index = indexOf(id);
    if (index < 0) return kResultFalse;
    // In a Single class this is the very value process uses; a separate controller changes only
    // its own copy.
    values[size_t(index)] = value;
    ++controllerSets;
    return kResultOk;
  }
  tresult setComponentHandler(IComponentHandler* h) override {
    // Stored without a reference, so the host must keep it alive while it is set. Null is allowed
    // and turns off poke and the restart in setupProcessing.
    handler = h;
    return kResultOk;
  }
  // The function is a weak symbol whose address is null in a module that does not define it, hence
  // the test before the call.
  IPlugView* createView(FIDString name) override { return kitCreateView ? kitCreateView(name) : nullptr; }

  // IConnectionPoint.
  tresult connect(IConnectionPoint* other) override {
    if (!other) return kInvalidArgument;
    // Must come before tell, which sends through peer. Only the component speaks, so the greeting
    // goes one way, to the controller.
    peer = other;
    if (cls.role == Role::Component) tell("ready");
    return kResultOk;
  }
  tresult disconnect(IConnectionPoint*) override {
    peer = nullptr;
    return kResultOk;
  }
  tresult notify(IMessage* message) override {
    if (!message || !message->getMessageID()) return kInvalidArgument;
    // Starts at 0 so that a message lacking the attribute cannot pass as marked. Other messages
    // are accepted and have no effect.
    int64_t mark = 0;
    if (std::strcmp(message->getMessageID(), "ready") == 0 && message->getAttributes() &&
        message->getAttributes()->getInt("mark", mark) == kResultOk && mark == 7) {
      heard = true;
    }
    return kResultOk;
  }

  // IMidiMapping.
  tresult getMidiControllerAssignment(int32_t busIndex, int16_t, int16_t number, ParamID& id) override {
    // Ignores the channel and maps a single controller number to the first table entry. In the
    // split module number 7 gives the id of "Level", also 7.
    if (busIndex != 0 || number != cls.midiCc || cls.params.empty()) return kResultFalse;
    id = cls.params[0].id;
    return kResultOk;
  }

  // IUnitInfo.
  int32_t getUnitCount() override { return int32_t(cls.units.size()); }
  tresult getUnitInfo(int32_t index, UnitInfo& info) override {
    if (index < 0 || index >= getUnitCount()) return kInvalidArgument;
    info.id = cls.units[size_t(index)].id;
    info.parentUnitId = cls.units[size_t(index)].parent;
    copyText(cls.units[size_t(index)].name, info.name, 128);
    info.programListId = -1;
    return kResultOk;
  }
  int32_t getProgramListCount() override { return 0; }
  tresult getProgramListInfo(int32_t, ProgramListInfo&) override { return kResultFalse; }
  tresult getProgramName(int32_t, int32_t, String128) override { return kResultFalse; }
  tresult getProgramInfo(int32_t, int32_t, const char*, String128) override { return kResultFalse; }
  tresult hasProgramPitchNames(int32_t, int32_t) override { return kResultFalse; }
  tresult getProgramPitchName(int32_t, int32_t, int16_t, String128) override { return kResultFalse; }
  UnitID getSelectedUnit() override { return 0; }
  tresult selectUnit(UnitID) override { return kResultOk; }
  tresult getUnitByBus(int32_t, int32_t, int32_t, int32_t, UnitID&) override { return kResultFalse; }
  tresult setUnitProgramData(int32_t, int32_t, IBStream*) override { return kResultFalse; }

  // Test controls.
  void poke(const char* what, double arg) {
    // Every action here goes through the handler, so before setComponentHandler a poke does
    // nothing.
    if (!handler) return;
    if (std::strcmp(what, "edits") == 0) {
      handler->beginEdit(cls.gainId);
      // The values climb from 0.00 to 0.99 and start over, so edit 250 carries 0.5 and
      // neighbouring edits differ.
      for (long k = 0; k < long(arg); ++k) handler->performEdit(cls.gainId, double(k % 100) / 100.0);
      handler->endEdit(cls.gainId);
    } else if (std::strcmp(what, "rawedits") == 0) {  // edits alone, as a plug-in thread might make them
      for (long k = 0; k < long(arg); ++k) handler->performEdit(cls.gainId, double(k % 100) / 100.0);
    } else if (std::strcmp(what, "restart") == 0) {
      handler->restartComponent(int32_t(arg));
    } else if (std::strcmp(what, "dirty") == 0) {
      if (auto* second = queryHandler2()) second->setDirty(1);
    }
  }
  // Handed from the poking thread to process without a lock; a negative value means empty.
  std::atomic<double> pendingOutput{-1.0};

 private:
  IComponentHandler2* queryHandler2() {
    void* answer = nullptr;
    return handler->queryInterface(kIComponentHandler2Iid.bytes, &answer) == kResultOk
               ? static_cast<IComponentHandler2*>(answer)
               : nullptr;
  }

  int indexOf(ParamID id) const {
    for (size_t k = 0; k < cls.params.size(); ++k) {
      if (cls.params[k].id == id) return int(k);
    }
    return -1;
  }
  // An unknown id gives index 0, not -1, so process always works on an entry, provided the table
  // has one.
  size_t gainIndex() const { return size_t(std::max(indexOf(cls.gainId), 0)); }

  // Gives up quietly when there is no context or the context is not a host application. The
  // references to the application and the message are both released here, the message only after
  // notify has returned.
  void tell(const char* id) {
    void* made = nullptr;
    IHostApplication* app = nullptr;
    if (!context || context->queryInterface(kIHostApplicationIid.bytes, reinterpret_cast<void**>(&app)) != kResultOk) {
      return;
    }
    TUID iid;
    std::memcpy(iid, kIMessageIid.bytes, 16);
    // The same id names both the class to create and the interface wanted on it.
    if (app->createInstance(iid, iid, &made) == kResultOk && made) {
      auto* message = static_cast<IMessage*>(made);
      message->setMessageID(id);
      // notify accepts the message only with this same mark, so the two values must change
      // together.
      message->getAttributes()->setInt("mark", 7);
      peer->notify(message);
      message->release();
    }
    app->release();
  }

  // Note-ons in come back out an octave up on the same frame.
  void echoNotes(ProcessData& data) {
    // Needs both lists; the whole event is copied and only the pitch changed, so frame and
    // velocity carry over. Note 60 comes back as 72.
    if (!data.inputEvents || !data.outputEvents) return;
    for (int32_t k = 0; k < data.inputEvents->getEventCount(); ++k) {
      Event e{};
      if (data.inputEvents->getEvent(k, e) != kResultOk || e.type != kNoteOnEvent) continue;
      e.noteOn.pitch = int16_t(e.noteOn.pitch + 12);
      data.outputEvents->addEvent(e);
    }
  }

  template <class T>
  T** channels(const AudioBusBuffers& bus) {
    // Chosen at compile time, as the two pointer types differ and only one of them can match T in
    // each instantiation.
    if constexpr (sizeof(T) == 8) {
      return bus.channelBuffers64;
    } else {
      return bus.channelBuffers32;
    }
  }

  template <class T>
  void mix(ProcessData& data, double& gain, IParamValueQueue* points) {
    // Looked up once per block, as the bus table cannot change while the instance runs.
    const int32_t side = sideBus();
    int32_t next = 0;
    const int32_t count = points ? points->getPointCount() : 0;
    for (int32_t n = 0; n < data.numSamples; ++n) {
      // Applies every point due by frame n and leaves later ones waiting. next only moves forward,
      // so points must come in rising offset order. With points 0.25 at frame 0 and 0.5 at frame
      // 64, frames 0 to 63 are scaled by 0.5 and the rest by 1.0.
      while (next < count) {
        int32_t offset = 0;
        double value = 0;
        points->getPoint(next, offset, value);
        if (offset > n) break;
        gain = value;
        ++next;
      }
      for (int32_t c = 0; c < data.outputs[0].numChannels; ++c) {
        // Base for channels the main input does not cover: silence for a class with inputs, and
        // 0.25 * 2 * 0.25 = 0.125 at gain 0.25 for one without.
        double sample = cls.audioIn.empty() ? 0.25 * 2.0 * gain : 0.0;  // a class without inputs plays a constant
        if (data.numInputs > 0 && c < data.inputs[0].numChannels) sample = channels<T>(data.inputs[0])[c][n] * 2.0 * gain;
        // Added without gain, and only while activateBus has the bus switched on. The host may
        // pass fewer buses or channels than the table lists, so both are checked before reading.
        if (side >= 0 && side < data.numInputs && inActive[size_t(side)] && c < data.inputs[side].numChannels) {
          sample += channels<T>(data.inputs[side])[c][n];
        }
        // Written once, after both inputs are read, so a channel may be processed in place.
        channels<T>(data.outputs[0])[c][n] = T(sample);
      }
    }
  }

  // Gives the first auxiliary input, or -1 when the class has none, in which case mix skips the
  // side-chain.
  int32_t sideBus() const {
    for (size_t k = 0; k < cls.audioIn.size(); ++k) {
      if (cls.audioIn[k].busType == kAux) return int32_t(k);
    }
    return -1;
  }

  const KitClass& cls;
  // Starts at 1 for the creator; Factory::createInstance gives that reference up again.
  std::atomic<uint32_t> references{1};
  FUnknown* context = nullptr;
  IComponentHandler* handler = nullptr;
  IConnectionPoint* peer = nullptr;
  // Normalised values, one per parameter in table order. The size is fixed at construction, which
  // the state size and the gain reference in process depend on.
  std::vector<double> values;
  // The component's state as raw bytes, kept so that a controller's getState returns it unchanged.
  std::vector<uint8_t> echo;
  std::vector<bool> inActive, outActive;
  bool isActive = false;
  bool wide = false;
  bool heard = false;
  int terminations = 0;
  long controllerSets = 0;
};

// Stateless apart from the table it reads, and static, so it hands out itself without counting
// references.
class Factory : public IPluginFactory3 {
 public:
  tresult queryInterface(const TUID iid, void** obj) override {
    if (kFUnknownIid == iid || kIPluginFactoryIid == iid || kIPluginFactory2Iid == iid || kIPluginFactory3Iid == iid) {
      *obj = this;
      return kResultOk;
    }
    *obj = nullptr;
    return kNoInterface;
  }
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  tresult getFactoryInfo(PFactoryInfo* info) override {
    std::memset(info, 0, sizeof *info);
    copyText(kKitFactoryVendor, info->vendor, sizeof info->vendor);
    return kResultOk;
  }
  int32_t countClasses() override { return int32_t(kKitClasses.size()); }
  tresult getClassInfo(int32_t index, PClassInfo* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const KitClass& c = kKitClasses[size_t(index)];
    // Zeroing first leaves unset fields defined and the text buffers clean past their terminators.
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, c.cid, 16);
    info->cardinality = 0x7FFFFFFF;
    copyText(c.category, info->category, sizeof info->category);
    copyText(c.name, info->name, sizeof info->name);
    return kResultOk;
  }
  tresult createInstance(FIDString cid, FIDString iid, void** obj) override {
    *obj = nullptr;
    for (const KitClass& c : kKitClasses) {
      // Compares 16 raw bytes, since a class id is not required to end with a zero.
      if (std::memcmp(c.cid, cid, 16) != 0) continue;
      auto* plugin = new KitPlugin(c);
      const tresult result = static_cast<IComponent*>(plugin)->queryInterface(iid, obj);
      // Drops the creation reference. If the query succeeded, the caller holds the only one left;
      // if it was refused, this deletes the object, so nothing leaks.
      static_cast<IComponent*>(plugin)->release();
      return result;
    }
    return kInvalidArgument;
  }
  tresult getClassInfo2(int32_t index, PClassInfo2* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const KitClass& c = kKitClasses[size_t(index)];
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, c.cid, 16);
    copyText(c.category, info->category, sizeof info->category);
    copyText(c.name, info->name, sizeof info->name);
    copyText(c.subCategories, info->subCategories, sizeof info->subCategories);
    copyText(c.vendor, info->vendor, sizeof info->vendor);
    copyText("1.0.1", info->version, sizeof info->version);
    return kResultOk;
  }
  tresult getClassInfoUnicode(int32_t index, PClassInfoW* info) override {
    if (index < 0 || index >= countClasses()) return kInvalidArgument;
    const KitClass& c = kKitClasses[size_t(index)];
    std::memset(info, 0, sizeof *info);
    std::memcpy(info->cid, c.cid, 16);
    copyText(c.category, info->category, sizeof info->category);
    // The wide fields are sized in characters, not bytes: sizeof would give twice the room and let
    // a long name overrun.
    copyText(c.name, info->name, 64);
    copyText(c.subCategories, info->subCategories, sizeof info->subCategories);
    copyText(c.vendor, info->vendor, 64);
    copyText("1.0.1", info->version, 64);
    return kResultOk;
  }
  tresult setHostContext(FUnknown*) override { return kResultOk; }
};

Factory factory;

}  // namespace

}  // namespace zent::testplugin::vst3

// Returns the same static object on every call, so the module can be asked repeatedly.
KIT_EXPORT zent::host::vst3::IPluginFactory* GetPluginFactory() { return &zent::testplugin::vst3::factory; }

KIT_EXPORT bool ModuleEntry(void*) {
  // Only the presence of the variable counts, not its value; the line on standard error lets a
  // test see when the module is entered.
  if (std::getenv("ZENT_TEST_PLUGIN_SAY_ENTRY")) std::fprintf(stderr, "[zent-test-plugin] ModuleEntry\n");
  return true;
}

KIT_EXPORT bool ModuleExit() {
  if (std::getenv("ZENT_TEST_PLUGIN_SAY_ENTRY")) std::fprintf(stderr, "[zent-test-plugin] ModuleExit\n");
  return true;
}

// The transport of the last process call.
KIT_EXPORT const zent::host::vst3::ProcessContext* zentTestLastContext() { return &zent::testplugin::vst3::lastContext; }

// Acts as the plug-in's editor on the last controller made.
KIT_EXPORT void zentTestPoke(const char* what, double arg) {
  auto* plugin = zent::testplugin::vst3::lastController.load();
  if (!plugin) return;
  // Goes into the atomic directly, so it works without a component handler and waits for the next
  // process call on that object; a negative value counts as nothing to report.
  if (std::strcmp(what, "output") == 0) {
    plugin->pendingOutput.store(arg);
  } else {
    plugin->poke(what, arg);
  }
}
