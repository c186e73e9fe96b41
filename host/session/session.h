// The whole serving state of one zent-plugin-host process: the engine
// connection, the main-thread loop, the formats, at most one loaded plug-in
// and what the audio side (the reader thread, later the lane thread) shares
// with the main thread.
//
// Threads:
//   main    runs the loop, every dispatched request, the tick and shutdown;
//           it alone changes `instance` and the main-side copies of LOAD.
//   reader  reads frames (readFrames), answers PROCESS always and RESET once
//           `loaded`, and posts every other frame to the main thread in
//           arrival order. It carries the audio thread mark.
// Members one thread writes and another reads are atomics (release on
// publish, acquire on read). The audio-side values (`audioInstance`,
// `audioMaxFrames`, `audioSampleRate`, the scratch planes) change only while
// the main side holds `processingLock` exclusively.
//
// The process ends through shutdown (or the immediate exits of a bad frame
// length and the parent watchdog), never by returning: statuses 0 (QUIT, end
// of input), 2 (a frame's length out of range), 3 (a write to the engine
// failed), 4 (the parent went away).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/formats/ara/ara_document.h"
#include "host/formats/format.h"
#include "host/platform/event_loop.h"
#include "host/session/channel.h"
#include "host/session/processing_lock.h"
#include "shared/lane/lane.h"

namespace zent::host {

// A ring of kept events, written by one thread and read inside the lock.
struct KeptEvents {
  static constexpr uint64_t kCapacity = 1024;
  ProcessEvent events[kCapacity];
  uint64_t read = 0;
  uint64_t write = 0;
};

// One producer's queue of parameter changes (22 bytes of change plus its
// sequence and global order stamp per entry).
struct ParamRing {
  static constexpr uint64_t kCapacity = 4096;
  struct Entry {
    uint64_t sequence;
    uint32_t id;
    double value;
    uint64_t order;
  };
  Entry entries[kCapacity];
  std::atomic<uint64_t> read{0};
  std::atomic<uint64_t> write{0};
  uint64_t lastSequence = 0;                   // producer only
  std::atomic<uint64_t> publishedSequence{0};  // read by SET_STATE
  std::atomic<uint64_t> discardUpTo{0};        // written by SET_STATE
  uint64_t discardSeen = 0;                    // consumer only
};

// A change merged per id, waiting for the next plug-in call.
struct PendingParam {
  ProcessEvent event;
  uint64_t sequence;
  uint64_t order;
  uint8_t ring;
};

class Session : public HostCallbacks, public ara::Events {
 public:
  Session(Channel* channel, platform::EventLoop* loop, std::vector<std::unique_ptr<Format>> formats);
  ~Session() override;

  // Main thread, once: HELLO, the 10 ms tick, the reader thread.
  void start();

  // Senders (any thread). A failed write posts shutdown(3) once, with a line
  // on standard error; the caller carries on.
  void sendPayload(uint16_t type, uint32_t id, const void* payload, size_t size);
  void sendPayload(uint16_t type, uint32_t id, const std::string& payload);
  void sendError(uint32_t id, const char* code, const std::string& message);
  void sendLog(int level, const std::string& message);

  // Main thread: one frame posted by the reader.
  void dispatch(uint16_t type, uint32_t id, const std::vector<uint8_t>& payload);
  // Main thread: ends the process with `status`; returns only when a
  // shutdown is already under way.
  void shutdown(int status);

  // The reader thread's body.
  void readFrames();
  // Reader thread: one PROCESS, answered with PROCESSED (or an ERROR).
  void process(uint32_t id, const uint8_t* data, size_t size);
  void awaitEarlierFrames();
  // RESET: on the reader thread once loaded, else answered on the main thread.
  void reset(uint32_t id);

  // Main thread: hands a loaded and activated plug-in to the audio side
  // under the exclusive lock, sizing the scratch planes, and marks the host
  // loaded.
  void publishInstance(std::unique_ptr<PluginInstance> plugin, double rate, uint32_t frames, bool renderOffline);

  // HostCallbacks.
  void paramChanged(uint32_t id, double value, int gesture) override;
  void paramsRescanned() override;
  void latencyChanged() override;
  void stateDirty() override;
  void editorResizeRequested(uint32_t width, uint32_t height) override;  // posts the change
  void editorClosed() override;                                         // posts closeEditor(0, false)
  void requestMainThreadCallback() override;
  void requestRestart() override;
  void requestProcess() override {}
  void requestParamFlush() override { paramFlushPending.store(true, std::memory_order_release); }
  void log(int level, const std::string& text) override;  // also ara::Events
  // ara::Events.
  void editsChanged() override { araEditsPending.store(true, std::memory_order_release); }
  void playbackRequest(const std::string& json) override;
  uint32_t addTimer(uint32_t periodMs, std::function<void()> fn) override;
  void removeTimer(uint32_t id) override;
  bool addFd(int fd, uint32_t flags, std::function<void(uint32_t)> fn) override;
  bool modifyFd(int fd, uint32_t flags) override;
  void removeFd(int fd) override;
  bool isMainThread() override;
  bool isAudioThread() override;

  // Parameter changes (rings 0 main, 1 reader, 2 lane thread) and state.
  void setParam(uint32_t id, const uint8_t* data, size_t size);
  void queueParamChange(int ring, uint32_t id, double value);
  void queueParamEvents(int ring, const ProcessEvent* events, size_t count);
  void drainParamRings();  // audio side, or main side holding the lock
  bool hasPendingParams() const;
  void flushParamsIfIdle();
  // The parameter list's JSON; publishes the sorted ids in paramIds when
  // they differ from the list in force (main thread).
  std::string paramsJson(const std::vector<ParamInfo>& params);

 private:
  void load(uint32_t id, const std::vector<uint8_t>& payload);
  // Binds clip access for LOAD; the reason it is off, or empty when bound.
  std::string bindAra(std::unique_ptr<PluginInstance>& plugin, Format& format, const std::string& path,
                      const std::string& uid, std::string& loadError);
  // ARA_MODEL, ARA_SAVE, ARA_RESTORE.
  void araModel(uint32_t id, const std::vector<uint8_t>& payload);
  void araSave(uint32_t id);
  void araRestore(uint32_t id, const std::vector<uint8_t>& payload);
  // The lane: attachment on the main thread, the lane thread's loop.
  void attachLane(uint32_t id, const std::vector<uint8_t>& payload);
  void sendLaneAttachedError(uint32_t id, const std::string& message);
  bool stopLaneThread();
  bool startLaneThread();
  void writeLanePrecision();
  void runLane(engine::live::Lane* active);
  void runSlot(engine::live::Lane& active, uint64_t number);
  // Editors: OPEN_EDITOR, CLOSE_EDITOR (replyAlways) and the id-0 notice
  // (EDITOR_CLOSED only when a window was really closed), EDITOR_OPENED, and
  // the window's resize by the user.
  void openEditor(uint32_t id, const std::vector<uint8_t>& payload);
  void closeEditor(uint32_t id, bool replyAlways);
  void sendEditorOpened(uint32_t id);
  void userResized(uint32_t width, uint32_t height);
  void paramText(uint32_t id, const std::vector<uint8_t>& payload);
  void getState(uint32_t id);
  void setState(uint32_t id, const std::vector<uint8_t>& bytes);
  void settleState();
  bool knownParam(uint32_t id) const;
  int64_t idleLimitNs() const;
  void tick();
  // Main thread: what audio threads left in the change and log rings.
  void drainNotificationRings();
  void sendParamChanged(uint32_t id, int gesture, double value);
  // Deactivates and activates the plug-in again with `edit` run between,
  // the audio side held off meanwhile.
  bool restart(const std::function<void()>& edit = {});
  void sendLatencyIfChanged();
  // The steps PROCESS shares with the lane thread.
  size_t gatherEvents(const uint8_t* events, uint32_t count, uint32_t frames);
  void queueWireParams(int ring, const uint8_t* events, uint32_t count);
  void keepNoteOffs(KeptEvents& ring, const uint8_t* events, uint32_t count);
  void runChunks(const uint8_t* payload, uint32_t frames, uint16_t inputs, uint16_t outputs, size_t eventCount);
  void writeProcessReply();

  Channel* channel;
  platform::EventLoop* loop;
  std::vector<std::unique_ptr<Format>> formats;
  std::thread::id mainThread;
  std::unique_ptr<ara::Document> araDocument;  // declared first: the instance is destroyed before it
  std::unique_ptr<PluginInstance> instance;
  std::unique_ptr<platform::EditorWindow> editor;  // the open editor's window, null when none
  uint32_t editorWidth = 0, editorHeight = 0;     // the size last agreed with the plug-in
  bool editorResizable = false;
  std::atomic<bool> araEditsPending{false};
  double sampleRate = 0.0;
  uint32_t maxFrames = 0;
  bool offline = false;
  std::atomic<bool> closing{false};
  std::atomic<bool> loaded{false};
  std::atomic<int32_t> pendingSetStates{0};
  // SET_PARAMs the reader handed to the main thread and it has not queued yet.
  std::atomic<int32_t> pendingMainParams{0};
  std::atomic<int64_t> lastProcessTime{0};
  std::atomic<bool> readerGone{false};
  std::atomic<uint64_t> droppedEvents{0};
  std::atomic<uint64_t> resetRequests{0};
  uint32_t sidechainChannels = 0;
  bool audioOffline = false;
  std::atomic<bool> sidechainWanted{false};
  std::atomic<uint64_t> sidechainRequests{0};
  ProcessingLock processingLock;
  PluginInstance* audioInstance = nullptr;
  uint32_t audioMaxFrames = 0;
  double audioSampleRate = 48000.0;
  std::vector<ProcessEvent> chunkEvents;
  std::vector<float> floatBuffers;
  std::vector<double> doubleBuffers;
  std::vector<MidiOutEvent> outputEvents;
  uint64_t outputEventCount = 0;
  uint64_t resetRequestsSeen = 0;
  KeptEvents keptEvents[2];  // 0: the PROCESS path, 1: the lane thread
  bool sidechainSeen = false;
  std::vector<uint8_t> processPayload;
  std::vector<uint8_t> inlinePayload;
  std::vector<uint8_t> processReply;
  size_t processReplySize = 0;
  std::atomic<bool> laneThreadRunning{false};
  std::atomic<bool> laneInUse{false};
  std::atomic<int64_t> laneChunkStart{0};
  uint32_t latencyFrames = 0;
  std::unique_ptr<engine::live::Lane> lane;
  std::thread laneThread;
  std::atomic<bool> laneStop{false};
  std::vector<std::unique_ptr<engine::live::Lane>> retiredLanes;  // behind threads left inside a chunk
  std::string title;
  std::atomic<bool> mainThreadCallbackPending{false};
  std::atomic<bool> restartPending{false};
  // Turns: an offline audio thread waits on turnCondition until the tick
  // has done what it asked (a restart, a side-chain change).
  std::mutex turnMutex;
  std::condition_variable turnCondition;
  std::atomic<uint64_t> mainTurnRequests{0};
  uint64_t mainTurnsSeen = 0;
  uint64_t mainTurnsDone = 0;  // under turnMutex
  uint64_t sidechainRequestsSeen = 0;
  uint64_t sidechainRequestsApplied = 0;  // under turnMutex
  bool sidechainActive = false;
  std::atomic<bool> latencyChangePending{false};
  std::atomic<bool> stateDirtyPending{false};
  std::atomic<bool> paramsResendPending{false};
  bool overflowWarned = false;
  uint64_t droppedEventsReported = 0;
  struct LogRecord {
    int32_t level;
    char text[252];
  };
  static constexpr uint64_t kLogRecords = 16;
  LogRecord logRing[kLogRecords];
  std::atomic<uint64_t> logRead{0}, logWrite{0};
  struct ChangeRecord {
    uint32_t id;
    int32_t gesture;
    double value;
  };
  static constexpr uint64_t kChangeRecords = 1024;
  ChangeRecord changeRing[kChangeRecords];
  std::atomic<uint64_t> changeRead{0}, changeWrite{0};
  ParamRing paramRings[3];
  std::atomic<uint64_t> paramOrder{0};
  std::vector<PendingParam> pendingParams;
  size_t pendingParamsSize = 0;
  std::atomic<int32_t> pendingParamsCount{0};
  std::atomic<bool> paramFlushPending{false};
  std::atomic<bool> paramQueueOverflowed{false};
  std::atomic<const std::vector<uint32_t>*> paramIds{nullptr};
  std::vector<std::unique_ptr<std::vector<uint32_t>>> paramIdLists;  // every list published, kept
  std::vector<ProcessEvent> flushEvents;
  std::atomic<uint32_t> stateGeneration{0};
  std::atomic<uint32_t> stateGenerationProcessed{0};
};

// The greeting: {"protocol":1,"version":"1.0.1","formats":[...],"os":"linux",
// "arch":"x64"} and, for HELLO, "pid" last.
std::string helloJson(const std::vector<std::unique_ptr<Format>>& formats, bool withPid);

// Marks the calling thread as one that calls the plug-in's audio functions.
void markAudioThread();

// Sets the calling thread's flush-to-zero and denormals-are-zero bits when
// either is clear.
void setDenormalsToZero();

}  // namespace zent::host
