/*
 * Builds a live engine from a graph and starts and stops its worker threads. prepare copies the
 * graph, makes insert chains, track states, delay lines, the node graph, rings, meter taps and
 * output buffers in that order, then wires each track's node to its rings and hands the nodes to
 * the scheduler. Each step reads what earlier ones made, so the order matters, and ready turns
 * true only at the end. start then leases threads that run the scheduler's loop, and stop gives
 * them back. The remaining methods look things up by index, answering an index out of range with
 * null, -1, false or an empty value, or carry slot state over from a previous engine.
 */
#include "engine/live/engine/engine.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

#include "engine/graph/graph_memory.h"
#include "engine/live/engine/engine_memory.h"
#include "engine/mix/insert_chains.h"
#include "engine/mix/lanes.h"
#include "engine/mix/latency_plan.h"
#include "engine/registry/registry.h"
#include "engine/stream/processor_tempo.h"
#include "shared/realtime/realtime_scope.h"

namespace zent::engine::live {

namespace {

// One factory for the whole process, shared by both engine types; null means dsp::createProcessor
// makes the built-ins.
std::atomic<LiveProcessorFactory> processorFactory{nullptr};

// The pointer is loaded once, so the null test and the call see the same factory even if another
// thread swaps it in between. The callers here check the result for null.
std::unique_ptr<dsp::Processor> makeBuiltIn(const char* name) {
  const LiveProcessorFactory f = processorFactory.load();
  return f != nullptr ? f(name, std::strlen(name)) : dsp::createProcessor(name, std::strlen(name));
}

bool fail(std::string& error, std::string text) {
  error = std::move(text);
  return false;
}

std::string trackText(size_t t) { return "track " + std::to_string(t); }

// Used on latencies, so that a negative figure counts as none and never shortens a sum.
int64_t positive(int64_t v) { return v > 0 ? v : 0; }

// The first outboard plug-in of the track that takes MIDI: an instrument, or
// a MIDI effect that is not bypassed.
template <typename T>
Processor* midiTargetOf(const Track& track, const TrackRuntime<T>& runtime) {
  // Inserts and runtime slots are matched by index, so the walk ends with the shorter list. The
  // first match wins, and a bypassed instrument still counts.
  for (size_t i = 0; i < track.inserts.size() && i < runtime.slots.size(); ++i) {
    const Insert& insert = track.inserts[i];
    Processor* p = runtime.slots[i].external;
    if (p == nullptr || !insert.outboard || insert.hardware) continue;
    if (insert.plugin.instrument || (insert.plugin.midi && !insert.plugin.bypass)) return p;
  }
  return nullptr;
}

}  // namespace

// Takes effect for processors made from now on; those an engine already holds stay as they are.
void setLiveProcessorFactory(LiveProcessorFactory factory) { processorFactory.store(factory); }

template <typename T>
Engine<T>::Engine() {
  graph.rate = 48000;
  graph.sync.rate = 25.0;
}

// The function the workers run holds this, so they are given back before the members go.
template <typename T>
Engine<T>::~Engine() {
  stop();
}

// Workers are stopped and ready is cleared before anything is replaced. After a failure the engine
// stays not ready: start leases nothing and the block counters answer 0. Running out of memory
// becomes an error text like the other failures.
template <typename T>
bool Engine<T>::prepare(const Graph& source, const std::vector<Source>* loaded,
                        const std::vector<LiveTrackSetup>& setups, const LiveEngineOptions& opts,
                        std::string& error) {
  stop();
  ready = false;
  try {
    return prepareAll(source, loaded, setups, opts, error);
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory for the live engine");
  }
}

template <typename T>
bool Engine<T>::prepareAll(const Graph& source, const std::vector<Source>* loaded,
                           const std::vector<LiveTrackSetup>& setups, const LiveEngineOptions& opts,
                           std::string& error) {
  // The casts make one unsigned comparison test both ends: a block of 0 gives -1, which wraps to
  // 4294967295 and is refused, while 8192 gives 8191 and passes. ahead has no 1 taken off, because
  // 0 is allowed there.
  if (static_cast<uint32_t>(opts.block - 1) >= 8192u) return fail(error, "the block must be from 1 to 8192 frames");
  if (static_cast<uint32_t>(opts.threads - 1) >= 64u) return fail(error, "threads must be from 1 to 64");
  if (static_cast<uint32_t>(opts.ahead) >= 65u) return fail(error, "ahead must be from 0 to 64 blocks");
  if (opts.inputChannels < 0) return fail(error, "a negative input count");
  // setUpTrack is handed &setups[t] for each track, so a list of another length would be read past
  // its end or matched to the wrong tracks.
  if (!setups.empty() && setups.size() != source.tracks.size()) {
    return fail(error, "a setup for every track, or none");
  }
  // What the tracks and nodes take is counted before any is made.
  if (!tracksFitInMemory(source.tracks.size(), liveEngineBytes<T>(source, setups, opts), error)) return false;

  options = opts;
  blockFrames = opts.block;
  const int32_t n = opts.block;
  graph = source;
  // Only the pointer is kept, and reference below points into the same list, so the loaded sources
  // must outlive their use by this engine. The graph, by contrast, is a copy that can be changed
  // freely.
  sources = loaded;
  rate = graph.rate;
  fade = transportFadeBlocks(rate, n);
  outputFadePlanBlock = -1;
  outputFadeGain = 1.0;
  trackFade = TransportFade{};

  const size_t sourceCount = loaded != nullptr ? loaded->size() : 0;
  for (Track& track : graph.tracks) {
    for (Clip& clip : track.clips) {
      // A null list counts as zero sources, so a graph with even one clip then fails here.
      if (clip.source < 0 || static_cast<size_t>(clip.source) >= sourceCount) {
        return fail(error, "a clip names a source that is not loaded");
      }
      prepareLane(clip.gain);
    }
    prepareTrackLanes(track);
  }

  ExternalTable external;
  if (!setups.empty()) {
    for (const LiveTrackSetup& s : setups) external.push_back(s.insertProcessors);
  }
  // Fills runtimes, which almost everything below reads: widths, slots, instruments and delay
  // lines. Without setups the external table is passed as null rather than as an empty table.
  if (!buildInsertChains(graph, n, runtimes, error, setups.empty() ? nullptr : &external)) return false;
  std::vector<HardwareInsert*> hardware;
  for (const LiveTrackSetup& s : setups) hardware.insert(hardware.end(), s.hardware.begin(), s.hardware.end());
  hardwareSends.prepare(hardware, opts.block);
  preRoll = opts.instrumentPreRoll;
  midiTargets.assign(graph.tracks.size(), nullptr);
  // The instruments, like the click below, are given the address of preRoll, not its value, so the
  // engine must not move while they are in use.
  for (size_t t = 0; t < runtimes.size(); ++t) {
    if (runtimes[t].instrument) runtimes[t].instrument->rebuildOnJump = &preRoll;
    midiTargets[t] = midiTargetOf(graph.tracks[t], runtimes[t]);
  }

  if (!buildMasterChain(masterChain, graph, n, error)) return false;
  masterLeft.assign(static_cast<size_t>(n), T(0));
  masterRight.assign(static_cast<size_t>(n), T(0));

  if (!click.configure(graph.click, error, rate)) return false;
  click.setCatchUp(&preRoll);
  clickBuffer.assign(static_cast<size_t>(n), 0.0f);
  // The beat is a length in seconds: 0.4 gives 60 / 0.4 = 150 beats per minute. A beat of 0.01 or
  // less, zero included, falls back to 120 instead of dividing by it.
  buildTempoMap(tempo, graph.tempo, graph.click.beat > 0.01 ? 60.0 / graph.click.beat : 120.0);
  setUpMidiSync(sync, graph);
  prepareLiveServices();
  countInEndBlock = -1;
  if (graph.click.enabled && !countInClick.configure(countInForm(graph.click), error, rate)) return false;

  reference = nullptr;
  if (graph.reference.enabled && graph.reference.on) {
    if (graph.reference.source < 0 || static_cast<size_t>(graph.reference.source) >= sourceCount) {
      return fail(error, "the reference names a source that is not loaded");
    }
    reference = &(*loaded)[static_cast<size_t>(graph.reference.source)];
  }

  // Cleared first, because resize alone would keep the states of an earlier prepare.
  trackStates.clear();
  trackStates.resize(graph.tracks.size());
  expected.assign(graph.tracks.size(), 0);
  expectedValid.assign(graph.tracks.size(), 0);
  // Needs the widths and slots from buildInsertChains. It must come before compensateLatency,
  // which asks the extra processors for their latency once they are prepared, and before
  // describeTracks, which passes on whether a track is live.
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    if (!setUpTrack(t, setups.empty() ? nullptr : &setups[t], error)) return false;
  }
  midiAddressNames.assign(graph.tracks.size(), std::string());
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const Track& track = graph.tracks[t];
    // Keys on the track take precedence over a plug-in that takes MIDI; a track with neither keeps
    // an empty name.
    if (track.instrument.hasKeys) {
      midiAddressNames[t] = track.instrument.keysId;
    } else if (midiTargets[t] != nullptr) {
      midiAddressNames[t] = track.id;
    }
  }
  trackMap.clear();
  compensateLatency();

  scope = makeBuiltIn("zent-scope");
  if (!scope) return fail(error, "zent-scope is not in this engine");
  scopeReset = scope->parameterIndex("reset", 5);
  if (scopeReset >= 0) scope->setParameter(scopeReset, 0.0);
  const int bedIndex = scope->parameterIndex("bedChannels", 11);
  if (bedIndex >= 0) scope->setParameter(bedIndex, graph.bedChannels);
  scope->prepare(n, rate);
  // Room for at least two channels even without a bed: 6 bed channels at a block of 128 take 768
  // values, 0 bed channels take 256.
  scopeCapture.assign(static_cast<size_t>(std::max(graph.bedChannels, 2) * n), 0.0);
  scopeSecond.assign(static_cast<size_t>(2 * n), 0.0);

  NodeGraphSettings shape;
  shape.block = n;
  shape.rate = rate;
  shape.threads = opts.threads;
  shape.ahead = opts.ahead;
  shape.cutMode = opts.cutMode;
  shape.bedChannels = graph.bedChannels;
  shape.bedBus = graph.bedBus;
  shape.listen = graph.listen != 0;
  if (!buildNodeGraph(describeTracks(), graph.buses, shape, nodes, error)) return false;
  // Node t belongs to track t: the first nodes stand in track order, and much of the code below
  // indexes nodes.nodes by track on that ground.
  for (size_t t = 0; t < runtimes.size(); ++t) {
    TrackRuntime<T>& rt = runtimes[t];
    rt.splitSlot = nodes.nodes[t].splitAt;
    if (rt.splitSlot < 0) continue;
    // The tail's processors report through a queue of their own.
    const size_t meters = meteredProcessors(rt.slots, static_cast<size_t>(rt.splitSlot));
    if (meters > 0) rt.sides[1].meterRing = std::make_unique<EventRing<MeterRecord>>(meterQueueRecords(meters));
  }
  liveNodeCount = static_cast<int32_t>(nodes.livePlan.order.size());
  aheadNodeCount = static_cast<int32_t>(nodes.aheadPlan.order.size());
  sizeRingsAndTaps();
  sizeOutputs();

  zeroPlane.assign(static_cast<size_t>(n), T(0));
  stripPlanes.assign(2 * static_cast<size_t>(n), T(0));
  stripChannels = 0;
  auditionTrack = -1;
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    // If several tracks are marked for audition, the last one wins.
    if (graph.tracks[t].audition) auditionTrack = static_cast<int32_t>(t);
  }
  // Two channels of one block for every thread, so that threads need not share scratch space.
  inputScratch.assign(static_cast<size_t>(opts.threads) * 2 * static_cast<size_t>(n), 0.0);
  scratch.resize(static_cast<size_t>(opts.threads));
  for (MixScratch<T>& s : scratch) sizeMixBuffers(s, n);

  current = opts.initialTransport;
  current.anchorBlock = opts.firstBlock;
  // A loop shorter than one block is switched off, so a block wraps at most once: at a block of
  // 128, a loop from 0 to 100 does not run.
  if (current.looping && current.loopEnd - current.loopStart < n) current.looping = 0;
  preparedTransport = current;
  heardFrom = opts.firstBlock;
  pending = false;
  aheadLimit = std::numeric_limits<int64_t>::max();
  // Counting starts at firstBlock rather than 0, the same number that anchors the transport,
  // blocksDone and the scheduler. They must agree, since positions are worked out from block
  // differences.
  block = opts.firstBlock;
  countInOffset = 0;
  countInFrames = 0;
  countInBeatsLeft = 0;
  windowFrom = windowTo = -1;
  tapTable = {};
  tapStamp = 0;
  stopAtMailbox.store(-1);
  blocksDone.store(opts.firstBlock);

  // One block in nanoseconds, rounded down: 128 frames at 48000 give 2666666.
  period = static_cast<int64_t>(static_cast<double>(n) * 1e9 / rate);
  // A given spin is turned from microseconds to nanoseconds. A negative one picks a quarter of the
  // period, at most 250000: a block of 128 at 48000 gets 250000, since 666666 is over the cap, and
  // a block of 32 gets 166666.
  spin = opts.spinMicroseconds >= 0 ? static_cast<int64_t>(opts.spinMicroseconds) * 1000
                                    : std::min<int64_t>(period / 4, 250000);
  // With a CPU for every thread, an idle worker may spin through the block.
  spinToDeadline = opts.spinMicroseconds < 0 && usableCpuCount() >= opts.threads;

  const size_t nodeCount = nodes.nodes.size();
  // An array made in place, because a ring holds atomics and can be neither copied nor moved, as a
  // growing vector would need.
  nodeCommands = std::make_unique<CommandRing<LiveCommand>[]>(nodeCount);
  for (size_t k = 0; k < nodeCount; ++k) resetCommandRing(nodeCommands[k], 64);
  commands.reset(256);
  reports.reset(256);
  // Only track and split tail nodes get a row; the others keep an empty one, for which insertTap
  // answers -1. Both nodes of a split track have a row as long as the whole insert list, so an
  // insert has the same index in either.
  insertTaps.assign(nodeCount, {});
  for (size_t k = 0; k < nodeCount; ++k) {
    const EngineNode& node = nodes.nodes[k];
    if (node.kind == NodeKind::track || node.kind == NodeKind::splitTail) {
      insertTaps[k].assign(graph.tracks[static_cast<size_t>(node.index)].inserts.size(), -1);
    }
  }
  // Comes after sizeRingsAndTaps, because the wiring keeps pointers to the meter taps and reads
  // the ring sizes.
  wireTracks();
  trackCosts = std::make_unique<CostRecord[]>(graph.tracks.size() + 1);
  tailCosts = std::make_unique<CostRecord[]>(std::max<size_t>(graph.tracks.size(), 1));
  prepareInsertCosts();
  SchedulerSettings plan;
  plan.threads = opts.threads;
  plan.ahead = opts.ahead;
  plan.firstBlock = opts.firstBlock;
  plan.periodNs = period;
  plan.spinNs = spin;
  plan.spinToDeadline = spinToDeadline;
  // Set up last, over finished nodes and wiring. It receives runNode with this as its context, so
  // that a plain function can find its engine.
  scheduler.prepare(nodes, plan, &Engine<T>::runNode, this);
  prepareStatistics();
  ready = true;
  return true;
}

// Settles where a track's input comes from, whether the track is live, and its input stage and
// extra processors. An input named by the setup wins; otherwise the graph's own live input is
// taken, along with its monitor setting.
template <typename T>
bool Engine<T>::setUpTrack(size_t t, const LiveTrackSetup* setup, std::string& error) {
  const Track& track = graph.tracks[t];
  TrackNodeState& s = trackStates[t];
  // Saved before a muted setup writes 0 into the graph's copy, so the graph's level is still known
  // for the unmute.
  s.graphAudible = track.audible;
  if (setup != nullptr && setup->muted) {
    // Muted by the command in the engine this one follows: the strip starts
    // at rest on 0, the MIDI out silent, and an unmute restores the graph's.
    graph.tracks[t].audible = 0.0;
    midiOut.routes[t].audible = false;
  }
  const bool mono = runtimes[t].width == 1;
  int32_t lastChannel = -1;
  if (setup != nullptr) {
    s.live = setup->live || setup->input >= 0;
    s.inputChannel = setup->input;
    s.monitor = setup->monitor;
    s.extraProcessors = setup->extraProcessors;
    for (Processor* p : s.extraProcessors) {
      if (p == nullptr) return fail(error, trackText(t) + " has an empty insert");
    }
    // The highest input channel the track reads, checked against the device further down: input 2
    // ends at 2 for a mono track and at 3 for a stereo one.
    lastChannel = setup->input + (mono ? 0 : 1);
  }
  if (s.inputChannel < 0 && track.live.input >= 0) {
    s.live = true;
    s.inputChannel = track.live.input;
    s.monitor = track.live.monitor;
    // A channel count above 2 is cut to 2; zero or less follows the track's width.
    s.inputChannels = track.live.channels > 0 ? std::min(track.live.channels, 2) : (mono ? 1 : 2);
    lastChannel = s.inputChannel + (s.inputChannels == 2 ? 1 : 0);
  }
  s.inputGain = track.live.gain;
  s.playback = track.live.playback && s.inputChannel >= 0;
  if (track.instrument.hasKeys || track.audition) s.live = true;
  const size_t sourceCount = sources != nullptr ? sources->size() : 0;
  for (const Slot& slot : track.slots) {
    if (slot.source < 0 || static_cast<size_t>(slot.source) >= sourceCount) {
      return fail(error, trackText(t) + ": a slot names a source that is not loaded");
    }
    s.live = true;
  }
  // A single processor or stage that carries state is enough to make the whole track live. The
  // flag goes through describeTracks into buildNodeGraph, so it has to be final when this method
  // returns.
  for (const InsertSlot& slot : runtimes[t].slots) {
    const bool carries = (slot.processor && slot.processor->carriesState()) ||
                         std::any_of(slot.stages.begin(), slot.stages.end(),
                                     [](const auto& p) { return p && p->carriesState(); });
    if (carries) s.live = true;
  }
  s.selectedSlot = -1;
  s.autoInput = track.live.autoMonitor;
  s.inputStage.reset();
  // Without an input channel no stage is made, even if the graph describes one. Its parameters are
  // set before prepare, and an unknown name fails the whole prepare instead of being skipped.
  if (track.live.hasStage && s.inputChannel >= 0) {
    s.inputStage = makeBuiltIn("zent-pre");
    if (!s.inputStage) return fail(error, "zent-pre is not in this engine");
    for (const StageParam& p : track.live.stage) {
      const int index = s.inputStage->parameterIndex(p.name.data(), p.name.size());
      if (index < 0) return fail(error, trackText(t) + ": the input stage has no parameter " + p.name);
      s.inputStage->setParameter(index, p.value);
    }
    s.inputStage->prepare(options.block, rate);
    s.inputStageBuffers.assign(static_cast<size_t>(4 * options.block), 0.0);
  }
  // Tested once the setup and the graph have both had their say. With 2 device inputs a stereo
  // track on input 0 ends at 1 and passes; on input 1 it ends at 2 and is refused.
  if (s.inputChannel >= 0 && lastChannel >= options.inputChannels) {
    return fail(error, trackText(t) + " takes an input the device does not give");
  }
  for (Processor* p : s.extraProcessors) {
    p->prepare(options.block, mono ? 1 : 2, rate);
    sendTempoMap(graph, *p);
  }
  return true;
}

// Runs twice, for buildNodeGraph and again for wireTracks, and must give the same answer both
// times: wireNode finds rings by counting the outputs and send targets listed here. Nothing it
// reads may change in between.
template <typename T>
std::vector<NodeTrack> Engine<T>::describeTracks() const {
  std::vector<NodeTrack> out(graph.tracks.size());
  const int32_t n = options.block;
  for (size_t t = 0; t < out.size(); ++t) {
    const Track& track = graph.tracks[t];
    const TrackRuntime<T>& rt = runtimes[t];
    NodeTrack& d = out[t];
    d.live = trackStates[t].live;
    d.inputAhead = rt.leakReady;
    d.keyRing = rt.keySource;
    d.hasFollowers = !rt.followers.empty();
    d.ownProcessor = rt.desk != nullptr;
    d.clips = static_cast<int32_t>(track.clips.size());
    d.extraProcessors = static_cast<int32_t>(trackStates[t].extraProcessors.size());
    d.inputs = track.inputs;
    d.keySources = rt.leakSources;
    const std::vector<float>* estimates =
        t < options.insertCostEstimates.size() ? &options.insertCostEstimates[t] : nullptr;
    for (size_t i = 0; i < track.inserts.size(); ++i) {
      const Insert& insert = track.inserts[i];
      NodeInsert ni;
      ni.key = insert.key >= 0 ? insert.key : -1;
      for (const KeyMixEntry& k : insert.keyMix) ni.keyMix.push_back(k.track);
      const double measured = estimates != nullptr && i < estimates->size() ? (*estimates)[i] : -1.0;
      // A figure above zero from the options is used as it is. Otherwise the insert's own estimate
      // is scaled from 128 frames to the block, so 2.0 becomes 4.0 at 256. With neither, -1 stands
      // for unknown; a figure that is not a number fails the test and falls through too.
      ni.estimate = measured > 0.0 ? measured : insert.estimate > 0.0 ? insert.estimate * n / 128.0 : -1.0;
      ni.external = i < rt.slots.size() && rt.slots[i].external != nullptr;
      d.inserts.push_back(std::move(ni));
    }
    for (const Send& send : track.sends) {
      NodeSend ns;
      ns.pre = send.pre;
      ns.bus = send.bus;
      // A surround send goes to one bus per channel pair: a bed of 6 on bus 4 gives targets 4, 5
      // and 6. A send without a bus starts from the track's surround bus. Routes are added after
      // these, and wireNode relies on that order.
      if (send.surround && track.surround.bed > 0) {
        const int32_t first = send.bus >= 0 ? send.bus : track.surround.bus;
        for (int32_t k = 0; k < track.surround.bed / 2; ++k) ns.targets.push_back(first + k);
      }
      for (const Route& r : send.routes) ns.targets.push_back(r.bus);
      d.sends.push_back(std::move(ns));
    }
    if (track.surround.bed > 0 && track.surround.bus >= 0) {
      for (int32_t k = 0; k < track.surround.bed / 2; ++k) d.outputs.push_back(track.surround.bus + k);
    }
    if (!d.outputs.empty() || !track.routes.empty()) {
      for (const Route& r : track.routes) d.outputs.push_back(r.bus);
    }
    d.out = track.out;
  }
  return out;
}

// Lines the tracks up again when the setups' extra processors add latency. Without any, the delay
// lines from buildInsertChains stand and only the two totals are taken from the graph's lead.
template <typename T>
void Engine<T>::compensateLatency() {
  outputLatency = graph.lead;
  latencyOfGraph = positive(graph.lead);
  const size_t count = graph.tracks.size();
  std::vector<int64_t> extra(count, 0);
  bool any = false;
  for (size_t t = 0; t < count; ++t) {
    for (Processor* p : trackStates[t].extraProcessors) extra[t] += positive(p->latency());
    any = any || extra[t] > 0;
  }
  if (!any) return;
  planTrackLatency(graph, runtimes, &extra);
  std::vector<int64_t> total(count);
  for (size_t t = 0; t < count; ++t) total[t] = extra[t] + ownTrackLatency(graph.tracks[t], runtimes[t]);
  const LatencyPlan plan = computeLatencyPlan(graph, total);
  // A line that already has the right length is left alone; others are reset to the new length,
  // capped at kMaxCompensation.
  auto resize = [](auto& line, int64_t frames) {
    const auto length = static_cast<int32_t>(std::min(frames, kMaxCompensation));
    if (line.length != length) line.reset(length);
  };
  for (size_t t = 0; t < count; ++t) {
    const Track& track = graph.tracks[t];
    TrackRuntime<T>& rt = runtimes[t];
    // The track's own declared delay stays in the line before the compensation.
    resize(rt.delayLine, track.delay + std::min(plan.trackDelay[t], kMaxCompensation));
    const int64_t desk = rt.desk ? positive(rt.desk->latency()) : 0;
    for (size_t j = 0; j < track.sends.size() && j < rt.sendDelays.size(); ++j) {
      const int32_t k = track.sends[j].pickoff;
      int64_t tap = 0;
      // A send picked off early misses the latency of what follows, so that much is added to its
      // delay. With a total of 126, a desk of 10, no key alignment and inserts of 64, 32 and 20,
      // pickoff 2 has 106 behind it and waits 20 more. Pickoff -1 has nothing behind it and waits
      // the whole 126; anything lower adds nothing.
      if (k >= -1) {
        int64_t before = 0;
        if (k >= 0) {
          before = desk + positive(track.keyAlign);
          for (int32_t i = 0; i < k && static_cast<size_t>(i) < track.inserts.size(); ++i) {
            before += positive(track.inserts[static_cast<size_t>(i)].latency);
          }
        }
        tap = positive(total[t] - before);
      }
      // The cap covers only the compensation; the send's declared delay is added on top of it.
      resize(rt.sendDelays[j], track.sends[j].delay + std::min(plan.sendDelay[t][j] + tap, kMaxCompensation));
    }
  }
  outputLatency = plan.total;
  int64_t stages = 0;
  for (const auto& p : masterChain.processors) stages += positive(p->latency());
  latencyOfGraph = std::max(latencyOfGraph, plan.total + stages);
  if (graph.listen == 0) return;
  // The listen bus joins the outputs after the output stages: each track's
  // listened signal waits for the main mix to come out.
  for (size_t t = 0; t < count; ++t) {
    // With a plan total of 200, output stages of 50 and a track output latency of 80, the listened
    // signal waits 170 frames.
    const int64_t listen = std::clamp<int64_t>(plan.total + stages - plan.outputLatency[t], 0, kMaxCompensation);
    if (runtimes[t].listenLine.length != listen) resetListenLines(graph.tracks[t], runtimes[t], listen);
  }
}

// Needs the finished node graph, which decides how many rings there are, how many slots each has
// and which nodes are live.
template <typename T>
void Engine<T>::sizeRingsAndTaps() {
  const int32_t n = options.block;
  rings.assign(nodes.rings.size(), BlockRing<T>{});
  for (size_t r = 0; r < rings.size(); ++r) {
    BlockRing<T>& ring = rings[r];
    ring.producer = nodes.rings[r].producer;
    ring.slots = nodes.rings[r].slots;
    ring.frames = n;
    // Each slot holds a left and a right plane of one block, so 3 slots of 128 frames take 768
    // samples. Slots start marked silent, since nothing has been written to them yet.
    ring.planes.assign(static_cast<size_t>(ring.slots) * 2 * static_cast<size_t>(n), T(0));
    ring.silent.assign(static_cast<size_t>(ring.slots), 1);
  }
  // A live node meters one block at a time. A node that runs ahead can have several blocks
  // measured before they are heard, so it gets a page for each and one more: 4 pages with ahead at
  // 3.
  auto pagesOf = [&](int32_t node) { return nodes.nodes[static_cast<size_t>(node)].live ? 1 : options.ahead + 1; };
  taps.assign(graph.tracks.size(), MeterTap{});
  sendTaps.clear();
  inputTaps.clear();
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const int32_t pages = pagesOf(static_cast<int32_t>(t));
    taps[t].prepare(0, 0, n, pages, 1, rate);
    for (size_t s = 0; s < graph.tracks[t].sends.size(); ++s) {
      // Taps lie in one flat list, track after track and send after send; wireTracks computes each
      // track's first index by the same count.
      sendTaps.emplace_back();
      sendTaps.back().prepare(0, 0, n, pages, 0, rate);
    }
    // Only tracks with an input add a tap here, so a place in inputTaps is not a track number.
    if (trackStates[t].inputChannel >= 0) {
      inputTaps.emplace_back();
      inputTaps.back().prepare(0, 0, n, pages, 0, rate);
    }
  }
  master.prepare(0, 0, n, pagesOf(nodes.master), 1, rate);
  output.prepare(0, 0, n, 1, 1, rate);
  deviceInputTaps.assign(static_cast<size_t>(options.inputChannels), MeterTap{});
  for (MeterTap& tap : deviceInputTaps) tap.prepare(0, 0, n, 1, 0, rate);
}

template <typename T>
void Engine<T>::sizeOutputs() {
  const auto n = static_cast<size_t>(options.block);
  direct = DirectOutputs{};
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    const Track& track = graph.tracks[t];
    // Outputs 0 and 1 are not direct outputs; the accessors below refuse them as well.
    if (track.hw < 2) continue;
    // A track's main ring comes right after its send rings, the layout wireNode follows too.
    const int32_t mainRing = nodes.nodes[t].owned[track.sends.size()];
    direct.feeds.push_back({track.hw, mainRing, track.hwMono});
    // The count is the highest channel plus one: a stereo track on output 4 makes it 6, a mono one
    // 5.
    direct.count = std::max(direct.count, track.hw + (track.hwMono ? 1 : 2));
  }
  const auto count = static_cast<size_t>(direct.count);
  direct.buffers.assign(count * n, 0.0);
  direct.used.assign(count, 0);
  direct.talkback.assign(count, 0);
  direct.clickGain.assign(count, 0.0);
  for (const DirectOutputs::Feed& f : direct.feeds) {
    const Track& track = graph.tracks[static_cast<size_t>(nodes.rings[static_cast<size_t>(f.ring)].producer)];
    for (int32_t c = f.channel; c < f.channel + (f.mono ? 1 : 2); ++c) {
      const auto k = static_cast<size_t>(c);
      direct.used[k] = 1;
      // Tracks that share an output channel do not add up their click: the loudest setting holds.
      // One talkback track is enough to mark the channel.
      direct.clickGain[k] = std::max(direct.clickGain[k], track.hwClick);
      if (track.talkback) direct.talkback[k] = 1;
    }
  }
  extraOutputs.assign(static_cast<size_t>(outputCount()) * n, 0.0);
  const size_t listen = graph.listen != 0 ? n : 0;
  listenMix.assign(listen, T(0));
  listenLeft.assign(listen, T(0));
  listenRight.assign(listen, T(0));
}

// Fills one set of wires for track t: which ring each input, key, send and output uses, and the io
// record that points into those lists. The owned rings follow a fixed order of sends, main output,
// further outputs, then routed send targets, which must match what buildNodeGraph laid out.
template <typename T>
void Engine<T>::wireNode(TrackWires<T>& w, size_t t, const WireShape& shape) {
  const Track& track = graph.tracks[t];
  TrackRuntime<T>& rt = runtimes[t];
  const EngineNode& node = nodes.nodes[t];
  const NodeTrack& d = shape.described[t];
  const std::vector<int32_t>& inputNode = shape.inputNode;
  auto ownRing = [&](size_t k) { return node.owned[k]; };
  auto firstRing = [&](int32_t id) { return id >= 0 ? nodes.nodes[static_cast<size_t>(id)].owned.front() : -1; };
  // The three lists grow together, so one index names a ring and its two block pointers. The
  // pointers start as null, and a ring of -1 means there is nothing to connect.
  auto fill = [](typename TrackWires<T>::List& list, int32_t ring) {
    list.rings.push_back(ring);
    list.left.push_back(nullptr);
    list.right.push_back(nullptr);
  };
  for (int32_t b : track.inputs) {
    fill(w.inputs, b >= 0 && static_cast<size_t>(b) < nodes.busNode.size() ? firstRing(nodes.busNode[static_cast<size_t>(b)]) : -1);
  }
  // An input node's second ring carries the leak; its first is the feed that feedRing takes
  // further down.
  for (int32_t s : rt.leakSources) {
    const int32_t in = inputNode[static_cast<size_t>(s)];
    fill(w.leaks, in >= 0 ? nodes.nodes[static_cast<size_t>(in)].owned[1] : -1);
  }
  for (const Insert& insert : track.inserts) {
    fill(w.insertKeys, insert.key >= 0 ? nodes.nodes[static_cast<size_t>(insert.key)].keyRing : -1);
    for (const KeyMixEntry& entry : insert.keyMix) fill(w.keyMix, nodes.nodes[static_cast<size_t>(entry.track)].keyRing);
  }
  const size_t sendCount = track.sends.size();
  // A send without a bus is wired to -1 but still takes up its place among the owned rings, so the
  // later positions do not shift.
  for (size_t j = 0; j < sendCount; ++j) fill(w.sends, track.sends[j].bus >= 0 ? ownRing(j) : -1);
  w.outRing = ownRing(sendCount);
  for (size_t o = 0; o < d.outputs.size(); ++o) fill(w.surround, ownRing(sendCount + 1 + o));
  // With 2 sends and 1 further output, rings 0 and 1 are the sends, 2 the main output, 3 the
  // further output, and routed targets start at 4.
  size_t next = sendCount + 1 + d.outputs.size();
  w.routed.assign(sendCount, {});
  for (size_t j = 0; j < sendCount; ++j) {
    for (size_t k = 0; k < d.sends[j].targets.size(); ++k) fill(w.routed[j], ownRing(next++));
  }
  w.routedLeft.assign(sendCount, nullptr);
  w.routedRight.assign(sendCount, nullptr);
  w.feedRing = rt.leakReady && inputNode[t] >= 0 ? firstRing(inputNode[t]) : -1;
  w.tapRing = rt.keySource ? node.keyRing : -1;
  if (node.listenRings.size() == 2) {
    w.listenRing = node.listenRings[0];
    w.listenLevelRing = node.listenRings[1];
  }
  for (size_t j = 0; j < sendCount; ++j) w.sendMeters.push_back(&sendTaps[shape.firstSendTap[t] + j]);

  // From here on io holds raw pointers into the lists filled above. Growing one of those lists
  // afterwards would leave io pointing at freed memory, so new entries belong before this point.
  TrackIo<T>& io = w.io;
  io.runtime = &rt;
  io.processors = trackStates[t].extraProcessors.data();
  io.processorCount = static_cast<int32_t>(trackStates[t].extraProcessors.size());
  io.inputLeft = w.inputs.left.data();
  io.inputRight = w.inputs.right.data();
  io.leakFeeds = w.leaks.left.data();
  io.insertKeyLeft = w.insertKeys.left.data();
  io.insertKeyRight = w.insertKeys.right.data();
  io.keyMixLeft = w.keyMix.left.data();
  io.keyMixRight = w.keyMix.right.data();
  io.sendLeft = w.sends.left.data();
  io.sendRight = w.sends.right.data();
  io.surroundLeft = w.surround.left.data();
  io.surroundRight = w.surround.right.data();
  io.routedSendLeft = w.routedLeft.data();
  io.routedSendRight = w.routedRight.data();
  io.sendMeters = w.sendMeters.data();
  io.meter = &taps[t];
  io.jumpFade = &trackFade;
}

template <typename T>
void Engine<T>::wireTracks() {
  const size_t count = graph.tracks.size();
  wires.assign(count, {});
  tailWires.assign(count, {});
  inputWires.assign(count, {});
  // What every node's wiring looks up, made once for all of them.
  WireShape shape;
  shape.described = describeTracks();
  shape.inputNode.assign(count, -1);
  for (size_t id = 0; id < nodes.nodes.size(); ++id) {
    const EngineNode& node = nodes.nodes[id];
    if (node.kind == NodeKind::trackInput) shape.inputNode[static_cast<size_t>(node.index)] = static_cast<int32_t>(id);
  }
  // A running sum: tracks with 2, 0 and 3 sends start at 0, 2 and 2.
  shape.firstSendTap.assign(count, 0);
  for (size_t t = 1; t < count; ++t) {
    shape.firstSendTap[t] = shape.firstSendTap[t - 1] + graph.tracks[t - 1].sends.size();
  }
  size_t slots = 0;
  for (size_t t = 0; t < count; ++t) {
    // A track can have up to three nodes: its own, a split tail and an input node. Each gets wires
    // of its own, so the block pointers of one do not overwrite another's.
    wireNode(wires[t], t, shape);
    const EngineNode& node = nodes.nodes[t];
    if (node.splitTail >= 0) wireNode(tailWires[t], t, shape);
    if (runtimes[t].leakReady) wireNode(inputWires[t], t, shape);
    if (node.handOverRing >= 0) slots = std::max<size_t>(slots, static_cast<size_t>(rings[static_cast<size_t>(node.handOverRing)].slots));
  }
  // Every track gets room for the largest hand-over ring, which keeps the indexing regular. When
  // no node has such a ring, slots is 0 and both tables are empty.
  pieces.assign(count * slots * kHandOverPieces, HandOverPiece{});
  pieceCounts.assign(count * slots, 0);
}

template <typename T>
double* Engine<T>::outputChannel(int32_t channel) {
  // Channels 0 and 1 have room in the buffer, which keeps the offset a plain multiplication, but
  // are not handed out.
  if (channel < 2 || channel >= outputCount()) return nullptr;
  return extraOutputs.data() + static_cast<size_t>(channel) * static_cast<size_t>(options.block);
}

template <typename T>
double* Engine<T>::directOutput(int32_t channel) {
  // Channels below the count can still be unused: with one mono track on output 4 the count is 5,
  // yet 2 and 3 give null.
  if (channel < 2 || channel >= direct.count || direct.used[static_cast<size_t>(channel)] == 0) return nullptr;
  return direct.buffers.data() + static_cast<size_t>(channel) * static_cast<size_t>(options.block);
}

template <typename T>
bool Engine<T>::directOutputTalkback(int32_t channel) const {
  return channel >= 2 && channel < direct.count && direct.talkback[static_cast<size_t>(channel)] != 0;
}

// True also means there was nothing to do: the engine is not prepared, already has its workers, or
// has a single thread. The calling side counts as one of the threads, so one fewer is leased.
template <typename T>
bool Engine<T>::start(std::string& error) {
  if (!ready || lease || options.threads < 2) return true;
  // Must come before the lease, or a new worker could see the flag left by an earlier stop and
  // leave its loop at once.
  scheduler.clearStop();
  const WorkerParams params{options.realtimeWorkers != 0, period};
  if (!leaseWorkers(lease, options.threads - 1, params,
                    [this](int32_t index, const RealtimeScope* s) {
                      workersClass.store(s != nullptr && options.realtimeWorkers != 0 ? s->threadClass() : "normal");
                      scheduler.workerLoop(index);
                    },
                    error)) {
    stop();
    return false;
  }
  return true;
}

// Can be called at any time, since without a lease it does nothing. The stop flag is raised before
// the lease is released, because the workers stay in workerLoop until asked to leave.
template <typename T>
void Engine<T>::stop() {
  if (!lease) return;
  scheduler.askStop();
  lease->release();
  lease.reset();
}

// The processor a stage code and part name, or null.
template <typename T>
dsp::Processor* Engine<T>::stageOf(int32_t track, int32_t code, int32_t part) const {
  if (track < 0 || static_cast<size_t>(track) >= runtimes.size()) return nullptr;
  const TrackRuntime<T>& rt = runtimes[static_cast<size_t>(track)];
  // Negative codes name what lies outside the inserts: -2 the input stage, any other the desk.
  // From 0 on, code / 2 is the slot and an odd code its shell, so 5 is the shell of slot 2. An
  // even code takes part 0 as the processor and part p as stages[p - 1], which is why a part equal
  // to the stage count is valid.
  if (code < 0) {
    if (part != 0) return nullptr;
    return code == -2 ? trackStates[static_cast<size_t>(track)].inputStage.get() : rt.desk.get();
  }
  const auto slot = static_cast<size_t>(code / 2);
  if (slot >= rt.slots.size()) return nullptr;
  const InsertSlot& s = rt.slots[slot];
  if (code % 2 == 1) return part == 0 ? s.shell.get() : nullptr;
  if (part == 0) return s.processor.get();
  if (part < 0 || static_cast<size_t>(part) > s.stages.size()) return nullptr;
  return s.stages[static_cast<size_t>(part - 1)].get();
}

template <typename T>
int32_t Engine<T>::parameterIndexByName(int32_t track, int32_t code, const std::string& name, int32_t part) const {
  const dsp::Processor* p = stageOf(track, code, part);
  return p != nullptr ? p->parameterIndex(name.data(), name.size()) : -1;
}

template <typename T>
dsp::Processor* Engine<T>::processorAt(int32_t track, int32_t code, int32_t index) {
  // Refuses tracks whose node is not live. Unlike stageOf, it takes every negative code, -2
  // included, as the desk.
  if (track < 0 || static_cast<size_t>(track) >= runtimes.size() || !nodes.nodes[static_cast<size_t>(track)].live) {
    return nullptr;
  }
  if (code < 0) return index == 0 ? runtimes[static_cast<size_t>(track)].desk.get() : nullptr;
  return stageOf(track, code, index);
}

template <typename T>
void Engine<T>::resetProcessors() {
  for (TrackRuntime<T>& rt : runtimes) {
    for (InsertSlot& s : rt.slots) {
      // Only outboard processors given from outside are activated again; the built-in ones keep
      // their state.
      if (s.external != nullptr) s.external->activate();
    }
  }
}

template <typename T>
std::string Engine<T>::trackId(int32_t track) const {
  return track >= 0 && static_cast<size_t>(track) < graph.tracks.size() ? graph.tracks[static_cast<size_t>(track)].id
                                                                        : std::string();
}

template <typename T>
std::vector<int32_t> Engine<T>::trackSplitInserts() const {
  std::vector<int32_t> out(graph.tracks.size(), -1);
  for (size_t t = 0; t < out.size() && t < nodes.nodes.size(); ++t) out[t] = nodes.nodes[t].splitAt;
  return out;
}

// Each insert's timer, and its cost figure seeded from the options'
// estimate (-1 when none, negative or not a number).
template <typename T>
void Engine<T>::prepareInsertCosts() {
  // Costs lie in one flat array, and insertOffsets holds each track's first place: with 3 and 2
  // slots the offsets are 0 and 3, so insert 1 of track 1 is at 4.
  size_t total = 0;
  insertOffsets.assign(runtimes.size(), 0);
  for (size_t t = 0; t < runtimes.size(); ++t) {
    insertOffsets[t] = total;
    total += runtimes[t].slots.size();
    runtimes[t].slotTimes = std::make_unique<std::atomic<int64_t>[]>(runtimes[t].slots.size());
  }
  insertCosts = std::make_unique<std::atomic<float>[]>(total);
  insertTimerTotals.assign(total, 0);
  for (size_t t = 0; t < runtimes.size(); ++t) {
    const std::vector<float>* e = t < options.insertCostEstimates.size() ? &options.insertCostEstimates[t] : nullptr;
    for (size_t i = 0; i < runtimes[t].slots.size(); ++i) {
      const float v = e != nullptr && i < e->size() ? (*e)[i] : -1.0f;
      insertCosts[insertOffsets[t] + i].store(v >= 0.0f ? v : -1.0f, std::memory_order_relaxed);
    }
  }
}

// Each figure is read on its own with a relaxed load, so the result is not a snapshot of one
// moment.
template <typename T>
std::vector<std::vector<float>> Engine<T>::insertPeakCosts() const {
  std::vector<std::vector<float>> out(runtimes.size());
  for (size_t t = 0; t < out.size(); ++t) {
    for (size_t i = 0; i < runtimes[t].slots.size(); ++i) {
      out[t].push_back(insertCosts[insertOffsets[t] + i].load(std::memory_order_relaxed));
    }
  }
  return out;
}

template <typename T>
uint64_t Engine<T>::ownSkippedBlocks() const {
  // Guards against asking a scheduler that has not been prepared.
  if (!ready) return 0;
  uint64_t sum = 0;
  for (int32_t k = 0; k < scheduler.threads(); ++k) sum += scheduler.stats(k).skipped.load(std::memory_order_relaxed);
  return sum;
}

template <typename T>
uint64_t Engine<T>::skippedBlocks() const {
  // Adds the count kept in skippedBefore to this engine's own, so the total need not restart at
  // zero here.
  return ready ? ownSkippedBlocks() + skippedBefore.load(std::memory_order_relaxed) : 0;
}

template <typename T>
uint64_t Engine<T>::threadStats(int32_t thread) const {
  if (!ready || thread < 0 || thread >= scheduler.threads()) return 0;
  return scheduler.stats(thread).run.load(std::memory_order_relaxed);
}

template <typename T>
instruments::InstrumentTrack* Engine<T>::trackInstrument(int32_t track) {
  if (track < 0 || static_cast<size_t>(track) >= runtimes.size()) return nullptr;
  // Null also for a valid track without an instrument. The runtime keeps ownership, so the pointer
  // is valid only until the runtimes are rebuilt.
  return runtimes[static_cast<size_t>(track)].instrument.get();
}

template <typename T>
bool Engine<T>::trackSlot(int32_t track, int32_t& slot, int64_t& frame) const {
  if (track < 0 || static_cast<size_t>(track) >= trackStates.size()) return false;
  const TrackNodeState& s = trackStates[static_cast<size_t>(track)];
  // With no slot selected, slot and frame are left as the caller set them.
  if (s.selectedSlot < 0) return false;
  slot = s.selectedSlot;
  frame = s.switchFrame;
  return true;
}

template <typename T>
bool Engine<T>::trackWindow(int32_t track, int64_t& start, int64_t& end) const {
  if (track < 0 || static_cast<size_t>(track) >= trackStates.size()) return false;
  start = runtimes[static_cast<size_t>(track)].stereoFrom;
  end = runtimes[static_cast<size_t>(track)].stereoUntil;
  return true;
}

// Carries each matched track's audible window and chosen slot over from the previous engine. Needs
// this engine prepared and slotMaps filled first; a track whose map names no previous track keeps
// its fresh state.
template <typename T>
void Engine<T>::takeOver(const LiveEngine& previous) {
  for (size_t t = 0; t < trackStates.size() && t < runtimes.size() && t < slotMaps.size(); ++t) {
    const SlotMap& map = slotMaps[t];
    if (map.previousTrack < 0) continue;
    TrackNodeState& s = trackStates[t];
    TrackRuntime<T>& rt = runtimes[t];
    int64_t start = 0, end = 0;
    if (previous.trackWindow(map.previousTrack, start, end)) {
      rt.stereoFrom = start;
      rt.stereoUntil = end;
    }
    int32_t slot = -1;
    int64_t frame = 0;
    if (!previous.trackSlot(map.previousTrack, slot, frame) || slot < 0) continue;
    // The map turns the previous engine's slot number into this one's; a number beyond its end
    // counts as gone.
    const int32_t here = static_cast<size_t>(slot) < map.slots.size() ? map.slots[static_cast<size_t>(slot)] : -1;
    if (here >= 0) {
      s.selectedSlot = here;
      s.switchFrame = frame;
    } else {
      // The slot is gone: its window closes at the next 128-frame step.
      const int64_t cut = (static_cast<int64_t>(blockFrames) * block) / 128 * 128 + 128;
      // At a block of 64 and block 5 the position is 320, so the cut is 256 + 128 = 384. A
      // position already on a step, such as 256, also gives 384, never itself. The smaller value
      // is kept, so a window that ends sooner is not extended.
      rt.stereoUntil = std::min(rt.stereoUntil, cut);
    }
  }
}

template <typename T>
int32_t Engine<T>::insertTap(int32_t node, int32_t insert) const {
  if (node < 0 || static_cast<size_t>(node) >= insertTaps.size()) return -1;
  const std::vector<int32_t>& row = insertTaps[static_cast<size_t>(node)];
  return insert >= 0 && static_cast<size_t>(insert) < row.size() ? row[static_cast<size_t>(insert)] : -1;
}

template <typename T>
TransportState Engine<T>::transportAt() const {
  // A pending plan counts only from its start block on; until then the current transport still
  // holds.
  TransportState s = pending && block >= planStart ? planned : current;
  // The position is computed while the copy still has its old anchor block. Moving the anchor
  // first would make the distance zero and lose the frames played since.
  s.anchorFrame = transportPositionAt(s, block, blockFrames);
  s.anchorBlock = block;
  return s;
}

// The member templates are defined in this source file, so the sample types others link against
// are instantiated here; a further type needs its own line.
template class Engine<float>;
template class Engine<double>;

}  // namespace zent::engine::live
