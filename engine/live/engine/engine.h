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

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/click.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_sync.h"
#include "engine/live/engine/node_graph.h"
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

// The tracks' declick fade around a stop or locate.
struct TransportFade {
  int64_t at = -1;
  int64_t length = 0;
  double gainAtStart = 1.0;
  int64_t previousAt = -1;
  double previousGain = 1.0;
};

// Per-track node state the block path reads besides the node graph.
struct TrackNodeState {
  bool live = false;
  int32_t inputChannel = -1;
  int32_t inputChannels = 0;
  bool monitor = false;
  bool playback = false;
  bool autoInput = false;
  double inputGain = 1.0;
  int32_t selectedSlot = -1;
  std::vector<Processor*> extraProcessors;
  std::unique_ptr<dsp::Processor> inputStage;  // "zent-pre"
  std::vector<double> inputStageBuffers;       // 2 x 2 x block
};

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

  // What preparation built, for the block path and for tests.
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
  int64_t graphLatency() const { return latencyOfGraph; }
  int32_t fadeBlocks() const { return fade; }
  bool prepared() const { return ready; }
  const MidiSyncSetup& midiSync() const { return sync; }
  const DirectOutputs& directOutputs() const { return direct; }
  size_t listenFrames() const { return listenMix.size(); }
  int32_t startedWorkers() const { return lease ? lease->size() : 0; }

 private:
  bool prepareAll(const Graph& source, const std::vector<Source>* loaded, const std::vector<LiveTrackSetup>& setups,
                  const LiveEngineOptions& opts, std::string& error);
  bool setUpTrack(size_t t, const LiveTrackSetup* setup, std::string& error);
  std::vector<NodeTrack> describeTracks() const;
  void compensateLatency();
  void sizeRingsAndTaps();
  void sizeOutputs();
  void workerLoop(int32_t index);
  dsp::Processor* stageOf(int32_t track, int32_t code, int32_t part) const;

  LiveEngineOptions options;
  Graph graph;
  const std::vector<Source>* sources = nullptr;
  int32_t rate = 48000;
  bool ready = false;

  std::vector<TrackRuntime<T>> runtimes;
  std::vector<TrackNodeState> trackStates;
  MasterChain masterChain;
  std::vector<T> masterLeft, masterRight;
  Click click, countInClick;
  TempoMap tempo;
  MidiSyncSetup sync;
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
  int64_t aheadLimit = std::numeric_limits<int64_t>::max();
  int64_t block = 0;

  int64_t period = 0;
  int64_t spin = 0;

  alignas(64) std::atomic<uint32_t> wakeGeneration{0};
  alignas(64) std::atomic<bool> stopping{false};
  std::unique_ptr<WorkerLease> lease;
};

extern template class Engine<float>;
extern template class Engine<double>;

}  // namespace zent::engine::live
