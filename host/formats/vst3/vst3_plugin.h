// One VST3 class behind the PluginInstance interface: set-up, activation and
// process calls (vst3_plugin.cpp, vst3_process.cpp), and the main-thread side
// of parameters, edits and the saved state (vst3_params.cpp).
//
// The process path takes no lock and never allocates: the parameter-change
// pools, event lists and channel buffers are sized at activation. Values
// cross between threads only through two fixed queues: `toAudio` (the
// plug-in's own edits and host changes, many writers serialised by a spin
// flag, read by the audio side) and `toMain` (output changes and mapped
// controllers of the audio side, read by the main thread).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/formats/format.h"
#include "host/formats/vst3/vst3_module.h"

namespace zent::host::vst3 {

class Vst3Plugin;

// Runs a call into the plug-in; when the plug-in throws, the result of
// `otherwise` instead (nothing a plug-in throws reaches the session).
template <class F, class G>
auto caught(F&& call, G&& otherwise) -> decltype(call()) {
  try {
    return call();
  } catch (...) {
    return otherwise();
  }
}

template <class F>
void caught(F&& call) {
  try {
    call();
  } catch (...) {
  }
}

// Sets `error` to `text`; false.
inline bool refuse(std::string& error, const char* text) {
  error = text;
  return false;
}

// A value clamped to 0..1, NaN as 0.
inline double unitValue(double v) { return std::isnan(v) ? 0.0 : std::clamp(v, 0.0, 1.0); }

struct ParamQueueEntry {
  uint32_t id = 0;
  double value = 0;
  uint8_t kind = 0;  // 0 a point at frame 0, 1 cache only, 2 output change, 3 host change seen by the controller
};

// A fixed ring of 16,384 entries with one reader; full means the entry is dropped.
class ParamQueue {
 public:
  static constexpr uint64_t kMask = 16383;
  ParamQueue() : entries(kMask + 1) {}
  bool push(const ParamQueueEntry& entry);
  bool pop(ParamQueueEntry& entry);

 private:
  std::vector<ParamQueueEntry> entries;
  std::atomic<uint64_t> readCount{0};
  std::atomic<uint64_t> writeCount{0};
};

// Parameter id -> last normalised value on the audio side; open addressing,
// sized at activation.
class ValueCache {
 public:
  void make(int32_t parameters);
  void store(uint32_t id, double value);
  bool find(uint32_t id, double& value) const;

 private:
  size_t slotOf(uint32_t id) const { return size_t(uint32_t(id * 2654435761u)) & (ids.size() - 1); }
  std::vector<uint32_t> ids;
  std::vector<double> values;
  std::vector<uint8_t> used;
  size_t count = 0;
};

// What the plug-in's edit controller reports through.
class ComponentHandler : public IComponentHandler, public IComponentHandler2 {
 public:
  explicit ComponentHandler(Vst3Plugin& owner) : plugin(owner) {}
  virtual ~ComponentHandler() = default;
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return 1; }
  uint32_t release() override { return 1; }
  tresult beginEdit(ParamID id) override;
  tresult performEdit(ParamID id, ParamValue valueNormalized) override;
  tresult endEdit(ParamID id) override;
  tresult restartComponent(int32_t flags) override;
  tresult setDirty(TBool state) override;
  tresult requestOpenEditor(FIDString name) override;
  tresult startGroupEdit() override { return kResultOk; }
  tresult finishGroupEdit() override { return kResultOk; }

 private:
  Vst3Plugin& plugin;
};

// The window kind the host's editor windows give a view.
inline constexpr const char* kPlatformType = "X11EmbedWindowID";

// What an open editor's view asks the host for a new size through. It may
// outlive the editor when the plug-in keeps a reference; once detached it
// refuses every resize.
class PlugFrame : public IPlugFrame {
 public:
  PlugFrame(Vst3Plugin* owner, HostCallbacks* hostCallbacks) : plugin(owner), callbacks(hostCallbacks) {}
  virtual ~PlugFrame() { detach(); }
  tresult queryInterface(const TUID iid, void** obj) override;
  uint32_t addRef() override { return refCount.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t release() override;
  tresult resizeView(IPlugView* view, ViewRect* newSize) override;
  void detach() {
    plugin = nullptr;
    callbacks = nullptr;
  }

 private:
  Vst3Plugin* plugin;
  HostCallbacks* callbacks;
  std::atomic<uint32_t> refCount{1};
};

class Vst3Plugin : public PluginInstance {
 public:
  static constexpr size_t kEventCapacity = 1024;
  static constexpr uint32_t kPendingValues = 1, kPendingMidiMapping = 2, kPendingRestart = 4;

  Vst3Plugin(HostCallbacks& callbacks, std::shared_ptr<Vst3Module> module);
  ~Vst3Plugin() override;
  bool setup(const ClassInfo& cls, std::string& error);

  const PluginDescription& description() const override { return info; }
  bool activate(uint32_t maxFrames, bool offline, std::string& error, double sampleRate) override;
  void deactivate() override;
  std::vector<ParamInfo> parameters() override;
  bool valueToText(uint32_t id, double value, std::string& text) override;
  void flushParams(const ProcessEvent* events, size_t count) override;
  uint32_t latency() override { return latencyFrames; }
  uint32_t tail() override;
  bool saveState(std::vector<uint8_t>& out, std::string& error) override;
  bool loadState(const uint8_t* data, size_t size, std::string& error) override;
  void settleState() override;
  void onMainThread() override;
  bool setSidechain(bool connected) override;
  const void* araFactory() override;
  const void* bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) override;
  bool hasEditor() override { return info.hasEditor; }
  std::vector<int> editorApis() override;
  bool openEditor(NativeWindow parent, EditorSize& size, std::string& error) override;
  bool resizeEditor(uint32_t& width, uint32_t& height) override;
  void closeEditor() override;
  void reset() override;
  void process32(const Transport& transport, const ProcessEvent* events, size_t eventCount, const float* const* in,
                 float* const* out, uint32_t frames, const float* const* sidechain) override;
  size_t takeOutputEvents(MidiOutEvent* out, size_t capacity) override;
  void setPrecision(int bits) override { wantDouble = bits == 64; }
  bool uses64Bit() override { return usesDouble; }
  void process64(const Transport& transport, const ProcessEvent* events, size_t eventCount, const double* const* in,
                 double* const* out, uint32_t frames, const double* const* sidechain) override;

 private:
  friend class ComponentHandler;
  friend class PlugFrame;

  void stopActivity();
  bool activateSteps(uint32_t frames, bool offline, std::string& error, double sampleRate);
  void arrangeBuses();
  void activateBuses();
  void loadMidiMapping();
  template <class T>
  void processBlock(const Transport& transport, const ProcessEvent* events, size_t count, const T* const* in,
                    T* const* out, uint32_t frames, const T* const* sidechain);
  void translateMidi(uint32_t message, int32_t frame, double ppq);
  void addParamPoint(uint32_t id, int32_t frame, double value);
  void drainToAudio();
  void collectOutputEvents(uint32_t frames);
  void collectOutputParams();
  void requestCallbackOnce();
  void pushToMain(uint32_t id, double value, uint8_t kind);
  void pushToAudio(uint32_t id, double value, uint8_t kind);
  void queueAllValues();
  double controllerValue(uint32_t id);

  HostCallbacks* callbacks;
  std::shared_ptr<Vst3Module> module;
  HostApplication hostApplication;
  ComponentHandler componentHandler;
  std::unique_ptr<ComponentPair> pair;
  PluginDescription info;
  std::mutex activationMutex;
  bool active = false;
  std::atomic<bool> configuring{false};
  bool offline = false;
  bool wantDouble = true;
  bool usesDouble = false;
  double sampleRate = 48000;
  uint32_t maxFrames = 0;
  uint32_t latencyFrames = 0;
  bool latencyKnown = false;
  int32_t mainInputBus = -1, mainOutputBus = -1;
  int32_t sidechainBus = -1;
  bool sidechainWanted = false;
  bool sidechainActive = false;
  bool hasEventInput = false, hasEventOutput = false;
  ProcessBuffers processData;
  ParameterChanges inputChanges, outputChanges;
  EventList inputEvents{kEventCapacity}, outputEvents{kEventCapacity};
  std::vector<MidiOutEvent> midiOut = std::vector<MidiOutEvent>(kEventCapacity);
  size_t midiOutCount = 0;
  ProcessContext context{};
  ValueCache valueCache;
  ParamQueue toAudio;
  std::atomic<uint8_t> toAudioSpin{0};
  ParamQueue toMain;
  std::atomic<uint32_t> pendingFlags{0};
  std::atomic<bool> callbackRequested{false};
  std::atomic<bool> overflowWarned{false};
  // Per MIDI channel and controller (128 channel pressure, 129 pitch bend)
  // the parameter id, -1 none; each entry is replaced whole, so a process
  // call reading during a reload sees an old or a new id of the plug-in's.
  std::array<std::array<std::atomic<int64_t>, 130>, 16> midiMapping;
  // The editor (main thread): the open view and its frame, set and cleared
  // together; the view's rectangle; a resize of the plug-in's being relayed.
  Ref<IPlugView> view;
  Ref<PlugFrame> plugFrame;
  ViewRect viewRect{};
  bool inViewResize = false;
};

// A VST3 state "ZVS3": checks the layout and finds both parts. False when the
// bytes are not exactly magic, version 1, C, the component bytes, K and the
// controller bytes.
bool parseVst3State(const uint8_t* data, size_t size, size_t& componentAt, size_t& componentSize,
                    size_t& controllerAt, size_t& controllerSize);

}  // namespace zent::host::vst3
