// The interfaces every plug-in format is driven through, and the records
// they pass: Format (names, scans and loads plug-ins of one format),
// PluginInstance (one loaded plug-in) and HostCallbacks (what a plug-in
// calls back into the host).
//
// Threads: "main" is the session's main thread; "audio" is the thread that
// runs a plug-in call (the reader thread for PROCESS and RESET, or the lane
// thread), always inside the session's processing lock. Main-thread
// operations marked "audio side excluded" run only while the session holds
// that lock exclusively.
//
// Failures: operations that can fail return false or null and put one
// English sentence (capital letter, full stop) into `error`; nothing is
// thrown to the caller. A process call on an inactive instance, with 0
// frames or more than activate allowed, writes silence into both outputs
// and does not call the plug-in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "shared/frames/process_event.h"

namespace zent::host {

struct PluginDescription {
  std::string format;  // "CLAP", "VST3" or "AU"
  std::string uid;     // the format's class identifier; LOAD's "uid"
  std::string name;
  std::string vendor;
  std::string version;
  std::string kind;  // "instrument", "effect", "midi" or "unknown"
  std::string category;
  uint32_t inputs = 0;   // main input channels; 0 = none
  uint32_t outputs = 0;  // main output channels
  bool hasEditor = false;
  uint32_t sidechain = 0;  // side-chain input channels; 0 = none
  bool ara = false;
};

// ParamInfo flag bits.
constexpr uint32_t kParamAutomatable = 1;
constexpr uint32_t kParamReadOnly = 2;
constexpr uint32_t kParamHidden = 4;
constexpr uint32_t kParamBypass = 8;
constexpr uint32_t kParamList = 16;
constexpr uint32_t kParamPeriodic = 32;

struct ParamInfo {
  uint32_t id = 0;
  std::string name;
  std::string module;
  double min = 0.0;
  double max = 0.0;
  double defaultValue = 0.0;  // "default"
  int32_t steps = 0;          // 0 = continuous
  uint32_t flags = 0;
  std::string unit;
  double value = 0.0;
};

struct Transport {
  double samplePos = 0.0;
  double tempo = 0.0;  // <= 0: unknown
  double beats = 0.0;
  uint32_t flags = 0;        // bit 0 playing, bit 1 recording, bit 2 loop active
  uint16_t numerator = 0;    // 0 means 4
  uint16_t denominator = 0;  // 0 means 4
};

struct MidiOutEvent {
  uint32_t frame = 0;    // offset within the call that produced it
  uint32_t message = 0;  // status | data1 << 8 | data2 << 16
};
static_assert(sizeof(MidiOutEvent) == 8);

struct EditorSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool resizable = false;
};

struct NativeWindow {
  int32_t api = 0;  // 2: a view of this platform's window system
  void* handle = nullptr;
};

class PluginInstance;

class HostCallbacks {
 public:
  virtual ~HostCallbacks() = default;
  // Any thread. gesture 0 a change, 1 an edit begins, 2 it ends; NaN: no value.
  virtual void paramChanged(uint32_t id, double value, int gesture) = 0;
  virtual void paramsRescanned() = 0;
  virtual void latencyChanged() = 0;
  virtual void stateDirty() = 0;
  virtual void editorResizeRequested(uint32_t width, uint32_t height) = 0;
  virtual void editorClosed() = 0;
  virtual void requestMainThreadCallback() = 0;
  virtual void requestRestart() = 0;
  virtual void requestProcess() = 0;
  virtual void requestParamFlush() = 0;
  virtual void log(int level, const std::string& text) = 0;  // 0 info, 1 warn, 2 error
  // Main thread only; elsewhere 0, false or nothing.
  virtual uint32_t addTimer(uint32_t periodMs, std::function<void()> fn) = 0;
  virtual void removeTimer(uint32_t id) = 0;
  virtual bool addFd(int fd, uint32_t flags, std::function<void(uint32_t)> fn) = 0;  // 1 read, 2 write, 4 error
  virtual bool modifyFd(int fd, uint32_t flags) = 0;
  virtual void removeFd(int fd) = 0;
  virtual bool isMainThread() = 0;
  virtual bool isAudioThread() = 0;
};

class Format {
 public:
  virtual ~Format() = default;
  virtual const char* name() = 0;
  // Appends a description of every plug-in at `path`, handing each to
  // reportScannedPlugin as soon as it is made.
  virtual bool scan(const std::string& path, std::vector<PluginDescription>& out, std::string& error) = 0;
  virtual std::unique_ptr<PluginInstance> load(const std::string& path, const std::string& uid,
                                               HostCallbacks& callbacks, std::string& error) = 0;
};

class PluginInstance {
 public:
  // Main, audio side excluded: closes the editor, deactivates, destroys.
  virtual ~PluginInstance() = default;
  virtual const PluginDescription& description() const = 0;                                            // main
  virtual bool activate(uint32_t maxFrames, bool offline, std::string& error, double sampleRate) = 0;  // main, excluded
  virtual void deactivate() = 0;                                                                       // main, excluded
  virtual std::vector<ParamInfo> parameters() = 0;                                                     // main
  virtual bool valueToText(uint32_t id, double value, std::string& text) = 0;                          // main
  virtual void flushParams(const ProcessEvent* events, size_t count) = 0;                              // main, excluded
  virtual uint32_t latency() = 0;                                                                      // main
  virtual uint32_t tail() = 0;                                                       // main; 0xFFFFFFFF: endless
  virtual bool saveState(std::vector<uint8_t>& out, std::string& error) = 0;         // main
  virtual bool loadState(const uint8_t* data, size_t size, std::string& error) = 0;  // main
  virtual void settleState() = 0;                                                    // main, excluded
  virtual void onMainThread() = 0;                                                   // main
  virtual bool setSidechain(bool connected) = 0;                                     // main; true: a restart is needed
  virtual const void* araFactory() = 0;                                              // main
  virtual const void* bindAra(const void* documentController, uint32_t knownRoles, uint32_t assignedRoles) = 0;
  virtual bool hasEditor() = 0;                                                            // main
  virtual std::vector<int> editorApis() = 0;                                               // main
  virtual bool openEditor(NativeWindow parent, EditorSize& size, std::string& error) = 0;  // main
  virtual bool resizeEditor(uint32_t& width, uint32_t& height) = 0;                        // main
  virtual void closeEditor() = 0;                                                          // main
  virtual void reset() = 0;                                                                // audio
  // Audio: one call of `frames` frames; `in` and `out` two channels each,
  // `sidechain` two channels or null; events in frame order, offsets from
  // the call's first frame.
  virtual void process32(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                         const float* const* in, float* const* out, uint32_t frames, const float* const* sidechain) = 0;
  // Audio, right after a process call: the MIDI it produced, by frame.
  virtual size_t takeOutputEvents(MidiOutEvent* out, size_t capacity) = 0;
  virtual void setPrecision(int bits) = 0;  // main, before activate
  virtual bool uses64Bit() = 0;             // main, after activate
  virtual void process64(const Transport& transport, const ProcessEvent* events, size_t eventCount,
                         const double* const* in, double* const* out, uint32_t frames,
                         const double* const* sidechain) = 0;
};

// The format of that name (with anyCase, "clap" is CLAP too: the command
// line's scan takes it so; a LOAD frame names it exactly); null when none is.
Format* formatNamed(const std::vector<std::unique_ptr<Format>>& formats, const std::string& name, bool anyCase);

// The process-wide scan sink; reportScannedPlugin does nothing without one.
void setScanSink(std::function<void(const PluginDescription&)> sink);
void reportScannedPlugin(const PluginDescription& description);

}  // namespace zent::host
