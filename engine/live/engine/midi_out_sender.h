// Carries MIDI from the live engine to the outputs of a MidiOutSystem.
//
// The engine, on the device thread, only stores messages stamped with their
// audio frame into a lock-free ring (queueScheduled). The sender's own
// thread turns frames into steady-clock times with a clock estimator fed by
// the device client (addClockPair), holds the messages in a time-ordered
// heap, hands each to the system at its due time (or at once with its due
// time when the system takes timestamps), and keeps track of sounding notes
// and running clocks so that stop leaves no hanging note.
//
// Threads: queueScheduled and addClockPair have one producer each (the
// device thread), queueImmediate one (the command reader); each is a few
// stores, no lock, no allocation. prepare, openOutput, startThread and stop
// are called by the session's control thread. The system is only touched
// under the sender's mutex.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/midi_out_system.h"
#include "engine/mix/event_ring.h"

namespace zent::engine::live {

constexpr int kMaxMidiOutputs = 32;
// openOutput's failure when the system gives the sender no thread.
constexpr const char* kNoMidiOutThread = "cannot start the MIDI out thread";

struct MidiOutRecord {
  int32_t output = 0;
  uint32_t message = 0;  // status | data1 << 8 | data2 << 16
  int64_t frame = 0;     // INT64_MIN: as soon as possible
};

struct ClockPair {
  int64_t frame = 0;
  int64_t ns = 0;  // steady clock while the device client processed that frame
};

// Bytes of a packed message into `bytes`; 0 when it is not sendable (no
// status byte, 0xF0 or 0xF7).
int midiMessageLength(uint32_t message, uint8_t bytes[3]);

// Maps audio frames to steady-clock times: the smallest offset (time -
// frame * ns per frame) of the last 2 s of pairs, re-anchored on the last
// 250 ms when their minimum lies more than 2 ms above the older one.
class FrameClock {
 public:
  void reset(int rate);
  void add(int64_t frame, int64_t ns);
  bool empty() const { return held == 0; }
  int64_t timeOf(int64_t frame);

 private:
  static constexpr int kPairs = 1024;
  double nsPerFrame = 0.0;
  std::array<int64_t, kPairs> times{};
  std::array<double, kPairs> offsets{};
  int held = 0;
  int next = 0;
  int64_t windowStart = 0;
  bool cached = false;
  double offset = 0.0;
};

class MidiOutSender {
 public:
  using Factory = std::function<std::unique_ptr<MidiOutSystem>(std::string& error)>;

  MidiOutSender();
  ~MidiOutSender();
  MidiOutSender(const MidiOutSender&) = delete;
  MidiOutSender& operator=(const MidiOutSender&) = delete;

  // Stops, installs the factory and empties everything; the system is made
  // on the first openOutput.
  void prepareWithFactory(Factory factory, int rate, int64_t latencyFrames, bool realtime);
  // Makes the system at once from the one given.
  void prepare(std::unique_ptr<MidiOutSystem> system, int rate, long long latencyFrames, bool realtime);

  // The sender's index of the output, or -1 with error. An output already
  // asked for under this name returns its index. While the sender runs, the
  // first output starts its thread: when the system gives none, -1 with
  // kNoMidiOutThread (the output stays open, and a later call for it tries
  // the thread again).
  int openOutput(const std::string& name, std::string& error);
  // Marks the sender running; starts its thread once an output is open.
  // False when the system gives no thread (the sender stays marked running).
  bool startThread();
  // Joins the thread, drops what is queued and flushes the outputs, then
  // sends note-offs for sounding notes and Stop to started clocks.
  void stop();

  // Producers; a full ring drops the message and counts it in dropped.
  void queueScheduled(int output, uint32_t message, int64_t frame);
  void queueImmediate(int output, uint32_t message);
  void addClockPair(int64_t frame, int64_t ns);  // a full ring drops the pair

  uint64_t sent() const { return sentCount.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return droppedCount.load(std::memory_order_relaxed); }
  int outputs() const { return outputCount.load(std::memory_order_acquire); }

  // One pass of the thread at `nowNs`: the next due time, INT64_MAX when
  // nothing waits or there is no system.
  int64_t pump(int64_t nowNs);

 private:
  struct Pending {
    int64_t dueNs;
    uint64_t sequence;
    MidiOutRecord event;
  };
  struct OpenOutput {
    std::string name;
    MidiPort port;
  };

  bool ensureSystem(std::string& error);
  void sendOne(const MidiOutRecord& event, int64_t dueNs);
  // True unless the sender runs and its thread cannot start (error then
  // says so).
  bool threadRuns(std::string& error);
  void pushPending(const Pending& entry);
  Pending popPending();
  void senderMain();
  void queue(EventRing<MidiOutRecord>& ring, const MidiOutRecord& event);

  Factory factory;
  bool systemTried = false;
  std::string systemError;
  std::unique_ptr<MidiOutSystem> system;
  std::mutex mutex;
  std::vector<OpenOutput> opened;
  std::array<int32_t, kMaxMidiOutputs> systemIndex{};
  std::atomic<int32_t> outputCount{0};  // written under the mutex, read by producers
  bool running = false;
  bool realtime = false;
  int32_t rate = 1;
  int64_t latencyNs = 0;
  EventRing<MidiOutRecord> scheduled{8192};
  EventRing<MidiOutRecord> immediate{1024};
  EventRing<ClockPair> clockPairs{1024};
  FrameClock clock;
  std::vector<Pending> pending;  // a min-heap on (dueNs, sequence)
  uint64_t nextSequence = 0;
  std::vector<uint16_t> heldNotes;  // output * 128 + key: bit c while channel c sounds
  std::array<uint8_t, kMaxMidiOutputs> syncStarted{};
  std::atomic<bool> quit{false};
  std::atomic<uint64_t> droppedCount{0};
  std::atomic<uint64_t> sentCount{0};
  std::thread thread;
};

}  // namespace zent::engine::live
