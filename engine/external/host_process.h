// The engine's client for one zent-plugin-host process: starts the program
// with --serve on two pipes, waits for its HELLO, loads one plug-in (with the
// shared-memory lane the host attaches to), files the host's replies for
// waiting callers, turns its notifications into HostEvent records, can watch
// an ExternalInsert with a watchdog thread, and ends the host with fixed
// limits.
//
// Every wait is bounded: replies are waited for up to the caller's limit and
// no longer than the reader lives; frames go out on a non-blocking pipe that
// gives up after 10 s without progress; teardown asks with QUIT, kills after
// about 2 s, waits about 5 s more and then stops the reader itself, so a
// silent host or one whose children keep its pipe open never holds the
// caller.
//
// Threads: launch, the requests and the destructor on control threads (any
// number at once); the reader thread delivers event kinds 0-4, the watchdog
// thread kinds 5-8. Launch failures: "the host's pipes could not be made
// (N)", "zent-plugin-host could not start (N)", "zent-plugin-host did not
// say HELLO", "zent-plugin-host did not answer LOAD", "LOADED is not JSON:
// ...", "this zent-plugin-host does not take an audio lane", the host's
// ERROR message or "the plug-in did not load", "zent-plugin-host answered
// LOAD with frame N".
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shared/json/json.h"

namespace zent::engine::live {

class ExternalInsert;

struct HostLaunchOptions {
  std::string hostPath;
  std::string format;
  std::string path;
  std::string uid;
  std::string title;
  double sampleRate = 48000.0;
  uint32_t maxFrames = 128;
  bool offline = false;
  std::string lane;          // empty: no lane
  double loadTimeout = 60.0;  // seconds
  uint32_t precision = 64;   // 32 or 64
};

struct HostReply {
  uint32_t id = 0;
  uint16_t type = 0;
  std::vector<uint8_t> payload;
};

// 0 LOG, 1 PARAM_CHANGED, 2 LATENCY, 3 STATE_DIRTY, 4 EDITOR_CLOSED; the
// watchdog's 5 host exited, 6 insert stalled, 7 answers again, 8 stopped.
struct HostEvent {
  int32_t kind = 0;
  std::string text;
  int32_t parameterId = 0;
  double value = 0.0;
};

using HostEventCallback = std::function<void(const HostEvent&)>;

// A peer's number as an integer of [lo, hi]: truncated, held to the range,
// 0 for NaN.
int64_t clampedPeerNumber(double value, int64_t lo, int64_t hi);

class HostProcess {
 public:
  static std::unique_ptr<HostProcess> launch(const HostLaunchOptions& options, std::string& error);
  // What launch does once the host runs: greets and loads over the host's
  // standard input (toHost) and output (fromHost), which the client takes
  // over. `pid` is the host's process, or 0 when no child of this process
  // serves them (the client then neither asks it to quit nor waits for it).
  static std::unique_ptr<HostProcess> connect(int toHost, int fromHost, pid_t pid, const HostLaunchOptions& options,
                                              std::string& error);
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  bool sendFrame(uint16_t type, uint32_t id, const void* payload, size_t size);
  bool sendText(uint16_t type, uint32_t id, const std::string& text);
  // Takes the first reply with that id; false when `seconds` pass or the
  // reader has ended first.
  bool waitReply(uint32_t id, uint16_t& type, std::vector<uint8_t>& payload, double seconds);
  // True once the host has exited, with the worded exit.
  bool reapExit(std::string& text);
  bool isRunning();
  void kill();

  bool setState(const std::vector<uint8_t>& state, std::string& error, double seconds);
  bool getState(std::vector<uint8_t>& state, std::string& error, double seconds);
  // No reply is awaited; a refusal comes back as a kind 0 event.
  bool setParameter(uint32_t id, double value);
  bool openEditor(const std::string& title, std::string& error, double seconds);
  bool attachLane(const std::string& lane, bool offline, std::string& error, double seconds);
  bool detachLane(std::string& error, double seconds);

  // Installs the callback and binds the insert; the first call starts the
  // watchdog thread with `limitSeconds`, later calls keep its limit.
  void startWatchdog(ExternalInsert* insert, HostEventCallback callback, double limitSeconds);

  pid_t processId() const { return pid; }
  const JsonValue& loadedReply() const { return loaded; }
  uint32_t pluginLatency() const { return latency.load(std::memory_order_acquire); }

 private:
  struct Threads {
    std::condition_variable replyArrived;  // with stateMutex
    std::thread reader;
    std::thread watchdog;
  };
  HostProcess();
  uint32_t newRequest();
  // A request that waits for its reply: sends, then waits. False when the
  // send fails or no reply comes.
  bool request(uint16_t type, const std::string& payload, uint16_t& replyType, std::vector<uint8_t>& reply,
               double seconds);
  void readFrames();
  void fileFrame(uint16_t type, uint32_t id, std::vector<uint8_t>& payload);
  void deliverEvent(const HostEvent& event);
  bool writeAll(const void* data, size_t size, int patienceMs);
  void watch(double limitSeconds);

  pid_t pid = 0;
  int toHost = -1;
  int fromHost = -1;
  int stopReader = -1;  // eventfd that ends the reader's polls
  JsonValue loaded;
  std::atomic<uint32_t> latency{0};
  std::atomic<int32_t> nextRequestId{2};
  std::mutex writeMutex;
  bool writeBroken = false;  // with writeMutex: a frame was cut short
  std::mutex stateMutex;
  std::vector<HostReply> replies;
  std::set<uint32_t> awaited;  // ids of requests whose reply is still expected
  bool readerEnded = false;
  bool reaped = false;
  std::string exitText;
  HostEventCallback eventCallback;
  ExternalInsert* watchedInsert = nullptr;
  std::atomic<bool> closing{false};
  std::atomic<bool> stoppedByWatchdog{false};
  std::unique_ptr<Threads> threads;
};

}  // namespace zent::engine::live
