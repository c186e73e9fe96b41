// One Audio Unit instance behind the PluginInstance interface: activation
// with its stream formats, callbacks and side chain (au_plugin.cpp), the
// per-chunk render with its input suppliers and transport callbacks
// (au_render.cpp), and parameters, the listener, state, the editor view and
// ARA (au_params.cpp, au_editor.cpp).
//
// The audio side (process32, the suppliers, the transport callbacks) never
// allocates, locks or waits: planes, the buffer list and the event table are
// sized at activation, the notify ring at creation. The notify ring has one
// writer (the audio side) and one reader (the main thread).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/formats/au/au_platform.h"
#include "host/formats/format.h"

namespace zent::host::au {

constexpr uint32_t kMaxParameterEvents = 1024;
constexpr uint32_t kNotifyRingSize = 4096;

class AuPlugin : public PluginInstance, private AuListenerSink {
 public:
  AuPlugin(std::unique_ptr<AuUnit> unit, HostCallbacks& host, PluginDescription description);
  ~AuPlugin() override;

  const PluginDescription& description() const override { return described; }
  bool activate(uint32_t maxFrames, bool offline, std::string& error, double sampleRate) override;
  void deactivate() override;
  std::vector<ParamInfo> parameters() override;
  bool valueToText(uint32_t id, double value, std::string& text) override;
  void flushParams(const ProcessEvent* events, size_t count) override;
  uint32_t latency() override { return latencyFrames; }
  uint32_t tail() override;
  bool saveState(std::vector<uint8_t>& out, std::string& error) override;
  bool loadState(const uint8_t* data, size_t size, std::string& error) override;
  void settleState() override {}
  void onMainThread() override;
  bool setSidechain(bool connected) override;
  const void* araFactory() override;
  const void* bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) override;
  bool hasEditor() override { return described.hasEditor; }
  std::vector<int> editorApis() override;
  bool openEditor(NativeWindow parent, EditorSize& size, std::string& error) override;
  bool resizeEditor(uint32_t& width, uint32_t& height) override;
  void closeEditor() override;
  void reset() override;
  void process32(const Transport& transport, const ProcessEvent* events, size_t eventCount, const float* const* in,
                 float* const* out, uint32_t frames, const float* const* sidechain) override;
  size_t takeOutputEvents(MidiOutEvent*, size_t) override { return 0; }
  void setPrecision(int) override {}
  bool uses64Bit() override { return false; }
  void process64(const Transport& transport, const ProcessEvent* events, size_t eventCount, const double* const* in,
                 double* const* out, uint32_t frames, const double* const* sidechain) override;

  // Inputs and outputs that initialised (0 input channels: no audio input)
  // and the side-chain channels connected at the last activation.
  uint32_t initialisedInputs() const { return inputChannels; }
  uint32_t initialisedOutputs() const { return outputChannels; }
  uint32_t connectedSidechain() const { return sidechainChannels; }

 private:
  enum Plane { kInLeft, kInRight, kSideLeft, kSideRight, kOutLeft, kOutRight, kSpare, kPlaneCount };

  // Stream formats and initialisation; `found` tells whether any candidate
  // took both formats.
  OSStatus initialiseWithFormats(bool hasInput, bool& found);
  bool setFormat(uint32_t scope, uint32_t element, uint32_t channels);
  void clearSidechainCallback();
  void uninitialiseLocked();
  void registerListener();
  void unregisterListener();
  void onListenerEvent(const ListenerEvent& event, float value) override;
  uint32_t readLatencyFrames();
  uint32_t framesOf(double seconds) const;
  float currentValue(uint32_t id);

  static OSStatus supplyInput(void* user, uint32_t* flags, const AudioTimeStamp* time, uint32_t bus, uint32_t frames,
                              AudioBufferList* data);
  static OSStatus supplySidechain(void* user, uint32_t* flags, const AudioTimeStamp* time, uint32_t bus,
                                  uint32_t frames, AudioBufferList* data);
  static OSStatus beatAndTempo(void* user, double* beat, double* tempo);
  static OSStatus musicalTimeLocation(void* user, uint32_t* samplesToNextBeat, float* numerator,
                                      uint32_t* denominator, double* downbeat);
  static OSStatus transportState2(void* user, bool* playing, bool* recording, bool* changed, double* sample,
                                  bool* cycling, double* cycleStart, double* cycleEnd);
  double tempoOrDefault() const { return transport.tempo > 0.0 ? transport.tempo : 120.0; }

  HostCallbacks* host;
  std::unique_ptr<AuUnit> unit;
  PluginDescription described;
  bool takesMidi = false;
  bool araBound = false;
  bool hasListener = false;
  std::vector<uint32_t> parameterIds;
  std::mutex unitMutex;
  bool initialised = false;
  double sampleRate = 48000.0;
  double formatRate = 48000.0;  // the rate of the activation under way
  uint32_t maxFrames = 0;
  uint32_t inputChannels = 0;
  uint32_t outputChannels = 0;
  uint32_t latencyFrames = 0;
  std::vector<float> planes[kPlaneCount];
  bool sidechainWanted = false;
  uint32_t sidechainChannels = 0;
  std::unique_ptr<AudioBufferList> bufferList;
  std::vector<ParameterEvent> parameterEvents;
  Transport transport;
  bool transportChanged = false;
  const float* const* chunkInputs = nullptr;
  const float* const* chunkSidechain = nullptr;
  uint32_t chunkFrames = 0;
  std::vector<uint32_t> notifyRing;
  std::atomic<uint64_t> notifyWrite{0};
  std::atomic<uint64_t> notifyRead{0};
  std::atomic<bool> mainCallbackRequested{false};
  std::unique_ptr<AuViewController> viewController;
  std::unique_ptr<AuView> ownView;  // a view made through the view factory
  AuView* view = nullptr;           // the open view: ownView's or the controller's
  bool resizingFromHost = false;
};

std::unique_ptr<PluginInstance> makeAuPlugin(std::unique_ptr<AuUnit> unit, HostCallbacks& host,
                                             PluginDescription description);

}  // namespace zent::host::au
