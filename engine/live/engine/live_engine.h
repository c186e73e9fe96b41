// The real-time graph engine of a live session, in 32- or 64-bit mix
// precision (Engine<float>, Engine<double>; see engine.h).
//
// One engine is made per graph generation: the session makes it with
// makeLiveEngine, prepares it with a graph on its control thread, starts
// its workers and hands it to the device thread, which calls process once
// per block. A graph change prepares a second engine while the first plays.
//
// prepare sizes everything the block path touches; after it process
// neither allocates, locks nor makes system calls. Failures come back as
// one sentence; a failed engine is only destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/graph/graph.h"
#include "engine/live/engine/automation_capture.h"
#include "engine/live/engine/command_ring.h"
#include "engine/live/engine/hardware_sends.h"
#include "engine/live/engine/live_midi_out.h"
#include "engine/live/engine/transport.h"
#include "engine/processors/processor.h"
#include "engine/stream/processor.h"
#include "engine/stream/source.h"

namespace zent::instruments {
class InstrumentTrack;
}

namespace zent::engine::live {

class LiveEngine;
class CaptureSink;
struct MidiGenerators;
struct MidiSyncSetup;
class TelemetryFile;
struct MeterBoard;
struct ReferenceRing;

// The previous generation's block while a graph hand-over crossfades.
struct CrossfadeSource {
  const double* left = nullptr;
  const double* right = nullptr;
  LiveEngine* previous = nullptr;  // may be null
  int32_t elapsed = 0;             // hand-over frames played before this block
  int32_t total = 0;               // the hand-over's length in frames
};

// The session's audition signal for one period, which the engine hands to
// the track whose audition flag is set (written by the preview mixer before
// the engine runs).
struct StripFeed {
  const float* left = nullptr;
  const float* right = nullptr;
  int32_t channels = 0;  // 0: silent this period
  int64_t from = std::numeric_limits<int64_t>::max();
  int64_t until = std::numeric_limits<int64_t>::min();
};

struct LiveEngineOptions {
  int32_t block = 64;             // frames per block, 1 to 8192
  int32_t threads = 1;            // device thread + workers, 1 to 64
  int32_t ahead = 4;              // blocks the workers may render early, 0 to 64
  uint8_t skipIdle = 1;           // idle tracks may skip a block
  uint8_t realtimeWorkers = 0;    // workers run in a RealtimeScope
  int32_t inputChannels = 0;      // device input channels handed to process
  // How long a worker with nothing to claim spins before it sleeps, while
  // the block is unfinished. Negative: a quarter of the period, at most
  // 250 us, and, when the process may run on at least as many CPUs as it
  // has threads, up to the block's deadline (its start plus half the period).
  int32_t spinMicroseconds = -1;
  TransportState initialTransport;
  int32_t generation = 0;
  int64_t firstBlock = 0;         // number of the engine's first block
  uint8_t instrumentPreRoll = 0;
  uint8_t declickOnStop = 0;
  uint8_t cutMode = 1;            // 0 off, 1 measured, 2 always: splitting insert chains
  // Per track, per insert: measured microseconds per block; negative or
  // missing means no estimate.
  std::vector<std::vector<float>> insertCostEstimates;
};

// What the session knows about a track beyond the graph.
struct LiveTrackSetup {
  bool live = false;              // the track's node must follow the device
  int32_t input = -1;             // device input channel feeding it, -1 none
  bool monitor = true;
  bool muted = false;             // muted by the "mute" command: starts as with audible 0, settled
  std::vector<Processor*> extraProcessors;   // run by the track's node; never null
  std::vector<Processor*> insertProcessors;  // one per outboard insert, in insert order
  std::vector<HardwareInsert*> hardware;     // the hardware inserts among them
};

class LiveEngine {
 public:
  LiveEngine();
  virtual ~LiveEngine();
  LiveEngine(const LiveEngine&) = delete;
  LiveEngine& operator=(const LiveEngine&) = delete;

  // Builds the engine for the graph (stopping any workers first). `sources`
  // must outlive the engine's use. False with a sentence.
  virtual bool prepare(const Graph& graph, const std::vector<Source>* sources,
                       const std::vector<LiveTrackSetup>& setups, const LiveEngineOptions& options,
                       std::string& error) = 0;
  // Leases threads - 1 workers for a prepared engine. False with
  // "cannot start the engine's worker threads" when a thread cannot be
  // made; the workers that did start are stopped again.
  virtual bool start(std::string& error) = 0;
  // Stops and releases the workers; nothing when none run.
  virtual void stop() = 0;
  // One block on the device thread: inputs (inputChannels planes or null),
  // the main pair out.
  virtual void process(const double* const* inputs, double* left, double* right) = 0;

  virtual int32_t outputCount() const = 0;          // bed channels, 0 without a bed
  // Block buffer of output channel 2 <= channel < outputCount, else null.
  virtual double* outputChannel(int32_t channel);
  // Device channels that tracks drive directly ("hw"), and their block
  // buffers for 2 <= channel < count when some track drives the channel.
  virtual int32_t directOutputCount() const;
  virtual double* directOutput(int32_t channel);
  virtual bool directOutputTalkback(int32_t channel) const;
  virtual int32_t threadCount() const = 0;          // the threads option
  // A stage's parameter index by name, -1 when there is no such track, stage
  // or parameter; sets nothing. Codes: -2 the track's input stage, other
  // negatives its own processor, 2k insert slot k's processor (part n >= 1:
  // the n-th processor of its chain), 2k + 1 slot k's shell; a part other
  // than 0 is refused except for 2k.
  virtual int32_t parameterIndexByName(int32_t track, int32_t code, const std::string& name, int32_t part) const = 0;
  // A processor of a live track node, by the same codes (index as part);
  // null otherwise.
  virtual dsp::Processor* processorAt(int32_t track, int32_t code, int32_t index) = 0;
  // Activates every insert processor played outside the engine's own DSP.
  virtual void resetProcessors();
  // Always false here: no platform hook demotes a worker.
  virtual bool workersDemoted() const;
  // Both engines answer false; the session queues the message instead.
  virtual bool takeMidiDirect(int32_t track, uint32_t message);
  virtual std::string trackId(int32_t track) const = 0;  // empty past the last track
  virtual std::vector<int32_t> trackSplitInserts() const = 0;  // per track, -1 not split
  virtual std::vector<std::vector<float>> insertPeakCosts() const = 0;
  // The transport as the device thread sees it at the current block.
  virtual TransportState transportAt() const = 0;
  virtual bool planPending() const = 0;
  // Device channels that hardware-insert sends use (the largest out +
  // channels), and the block of channel 2 <= j < count when an insert sends
  // there, else null.
  virtual int32_t hardwareSendCount() const;
  virtual double* hardwareSendChannel(int32_t channel);
  // Device thread: stages the block for the scope, blended with the previous
  // generation during a hand-over (null: this engine alone), and runs it.
  virtual void crossfadeFrom(const CrossfadeSource* source);
  // Nodes that skipped an idle block, over all threads, counting on from
  // the engine taken over.
  virtual uint64_t skippedBlocks() const;
  // Nodes run by thread 0 (the device thread) to threads - 1; 0 otherwise.
  virtual uint64_t threadStats(int32_t thread) const;
  virtual instruments::InstrumentTrack* trackInstrument(int32_t track);
  // The track's automation writing state (its event ring is the session's
  // to read) and the frame its capture times count from; null and 0 past
  // the last track.
  virtual AutomationState* trackState(int32_t track);
  virtual int64_t trackPlanValue(int32_t track) const;
  // The track's selected slot and the frame it plays from; false with none.
  virtual bool trackSlot(int32_t track, int32_t& slot, int64_t& frame) const;
  // The track's slot playback window; false past the last track.
  virtual bool trackWindow(int32_t track, int64_t& start, int64_t& end) const;
  // Copies slot selections and windows from the previous generation through
  // slotMaps (device thread, at the hand-over).
  virtual void takeOver(const LiveEngine& previous);
  // The meter history, tuner and tap capture rings the telemetry publishes
  // (null before preparation).
  virtual const MeterBoard* meterTable() const;
  // The clock and time code setup, the arpeggiators and note repeat (null
  // before preparation), and the late-block, ahead-wait and skipped-block
  // counts taken over at a hand-over: from then on each counts on from the
  // given total, and what this engine counted before is left out.
  virtual const MidiSyncSetup* midiSyncSetup() const;
  virtual MidiGenerators* midiGenerators();
  virtual void carryCounters(uint64_t late, uint64_t waits, uint64_t skipped);
  // Blocks that took longer than the block period; ahead waits. Both count
  // on from the engine taken over.
  virtual uint64_t lateBlocks() const;
  virtual uint64_t aheadWaits() const;

  // The session's side of the command ring (any thread, one at a time):
  // false when the ring is full.
  bool pushCommand(const LiveCommand& command) { return commands.push(command); }
  // Reports for the session (one reader).
  bool takeReport(MidiReport& report) { return reports.pop(report); }
  // Takes the frame at which the transport stopped by its stop-at, -1 none.
  int64_t takeStopAt() { return stopAtMailbox.exchange(-1); }

  // A processor of this engine that takes over the state of one in the
  // engine it replaces (written by the session before a hand-over).
  struct ProcessorPair {
    dsp::Processor* next = nullptr;
    dsp::Processor* previous = nullptr;
  };
  std::vector<ProcessorPair> processorPairs;
  // Per track: the track of the replaced engine it continues (-1 none); per
  // MIDI-out route: the replaced engine's route with the same port (-1 none).
  std::vector<int32_t> trackMap, routeMap;
  struct SlotMap {
    int32_t previousTrack = -1;
    std::vector<int32_t> slots;  // per previous slot: the slot here, -1 gone
  };
  std::vector<SlotMap> slotMaps;      // written by the session before a hand-over
  CommandRing<LiveCommand> commands;  // 256 records
  CommandRing<MidiReport> reports;    // 256 records
  std::atomic<int64_t> stopAtMailbox{-1};
  std::atomic<uint64_t> nonFinite{0};
  std::atomic<int64_t> blocksDone{0};
  // The transport prepare set up, anchored at the engine's first block, and
  // the first block the device plays from this engine (prepare sets the
  // first block; a graph swap sets the block it hands over at). Written
  // before the engine plays; read by the printer of its events.
  TransportState preparedTransport;
  int64_t heardFrom = 0;
  bool handOver = false;              // the device client crossfades into this engine
  CaptureSink* captureSink = nullptr; // the take recorder, told of every block first
  LiveMidiOut midiOut;                // the session's MIDI out queue, routes and sync ports
  TelemetryFile* telemetry = nullptr; // set by the session; null: nothing is published
  std::atomic<uint64_t> dropouts{0};  // the device client's dropouts while this engine played
  ReferenceRing* referenceRing = nullptr;  // the session's reference state; null: no reference stage
  const StripFeed* stripFeed = nullptr;    // the audition signal; null: none
  HardwareSends hardwareSends;             // sized by prepare

  // Per track, the name its MIDI is addressed by (set by prepare): the
  // instrument's "keys" id when it has keys, else the track's id when a
  // plug-in takes its MIDI, else empty.
  std::vector<std::string> midiAddressNames;
  int32_t blockFrames = 64;
  int64_t outputLatency = 0;
  int32_t liveNodeCount = 0;
  int32_t aheadNodeCount = 0;
  // The device hears this engine (MIDI out, automation capture, the take
  // recorder); flipped at a hand-over while workers may read it.
  std::atomic<bool> heard{true};
  std::atomic<const char*> workersClass{"not started"};

  // Frees the 64-byte aligned block makeLiveEngine allocated.
  static void operator delete(void* block);
};

// The deadline of the block any engine of the process started last
// (steady-clock ns, half a period in): a hint for inserts that wait.
int64_t liveBlockDeadline();

// Makes Engine<float> for precision 32, else Engine<double>, in a 64-byte
// aligned, zero-filled block.
void makeLiveEngine(std::unique_ptr<LiveEngine>& out, int32_t precision);

// Test seam: how the engine makes its built-in processors ("zent-pre",
// "zent-scope"); null restores the registry.
using LiveProcessorFactory = std::unique_ptr<dsp::Processor> (*)(const char* name, size_t length);
void setLiveProcessorFactory(LiveProcessorFactory factory);

}  // namespace zent::engine::live
