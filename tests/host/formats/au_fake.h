// A simulated Audio Unit platform for the AU format's tests: a registry of
// fake components and a fake unit whose answers each test sets. The unit
// renders out = input (pulled through its input callback) + side chain
// (pulled through element 1's callback when one is set), per channel, or
// the mono input on every output channel, and records what the host did.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "host/formats/au/au_platform.h"
#include "host/formats/ignoring_callbacks.h"

namespace zent::host::au::fake {

// The id is not kept here: the unit holds it in `ids` at this parameter's index in the settings,
// so the two lists must stay in the same order.
struct Parameter {
  ParameterInfo info;
  std::string name;      // given as a string node when non-empty
  std::string unitName;  // given as the custom unit's name when non-empty
  std::string clump;
  float value = 0.0f;
  // False makes getParameter fail while the parameter stays in the list and still answers for its
  // info.
  bool valueReadable = true;
  // Left empty, the value strings property is answered as unsupported rather than with an empty
  // list.
  std::vector<std::string> valueStrings;
  // Looked up by exact float equality, so a text is found just for the very value used as key; any
  // other value gets an error status.
  std::map<float, std::string> fromValue;
};

// Each unit works on its own copy, so changing the settings passed to makeUnit later has no
// effect; change the unit's public `settings` member instead.
struct Settings {
  uint32_t inputElements = 1;
  uint32_t outputElements = 1;
  uint32_t sidechainElementChannels = 0;  // the stream format input element 1 reports before activation
  uint32_t inputChannels = 2;             // the stream formats reported before activation
  uint32_t outputChannels = 2;
  std::vector<ChannelInfo> channelList;
  std::set<uint32_t> refusedInputChannels;   // input formats refused
  std::set<uint32_t> refusedOutputChannels;  // output formats refused
  bool refuseSidechainFormat = false;
  bool refuseInputCallback = false;
  // Initialisation's answer for the channels (and side chain) set.
  std::function<OSStatus(uint32_t in, uint32_t out, bool sidechain)> initialise;
  bool ownInputBuffers = false;   // the unit brings its own input buffers, holding stale audio
  bool ownOutputBuffers = false;  // and renders into its own output memory
  uint32_t inputBuffersAsked = 0;  // 0: as many as the input channels; more asks for extra buffers
  uint32_t pullFrames = 0;         // frames asked of the suppliers; 0: the render's
  OSStatus renderStatus = kStatusOk;
  double latencySeconds = 0.0;
  OSStatus latencyStatus = kStatusOk;
  double tailSeconds = 0.0;
  OSStatus tailStatus = kStatusOk;
  std::vector<Parameter> parameters;
  // False fails both the size query and the read, so a host sees the same refusal whichever it
  // tries first.
  bool parameterListReadable = true;
  plist_t state = nullptr;  // ClassInfo; owned by the unit
  OSStatus stateStatus = kStatusOk;
  OSStatus acceptStateStatus = kStatusOk;
  OSStatus listenerStatus = kStatusOk;
  // ARA.
  OSStatus araStatus = kStatusInvalidProperty;
  uint32_t araFactorySize = 16;
  bool araChangesMagic = false;
  const void* araFactoryPointer = nullptr;
  const void* araExtension = nullptr;
  // Views.
  uint32_t viewControllerSize = 0;  // 8 offers a view controller
  bool answersViewController = true;  // false: answers with no controller
  double viewWidth = 0.0, viewHeight = 0.0;
  double preferredWidth = 0.0, preferredHeight = 0.0;
  uint32_t viewMask = 0;
  uint32_t cocoaSize = 0;  // 16 offers a view factory
  bool factoryConforms = true;
};

// Shared between the unit and the test, so it can still be read after the unit is destroyed. A
// registry hands the same record to each unit it makes, so counts such as `disposed` and `resets`
// add up across them.
struct Record {
  std::vector<std::array<uint32_t, 4>> midi;
  std::vector<ParameterEvent> scheduled;
  std::vector<std::pair<uint32_t, float>> setParameters;
  std::vector<uint32_t> notified;
  // A multiset, so listening twice to the same event shows as two entries and must be undone twice
  // before the pair is gone.
  std::multiset<std::pair<uint32_t, uint32_t>> listened;  // (type, id)
  // Empty until an initialisation succeeds; a refused one leaves the earlier values in place.
  std::vector<uint32_t> initialisedWith;                   // in, out, side chain of the last initialisation
  // These keep their starting values until the host sets the matching property, so a test can tell
  // an offline flag of 0 or 1 from one that was never sent.
  uint32_t maxFrames = 0, offline = 99;
  HostCallbackInfo callbacks;
  std::vector<float> pulledSidechain;  // the side chain's first buffer at the last render
  bool sidechainPulled = false;
  int disposed = 0;
  int resets = 0;
  std::vector<std::string> viewEvents;
};

// Holds the record by reference, so the record must outlive the view.
class View : public AuView {
 public:
  View(double w, double h, uint32_t mask, Record& r) : width_(w), height_(h), mask_(mask), record(r) {}
  double width() override { return width_; }
  double height() override { return height_; }
  uint32_t autoresizingMask() override { return mask_; }
  // The new size is stored before the observer runs, so an observer that reads width() and
  // height() sees the new values. It fires whoever changed the size, host or unit.
  void setFrame(double w, double h) override {
    width_ = w;
    height_ = h;
    if (observer) observer();
  }
  void attach(void*) override { record.viewEvents.push_back("attach"); }
  void detach() override { record.viewEvents.push_back("detach"); }
  // One observer at a time: a second call replaces the first, and an empty function stops the
  // notices.
  void observeFrame(std::function<void()> fn) override { observer = std::move(fn); }
  // The unit resizes its own view.
  void resizeItself(double w, double h) { setFrame(w, h); }

  double width_, height_;
  uint32_t mask_;
  Record& record;
  std::function<void()> observer;
};

// Owns its view, so the pointer from view(), and the unit's `controllerView`, are valid only while
// the controller lives.
class Controller : public AuViewController {
 public:
  Controller(std::unique_ptr<View> v, double pw, double ph) : owned(std::move(v)), pw_(pw), ph_(ph) {}
  AuView* view() override { return owned.get(); }
  double preferredWidth() override { return pw_; }
  double preferredHeight() override { return ph_; }
  std::unique_ptr<View> owned;
  double pw_, ph_;
};

// Refers to the unit's settings, record and `factoryView` slot instead of copying them, so it must
// not be used after the unit is gone.
class Factory : public AuViewFactory {
 public:
  Factory(const Settings& s, Record& r, View*& last) : settings(s), record(r), made(last) {}
  bool conformsToViewProtocol() override { return settings.factoryConforms; }
  // The size the host asks for is ignored and the view takes the settings' size, so a test can
  // make the two differ. Writing `made` also sets the unit's `factoryView`, which lets the test
  // reach the new view.
  AuView* makeView(double, double) override {
    made = new View(settings.viewWidth, settings.viewHeight, settings.viewMask, record);
    return made;
  }
  const Settings& settings;
  Record& record;
  View*& made;
};

inline plist_t stringNode(const std::string& text) { return plist_new_string(text.c_str()); }

class Unit : public AuUnit {
 public:
  Unit(Settings s, std::shared_ptr<Record> r) : settings(std::move(s)), record(std::move(r)) {}
  // The count goes up in the shared record, which outlives the unit, so a test can check that the
  // host let go of it.
  ~Unit() override {
    ++record->disposed;
    if (settings.state) plist_free(settings.state);
  }

  // Answers sizes for just the properties whose size varies or whose presence is optional. The
  // others report invalid here even though getProperty may answer them, and nothing is reported as
  // writable.
  OSStatus getPropertyInfo(uint32_t property, uint32_t, uint32_t, uint32_t* size, bool* writable) override {
    *writable = false;
    switch (property) {
      case kPropertySupportedNumChannels:
        if (settings.channelList.empty()) return kStatusInvalidProperty;
        *size = uint32_t(settings.channelList.size() * sizeof(ChannelInfo));
        return kStatusOk;
      case kPropertyParameterList:
        if (!settings.parameterListReadable) return kStatusInvalidProperty;
        *size = uint32_t(ids.size() * 4);
        return kStatusOk;
      case kPropertyRequestViewController:
        if (!settings.viewControllerSize) return kStatusInvalidProperty;
        *size = settings.viewControllerSize;
        return kStatusOk;
      case kPropertyCocoaUI:
        if (!settings.cocoaSize) return kStatusInvalidProperty;
        *size = settings.cocoaSize;
        return kStatusOk;
      default:
        return kStatusInvalidProperty;
    }
  }

  // Finds a parameter by pairing ids[k] with parameters[k]. The id list must therefore be at least
  // as long as the parameter list, which setParameterIds does not check. An unknown id gives null.
  Parameter* parameter(uint32_t id) {
    for (size_t k = 0; k < settings.parameters.size(); ++k) {
      if (ids[k] == id) return &settings.parameters[k];
    }
    return nullptr;
  }

  OSStatus getProperty(uint32_t property, uint32_t scope, uint32_t element, void* data, uint32_t* size) override {
    // Copies the value's bytes out and reports their size. It does not look at the incoming
    // `*size`, so the caller's memory must already have room for the property's type.
    auto put = [&](const auto& value) {
      std::memcpy(data, &value, sizeof value);
      *size = sizeof value;
      return kStatusOk;
    };
    switch (property) {
      case kPropertyElementCount:
        return put(scope == kScopeInput ? settings.inputElements : settings.outputElements);
      case kPropertyStreamFormat: {
        StreamFormat format;
        auto it = formats.find({scope, element});
        // A format the host has set wins over the settings. With inputChannels 2 and a host that
        // set 1, input element 0 reports 1 from then on.
        if (it != formats.end()) {
          format = it->second;
        } else {
          format.channelsPerFrame = scope == kScopeOutput ? settings.outputChannels
                                    : element == 0        ? settings.inputChannels
                                                          : settings.sidechainElementChannels;
        }
        return put(format);
      }
      case kPropertySupportedNumChannels: {
        // Clamped to the room the caller gave, so a short buffer gets the leading bytes and
        // `*size` says how many were written.
        const uint32_t bytes = std::min<uint32_t>(*size, uint32_t(settings.channelList.size() * sizeof(ChannelInfo)));
        std::memcpy(data, settings.channelList.data(), bytes);
        *size = bytes;
        return kStatusOk;
      }
      case kPropertyLatency:
        if (settings.latencyStatus != kStatusOk) return settings.latencyStatus;
        return put(settings.latencySeconds);
      case kPropertyTailTime:
        if (settings.tailStatus != kStatusOk) return settings.tailStatus;
        return put(settings.tailSeconds);
      case kPropertyParameterList: {
        if (!settings.parameterListReadable) return kStatusInvalidProperty;
        const uint32_t bytes = std::min<uint32_t>(*size, uint32_t(ids.size() * 4));
        std::memcpy(data, ids.data(), bytes);
        *size = bytes;
        return kStatusOk;
      }
      case kPropertyParameterInfo: {
        Parameter* p = parameter(element);
        // The size must match exactly here, unlike the lists, which accept a shorter buffer.
        if (!p || *size != sizeof(ParameterInfo)) return kStatusInvalidParameter;
        // The string nodes go into a copy, so the settings never point at them. Each query makes
        // new nodes and the unit keeps no reference, so releasing them falls to the reader.
        ParameterInfo info = p->info;
        if (!p->name.empty()) info.name = stringNode(p->name);
        if (!p->unitName.empty()) info.unitName = stringNode(p->unitName);
        std::memcpy(data, &info, sizeof info);
        return kStatusOk;
      }
      case kPropertyParameterClumpName: {
        auto* request = static_cast<ParameterNameInfo*>(data);
        // The first parameter with this clump id and a non-empty clump text supplies the name, so
        // one parameter per clump needs the text.
        for (Parameter& p : settings.parameters) {
          if (p.info.clumpId == request->id && !p.clump.empty()) {
            request->name = stringNode(p.clump);
            return kStatusOk;
          }
        }
        return kStatusInvalidProperty;
      }
      case kPropertyParameterStringFromValue: {
        auto* request = static_cast<ParameterStringFromValue*>(data);
        Parameter* p = parameter(request->id);
        if (!p) return kStatusInvalidProperty;
        auto it = p->fromValue.find(*request->value);
        if (it == p->fromValue.end()) return kStatusInvalidProperty;
        request->text = stringNode(it->second);
        return kStatusOk;
      }
      case kPropertyParameterValueStrings: {
        Parameter* p = parameter(element);
        if (!p || p->valueStrings.empty()) return kStatusInvalidProperty;
        plist_t list = plist_new_array();
        // The array takes ownership of each appended node, so freeing the list also frees its
        // strings.
        for (const std::string& text : p->valueStrings) plist_array_append_item(list, stringNode(text));
        return put(list);
      }
      case kPropertyClassInfo:
        if (settings.stateStatus != kStatusOk) return settings.stateStatus;
        // The reader gets a copy of its own, so freeing it leaves the unit's state intact. With no
        // state set the answer is a null node with an OK status, a case the host has to handle
        // apart from an error.
        return put(settings.state ? plist_copy(settings.state) : plist_t(nullptr));
      case kPropertyAraFactory: {
        if (settings.araStatus != kStatusOk) return settings.araStatus;
        auto* record16 = static_cast<AraFactoryRecord*>(data);
        // The host must fill in the magic before asking. With araChangesMagic the unit then
        // answers OK but returns a different magic, so the status alone does not show that the
        // record is valid.
        if (record16->magic != kAraMagic) return kStatusInvalidParameter;
        record16->factory = settings.araFactoryPointer;
        if (settings.araChangesMagic) record16->magic = 0;
        *size = settings.araFactorySize;
        return kStatusOk;
      }
      case kPropertyAraBinding: {
        if (settings.araStatus != kStatusOk) return settings.araStatus;
        auto* binding = static_cast<AraBindingRecord*>(data);
        if (binding->magic != kAraMagic || *size != sizeof(AraBindingRecord)) return kStatusInvalidParameter;
        // Saved before the extension is filled in, so `lastBinding` shows what the host sent, not
        // the answer.
        lastBinding = *binding;
        binding->extension = settings.araExtension;
        return kStatusOk;
      }
      case kPropertyCocoaUI: {
        if (!settings.cocoaSize) return kStatusInvalidProperty;
        CocoaViewInfo info;
        info.bundleLocation = "/Library/Audio/Plug-Ins/Components/Test.component";
        // A new factory is made on each query and the unit keeps no pointer to it, so its
        // ownership goes with the answer.
        info.factory = new Factory(settings, *record, factoryView);
        return put(info);
      }
      default:
        return kStatusInvalidProperty;
    }
  }

  OSStatus setProperty(uint32_t property, uint32_t scope, uint32_t element, const void* data, uint32_t) override {
    switch (property) {
      case kPropertyMaximumFramesPerSlice:
        std::memcpy(&record->maxFrames, data, 4);
        return kStatusOk;
      case kPropertyOfflineRender:
        std::memcpy(&record->offline, data, 4);
        return kStatusOk;
      case kPropertyStreamFormat: {
        StreamFormat format;
        std::memcpy(&format, data, sizeof format);
        // Output channels are checked against one refusal set and main input channels against the
        // other; higher input elements follow the single side chain switch. A refusal returns
        // before the store below, so the previous format stays in force.
        const bool refused = scope == kScopeOutput ? settings.refusedOutputChannels.count(format.channelsPerFrame) > 0
                             : element == 0 ? settings.refusedInputChannels.count(format.channelsPerFrame) > 0
                                            : settings.refuseSidechainFormat;
        if (refused) return kStatusFormatNotSupported;
        formats[{scope, element}] = format;
        return kStatusOk;
      }
      case kPropertySetRenderCallback: {
        if (element == 0 && settings.refuseInputCallback) return kStatusInvalidParameter;
        RenderCallback callback;
        // Null data stores a default callback, which is how a host takes a callback away.
        if (data) std::memcpy(&callback, data, sizeof callback);
        (element == 0 ? input : sidechain) = callback;
        return kStatusOk;
      }
      case kPropertyHostCallbacks:
        std::memcpy(&record->callbacks, data, sizeof(HostCallbackInfo));
        return kStatusOk;
      case kPropertyClassInfo: {
        if (settings.acceptStateStatus != kStatusOk) return settings.acceptStateStatus;
        plist_t given = nullptr;
        std::memcpy(&given, data, sizeof given);
        if (settings.state) plist_free(settings.state);
        // Copied, because the host keeps ownership of the node it passed in.
        settings.state = plist_copy(given);
        return kStatusOk;
      }
      case kPropertyRequestViewController: {
        ViewControllerRequest* request = nullptr;
        // The data holds a pointer to the request, not the request itself, so one pointer's worth
        // of bytes is read.
        std::memcpy(&request, data, sizeof request);
        if (!settings.answersViewController) {
          request->done(nullptr);
        } else {
          auto view = std::make_unique<View>(settings.viewWidth, settings.viewHeight, settings.viewMask, *record);
          controllerView = view.get();
          auto done = request->done;
          // The answer comes on another thread, so the host's `done` must cope with that. The join
          // means it has finished before setProperty returns, which keeps the use of `this` valid;
          // a `done` that waited for the calling thread would deadlock. The null answer above runs
          // on the caller's own thread instead.
          std::thread([done, view = std::move(view), this]() mutable {
            done(new Controller(std::move(view), settings.preferredWidth, settings.preferredHeight));
          }).join();
        }
        return kStatusOk;
      }
      default:
        return kStatusInvalidProperty;
    }
  }

  // Counts formats the host has set and ignores the settings' defaults, so an element it never
  // configured gives 0.
  uint32_t channelsOf(uint32_t scope, uint32_t element) {
    auto it = formats.find({scope, element});
    return it == formats.end() ? 0 : it->second.channelsPerFrame;
  }

  OSStatus initialize() override {
    // A unit without input elements has no input, even if a format was set for element 0.
    const uint32_t in = settings.inputElements ? channelsOf(kScopeInput, 0) : 0;
    const uint32_t out = channelsOf(kScopeOutput, 0);
    const bool side = sidechain.proc != nullptr;
    const OSStatus status = settings.initialise ? settings.initialise(in, out, side) : kStatusOk;
    if (status == kStatusOk) {
      // The side chain counts only when its callback is set: a format of 2 on element 1 without a
      // callback is recorded as 0. render() takes its channel counts from here, so a successful
      // initialisation must come first.
      record->initialisedWith = {in, out, side ? channelsOf(kScopeInput, 1) : 0};
      initialised = true;
      // Must be worked out the same way as in render(), because pull() indexes one own buffer for
      // each buffer it asks for.
      const uint32_t buffers = std::max(in, settings.inputBuffersAsked);
      // Filled with a value that stands out, so input the host's callback failed to write shows up
      // in the output. The 8192 samples also limit the frames a render may use with the unit's own
      // buffers.
      ownIn.assign(buffers, std::vector<float>(8192, 99.0f));
      ownOut.assign(2, std::vector<float>(8192, 0.0f));
      ownSide.assign(3, std::vector<float>(8192, 77.0f));
      // Room for everything a render records, so that it never allocates.
      for (auto& storage : pullStorage) storage.assign(sizeof(AudioBufferList) + 16 * 8, 0);
      inputPlanes.reserve(8);
      sidePlanes.reserve(8);
      record->pulledSidechain.reserve(8192);
      record->scheduled.reserve(1024);
      record->midi.reserve(1024);
    }
    return status;
  }
  OSStatus uninitialize() override {
    initialised = false;
    return kStatusOk;
  }
  OSStatus reset(uint32_t, uint32_t) override {
    ++record->resets;
    return kStatusOk;
  }

  // Pulls `bus` into buffers of the unit's own or none; returns the
  // channel pointers the callback left.
  OSStatus pull(const RenderCallback& callback, uint32_t bus, uint32_t buffers, std::vector<std::vector<float>>& own,
                uint32_t frames, std::vector<const float*>& planes) {
    // The byte storage set up by initialize() is viewed as a buffer list followed by further
    // buffers, one area per bus so the two pulls do not overwrite each other.
    auto* list = reinterpret_cast<AudioBufferList*>(pullStorage[bus].data());
    list->count = buffers;
    AudioBuffer* first = list->buffers;
    for (uint32_t k = 0; k < buffers; ++k) {
      first[k].channels = 1;
      // An empty `own` offers null buffers of size 0, which the callback must point at its own
      // memory. Otherwise the size is in bytes of float: 512 frames give 2048.
      first[k].byteSize = own.empty() ? 0 : frames * 4;
      first[k].data = own.empty() ? nullptr : own[k].data();
    }
    uint32_t flags = 0;
    AudioTimeStamp time;
    // May differ from the render's frame count, while the byte sizes above still follow the
    // render. This lets a test see how the supplier handles an unexpected request.
    const uint32_t asked = settings.pullFrames ? settings.pullFrames : frames;
    const OSStatus status = callback.proc(callback.user, &flags, &time, bus, asked, list);
    planes.clear();
    // Read back after the call, since the callback may have replaced the pointers.
    for (uint32_t k = 0; k < buffers; ++k) planes.push_back(static_cast<const float*>(first[k].data));
    return status;
  }

  OSStatus render(uint32_t*, const AudioTimeStamp* time, uint32_t, uint32_t frames, AudioBufferList* data) override {
    // Noted before the status check, so a render set to fail still shows the time it was given.
    lastSampleTime = time->sampleTime;
    if (settings.renderStatus != kStatusOk) return settings.renderStatus;
    const uint32_t in = record->initialisedWith[0];
    std::vector<const float*>& inputs = inputPlanes;
    std::vector<const float*>& sides = sidePlanes;
    inputs.clear();
    sides.clear();
    if (in > 0) {
      const uint32_t buffers = std::max(in, settings.inputBuffersAsked);
      // Passing the always empty `none` makes pull() offer null buffers. A failing supplier ends
      // the render with its status before any output is written.
      const OSStatus status = pull(input, 0, buffers, settings.ownInputBuffers ? ownIn : none, frames, inputs);
      if (status != kStatusOk) return status;
    }
    record->sidechainPulled = sidechain.proc != nullptr;
    if (sidechain.proc) {
      // At least one buffer is asked for even when no side chain format was set, because sides[0]
      // is read below.
      const uint32_t buffers = std::max<uint32_t>(record->initialisedWith[2], 1) + settings.inputBuffersAsked;
      const OSStatus status = pull(sidechain, 1, buffers, settings.ownInputBuffers ? ownSide : none, frames, sides);
      if (status != kStatusOk) return status;
      record->pulledSidechain.assign(sides[0], sides[0] + frames);
    }
    for (uint32_t k = 0; k < data->count; ++k) {
      // The list's pointer is replaced, so the host finds the audio through the list and not in
      // the memory it passed in.
      if (settings.ownOutputBuffers) data->buffers[k].data = ownOut[k].data();
      auto* out = static_cast<float*>(data->buffers[k].data);
      for (uint32_t n = 0; n < frames; ++n) {
        // The index is clamped to the last input channel: with in = 1, output 1 reads min(1, 0) =
        // 0, the mono input. Extra buffers asked for beyond `in` are never mixed in. With no input
        // the base is a constant 0.25, so the output is still recognisable.
        float v = in == 0 ? 0.25f : inputs[std::min<uint32_t>(k, in - 1)][n];
        // Clamped in the same way, but over all the side buffers pulled, extra ones included.
        if (!sides.empty()) v += sides[std::min<size_t>(k, sides.size() - 1)][n];
        out[n] = v;
      }
    }
    return kStatusOk;
  }

  OSStatus scheduleParameters(const ParameterEvent* events, uint32_t count) override {
    // Replaces the previous batch, so the record shows the latest call, whereas MIDI events pile
    // up.
    record->scheduled.assign(events, events + count);
    return kStatusOk;
  }
  OSStatus getParameter(uint32_t id, uint32_t, uint32_t, float* value) override {
    Parameter* p = parameter(id);
    if (!p || !p->valueReadable) return kStatusInvalidParameter;
    *value = p->value;
    return kStatusOk;
  }
  OSStatus setParameter(uint32_t id, uint32_t, uint32_t, float value, uint32_t) override {
    // Recorded even when the id is unknown, and the answer is still OK. No listener event follows
    // by itself; a test sends one with emit().
    record->setParameters.emplace_back(id, value);
    if (Parameter* p = parameter(id)) p->value = value;
    return kStatusOk;
  }
  OSStatus midiEvent(uint32_t status, uint32_t data1, uint32_t data2, uint32_t offset) override {
    record->midi.push_back({status, data1, data2, offset});
    return kStatusOk;
  }
  OSStatus createListener(AuListenerSink* to, double, double) override {
    if (settings.listenerStatus == kStatusOk) sink = to;
    return settings.listenerStatus;
  }
  OSStatus addListenerEvent(const ListenerEvent& event) override {
    record->listened.insert({event.type, event.id});
    return kStatusOk;
  }
  OSStatus removeListenerEvent(const ListenerEvent& event) override {
    auto it = record->listened.find({event.type, event.id});
    // Erases through the iterator, so one registration goes; erasing by key would drop the
    // duplicates too. Removing an event that was never added is accepted.
    if (it != record->listened.end()) record->listened.erase(it);
    return kStatusOk;
  }
  OSStatus notifyParameterListeners(uint32_t id, uint32_t, uint32_t) override {
    record->notified.push_back(id);
    return kStatusOk;
  }
  void disposeListener() override { sink = nullptr; }

  // The unit's side of things, as a test drives it.
  void setParameterIds(std::vector<uint32_t> list) { ids = std::move(list); }
  // Calls the sink directly on the test's thread, and does nothing when no listener was created or
  // it has been disposed.
  void emit(ListenerEventType type, uint32_t id, float value = 0.0f) {
    if (sink) sink->onListenerEvent({type, id, kScopeGlobal, 0}, value);
  }

  Settings settings;
  std::shared_ptr<Record> record;
  std::vector<uint32_t> ids;
  // Keyed by (scope, element).
  std::map<std::pair<uint32_t, uint32_t>, StreamFormat> formats;
  RenderCallback input, sidechain;
  bool initialised = false;
  std::vector<std::vector<float>> ownIn, ownOut, ownSide, none;
  std::vector<uint8_t> pullStorage[2];
  std::vector<const float*> inputPlanes, sidePlanes;
  double lastSampleTime = -1.0;
  AuListenerSink* sink = nullptr;
  AraBindingRecord lastBinding;
  View* controllerView = nullptr;
  View* factoryView = nullptr;
};

// Parameter ids are given in the order of the settings' parameters.
inline std::unique_ptr<Unit> makeUnit(Settings settings, std::shared_ptr<Record> record,
                                      std::vector<uint32_t> ids = {}) {
  auto unit = std::make_unique<Unit>(std::move(settings), std::move(record));
  // Without ids the parameters are numbered by position: three parameters get 0, 1 and 2.
  if (ids.empty()) {
    for (size_t k = 0; k < unit->settings.parameters.size(); ++k) ids.push_back(uint32_t(k));
  }
  unit->setParameterIds(std::move(ids));
  return unit;
}

enum class Answer { Now, Fails, Never, Late };

// Its address serves as the component handle the registry gives out.
struct Entry {
  ComponentDescription description;
  std::string name;
  bool hasName = true;
  uint32_t version = 0x10203;
  bool hasVersion = true;
  Answer answer = Answer::Now;
  Settings settings;
};

class Registry : public AuRegistry {
 public:
  explicit Registry(std::vector<Entry> list) : entries(std::move(list)), record(std::make_shared<Record>()) {}
  // Waits for late answers, so each `done` has run before the registry is gone; what those
  // callbacks use must still be alive at this point.
  ~Registry() override {
    for (std::thread& t : late) t.join();
  }

  Component findNext(Component after, const ComponentDescription& match) override {
    // Turns the handle back into an index and carries on after it: &entries[1] resumes at 2, and
    // null starts at 0. Handles are addresses inside `entries`, so the vector must not grow or be
    // reordered while a host holds one.
    size_t k = after ? size_t(static_cast<const Entry*>(after) - entries.data()) + 1 : 0;
    for (; k < entries.size(); ++k) {
      const ComponentDescription& d = entries[k].description;
      // A zero field in `match` matches anything, so an all-zero description walks through the
      // whole list.
      if ((!match.type || match.type == d.type) && (!match.subtype || match.subtype == d.subtype) &&
          (!match.manufacturer || match.manufacturer == d.manufacturer)) {
        return &entries[k];
      }
    }
    return nullptr;
  }
  bool getDescription(Component c, ComponentDescription& out) override {
    out = static_cast<const Entry*>(c)->description;
    return true;
  }
  // The name is written even when hasName is false, so the return value decides whether it counts.
  // getVersion works the same way with its status.
  bool copyName(Component c, std::string& name) override {
    const auto* entry = static_cast<const Entry*>(c);
    name = entry->name;
    return entry->hasName;
  }
  OSStatus getVersion(Component c, uint32_t& version) override {
    const auto* entry = static_cast<const Entry*>(c);
    version = entry->version;
    return entry->hasVersion ? kStatusOk : kStatusInvalidParameter;
  }
  void instantiate(Component c, uint32_t, std::function<void(std::unique_ptr<AuUnit>, OSStatus)> done) override {
    const auto* entry = static_cast<const Entry*>(c);
    // Counted before the answer is chosen, so failed and unanswered attempts count as well.
    ++instantiations;
    switch (entry->answer) {
      case Answer::Now:
        done(makeUnit(entry->settings, record), kStatusOk);
        break;
      case Answer::Fails:
        done(nullptr, -50);
        break;
      // `done` is dropped without being called, which leaves the host to its own timeout.
      case Answer::Never:
        break;
      case Answer::Late:
        // Captures copies of the settings and the record pointer, so the thread does not touch the
        // entry. `done` runs on that thread, after instantiate() has returned.
        late.emplace_back([done, settings = entry->settings, r = record] {
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          done(makeUnit(settings, r), kStatusOk);
        });
        break;
    }
  }

  std::vector<Entry> entries;
  std::shared_ptr<Record> record;
  int instantiations = 0;
  std::vector<std::thread> late;
};

// Host callbacks that remember what the unit told the host.
class Callbacks : public IgnoringCallbacks {
 public:
  void paramChanged(uint32_t id, double value, int gesture) override {
    // std::to_string prints six decimals, so id 3, value 0.5 and gesture 1 read "param 3 0.500000
    // 1".
    calls.push_back("param " + std::to_string(id) + " " + std::to_string(value) + " " + std::to_string(gesture));
  }
  void paramsRescanned() override { calls.push_back("rescanned"); }
  void latencyChanged() override { calls.push_back("latency"); }
  void stateDirty() override { calls.push_back("dirty"); }
  void editorResizeRequested(uint32_t w, uint32_t h) override {
    calls.push_back("resize " + std::to_string(w) + "x" + std::to_string(h));
  }
  void requestMainThreadCallback() override { ++mainRequests; }
  void log(int level, const std::string& text) override { logs.push_back(std::to_string(level) + " " + text); }

  std::vector<std::string> calls;
  std::vector<std::string> logs;
  int mainRequests = 0;
};

}  // namespace zent::host::au::fake
