// One CLAP plug-in behind the PluginInstance interface: the clap_host record
// it sees, the host extensions it may ask for, its main-thread operations
// (clap_instance.cpp) and its activation and process calls
// (clap_process.cpp).
//
// The process path takes no lock and never allocates: port storage is sized
// at activation and the event lists when the instance is made. Parameter
// values the host keeps for the plug-in live in a table sorted by id; the
// main thread hands a new one over through `pendingValues`, the audio side
// adopts it and leaves the old one in `retiredValues` for the main thread
// to free.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/formats/clap/clap_abi.h"
#include "host/formats/clap/clap_module.h"
#include "host/formats/format.h"

namespace zent::host {

struct ClapParamValue {
  uint32_t id;
  double value;
};
using ClapValueTable = std::vector<ClapParamValue>;

struct alignas(8) ClapEventSlot {
  uint8_t bytes[56];
};

struct ClapPortBuffers {
  std::vector<float> samples32;
  std::vector<float*> channels32;
  std::vector<double> samples64;
  std::vector<double*> channels64;
  bool is64 = false;
};

class ClapInstance : public PluginInstance {
 public:
  static constexpr size_t kInputSlots = 8192;
  static constexpr size_t kOutputSlots = 1024;
  static constexpr size_t kMidiOut = 1024;

  static std::unique_ptr<ClapInstance> create(std::shared_ptr<ClapModule> module, const std::string& uid,
                                              HostCallbacks& callbacks, std::string& error);
  ~ClapInstance() override;

  const PluginDescription& description() const override { return info; }
  bool activate(uint32_t maxFrames, bool offline, std::string& error, double sampleRate) override;
  void deactivate() override;
  std::vector<ParamInfo> parameters() override;
  bool valueToText(uint32_t id, double value, std::string& text) override;
  void flushParams(const ProcessEvent* events, size_t count) override;
  uint32_t latency() override;
  uint32_t tail() override;
  bool saveState(std::vector<uint8_t>& out, std::string& error) override;
  bool loadState(const uint8_t* data, size_t size, std::string& error) override;
  void settleState() override {}
  void onMainThread() override;
  bool setSidechain(bool) override { return false; }
  const void* araFactory() override;
  const void* bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) override;
  bool hasEditor() override;
  std::vector<int> editorApis() override;
  bool openEditor(NativeWindow parent, EditorSize& size, std::string& error) override;
  bool resizeEditor(uint32_t& width, uint32_t& height) override;
  void closeEditor() override;
  void reset() override;
  void process32(const Transport& transport, const ProcessEvent* events, size_t eventCount, const float* const* in,
                 float* const* out, uint32_t frames, const float* const* sidechain) override;
  size_t takeOutputEvents(MidiOutEvent* out, size_t capacity) override;
  void setPrecision(int bits) override { want64 = bits == 64; }
  bool uses64Bit() override { return uses64; }
  void process64(const Transport& transport, const ProcessEvent* events, size_t eventCount, const double* const* in,
                 double* const* out, uint32_t frames, const double* const* sidechain) override;

  // For the host glue.
  HostCallbacks* callbacks;
  std::atomic<bool> callbackRequested{false};
  std::atomic<bool> flushRequested{false};
  std::atomic<bool> rescanValues{false};
  const clap_plugin_t* plugin = nullptr;
  const clap_plugin_timer_support_t* timerSupport = nullptr;
  const clap_plugin_posix_fd_support_t* posixFdSupport = nullptr;
  std::vector<uint32_t> timerIds;
  std::vector<int> fds;
  bool isActive() const { return active; }
  // Output events the plug-in pushes.
  bool pushOutput(const clap_event_header_t* event);

 private:
  ClapInstance(std::shared_ptr<ClapModule> module, HostCallbacks& callbacks);
  void stopAndDeactivate();
  void buildPorts(uint32_t maxFrames);
  void readNotePort();
  void rebuildValues();
  void adoptValues();
  double* findValue(uint32_t id);
  void convertEvent(const ProcessEvent& event, uint32_t time, bool notes);
  void fillTransport(const Transport& transport);
  void reportOutputParams();
  template <class T>
  void processAny(const Transport& transport, const ProcessEvent* events, size_t eventCount, const T* const* in,
                  T* const* out, uint32_t frames, const T* const* sidechain);

  std::shared_ptr<ClapModule> module;
  clap_host_t host{};
  PluginDescription info;
  const clap_plugin_params_t* params = nullptr;
  const clap_plugin_latency_t* latencyExt = nullptr;
  const clap_plugin_tail_t* tailExt = nullptr;
  const clap_plugin_state_t* state = nullptr;
  const clap_plugin_gui_t* gui = nullptr;
  const clap_plugin_audio_ports_t* audioPorts = nullptr;
  const clap_plugin_note_ports_t* notePorts = nullptr;
  const clap_plugin_render_t* render = nullptr;
  const clap_ara_plugin_extension_t* ara = nullptr;
  bool araBound = false;
  bool editorCreated = false;

  std::mutex stateMutex;
  bool active = false;
  bool processing = false;
  uint32_t maxFrames = 0;
  int64_t steadyTime = 0;
  std::vector<ClapPortBuffers> inputPorts, outputPorts;
  std::vector<clap_audio_buffer_t> inputBuffers, outputBuffers;
  bool want64 = true;
  bool uses64 = false;
  int32_t sidechainPort = -1;
  bool noteInput = false, clapNotes = false, midiDialect = false;
  std::vector<ClapEventSlot> inputSlots;
  uint32_t inputCount = 0;
  std::vector<ClapEventSlot> outputSlots;
  uint32_t outputCount = 0;
  std::vector<MidiOutEvent> midiOut;
  uint32_t midiOutCount = 0;
  bool inProcess = false;
  clap_input_events_t inEvents{};
  clap_output_events_t outEvents{};
  clap_event_transport_t transportEvent{};
  ClapValueTable values;
  std::atomic<ClapValueTable*> pendingValues{nullptr};
  std::atomic<ClapValueTable*> retiredValues{nullptr};
};

// True while the host calls stop_processing or a flush of an active
// plug-in on the calling thread.
extern thread_local bool clapAudioContext;

}  // namespace zent::host
