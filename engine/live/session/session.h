// The live session: the one object a `live` run plays with. It owns the
// options it started with, the graph generations (each a LiveEngine with
// the graph it was built from), the audio device and the device's client
// Session::Host (session_host.h), the source slots, the MIDI out sender,
// the reference ring and the scope processor.
//
// Threads:
// - the live command's main thread: start, the accessors, publishTelemetry,
//   stop, captureToFile;
// - the command reader thread: commands, which push onto the current
//   engine's command ring under `mutex`;
// - the device thread: only Session::Host::process and dropout, which never
//   allocate, lock, wait or make a system call; other threads reach it
//   through atomics and sequence-counted records.
//
// Locks, never two held at once: `mutex` (generations, pending, every push
// onto an engine's ring, every read of the current engine off the device
// thread), `deviceMutex` (every call on the open device), `bridgesMutex`
// (the plug-in bridges and their dead flags), `midiRoutesMutex`.
//
// Start failures come back as one sentence with a short code in
// `errorCode`: "session" before the backend is chosen, "backend" while it is
// made, then the device's failure kind ("missing", "busy", "rate",
// "channels", "format", "buffer", "exclusive", "permission", "backend", or
// "other"). Start sentences of this layer:
//   "the session has started"
//   "too many sources"
//   "the session holds too many audio files"
//   path " is at " R " Hz, the graph at " G " Hz"
//   "a third-party plug-in's bridge cannot change while it plays (instance <n>)"
//   "the bridge's latency is at most 1,048,576 frames" and the lane's
//   "zent-scope is not in this engine"
//   "not enough memory for the capture (--capture-seconds)"
//   "not enough memory for the live session"
// and the engine's, the telemetry and trace files', the device layer's and the device's own sentences.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/external/external_insert.h"
#include "engine/external/external_slot.h"
#include "engine/foundations/audio/output_target.h"
#include "engine/graph/graph.h"
#include "engine/live/devices/click_train.h"
#include "engine/live/devices/device.h"
#include "engine/live/devices/round_trip.h"
#include "engine/live/engine/command_ring.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/midi_out_sender.h"
#include "engine/live/engine/reference_ring.h"
#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"
#include "engine/live/session/preview_mixer.h"
#include "engine/live/session/preview_queue.h"
#include "engine/live/session/session_options.h"
#include "engine/live/session/source_loader.h"
#include "engine/live/session/transport_plan.h"
#include "engine/mix/source_files.h"
#include "engine/processors/processor.h"
#include "engine/stream/source.h"
#include "shared/audio/audio.h"

namespace zent::engine::live {

class HardwareInsert;

// A MIDI output a generation opened: for a track (its id) or for the
// graph's "clock" or "mtc" sync; `output` is -1 with `error` when it did not
// open.
struct SessionMidiRoute {
  std::string track;
  std::string sync;  // "clock", "mtc", or empty for a track
  std::string port;
  int32_t output = -1;
  std::string error;
};

// One graph generation: the graph, its per-track live records, the inserts
// the session plays for it and the engine built from them. `engine` is
// declared last so that it goes first.
struct Generation {
  int32_t number = 0;
  Graph graph;
  std::vector<TrackLiveSettings> tracks;
  std::vector<int32_t> sourceSlots;  // the slots it holds, each once
  int64_t loaderToken = 0;
  std::vector<std::unique_ptr<HardwareInsert>> hardwareInserts;
  std::vector<std::unique_ptr<ExternalSlot>> externalSlots;  // over the session's bridges
  std::vector<SessionMidiRoute> midiRoutes;                  // the MIDI outputs it opened
  std::unique_ptr<LiveEngine> engine;

  Generation();
  ~Generation();
};

// What a graph swap did; the "graph" reply prints it.
struct GraphSwapResult {
  bool ok = false;
  std::string error;
  uint32_t generation = 0;
  int64_t atBlock = -1;
  int32_t preroll = 0;
  int32_t catchUp = 0;
  int32_t tries = 0;
  int32_t jumps = 0;
  int32_t fade = 0;
  bool faded = false;
  int32_t loaded = 0;
  double loadMs = 0.0;
  double prepareMs = 0.0;
  double prerollMs = 0.0;
  double totalMs = 0.0;
  double snapshotMs = 0.0;
  double armMs = 0.0;
  std::vector<SourceCut> cutSources;  // the new graph's sources cut short, once admitted
};

// The ping of an in-session measure: the device outputs played (outs 1 or
// 2 from out) and the inputs recorded (ins from in).
struct PingChannels {
  int32_t out = 0;
  int32_t outs = 2;
  int32_t in = 0;
  int32_t ins = 2;
};

// What an in-session measure found; `ok` once the train was played and
// analysed.
struct MeasureReply {
  bool ok = false;
  RoundTripResult result;
  int32_t channel = -1;
  DeviceDescription device;
};

// One plug-in bridge as the "external" events report it.
struct BridgeStatus {
  int64_t instance = 0;
  ExternalInsertStats stats;
  uint32_t bridgeLatency = 0;
};

// Carries per-insert figures of the playing graph over to a new one: one
// value per insert of each track of `next`, -1 by default; an insert takes
// the value of the first insert of the same id, kind, stage and
// oversampling on the first track of `previous` with its track's id.
std::vector<std::vector<float>> matchInserts(const Graph& previous, const std::vector<std::vector<float>>& previousValues,
                                             const Graph& next);

// The transport position at any block, before or after the state's anchor:
// held while stopped, wrapped into the loop both ways, held at the stop-at
// frame going forwards.
int64_t transportFrameAt(const TransportState& state, int64_t block, int32_t blockFrames);

class Session {
 public:
  class Host;
  static constexpr int32_t kSourceSlots = 4096;

  Session();
  ~Session();  // stop(), then the members in reverse order
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Main thread, once. `audios`, when given, replaces the graph's source
  // files (entry i becomes slot i). False with a sentence and errorCode.
  // The graph's sources whose files were cut short are left in startCuts.
  bool start(Graph graph, const SessionOptions& options, std::string& error, std::vector<Audio>* audios);
  // Stops the device, the engines and MIDI out; nothing unless started.
  // Never fails; a second call does nothing.
  void stop();

  // Command reader thread: replaces the graph that plays with `graph`
  // without stopping the device (the new engine takes over at an exact
  // block and crossfades for 10 ms). On any failure the old graph plays on.
  // Failure sentences: "the session has not started", the rate mismatch
  // "the graph is at R Hz and the device at D Hz", the admission's, the
  // insert builder's, the engine's, "the device is not running",
  // "the new graph took no transport", "the new graph took no locate",
  // "the machine is too busy to hand the graph over while it records; the
  // graph that plays stays", "the new graph could not catch up with the
  // device; the graph that plays stays", "the device stopped asking for
  // audio", "the device kept ahead of the new graph".
  GraphSwapResult swapGraph(Graph graph);
  // Builds the generation's hardware inserts and plug-in slots from its
  // graph and lists them in its track records. A plug-in instance plays
  // through the session's bridge for it, made here when it has none
  // (`newInstances` gets those). False with "a third-party plug-in's bridge
  // cannot change while it plays (instance <n>)" or the bridge's own
  // sentence; bridges made before a failure stay in `bridges`.
  bool buildInserts(const Graph& graph, Generation& generation, std::vector<int64_t>& newInstances,
                    std::string& error);
  // Plug-in bridges (session_bridges.cpp), each under bridgesMutex alone.
  // reportLanes hands the new instances' lanes to options.onLanes;
  // waitForHosts waits up to options.hostWaitSeconds for hosts to take
  // them (polling every 1 ms; a late host is no error), then removes the
  // names of every attached lane; pruneBridges destroys the bridges no
  // generation (playing or parked) names; closeLanes tells every host the
  // engine side has gone (the stop).
  void reportLanes(const std::vector<int64_t>& newInstances);
  bool addPluginSlot(const Graph& graph, const Insert& insert, TrackLiveSettings& settings, Generation& generation,
                     std::vector<int64_t>& newInstances, std::string& error);
  void waitForHosts(const std::vector<int64_t>& newInstances);
  void pruneBridges();
  void closeLanes();
  // Every bridge in instance order, its lane's names removed once attached.
  std::vector<BridgeStatus> bridgeStats();

  // Command reader thread: plays click bursts on device outputs while the
  // transport stands, records device inputs in step and reports the round
  // trip. False with "the session has not started", "the engine has no
  // inputs (--inputs)", "the device stopped calling back while measuring",
  // "Stop the transport before measuring.", "the interface has no such
  // output or input for this ping", "the device was lost while measuring: "
  // + its message, or (with `ok` set) the two sentences for bursts that did
  // not come back or came back at different times.
  bool measure(const ClickTrainSettings& settings, MeasureReply& reply, std::string& error, const PingChannels* ping);
  // Starts a preview voice; a strip audition (voice 6) must name a track of
  // the playing graph that is open for one. False with the queue's sentence
  // or "track <id> is not open for an audition in the graph that plays".
  bool audition(const PreviewRequest& request, std::string& error);
  // The current engine's latency in frames and its processed blocks; both
  // 0 when no generation plays.
  void engineTiming(int64_t& latencyFrames, int64_t& blocks);

  // Accessors (any thread; for reports).
  int32_t generation();            // 0 when no generation plays
  int64_t blocksDone() const;      // device periods run
  bool inputDenied();              // the open device refused its input
  int64_t silentInputFrames() const;
  int64_t signalPeriods() const;   // periods in which an input was non-zero
  int64_t captureFrames() const;   // frames captured so far
  int64_t captureCapacity() const; // capture length in frames, 0 without
  DeviceDescription deviceDescription();  // all zero without a device
  DeviceStatus deviceStatus();            // default without a device
  void threadCount(int32_t& count);       // left alone when no engine plays
  // The current engine; call with `mutex` held. Null when none plays.
  LiveEngine* currentEngine();

  // Once a second from the main loop: the session summary into the
  // telemetry file and the trace.
  void publishTelemetry();
  // False without a trace ring (also after the stop).
  bool setTraceLevel(uint8_t level);
  // Writes what the host captured as a 64-bit float WAV at the current
  // generation's rate (48000 without one), to the output resolved when the
  // command started (output_target.h). False with the writer's sentence.
  bool captureToFile(const OutputTarget& target, std::string& error);

  // The output stage's flags word (mute 1, dim 2, mono 4, fold 16, phones
  // 32, dry 64), stored in one store for the device thread.
  void setOutput(bool mute, bool dim, bool mono, bool duck, bool fold, bool phones, bool dry);
  // Pushes a queued command on the current engine's ring (a window is kept
  // for the next generations first). False with the reason: "no graph
  // plays", "the loop starts before frame 0", "the loop is shorter than a
  // block (<n> frames)", "the position is before frame 0" or "the queue is
  // full".
  bool queueCommand(const LiveCommand& command, std::string& reason);
  // Pushes a stage parameter change by the parameter's name. False with
  // "no graph plays", "no such stage parameter" or kQueueRefused (a full
  // ring).
  bool setStageParameter(int32_t track, int32_t stage, const std::string& name, std::string& error, int32_t part,
                         double value, double glideFrom, bool glide);
  // The talkback switches, clamped to their ranges (a negative input is 0);
  // `on` is stored last. Nothing without a host.
  void setTalkback(bool on, int32_t input, double level, double dim, double room);
  // Places programme channel i on output map[i] for the entries given; the
  // other channels keep theirs. False with "speakers: at most 16 channels",
  // "speakers: each channel's output is 0 to 63" or "speakers: two channels
  // on output <n>" (counted from 1); an empty map changes nothing.
  bool setSpeakers(const std::vector<int32_t>& map, std::string& error);
  // Programme channels the output stage placed at its last layout change.
  int32_t speakerFit();
  // Appends a reference switch to the reference ring; false when it is full.
  bool setReference(bool on, double gain, double seconds);
  // Chooses a track's slot by ids (an empty slot id: none) from `delay`
  // frames on. False with "no graph plays", "no track <id> plays",
  // "track <id> has no slot <slot> in the graph that plays" or
  // "the queue is full"; an unknown track with no slot is no failure.
  bool setSlot(const std::string& track, const std::string& slot, int64_t delay, std::string& error);
  // Counts a loudness meter reset and queues it; false with the reason,
  // "no graph plays" or "the queue is full" (the count grows either way).
  bool resetLoudness(std::string& reason);
  // Plays a MIDI message on the track that takes keys as `track`. False with
  // "no graph plays", "no track takes keys as <id>" or "the queue is full".
  bool sendMidi(const std::string& track, int32_t message, std::string& error, int64_t length, double pitch);
  // Note repeat of a key on a track (an empty id: every track lets go).
  // False with "no graph plays", "no track takes keys as <id>" or
  // "the queue is full".
  bool setRepeat(const std::string& track, int32_t message, std::string& error, double perBeat, double swing);
  // Marks an external plug-in instance dead; false: no bridge plays it.
  bool killExternal(int64_t instance);
  // Opens the MIDI outputs the generation's graph names (tracks' "midiOut"
  // ports, then its sync's clock and time code outputs) into its route list,
  // gives its engine the sync outputs (at most 32 of each), and returns one
  // output index per graph track, -1 where none is opened.
  std::vector<int32_t> openMidiRoutes(Generation& generation);
  // Makes the generation's routes the ones the "midi-out" line describes;
  // called once it plays (under midiRoutesMutex, no other lock held).
  void publishMidiRoutes(const Generation& generation);
  // The host's published transport (the source loader's reader): false
  // before anything was published or when no steady copy was read in
  // 1,000 attempts.
  bool readTransport(TransportPlan& plan) const;

  // Source slots (source_slots.cpp). admitSources gives every source of the
  // graph a slot (shared by key with other generations, opened through the
  // loader otherwise), rewrites the graph to slot numbers and counts the
  // generation as a user. `cuts`, when given, gets the graph's sources
  // whose files were cut short, in graph order. False with "the session
  // holds too many audio files", the loader's sentence or the rate mismatch.
  // Until registerSourceUses, the loader holds no source whole that it was
  // not asked to (a failure lifts that).
  bool admitSources(Graph& graph, std::vector<int32_t>& generationSlots, std::vector<int32_t>& newSlots,
                    int32_t& newCount, std::string& error, std::vector<SourceCut>* cuts = nullptr);
  // Hands the generation's clip uses to the loader under a new key and waits
  // for the audio its first blocks need. The sources the graph must hold
  // whole (instrument samples) are first summed and weighed against the
  // smaller of machineRoom() and memoryRoom() (memory_limit.h), less what
  // whole loads still read: false with "the graph's sources need N MB held
  // whole; there are M MB" when they do not fit. From then on the loader
  // chooses other sources to hold whole again (admitSources holds those off).
  bool registerSourceUses(Generation& generation, const Graph& graph, const std::vector<int32_t>& newSlots,
                          std::string& error);
  // Gives a retired generation's slots back; those no generation holds are freed.
  void releaseSources(const std::vector<int32_t>& slots);

  // Members, in the order they are built.
  SessionOptions options;
  alignas(64) MidiOutSender midiOut;
  std::vector<SessionMidiRoute> midiRoutes;  // the playing generation's, under midiRoutesMutex
  std::mutex midiRoutesMutex;
  std::vector<Source> sources;           // kSourceSlots slots
  std::map<std::string, int32_t> sourceIndex;
  std::vector<int32_t> sourceUsers;      // generations holding each slot
  std::vector<std::string> sourceKeys;   // empty: the slot is free
  SourceLoader loader;                   // over `sources`
  int64_t loaderRequests = 0;
  std::vector<std::unique_ptr<Generation>> generations;  // the last one plays
  std::unique_ptr<Generation> pending;   // a replaced generation awaiting retirement
  std::mutex mutex;
  ReferenceRing reference;
  PreviewMixer previewMixer;
  PreviewQueue previews{previewMixer};
  std::unique_ptr<dsp::Processor> scope;
  std::map<int64_t, std::unique_ptr<ExternalInsert>> bridges;  // by plug-in instance
  std::mutex bridgesMutex;
  double loudnessResets = 0.0;
  LiveCommand lastWindow;
  int32_t nextGeneration = 1;
  std::unique_ptr<Host> host;
  std::unique_ptr<Device> device;
  std::mutex deviceMutex;
  TelemetryFile telemetry;
  TraceRing trace;
  uint64_t loaderStatsSeen[2] = {0, 0};  // missing frames and missed reads last traced
  std::vector<double> scratchLeft, scratchRight, scratchSilence;
  std::vector<const double*> scratchInputs;
  std::unique_ptr<ClickTrain> measureTrain;  // playing, or waiting to be freed
  int64_t measureEndPeriod = 0;
  std::string errorCode;
  std::vector<SourceCut> startCuts;  // written by start, read by its caller after it
  std::atomic<bool> started{false};
  // Held by a graph swap from start to end and by the stop before it stops
  // anything, so the two never touch the generations at once. Always taken
  // before any other lock.
  std::mutex swapMutex;
  int32_t swapBuilds = 0;  // engine builds of the swaps so far (catchUpHook)

 private:
  struct SwapRun;
  bool buildSwapEngine(SwapRun& run, Generation& generation, std::string& error);
  bool catchUpAndArm(SwapRun& run, Generation& generation, std::string& error);
  void retireGeneration(std::unique_ptr<Generation> generation, bool stopEngine);
  bool retireMeasureTrain();
};

// queueCommand's refusals and push on a given engine, without the session
// mutex and without keeping the window.
bool pushLiveCommand(LiveEngine& engine, const LiveCommand& command, std::string& reason);

// The error of a command that the engine's queue refused; the line carries
// the reason beside it.
inline constexpr const char* kQueueRefused = "refused or the queue is full";

// Gives the engine the sender and each track's MIDI-out route from the
// list (-1 past its end).
void bindMidiRoutes(LiveEngine& engine, MidiOutSender& sender, const std::vector<int32_t>& routes);

// The name of the device's last open-failure kind; "other" when unnamed.
std::string deviceErrorCode(Device& device);

}  // namespace zent::engine::live
