// The live engine, one template over the mix sample type T (float for the
// 32-bit engine, double for the 64-bit one). T is the type of the track,
// bus and master mix buffers and of the block rings; the buffers handed out
// at the device boundary are double in both.
//
// prepare runs on the control thread and builds, in order: the options
// checks, the graph copy, the track runtimes and master chain (the offline
// mix engine's builders), the click, the node graph with its rings and
// plans, the live latency compensation, the meter taps, the scope, the
// per-thread scratch, the transport and the timing. Every buffer the block
// path touches is sized there.
//
// Failure sentences of prepare, in the order they are checked:
//   "the block must be from 1 to 8192 frames"
//   "threads must be from 1 to 64"
//   "ahead must be from 0 to 64 blocks"
//   "a negative input count"
//   "a setup for every track, or none"
//   "a clip names a source that is not loaded"
//   the sentences of buildInsertChains and buildMasterChain
//   "the click needs a beat over 10 ms and a bar of at least one beat"
//   "the click's segments have beats over 10 ms, bars of a beat or more and rising times"
//   "the reference names a source that is not loaded"
//   "track " N " has an empty insert"
//   "track " N ": a slot names a source that is not loaded"
//   "zent-pre is not in this engine"
//   "track " N ": the input stage has no parameter " NAME
//   "track " N " takes an input the device does not give"
//   "zent-scope is not in this engine"
//   "the graph has a loop"
//   "not enough memory for the live engine" (at any point)
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/instruments/synth/click.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/command_ring.h"
#include "engine/live/engine/engine_stats.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_generators.h"
#include "engine/live/engine/midi_sync.h"
#include "engine/live/engine/node_graph.h"
#include "engine/live/engine/scheduler.h"
#include "engine/live/engine/tempo_map.h"
#include "engine/live/engine/worker_pool.h"
#include "engine/mix/master_chain.h"
#include "engine/mix/meter_tap.h"
#include "engine/mix/track_io.h"
#include "engine/mix/track_runtime.h"

namespace zent::engine::live {

// Longest compensation or send delay a track gets (160 s at 48 kHz).
constexpr int64_t kMaxCompensation = 7'680'000;

// A node's output over `slots` blocks: planes[slot][side][frame].
template <typename T>
struct BlockRing {
  int32_t producer = -1;
  int32_t slots = 1;
  int32_t frames = 0;
  std::vector<T> planes;         // slots x 2 x frames, zero
  std::vector<uint8_t> silent;   // per slot, 1
};

// The tracks' declick fade around a stop or locate (the clips' jump fade).
using TransportFade = JumpFade;

// Per-track node state the block path reads besides the node graph; the
// track's commands change it on the thread that runs the track's node.
struct TrackNodeState {
  double graphAudible = 1.0;  // the graph's "audible"; a live mute puts 0 in the track's place
  bool live = false;
  int32_t inputChannel = -1;
  int32_t inputChannels = 0;
  bool monitor = false;
  bool playback = false;
  bool autoInput = false;
  double inputGain = 1.0;
  int32_t selectedSlot = -1;
  int64_t switchFrame = 0;  // the selected slot plays from this frame
  std::vector<Processor*> extraProcessors;
  std::unique_ptr<dsp::Processor> inputStage;  // "zent-pre"
  int32_t stagePhase = 0;                      // frames into its 128-frame grid
  std::vector<double> inputStageBuffers;       // 2 x 2 x block
};

// The count-in click's settings from the graph's click: on, and only the
// first beat and bar (a count-in follows no tempo change).
ClickSettings countInForm(const ClickSettings& click);

// Device channels that tracks drive directly: per channel its block
// buffer, whether a track uses it, the click's gain there and the talkback
// mark; per driving track its first channel, main ring and mono flag.
struct DirectOutputs {
  struct Feed {
    int32_t channel = 0;
    int32_t ring = -1;
    bool mono = false;
  };
  int32_t count = 0;
  std::vector<Feed> feeds;
  std::vector<double> buffers;  // count x block
  std::vector<uint8_t> used, talkback;
  std::vector<double> clickGain;
};

// Where one node's strip reads and writes this block: per pointer the ring
// it points into (-1 none), and the pointer lists its TrackIo reads.
template <typename T>
struct TrackWires {
  struct List {
    std::vector<int32_t> rings;
    std::vector<T*> left, right;
  };
  List inputs, leaks, insertKeys, keyMix, sends, surround;
  std::vector<List> routed;
  std::vector<T* const*> routedLeft, routedRight;
  int32_t outRing = -1;     // the main ring
  int32_t feedRing = -1;    // the track input node's feed
  int32_t tapRing = -1;     // the key other tracks read
  int32_t listenRing = -1, listenLevelRing = -1;
  std::vector<MeterTap*> sendMeters;
  TrackIo<T> io;
};

// One stretch the head of a split track hands to its tail.
struct HandOverPiece {
  int32_t segment = 0;
  int32_t offset = 0;   // within the segment
  int32_t frames = 0;
  int64_t position = 0;
  uint8_t playing = 0;
  int32_t width = 2;
};

constexpr int32_t kHandOverPieces = 32;

// The insert tap slots that "tap" commands move between inserts.
struct TapSlot {
  bool active = false;
  int32_t track = -1;
  int32_t insert = -1;
  uint32_t stamp = 0;
};

constexpr int32_t kTapSlots = 16;

// Time spent in one node kind of a track (or the master): total and the
// largest single run since the statistics stamp last changed.
struct alignas(64) CostRecord {
  std::atomic<uint64_t> totalNs{0};
  std::atomic<uint64_t> largestNs{0};
  std::atomic<uint64_t> stamp{0};
};

template <typename T>
class Engine final : public LiveEngine {
 public:
  Engine();
  ~Engine() override;

  bool prepare(const Graph& graph, const std::vector<Source>* sources, const std::vector<LiveTrackSetup>& setups,
               const LiveEngineOptions& options, std::string& error) override;
  bool start(std::string& error) override;
  void stop() override;
  void process(const double* const* inputs, double* left, double* right) override;

  int32_t outputCount() const override { return graph.bedChannels >= 2 ? graph.bedChannels : 0; }
  double* outputChannel(int32_t channel) override;
  int32_t directOutputCount() const override { return direct.count; }
  double* directOutput(int32_t channel) override;
  bool directOutputTalkback(int32_t channel) const override;
  int32_t threadCount() const override { return options.threads; }
  int32_t parameterIndexByName(int32_t track, int32_t code, const std::string& name, int32_t part) const override;
  dsp::Processor* processorAt(int32_t track, int32_t code, int32_t index) override;
  void resetProcessors() override;
  std::string trackId(int32_t track) const override;
  std::vector<int32_t> trackSplitInserts() const override;
  std::vector<std::vector<float>> insertPeakCosts() const override;
  TransportState transportAt() const override;
  bool planPending() const override { return pending; }
  void crossfadeFrom(const CrossfadeSource* source) override;
  uint64_t skippedBlocks() const override;
  uint64_t threadStats(int32_t thread) const override;
  instruments::InstrumentTrack* trackInstrument(int32_t track) override;
  AutomationState* trackState(int32_t track) override;
  int64_t trackPlanValue(int32_t track) const override;
  bool trackSlot(int32_t track, int32_t& slot, int64_t& frame) const override;
  bool trackWindow(int32_t track, int64_t& start, int64_t& end) const override;
  void takeOver(const LiveEngine& previous) override;
  const MeterBoard* meterTable() const override { return &telemetryState.board; }
  uint64_t lateBlocks() const override { return telemetryState.load.late.load(std::memory_order_relaxed); }
  const MidiSyncSetup* midiSyncSetup() const override { return ready ? &sync : nullptr; }
  MidiGenerators* midiGenerators() override { return ready ? &generators : nullptr; }
  // Unsigned arithmetic wraps: each total counts on from the given one.
  void carryCounters(uint64_t late, uint64_t waits, uint64_t skipped) override {
    telemetryState.load.late.store(late, std::memory_order_relaxed);
    waitsBefore.store(waits - scheduler.aheadWaits(), std::memory_order_relaxed);
    skippedBefore.store(skipped - ownSkippedBlocks(), std::memory_order_relaxed);
  }
  uint64_t aheadWaits() const override {
    return scheduler.aheadWaits() + waitsBefore.load(std::memory_order_relaxed);
  }

  // What preparation built, for the block path and for tests.
  MasterChain& masterStages() { return masterChain; }
  Processor* midiTarget(size_t track) const { return track < midiTargets.size() ? midiTargets[track] : nullptr; }
  const NodeGraph& nodeGraph() const { return nodes; }
  const std::vector<BlockRing<T>>& blockRings() const { return rings; }
  const std::vector<TrackRuntime<T>>& trackRuntimes() const { return runtimes; }
  std::vector<TrackRuntime<T>>& trackRuntimes() { return runtimes; }
  const std::vector<TrackNodeState>& trackNodes() const { return trackStates; }
  const std::vector<MeterTap>& trackTaps() const { return taps; }
  const MeterTap& masterTap() const { return master; }
  const TransportState& transport() const { return current; }
  int64_t periodNs() const { return period; }
  int64_t spinNs() const { return spin; }
  bool spinsToDeadline() const { return spinToDeadline; }
  int64_t graphLatency() const { return latencyOfGraph; }
  int32_t fadeBlocks() const { return fade; }
  bool prepared() const { return ready; }
  const MidiSyncSetup& midiSync() const { return sync; }
  const DirectOutputs& directOutputs() const { return direct; }
  size_t listenFrames() const { return listenMix.size(); }
  int32_t startedWorkers() const { return lease ? lease->size() : 0; }
  const Scheduler& scheduling() const { return scheduler; }
  Scheduler& scheduling() { return scheduler; }
  int64_t currentBlock() const { return block; }
  const std::array<TapSlot, kTapSlots>& tapSlots() const { return tapTable; }
  int64_t recordFrom() const { return windowFrom; }
  int64_t recordTo() const { return windowTo; }
  const Graph& graphCopy() const { return graph; }
  // The tap slot a node's insert writes into, -1 none.
  int32_t insertTap(int32_t node, int32_t insert) const;

 private:
  friend struct CommandEffects<T>;  // the commands' effects (engine_commands.cpp)

  bool prepareAll(const Graph& source, const std::vector<Source>* loaded, const std::vector<LiveTrackSetup>& setups,
                  const LiveEngineOptions& opts, std::string& error);
  bool setUpTrack(size_t t, const LiveTrackSetup* setup, std::string& error);
  std::vector<NodeTrack> describeTracks() const;
  void compensateLatency();
  void prepareInsertCosts();
  void sizeRingsAndTaps();
  void sizeOutputs();
  dsp::Processor* stageOf(int32_t track, int32_t code, int32_t part) const;
  // Per track: its node description, its input node (-1 none) and the
  // index of its first send tap.
  struct WireShape {
    std::vector<NodeTrack> described;
    std::vector<int32_t> inputNode;
    std::vector<size_t> firstSendTap;
  };
  void wireTracks();
  void wireNode(TrackWires<T>& w, size_t t, const WireShape& shape);

  // The block path (engine_block.cpp).
  static void runNode(void* self, int32_t node, int64_t b, int32_t thread, int64_t startNs);
  void processNode(int32_t node, int64_t b, int32_t thread, int64_t startNs);
  void runTrack(int32_t node, int64_t b, int32_t thread);
  void runSplitHead(size_t t, int64_t b, int32_t thread);
  void runSplitTail(int32_t node, int64_t b, int32_t thread);
  void runTrackInput(int32_t node, int64_t b, int32_t thread);
  void runSum(int32_t node, int64_t b);
  bool trackIdle(size_t t, const TransportSegment* segments, int32_t count, int64_t b) const;
  void pointWires(TrackWires<T>& w, int64_t b, int32_t offset);
  void liveInput(size_t t, TrackIo<T>& io, int32_t offset);
  void slotHead(size_t t, TrackIo<T>& io) const;
  void stageStripFeed();
  void runInputStage(size_t t, int32_t frames);
  T* plane(int32_t ring, int64_t b, int32_t side);
  bool silentAt(int32_t ring, int64_t b) const;
  void openRing(int32_t ring, int64_t b);
  void finishOutputs(double* left, double* right, int64_t b);
  void applyListenOverlay(int64_t b, double* left, double* right);
  // The metronome and the count-in into the click buffer, added to the
  // main pair (engine_click.cpp).
  void renderClick(int64_t b, double* left, double* right);
  void addClickToDirectOutputs();

  // Statistics and telemetry (engine_stats.cpp).
  void prepareStatistics();
  void pointTelemetry(TrackWires<T>& w, int32_t node, size_t t, int64_t b, int32_t offset);
  void readStageMeters(size_t t);
  void storeProcessorMeters(dsp::Processor& p, int32_t entry);
  void finishMasterChain(int64_t elapsedNs);
  void collectMeters(int64_t b);
  void publishBlockStatistics(int64_t blockStart, int64_t b);
  void closeCostWindow();
  uint64_t ownSkippedBlocks() const;

  // Commands (engine_commands.cpp).
  void drainCommands(int64_t b);
  void drainNode(int32_t node, size_t t);
  void applyNodeCommand(size_t t, int32_t node, const LiveCommand& c);
  void applyTap(const TapCommand& tap);
  void applySlot(const SlotCommand& choice, int64_t b);
  void forward(const LiveCommand& c);
  bool deliverMidi(size_t t, const MidiCommand& m, int64_t frame);
  void queueStageParameter(size_t t, int32_t stage, int32_t parameter, int32_t part, int32_t steps, double value,
                           double from);

  // MIDI out, sync, generators, automation and the reference (engine_services.cpp).
  void prepareLiveServices();
  void runMidiServices(int64_t b);
  void echoMidi(size_t t, uint32_t message, int64_t frame, int64_t length);
  void sendChainMidiOut();
  bool acceptsMidi(size_t t) const;
  int32_t playGenerated(size_t t, uint32_t message, int64_t frame);
  bool offerToArpeggiator(const MidiCommand& m, int64_t b);
  void applyRepeat(const RepeatCommand& r, int64_t b);
  void captureTrackAutomation(size_t t, const TransportSegment* segments, int32_t count);
  void applyReferenceStage(double* left, double* right, int64_t b);

  LiveEngineOptions options;
  Graph graph;
  const std::vector<Source>* sources = nullptr;
  int32_t rate = 48000;
  bool ready = false;

  std::vector<TrackRuntime<T>> runtimes;
  std::vector<TrackNodeState> trackStates;
  // Per track: the outboard plug-in that takes the track's MIDI (the first
  // instrument, or MIDI effect not bypassed), null when none.
  std::vector<Processor*> midiTargets;
  MasterChain masterChain;
  std::vector<T> masterLeft, masterRight;
  instruments::Click click, countInClick;
  std::vector<float> clickBuffer;  // block frames, mono
  TempoMap tempo;
  MidiSyncSetup sync;
  MidiGenerators generators;
  std::unique_ptr<AutomationState[]> automation;  // per track
  uint8_t preRoll = 0;
  const Source* reference = nullptr;
  std::unique_ptr<dsp::Processor> scope;
  int32_t scopeReset = -1;
  std::vector<double> scopeCapture, scopeSecond;

  NodeGraph nodes;
  std::vector<BlockRing<T>> rings;
  std::vector<MeterTap> taps;        // per track
  MeterTap master, output;
  std::vector<MeterTap> sendTaps, inputTaps, deviceInputTaps;
  std::vector<MixScratch<T>> scratch;  // per thread
  std::vector<T> zeroPlane;
  std::vector<T> stripPlanes;     // the audition signal of the block, 2 x block
  int32_t stripChannels = 0;      // 0 when silent this block
  int32_t auditionTrack = -1;
  DirectOutputs direct;
  std::vector<double> extraOutputs;  // outputCount x block
  std::vector<T> listenMix, listenLeft, listenRight;  // block each with a listen bus

  TransportState current, planned;
  bool pending = false;
  int64_t planStart = 0;
  int32_t fade = 1;
  int64_t latencyOfGraph = 0;
  int64_t outputFadePlanBlock = -1;
  double outputFadeGain = 1.0;
  TransportFade trackFade;
  int64_t countInEndBlock = -1;
  int64_t countInOffset = 0;
  int64_t countInFrames = 0;
  int32_t countInBeatsLeft = 0;
  int64_t windowFrom = -1, windowTo = -1;
  std::array<TapSlot, kTapSlots> tapTable{};
  uint32_t tapStamp = 0;
  std::vector<std::vector<int32_t>> insertTaps;  // per node, per insert: slot or -1
  int64_t aheadLimit = std::numeric_limits<int64_t>::max();
  int64_t block = 0;

  int64_t period = 0;
  int64_t spin = 0;
  bool spinToDeadline = false;

  std::vector<TrackWires<T>> wires, tailWires, inputWires;  // per track
  std::vector<HandOverPiece> pieces;      // per track x slot x kHandOverPieces
  std::vector<int32_t> pieceCounts;       // per track x slot
  std::vector<uint8_t> expectedValid;     // per track: the next block continues this one
  std::vector<int64_t> expected;
  std::unique_ptr<CommandRing<LiveCommand>[]> nodeCommands;
  const double* const* currentInputs = nullptr;
  int32_t inputCountForNodes = 0;
  std::vector<double> inputScratch;       // per thread: 2 x block, the live input planes
  bool scopeArmed = false;
  std::unique_ptr<CostRecord[]> trackCosts, tailCosts;
  // Every insert slot of every track in one list (tracks in order, from
  // insertOffsets[track]): its cost figure in microseconds per block, read
  // by other threads, and its timer's total when the last window closed.
  std::unique_ptr<std::atomic<float>[]> insertCosts;
  std::vector<int64_t> insertTimerTotals;
  std::vector<size_t> insertOffsets;
  std::atomic<uint64_t> statisticsStamp{0};
  EngineStatistics<T> telemetryState;
  // The counts of the engines this one took over from, less its own until then.
  std::atomic<uint64_t> waitsBefore{0};
  std::atomic<uint64_t> skippedBefore{0};

  Scheduler scheduler;
  std::unique_ptr<WorkerLease> lease;
};

extern template class Engine<float>;
extern template class Engine<double>;

}  // namespace zent::engine::live
