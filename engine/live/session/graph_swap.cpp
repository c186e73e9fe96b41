// Session::swapGraph: a new generation is built on the command thread while
// the old one plays, run ahead to where the device will be, and handed to
// the device thread at an exact block with a 10 ms crossfade.
#include <sched.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <thread>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/hardware_insert.h"
#include "engine/live/engine/trace_ring.h"
#include "engine/live/session/command_rows.h"
#include "engine/live/session/generation_setup.h"
#include "engine/live/session/hand_over_maps.h"
#include "engine/live/session/session.h"
#include "engine/live/session/session_host.h"
#include "shared/realtime/steady_clock.h"

namespace zent::engine::live {
namespace {

// Replaces the playing graph without stopping the device. swapGraph admits the sources, asks the
// device thread for a transport snapshot, plans a target block and builds the new engine;
// catchUpAndArm then runs that engine up to the device and offers it for the target. SwapRun
// carries the plan between these steps. The two threads meet through the host's atomic states, and
// the snapshot ties the transport's block numbers to the host's blocksDone. An error before the
// hand-over leaves the old generation in place; after it, the old engine is kept until the
// crossfade ends.
double msSince(int64_t t) { return static_cast<double>(steadyNowNs() - t) / 1e6; }

// For a positive m the result is never negative, unlike that of %: floorMod(-1, 100) is 99.
int64_t floorMod(int64_t a, int64_t m) {
  const int64_t r = a % m;
  return r < 0 ? r + m : r;
}

// The largest delay the graph asks for: its lead, the tracks' and sends'
// delays and the hardware inserts' round trips.
int64_t graphLatency(const Graph& graph) {
  // The result is a maximum and not a sum: delays of 100 and 300 frames give 300.
  int64_t latency = std::max<int64_t>(graph.lead, 0);
  for (const Track& track : graph.tracks) {
    latency = std::max<int64_t>(latency, track.delay);
    for (const Send& send : track.sends) latency = std::max<int64_t>(latency, send.delay);
    for (const Insert& insert : track.inserts) {
      if (insert.outboard && insert.hardware) latency = std::max<int64_t>(latency, insert.latency);
    }
  }
  return latency;
}

// Rounds up for a positive b: 65 over 64 gives 2, and -65 over 64 gives -1.
int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

// The first track whose strip the preview auditions; -1 none.
int32_t auditionTrack(const Graph& graph) {
  for (size_t t = 0; t < graph.tracks.size(); ++t) {
    if (graph.tracks[t].audition) return static_cast<int32_t>(t);
  }
  return -1;
}

}  // namespace

// Works out the transport's frame at a block before or after the snapshot's anchor. A stopped
// transport stays at its anchor frame. The result can be negative for a block before the anchor,
// so callers clamp it or shorten the preroll.
int64_t transportFrameAt(const TransportState& s, int64_t block, int32_t blockFrames) {
  if (s.playing == 0) return s.anchorFrame;
  const int64_t d = (block - s.anchorBlock) * blockFrames;
  const int64_t f = s.anchorFrame + d;
  const int64_t loopLength = s.loopEnd - s.loopStart;
  if (block < s.anchorBlock) {
    if (s.looping != 0 && loopLength > 0 && s.anchorFrame >= s.loopStart && s.anchorFrame < s.loopEnd &&
        f < s.loopStart) {
      // Going back past the loop start re-enters at the loop end: with a loop of 1000 to 2000, f =
      // 990 gives 2000 - 9 - 1 = 1990.
      return s.loopEnd - floorMod(s.loopStart - f - 1, loopLength) - 1;
    }
    return f;
  }
  // A loop that ends at or before the stop point wraps first, so the stop is not reached and must
  // not clamp the frame.
  const bool loopCuts = s.looping != 0 && s.anchorFrame < s.loopEnd && s.loopEnd <= s.stopAt;
  if (s.stopAt >= s.anchorFrame && !loopCuts) return f < s.stopAt ? f : s.stopAt;
  // The distance is counted from the first loop end: a loop of 1000 to 2000, an anchor at 1900 and
  // d = 256 give 1000 + 156 = 1156. An anchor at or past the loop end plays on without wrapping.
  if (s.looping != 0 && loopLength > 0 && s.anchorFrame < s.loopEnd && d >= s.loopEnd - s.anchorFrame) {
    return s.loopStart + floorMod(d - (s.loopEnd - s.anchorFrame), loopLength);
  }
  return f;
}

Generation::Generation() = default;
Generation::~Generation() {
  // The engine plays the inserts: it goes first.
  engine.reset();
}

// Takes ownership and ignores null. With stopEngine false the engine is not stopped here, so the
// caller must have stopped it if its workers ran.
void Session::retireGeneration(std::unique_ptr<Generation> generation, bool stopEngine) {
  if (generation == nullptr) return;
  if (stopEngine && generation->engine != nullptr) {
    generation->engine->stop();
    if (options.onEngineRetired) options.onEngineRetired(*generation->engine);
  }
  if (generation->loaderToken != 0) loader.dropUses(generation->loaderToken);
  generation->loaderToken = 0;
  releaseSources(generation->sourceSlots);
  generation.reset();
  pruneBridges();
}

// The working values of one swap.
struct Session::SwapRun {
  GraphSwapResult result;
  int64_t t0 = 0, t2 = 0;
  TransportState snapshot;
  // The blocksDone value that belongs to snapshot.anchorBlock. With an anchor of 1000 at period
  // 5000, a blocksDone of 5020 means block 1020.
  int64_t snapshotPeriod = 0;
  int32_t blockFrames = 64;
  int32_t rate = 48000;
  double periodMs = 1.0;
  int64_t latencyBlocks = 0, margin = 2, minLead = 1, wanted = 1;
  double blockMs = 1.0;
  bool haveLoad = false;
  // target is the block at which the new engine should take over, start the first block it
  // processes; both are in the transport's count.
  int64_t target = 0, start = 0;
  int32_t preroll = 0;
  int64_t leadBlocks = 2;
  double fastest = 0.0;
  int32_t prerollRun = 0;   // preroll blocks the build's timed loop ran
  int64_t prerollStart = 0;
  LiveEngineOptions engineOptions;
  // Borrowed from the playing generation, which stays in place until the hand-over has succeeded.
  const Graph* previous = nullptr;
  LiveEngine* playing = nullptr;
  bool started = false;     // the new engine's workers run
  std::vector<int64_t> newInstances;  // plug-in bridges this swap made

  // Sets target, preroll and start from the requested preroll, a block's cost in milliseconds and
  // the host's present count. The snapshot is left unchanged, so a better cost can be planned
  // again.
  void plan(int64_t requested, double cost, int64_t blocksDoneNow) {
    int64_t b = requested;
    if (haveLoad) b = std::max<int64_t>(std::min<int64_t>(requested, static_cast<int64_t>(40.0 / cost)), minLead);
    // Device periods that pass while b + 1 blocks run, with half as much again in reserve: 0.1 ms
    // * 401 * 1.5 / 1.333 ms is 45.1, so 46.
    const int64_t periods = static_cast<int64_t>(std::ceil(cost * static_cast<double>(b + 1) * 1.5 / periodMs));
    int64_t p = requested;
    target = periods + snapshot.anchorBlock + (blocksDoneNow - snapshotPeriod) + 4;
    if (snapshot.playing != 0) {
      const int64_t at = transportFrameAt(snapshot, target - p, blockFrames);
      // A preroll that would begin before frame 0 loses the whole blocks lying there: a position
      // of -640 with 64-frame blocks takes off 10.
      if (at < 0) p = std::max<int64_t>(p + at / blockFrames, 0);
    }
    if (p >= target) {
      // Keeps start from going below 0: target 10, p 563 and minLead 2 give p = 9 and start 0. If
      // minLead needs more room, the target moves later instead.
      p = std::max(target - 1, std::min(p, minLead));
      target = std::max(target, p + 1);
    }
    preroll = static_cast<int32_t>(std::min<int64_t>(p, INT32_MAX));
    // The one block extra is what buildSwapEngine processes before it pushes its commands.
    start = target - preroll - 1;
  }
};

// Builds the engine for the current plan, primes its processors and times the first preroll
// blocks. swapGraph can call this up to three times in one swap; each call replaces the engine, so
// pointers into the earlier one are dead.
bool Session::buildSwapEngine(SwapRun& run, Generation& generation, std::string& error) {
  LiveEngineOptions& o = run.engineOptions;
  o.firstBlock = run.start;
  o.initialTransport = run.snapshot;
  if (run.snapshot.playing != 0) {
    // The transport is anchored anew at the engine's first block. A position before 0 begins
    // stopped at frame 0, and the play command pushed later sets it going.
    const int64_t p = transportFrameAt(run.snapshot, run.start, run.blockFrames);
    o.initialTransport.anchorBlock = run.start;
    o.initialTransport.anchorFrame = std::max<int64_t>(p, 0);
    if (p < 0) o.initialTransport.playing = 0;
  }
  generation.engine.reset();
  makeLiveEngine(generation.engine, generation.graph.precision);
  LiveEngine& engine = *generation.engine;
  if (!engine.prepare(generation.graph, &sources, liveTrackSetups(generation.tracks), o, error)) return false;
  run.result.prepareMs = msSince(run.t2);
  engine.heard = false;
  bindMidiRoutes(engine, midiOut, openMidiRoutes(generation));

  // Processors that carry state are primed from their counterparts in the
  // playing engine and adopt the rest at the take-over.
  engine.processorPairs.clear();
  const Graph& next = generation.graph;
  const Graph& previous = *run.previous;
  const TrackIds ids(previous);
  for (size_t t = 0; t < next.tracks.size(); ++t) {
    const int32_t pt = ids.find(next.tracks[t].id);
    if (pt < 0) continue;
    const std::vector<Insert>& newInserts = next.tracks[t].inserts;
    const std::vector<Insert>& oldInserts = previous.tracks[static_cast<size_t>(pt)].inserts;
    for (size_t i = 0; i < newInserts.size(); ++i) {
      const Insert& ni = newInserts[i];
      // Inserts are matched by id within the matched track, so one that moved to another place
      // still finds its old state; one without an id starts fresh.
      if (ni.outboard || ni.id.empty()) continue;
      size_t oi = 0;
      while (oi < oldInserts.size() && (oldInserts[oi].outboard || oldInserts[oi].id != ni.id)) ++oi;
      if (oi == oldInserts.size()) continue;
      const Insert& old = oldInserts[oi];
      const size_t stages = 1 + ni.chain.size();
      for (size_t e = 0; e < stages; ++e) {
        dsp::Processor* mine = engine.processorAt(static_cast<int32_t>(t), 2 * static_cast<int32_t>(i),
                                                  static_cast<int32_t>(e));
        if (mine == nullptr || !mine->carriesState()) continue;
        const std::string& name = e == 0 ? ni.stage.processor : ni.chain[e - 1].processor;
        // n counts the earlier stages of the same name, so repeats pair up in order: in a chain of
        // eq, comp, eq the third stage has n = 1 and takes the old insert's second eq.
        int32_t n = 0;
        for (size_t k = 0; k < e; ++k) n += (k == 0 ? ni.stage.processor : ni.chain[k - 1].processor) == name ? 1 : 0;
        const size_t oldStages = 1 + old.chain.size();
        for (size_t k = 0; k < oldStages; ++k) {
          if ((k == 0 ? old.stage.processor : old.chain[k - 1].processor) != name) continue;
          if (n-- > 0) continue;
          dsp::Processor* theirs =
              run.playing->processorAt(pt, 2 * static_cast<int32_t>(oi), static_cast<int32_t>(k));
          if (theirs == nullptr) break;
          // Both pointers must stay valid until the take-over, which holds because the old
          // generation is retired only after it.
          engine.processorPairs.push_back({mine, theirs});
          if (mine != theirs) mine->primeFrom(*theirs);
          break;
        }
      }
    }
  }

  const double* const* inputs = scratchInputs.empty() ? nullptr : scratchInputs.data();
  int64_t t = steadyNowNs();
  engine.process(inputs, scratchLeft.data(), scratchRight.data());
  run.fastest = msSince(t);

  // The transport, re-established from the snapshot.
  const TransportState& s = run.snapshot;
  // Once a push is refused, the later ones are skipped and the build fails, so a half-set
  // transport does not go on.
  bool took = true;
  auto push = [&](const LiveCommand& c) { took = took && engine.pushCommand(c); };
  // A loop that begins before 0 or is shorter than a block fails the build: 48 frames with
  // 64-frame blocks is refused.
  if (!(s.looping != 0 && (s.loopStart < 0 || s.loopEnd - s.loopStart < run.blockFrames))) {
    push(makeLoop({s.looping != 0, s.loopStart, s.loopEnd}));
  } else {
    took = false;
  }
  // The block at start has already run, so the transport must be put where start + 1 begins.
  push(makeLocate({std::max<int64_t>(transportFrameAt(s, run.start + 1, run.blockFrames), 0)}));
  push(s.playing != 0 ? makePlay() : makeStop());
  if (s.stopAt >= 0) push(makeStopAt({s.stopAt}));
  {
    std::lock_guard<std::mutex> lock(mutex);
    for (const SessionCommand& row : sessionCommands()) {
      if (row.carryToEngine != nullptr) took = took && row.carryToEngine(*this, engine);
    }
  }
  if (!took) {
    error = "the new graph took no transport";
    return false;
  }

  run.prerollStart = steadyNowNs();
  run.prerollRun = 0;
  const int32_t build = swapBuilds;
  // Times up to 8 blocks, and the first 3 even when they take more than 10 ms. They are real
  // preroll: swapGraph carries on from prerollRun.
  for (int32_t i = 0; i < std::min(run.preroll, 8); ++i) {
    if (i >= 3 && steadyNowNs() - run.prerollStart > 10'000'000) break;
    t = steadyNowNs();
    engine.process(inputs, scratchLeft.data(), scratchRight.data());
    if (options.catchUpHook) options.catchUpHook(build, i);
    const double ms = msSince(t);
    // The first time replaces that of the block run before the commands; after that the minimum is
    // kept, so one slow block does not raise the estimate.
    run.fastest = i == 0 ? ms : std::min(run.fastest, ms);
    ++run.prerollRun;
  }
  ++swapBuilds;
  return true;
}

// Brings the engine level with the device and offers it for run.target, again with more lead when
// the device did not take it. On false the caller must still stop the workers if run.started is
// set.
bool Session::catchUpAndArm(SwapRun& run, Generation& generation, std::string& error) {
  Host& h = *host;
  LiveEngine& engine = *generation.engine;
  const double* const* inputs = scratchInputs.empty() ? nullptr : scratchInputs.data();
  auto runBlock = [&]() {
    const int64_t t = steadyNowNs();
    engine.process(inputs, scratchLeft.data(), scratchRight.data());
    return msSince(t);
  };
  const Graph& previous = *run.previous;
  const Graph& next = generation.graph;
  for (;;) {
    // Catching up.
    double est = run.preroll > 0 ? std::max(run.result.prerollMs / run.preroll, 0.01)
                                 : std::max(run.fastest, run.blockMs);
    auto deviceBlock = [&]() {
      return run.snapshot.anchorBlock + (h.blocksDone.load(std::memory_order_acquire) - run.snapshotPeriod);
    };
    int64_t device = deviceBlock();
    const int64_t behind = device + run.leadBlocks - run.target;
    // Blocks must cost less than 80% of a period to gain on the device. The quotient is the number
    // of periods a catch-up lasts: 100 blocks behind at 0.5 ms, with periods of 1.333 ms, gives
    // 60.
    const bool catchable = run.periodMs * 0.8 > est &&
                           static_cast<double>(behind) * est / (run.periodMs - est) < 1000.0;
    if (behind > run.margin && !catchable) {
      if (options.recorder != nullptr) {
        error = "the machine is too busy to hand the graph over while it records; the graph that plays stays";
        return false;
      }
      // Periods that pass while the margin blocks run, with half as much again: 1.2 ms * 2 / 1.333
      // ms * 1.5 is 2.7, so 3.
      const int64_t j = static_cast<int64_t>(std::ceil(est * static_cast<double>(run.margin) / run.periodMs * 1.5));
      const int64_t newTarget = device + run.leadBlocks + run.margin + j;
      // Aims margin blocks short of the new target; the loop below runs those blocks, so the
      // target comes next.
      const LiveCommand locate =
          makeLocate({transportPositionAt(run.snapshot, newTarget - run.margin, run.blockFrames)});
      std::string refusal;
      if (!pushLiveCommand(engine, locate, refusal)) {
        error = "the new graph took no locate";
        return false;
      }
      const int64_t blocks = std::max<int64_t>(run.margin, 1);
      for (int64_t i = 0; i < blocks; ++i) runBlock();
      run.result.catchUp += static_cast<int32_t>(run.margin);
      run.target = newTarget;
      ++run.result.jumps;
    } else {
      // The device moves on while blocks run here, so its position is read again on each turn.
      while (run.target < (device = deviceBlock()) + run.leadBlocks) {
        est = 0.9 * est + 0.1 * runBlock();
        ++run.target;
        ++run.result.catchUp;
        // Counted from the start of the swap, so loading and building use up part of the 5
        // seconds.
        if (msSince(run.t0) > 5000.0) {
          error = "the new graph could not catch up with the device; the graph that plays stays";
          return false;
        }
      }
    }

    // Arming.
    if (options.armHook) options.armHook(run.leadBlocks, run.target + run.snapshotPeriod - run.snapshot.anchorBlock);
    const int64_t armStart = steadyNowNs();
    // The workers start once; a retry finds them running.
    if (!run.started) {
      if (!engine.start(error)) return false;
      run.started = true;
    }
    // The shared outputs are attached only now, after the preroll, and a try that fails takes them
    // off again below.
    engine.telemetry = telemetry.isOpen() ? &telemetry : nullptr;
    engine.captureSink = options.recorder;
    engine.referenceRing = &reference;
    engine.stripFeed = &previewMixer.feed;
    const int32_t oldStrip = auditionTrack(previous);
    const int32_t newStrip = auditionTrack(next);
    h.sameStripTrack.store(oldStrip >= 0 && newStrip >= 0 &&
                               previous.tracks[static_cast<size_t>(oldStrip)].id ==
                                   next.tracks[static_cast<size_t>(newStrip)].id,
                           std::memory_order_relaxed);
    mapHandOver(previous, next, engine);
    h.pendingEngine = &engine;
    engine.heardFrom = run.target;
    h.targetBlock = run.target;
    h.fadeFrames = static_cast<int32_t>(std::lround(run.rate * 0.01));
    // The release store publishes the plain fields set above to the device thread, so those writes
    // must stay before it.
    h.handOverState.store(1, std::memory_order_release);

    int32_t state = 0;
    DeviceProgress progress(h);
    bool stalled = false;
    for (;;) {
      state = h.handOverState.load(std::memory_order_acquire);
      // 3 means that the engine was taken over, 4 that another try is needed; either way the state
      // returns to 0 for the next offer.
      if (state == 3 || state == 4) {
        h.handOverState.store(0, std::memory_order_release);
        break;
      }
      if (state == 1 && progress.stalled()) {
        int32_t expected = 1;
        // Withdraws the offer only while it is still 1. If the exchange fails, the state has
        // changed meanwhile and the loop waits for the outcome.
        if (h.handOverState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
          stalled = true;
          break;
        }
      }
      const int64_t done = h.blocksDone.load(std::memory_order_acquire);
      // The target is converted to the host's count. With 3 or more periods left the thread
      // sleeps; closer than that it only yields, to see the answer sooner.
      if (run.target + run.snapshotPeriod - run.snapshot.anchorBlock - done >= 3) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      } else {
        sched_yield();
      }
    }
    run.result.armMs += msSince(armStart);
    if (!stalled && state == 3) {
      // The host sets and clears the engine's crossfade flag itself each
      // period of the crossfade; clearing it here would race with it.
      run.result.faded = h.faded.load(std::memory_order_relaxed);
      return true;
    }
    engine.telemetry = nullptr;
    engine.captureSink = nullptr;
    engine.referenceRing = nullptr;
    engine.stripFeed = nullptr;
    if (stalled) {
      error = "the device stopped asking for audio";
      return false;
    }
    if (run.result.tries >= 12) {
      error = "the device kept ahead of the new graph";
      return false;
    }
    ++run.result.tries;
    // The lead doubles from 2 blocks to 4096 on the twelfth try, the last one.
    run.leadBlocks *= 2;
  }
}

// Holds swapMutex throughout, so swaps run one after another, and returns after the crossfade or
// once the device stalls during it.
GraphSwapResult Session::swapGraph(Graph graph) {
  SwapRun run;
  GraphSwapResult& r = run.result;
  run.t0 = steadyNowNs();
  std::unique_lock<std::mutex> swapLock(swapMutex);
  if (!started.load(std::memory_order_acquire) || generations.empty()) {
    r.error = "the session has not started";
    return r;
  }
  Host& h = *host;
  Generation& playing = *generations.back();
  run.previous = &playing.graph;
  run.playing = playing.engine.get();

  // A generation parked by an earlier swap goes once its crossfade is over.
  if (pending != nullptr && !h.fading.load(std::memory_order_acquire)) {
    std::unique_ptr<Generation> stale;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stale = std::move(pending);
    }
    retireGeneration(std::move(stale), true);
  }

  if (graph.rate != playing.graph.rate) {
    r.error = "the graph is at " + std::to_string(graph.rate) + " Hz and the device at " +
              std::to_string(playing.graph.rate) + " Hz";
    return r;
  }

  std::unique_ptr<Generation> generation;
  bool admitted = false;
  bool engineStarted = false;
  std::string error;
  // Undoes as much as was done: started workers are stopped, and sources and loader uses are given
  // back once admitted is set.
  auto fail = [&](const std::string& why) {
    r.ok = false;
    r.error = why;
    if (generation != nullptr && generation->engine != nullptr && engineStarted) generation->engine->stop();
    if (admitted) retireGeneration(std::move(generation), false);
    generation.reset();
    return r;
  };
  try {
    generation = std::make_unique<Generation>();
    std::vector<int32_t> newSlots;
    // When admission fails, slots that have a key but no users are taken out of the index and the
    // loader, so they can be filled again.
    if (!admitSources(graph, generation->sourceSlots, newSlots, r.loaded, error, &r.cutSources)) {
      for (int32_t slot = 0; slot < kSourceSlots; ++slot) {
        const size_t s = static_cast<size_t>(slot);
        if (sourceUsers[s] > 0 || sourceKeys[s].empty()) continue;
        sourceIndex.erase(sourceKeys[s]);
        sourceKeys[s].clear();
        loader.release(slot);
      }
      r.cutSources.clear();
      return fail(error);
    }
    admitted = true;
    if (!registerSourceUses(*generation, graph, newSlots, error)) return fail(error);
    r.loadMs = msSince(run.t0);

    // The transport snapshot from the device thread.
    const int64_t t1 = steadyNowNs();
    // 1 asks the device thread for a snapshot and 2 says that it is there; the plain snapshot
    // fields may be read only after 2 was seen.
    h.snapshotState.store(1, std::memory_order_release);
    DeviceProgress progress(h);
    for (;;) {
      if (h.snapshotState.load(std::memory_order_acquire) == 2) {
        run.snapshot = h.snapshot;
        run.snapshotPeriod = h.snapshotPeriod;
        h.snapshotState.store(0, std::memory_order_release);
        break;
      }
      if (progress.stalled()) {
        int32_t expected = 1;
        if (h.snapshotState.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
          r.snapshotMs = msSince(t1);
          return fail("the device is not running");
        }
      }
      sched_yield();
    }
    r.snapshotMs = msSince(t1);

    // Estimates.
    run.blockFrames = options.block;
    run.rate = graph.rate;
    run.periodMs = run.blockFrames * 1000.0 / std::max(run.rate, 1);
    const int64_t latency = graphLatency(graph);
    run.latencyBlocks = ceilDiv(latency, run.blockFrames);
    run.margin = run.latencyBlocks + 2;
    run.minLead = run.latencyBlocks + 1;
    // The graph's delay plus 0.75 s, rounded up to blocks: no delay at 48000 Hz with 64 frames
    // gives (64 + 36000 - 1) / 64 = 563.
    run.wanted = (latency + run.blockFrames + static_cast<int64_t>(run.rate * 0.75) - 1) / run.blockFrames;
    run.blockMs = run.periodMs;
    LoadSnapshot load;
    if (telemetry.isOpen() && telemetry.readLoad(load)) {
      run.haveLoad = load.threads != 0;
      // Estimates a block's work summed over the threads: cpu 0.1, 4 threads and 1.333 ms periods
      // give 0.533 ms.
      if (run.haveLoad && load.cpu > 0.0) run.blockMs = std::max(load.cpu * load.threads * run.periodMs, 0.01);
    }
    run.plan(run.wanted, run.blockMs, h.blocksDone.load(std::memory_order_acquire));
    run.t2 = steadyNowNs();

    // The generation and its inserts.
    generation->number = nextGeneration++;
    generation->tracks.assign(graph.tracks.size(), TrackLiveSettings{});
    {
      std::lock_guard<std::mutex> lock(mutex);
      // Must run while graph still holds the new tracks, as it is moved into the generation below.
      for (const SessionCommand& row : sessionCommands()) {
        if (row.carryToTracks != nullptr) row.carryToTracks(playing.graph, playing.tracks, graph, generation->tracks);
      }
    }
    if (!buildInserts(graph, *generation, run.newInstances, error)) return fail(error);
    reportLanes(run.newInstances);
    generation->graph = std::move(graph);
    run.engineOptions = liveEngineOptions(options, generation->number);
    run.engineOptions.insertCostEstimates =
        matchInserts(*run.previous, run.playing->insertPeakCosts(), generation->graph);

    if (!buildSwapEngine(run, *generation, error)) return fail(error);
    // The timing showed a preroll of more than 40 ms: 563 blocks at 0.2 ms take 112.6 ms, so 200
    // are requested instead. The engine is rebuilt because its first block changes.
    if (run.haveLoad && run.fastest * run.preroll > 40.0 && run.preroll > run.minLead) {
      const int32_t before = run.preroll;
      const double fastest = std::max(run.fastest, 1e-6);
      run.plan(std::max<int64_t>(run.minLead, std::min<int64_t>(run.preroll, static_cast<int64_t>(40.0 / fastest))),
               fastest, h.blocksDone.load(std::memory_order_acquire));
      if (!buildSwapEngine(run, *generation, error)) return fail(error);
      // The second timing can be faster than the first. If the earlier preroll would fit in 40 ms
      // after all, the full wanted length is planned again.
      if (run.preroll < before && before * run.fastest <= 40.0) {
        run.plan(run.wanted, std::max(run.fastest, 1e-6), h.blocksDone.load(std::memory_order_acquire));
        if (!buildSwapEngine(run, *generation, error)) return fail(error);
      }
    }
    r.preroll = run.preroll;
    LiveEngine& engine = *generation->engine;
    const double* const* inputs = scratchInputs.empty() ? nullptr : scratchInputs.data();
    // Starts at prerollRun, since repeating the blocks already run would carry the engine past its
    // target.
    for (int32_t i = run.prerollRun; i < run.preroll; ++i) engine.process(inputs, scratchLeft.data(), scratchRight.data());
    r.prerollMs = msSince(run.prerollStart);
    waitForHosts(run.newInstances);

    r.tries = 1;
    const bool armed = catchUpAndArm(run, *generation, error);
    engineStarted = run.started;
    if (!armed) return fail(error);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory for the live engine");
  }

  // Success.
  r.atBlock = h.handOverBlock.load(std::memory_order_acquire);
  r.generation = static_cast<uint32_t>(generation->number);
  traceEvent(4, 3, kTraceControl, generation->number, steadyNowNs() - run.t0, 0.0);
  // Taken before the wait below, so the crossfade is not part of totalMs.
  r.totalMs = msSince(run.t0);
  if (options.onHandOver) options.onHandOver(*playing.engine, *generation->engine);
  publishMidiRoutes(*generation);
  std::unique_ptr<Generation> old;
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The old generation leaves the list but is not destroyed yet, as its engine is still needed
    // during the crossfade.
    old = std::move(generations.back());
    generations.back() = std::move(generation);
  }
  r.fade = h.fadeFrames;
  r.ok = true;
  bool ended = true;
  if (r.fade > 0) {
    DeviceProgress progress(h);
    while (h.fading.load(std::memory_order_acquire)) {
      if (progress.stalled()) {
        ended = false;
        break;
      }
      sched_yield();
    }
  }
  if (ended) {
    retireGeneration(std::move(old), true);
  } else {
    // Parked until the crossfade is over; whatever was parked before goes.
    std::unique_ptr<Generation> stale;
    {
      std::lock_guard<std::mutex> lock(mutex);
      stale = std::move(pending);
      pending = std::move(old);
    }
    retireGeneration(std::move(stale), true);
  }
  return r;
}

}  // namespace zent::engine::live
