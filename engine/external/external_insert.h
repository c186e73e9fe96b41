// One plug-in of another maker as the engine sees it: a live processor that
// plays the plug-in in a zent-plugin-host process through a shared-memory
// lane (shared/lane/lane.h).
//
// Each block is cut into chunks of at most the lane's chunk size. Per chunk
// the insert gathers the chunk's events, fills the next lane slot, rings the
// doorbell and builds its output from the host's answer `bridgeLatency`
// frames later (latency bridge), within the block (synchronous) or after
// waiting for it (offline, a render). A host that is late, stalled, dead or
// failed never holds the audio path past its limits: missing frames are
// silence, and a stalled or dead host's insert crossfades over 128 frames to
// its own input delayed by the insert's whole latency.
//
// States: 0 "connecting" (no answer yet), 1 "running", 2 "stalled" (the host
// stopped consuming; the input passes), 3 "dead" (the host is gone; the input
// passes; final), 4 "failed" (a render's host missed its time limit; silence;
// final).
//
// Threads: make, prepare, makeDelayRing and unlinkLaneOnceAttached run on
// control threads before or beside playback; process, setPosition,
// setSideChain, adoptDelayRing and the event operations on the one thread
// that runs the insert, which never allocates or locks there; its only
// system calls are the doorbell post, the wake-word wait and, offline, 20 us
// sleeps. `dead` is set from any thread; stats and latency read from any
// thread. The destructor runs once no thread runs the insert.
//
// Failures of make: "the bridge's latency is at most 1,048,576 frames" or the
// lane's sentence.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/stream/processor.h"
#include "engine/stream/processor_tempo.h"
#include "shared/frames/process_event.h"
#include "shared/lane/lane.h"

namespace zent::engine::live {

class ExternalSlot;

enum BridgeMode : uint32_t {
  kLatencyBridge = 0,  // live: the output is read bridgeLatency frames later, never waited for
  kSynchronous = 1,    // live: the output is waited for within the block; no bridge latency
  kOffline = 2,        // render: waits up to timeLimitNs, bound to no block deadline
};

enum ExternalState : int32_t {
  kExternalConnecting = 0,
  kExternalRunning = 1,
  kExternalStalled = 2,
  kExternalDead = 3,
  kExternalFailed = 4,
};

// "connecting", "running", "stalled", "dead" or "failed".
const char* externalStateName(int32_t state);

struct BridgeOptions {
  uint32_t mode = kLatencyBridge;
  int32_t bridgeLatency = -1;   // frames; negative: two chunks; at most 1,048,576
  int64_t minWaitNs = -1;       // synchronous: shortest wait; negative: a quarter chunk
  int64_t spinNs = -1;          // negative: 30,000
  int64_t extraSpinNs = 0;      // spin after a full-length sleep; <= 0 none
  int64_t marginNs = -1;        // negative: adaptive from 100,000
  int64_t timeLimitNs = 20'000'000'000;  // offline: one wait's limit
  std::atomic<uint8_t>* abortFlag = nullptr;  // offline: shared by a render's inserts
  int32_t slots = 8;
  int32_t eventsPerChunk = 512;
  int32_t maxPluginLatency = 32768;
  double stallAfterAnswerSeconds = 0.5;
  double stallBeforeAnswerSeconds = 2.0;
  double tempo = 120.0;
  uint32_t meterNumerator = 4;
  uint32_t meterDenominator = 4;
};

struct ExternalInsertStats {
  int32_t state = 0;
  uint64_t chunksSent = 0;
  uint64_t missedChunks = 0;
  uint64_t lateFrames = 0;
  uint64_t stalls = 0;
  uint64_t droppedEvents = 0;
  uint64_t nonFiniteSamples = 0;
  uint32_t hostLatency = 0;
  uint32_t hostPrecision = 0;
  uint64_t midiLost = 0;
};

// The dry delay ring: two planes of one power-of-two length.
struct DelayRing {
  std::vector<double> left, right;
  uint32_t mask = 0;
  int32_t capacity = 0;  // the largest plug-in latency it compensates
};

// Records the makers give: automation points and clip notes, their frames
// already multiplied by the insert's oversampling factor.
struct ExternalAutomationPoint {
  int64_t frame = 0;
  uint32_t id = 0;
  double value = 0.0;
};
struct ClipNote {
  int64_t start = 0;
  int64_t length = 0;
  uint8_t key = 0;
  uint8_t velocity = 0;
  uint8_t channel = 0;
};

// The automation and notes one graph gives an instance.
struct AutomationRecord {
  struct NoteEvent {
    int64_t frame = 0;
    uint32_t message = 0;
  };
  std::vector<ExternalAutomationPoint> points;  // by frame, stable
  uint64_t pointCursor = 0;
  std::vector<uint32_t> ids;            // distinct, ascending
  std::vector<double> lastSent;         // per id; NaN at first
  std::vector<uint8_t> chased;          // per id
  std::vector<NoteEvent> notes;         // by frame, note-offs first at a tie
  uint64_t noteCursor = 0;
};

// Takes the points (stable by frame) into the record; control thread.
void setAutomation(AutomationRecord& record, const std::vector<ExternalAutomationPoint>& points);
// Takes the notes as note-on/note-off pairs into the record; control thread.
void setNotes(AutomationRecord& record, const std::vector<ClipNote>& notes);

class alignas(64) ExternalInsert final : public Processor {
 public:
  // maxFrames becomes the chunk (1 to 8192). Null with a sentence on failure.
  static std::unique_ptr<ExternalInsert> make(const BridgeOptions& options, int32_t maxFrames,
                                              std::string& error);
  ~ExternalInsert() override;  // closes the lane

  void prepare(int32_t maxFrames, int32_t channels, double rate) override;
  void process(const double* const* inputs, double* const* outputs, int32_t frames) override;
  void setPosition(int64_t frame, bool playing) override;
  void setMeter(int32_t numerator, int32_t denominator, double bpm) override;
  void setTempoMap(const TempoMapPoint* points, int32_t count) override;
  void setSideChain(const double* left, const double* right) override;
  bool queueMidi(uint32_t message, int64_t length) override;
  int32_t takeMidiOut(const MidiOutEvent** events) override;
  bool addMidi(uint32_t message, int32_t frame) override;
  void setParameter(int32_t id, double value) override;
  // bridgeLatency plus the host's plug-in latency once a host attached,
  // else the declared one.
  int32_t latency() const override;
  bool isIdle() const override { return false; }

  ExternalInsertStats stats() const;
  // Removes the lane's names once a host has attached (control thread).
  void unlinkLaneOnceAttached();
  // A ring covering a plug-in latency of `latency` frames (control thread).
  DelayRing makeDelayRing(int32_t latency) const;
  // Takes a bigger ring over (audio thread, no allocation); the old planes
  // leave in `ring`.
  void adoptDelayRing(DelayRing& ring);

  Lane& lane() const { return *laneHandle; }
  bool attached() const { return laneWord(laneHandle->header().hostPid).load(std::memory_order_relaxed) != 0; }
  int32_t bridgeFrames() const { return static_cast<int32_t>(bridgeLatency); }
  int32_t chunk() const { return chunkFrames; }
  // The wake margin the synchronous wait uses now, in ns (read it while no
  // thread runs the insert).
  int64_t wakeMarginNs() const { return marginNs; }

  // Set by the maker after make (any thread may read it).
  std::atomic<int32_t> declaredLatency{0};
  uint8_t bypass = 0;
  double songStart = 0.0;  // seconds; a render's start on the song
  std::atomic<uint8_t> dead{0};
  std::atomic<int32_t> delayCapacityShown{0};
  ExternalSlot* activeSlot = nullptr;  // the slot that plays the insert (its thread)
  AutomationRecord* automation = nullptr;
  AutomationRecord ownAutomation;  // the render's
  bool chaseRequest = false;
  // The tap through which the active slot's output reaches the other slots.
  std::vector<double> tapLeft, tapRight;
  int32_t tapWrite = 0, tapRead = 0;

 private:
  ExternalInsert() = default;
  void handOverChunk(const double* const* inputs, double* const* outputs, int32_t n, int32_t o);
  void zeroChunk(double* const* outputs, int32_t n, int32_t o);
  bool waitForOutput(uint64_t needed, int64_t limitNs);
  bool abortSet() const;
  bool takeAbort();  // true when this insert is the first to abort the render
  bool decidePass(int64_t now);
  void assemble(const double* const* inputs, double* const* outputs, int32_t n, int32_t o, bool pass);
  // Events (external_events.cpp).
  void transportChange();
  void gatherEvents(int32_t n, int32_t o, int64_t p);
  void chunkTransport(int64_t p, double& chunkTempo, double& beat, uint32_t& num, uint32_t& den);
  void takeHostMidi(int32_t n, int32_t o, bool pass, int64_t d);
  void allNotesOff();
  void chase(int64_t p);
  bool pushEvent(uint32_t kind, uint32_t id, double value, int32_t offset);
  void pushMidi(uint32_t message, int32_t chunkOffset, int32_t blockOffset);
  void putMidiOut(int32_t offset, uint32_t message);

  BridgeOptions options;
  std::unique_ptr<Lane> laneHandle;
  uint32_t bridgeLatency = 0;
  int32_t chunkFrames = 1;
  uint32_t ringFrames = 0;
  uint32_t slotCount = 2;
  double sampleRate = 48000.0;
  int32_t channels = 2;

  double tempo = 120.0;
  uint16_t meterNumerator = 4, meterDenominator = 4;
  TempoMapPoint tempoMap[128];
  int32_t tempoCount = 0;
  int32_t tempoCursor = 0;
  int64_t frameCounter = 0;
  int64_t position = 0;
  uint8_t playing = 0, wasPlaying = 0;
  int64_t expectedPosition = INT64_MIN;

  uint64_t sentChunks = 0;
  uint64_t lastConsumed = 0;
  uint8_t answered = 0;
  int64_t progressFrames = 0;
  int64_t progressTime = 0;
  int64_t minWaitNs = 0, spinNs = 30000, marginNs = 100000;

  double dryMix = 0.0;
  std::vector<double> hostLeft, hostRight;  // chunkFrames each
  DelayRing ring;
  const double* sideChainLeft = nullptr;
  const double* sideChainRight = nullptr;

  // Events and MIDI.
  std::vector<zent::host::ProcessEvent> chunkEvents;
  int32_t eventCount = 0;
  int32_t carriedCount = 0;
  struct Change {
    int32_t id;
    double value;
  };
  Change changes[256];
  int32_t changeCount = 0;
  struct Queued {
    uint32_t message;
    int64_t duration;
  };
  Queued queued[256];
  uint32_t queuedHead = 0, queuedCount = 0;
  struct Scheduled {
    uint32_t message;
    int64_t frame;
  };
  Scheduled noteOffs[128];
  int32_t noteOffCount = 0;
  MidiOutEvent blockMidi[2048];
  int32_t blockMidiCount = 0;
  std::vector<MidiOutEvent> sentLog;
  int32_t sentLogCount = 0;
  uint16_t heldNotes[16][128] = {};
  uint8_t outputNotes[16][128] = {};
  Scheduled midiDelay[4096];
  uint32_t midiDelayHead = 0, midiDelayCount = 0;
  MidiOutEvent midiOut[2048];
  int32_t midiOutCount = 0;
  uint64_t midiRead = 0;
  uint8_t lastPass = 0;

  // Counters.
  std::atomic<int32_t> state{kExternalConnecting};
  std::atomic<uint64_t> chunksSent{0}, missedChunks{0}, lateFrames{0}, stalls{0}, droppedEvents{0},
      nonFiniteSamples{0}, midiOutLost{0};

  friend class ExternalSlot;
};

}  // namespace zent::engine::live
