// Preparing the live engine in both precisions: every refusal in the order
// it is checked, the limits that are accepted, the nodes and taps built for
// small graphs, the live latency compensation through the delay lines, the
// transport and timing it arms.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/block_stats.h"
#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/mix/channel_strip.h"
#include "engine/registry/registry.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// A processor the session would add to a track: passes audio through late.
class LateProcessor final : public Processor {
 public:
  explicit LateProcessor(int32_t frames) : frames(frames) {}
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const*, double* const*, int32_t) override {}
  // The tests use this class just for the figure it reports: process above writes nothing, and
  // none of the engines given a LateProcessor here is asked to play a block.
  int32_t latency() const override { return frames; }

 private:
  int32_t frames;
};

// Knows no processor at all, so the refusal names whichever one the engine asks for first. The row
// that uses it expects zent-pre, which shows that the input stage is built before the scope.
std::unique_ptr<dsp::Processor> withoutBuiltIns(const char*, size_t) { return nullptr; }

// Serves a compressor under the name zent-pre, so that preparing gets past building the input
// stage and on to its parameters. The name arrives with a length, so the comparison does not count
// on a terminator; 9 is the length of "zent-comp".
std::unique_ptr<dsp::Processor> preFromComp(const char* name, size_t length) {
  if (std::string(name, length) == "zent-pre") return dsp::createProcessor("zent-comp", 9);
  return dsp::createProcessor(name, length);
}

// Leaves out the scope alone and passes other names on to the registry, so a plain one-track graph
// fails at that one processor.
std::unique_ptr<dsp::Processor> withoutScope(const char* name, size_t length) {
  if (std::string(name, length) == "zent-scope") return nullptr;
  return dsp::createProcessor(name, length);
}

// Installs a processor factory for the length of a scope. The factory is state shared by the whole
// process, and the destructor sets nullptr rather than the factory that was there before, so two
// guards must not be nested: the inner one would drop the outer one's factory.
struct SeamGuard {
  explicit SeamGuard(LiveProcessorFactory f) { setLiveProcessorFactory(f); }
  ~SeamGuard() { setLiveProcessorFactory(nullptr); }
};

// A graph of default tracks. Tests that leave the rate alone count on the default of 48 kHz: the
// periods expected further down follow from it.
Graph tracks(int32_t count, int32_t buses = 0) {
  Graph g;
  g.tracks.resize(static_cast<size_t>(count));
  g.buses = buses;
  return g;
}

// One track that takes a device input through an input stage. That stage is built as zent-pre, so
// the callers also install a factory that decides what this name gives.
Graph liveInputWithStage(int32_t input, std::vector<StageParam> params) {
  Graph g = tracks(1);
  g.tracks[0].live.input = input;
  g.tracks[0].live.hasStage = true;
  g.tracks[0].live.stage = std::move(params);
  return g;
}

// One refused preparation. Rows are filled by position in add, so the order of these fields must
// match the braces there; add itself takes its arguments in another order, with the rarely used
// ones last.
struct Refusal {
  const char* name;
  Graph graph;
  std::vector<LiveTrackSetup> setups;
  LiveEngineOptions options;
  LiveProcessorFactory factory;
  std::string message;
};

// The defaults are valid as they stand, so a row can break one option and leave the others good.
// With no device inputs by default, a test of a live input has to pass the fourth argument.
LiveEngineOptions opts(int32_t block = 64, int32_t threads = 1, int32_t ahead = 4, int32_t inputs = 0) {
  LiveEngineOptions o;
  o.block = block;
  o.threads = threads;
  o.ahead = ahead;
  o.inputChannels = inputs;
  return o;
}

// Builds the rows afresh, each with one thing wrong in an otherwise acceptable set-up, so the
// expected sentence can come from that one check.
std::vector<Refusal> refusals() {
  std::vector<Refusal> rows;
  // The graph is taken by value: the named graphs below are copied into their row, the temporary
  // ones moved.
  auto add = [&](const char* name, Graph g, LiveEngineOptions o, std::string message,
                 std::vector<LiveTrackSetup> setups = {}, LiveProcessorFactory f = nullptr) {
    rows.push_back({name, std::move(g), std::move(setups), o, f, std::move(message)});
  };
  // 0 and 8193 lie one step outside the accepted range at either end; the accepted ends, 1 and
  // 8192, are prepared in LimitsAcceptedAndTimingArmed.
  add("block 0", tracks(1), opts(0), "the block must be from 1 to 8192 frames");
  add("block 8193", tracks(1), opts(8193), "the block must be from 1 to 8192 frames");
  add("block negative", tracks(1), opts(-64), "the block must be from 1 to 8192 frames");
  add("threads 0", tracks(1), opts(64, 0), "threads must be from 1 to 64");
  add("threads 65", tracks(1), opts(64, 65), "threads must be from 1 to 64");
  add("threads negative", tracks(1), opts(64, -3), "threads must be from 1 to 64");
  add("ahead -1", tracks(1), opts(64, 1, -1), "ahead must be from 0 to 64 blocks");
  add("ahead 65", tracks(1), opts(64, 1, 65), "ahead must be from 0 to 64 blocks");
  add("inputs -1", tracks(1), opts(64, 1, 4, -1), "a negative input count");
  // An empty list of setups is fine for any graph, but a list that is there must match the track
  // count: one entry for two tracks is refused.
  add("one setup for two tracks", tracks(2), opts(), "a setup for every track, or none", {LiveTrackSetup{}});
  Graph clip = tracks(1);
  clip.tracks[0].clips.push_back(Clip{});
  clip.tracks[0].clips[0].source = -1;
  add("clip source -1", clip, opts(), "a clip names a source that is not loaded");
  Graph insert = tracks(1);
  insert.tracks[0].inserts.push_back(Insert{});
  insert.tracks[0].inserts[0].stage.processor = "zent-nothing";
  add("unknown insert", insert, opts(), "zent-nothing is not in this engine");
  Graph stage = tracks(1);
  stage.outputStages.push_back(Stage{});
  stage.outputStages[0].processor = "zent-nothing";
  add("unknown output stage", stage, opts(), "zent-nothing is not in this engine");
  Graph click = tracks(1);
  click.click.enabled = click.click.on = true;
  // Exactly 10 ms, in seconds. The limit is exclusive, so the bound itself is refused.
  click.click.beat = 0.01;
  add("click beat 10 ms", click, opts(), "the click needs a beat over 10 ms and a bar of at least one beat");
  Graph bar = tracks(1);
  bar.click.enabled = bar.click.on = true;
  bar.click.numerator = 0;
  add("click bar of no beat", bar, opts(), "the click needs a beat over 10 ms and a bar of at least one beat");
  Graph segments = tracks(1);
  segments.click.enabled = true;
  // Both segments have good beats and bars; what fails is the time, 0.0 followed by 0.0. Equal
  // times do not count as rising, so the order has to be strict.
  segments.click.segments = {{0.0, 0.5, 4, 0}, {0.0, 0.5, 4, 0}};
  add("click segments at 0 and 0", segments, opts(),
      "the click's segments have beats over 10 ms, bars of a beat or more and rising times");
  Graph reference = tracks(1);
  reference.reference.enabled = true;
  reference.reference.on = true;
  // Index 0 is not out of range by itself, unlike the clip's -1 above; it is refused because no
  // source is loaded at all.
  reference.reference.source = 0;
  add("reference without source", reference, opts(), "the reference names a source that is not loaded");
  // The null sits in the second setup and the sentence says track 1, so tracks are counted from 0
  // in these messages.
  LiveTrackSetup empty;
  empty.extraProcessors.push_back(nullptr);
  add("null extra processor", tracks(2), opts(), "track 1 has an empty insert", {LiveTrackSetup{}, empty});
  Graph slot = tracks(1);
  slot.tracks[0].slots.push_back(Slot{});
  add("slot source", slot, opts(), "track 0: a slot names a source that is not loaded");
  // Two device inputs are given here so that the track's input on channels 0 and 1 is acceptable
  // and the missing stage is what gets reported.
  add("no zent-pre", liveInputWithStage(0, {}), opts(64, 1, 4, 2), "zent-pre is not in this engine", {},
      withoutBuiltIns);
  add("stage parameter", liveInputWithStage(0, {{"nosuch", 1.0}}), opts(64, 1, 4, 2),
      "track 0: the input stage has no parameter nosuch", {}, preFromComp);
  Graph input = tracks(1);
  input.tracks[0].live.input = 1;  // stereo: channels 1 and 2 of 2
  add("stereo input on the last channel", input, opts(64, 1, 4, 2),
      "track 0 takes an input the device does not give");
  // The input can come from the setup as well as from the graph, and both go through the same
  // check. Here the graph asks for nothing and the device has no inputs, so channel 0 is already
  // too much.
  LiveTrackSetup fromSetup;
  fromSetup.input = 0;
  add("setup input without device inputs", tracks(1), opts(), "track 0 takes an input the device does not give",
      {fromSetup});
  add("no zent-scope", tracks(1), opts(), "zent-scope is not in this engine", {}, withoutScope);
  // Track 0 reads bus 0 and writes bus 1, track 1 reads bus 1 and writes bus 0. Each one needs the
  // other's result first, so no order of nodes exists.
  Graph loop = tracks(2, 2);
  loop.tracks[0].inputs = {0};
  loop.tracks[0].out = 1;
  loop.tracks[1].inputs = {1};
  loop.tracks[1].out = 0;
  add("bus cycle", loop, opts(), "the graph has a loop");
  return rows;
}

TEST(LiveEnginePrepare, RefusesEachRowWithTheSameSentenceInBothPrecisions) {
  for (const Refusal& row : refusals()) {
    for (int32_t precision : {32, 64}) {
      SCOPED_TRACE(std::string(row.name) + " at " + std::to_string(precision));
      // Declared before the engine, so the engine is destroyed while the row's factory is still
      // installed. Rows without a factory of their own pass nullptr, the same value the guard
      // leaves behind.
      SeamGuard seam(row.factory);
      std::unique_ptr<LiveEngine> engine;
      makeLiveEngine(engine, precision);
      std::string error;
      // A fresh engine for each row and precision keeps a refusal from leaning on what an earlier
      // prepare left behind.
      EXPECT_FALSE(engine->prepare(row.graph, nullptr, row.setups, row.options, error));
      EXPECT_EQ(error, row.message);
    }
  }
}

// After a refused option the engine still shows its initial values. Each row proves a different
// part: block 0 would show in blockFrames, 65 threads in threadCount, and the id "kept" would show
// in any row if the graph had been copied before the options were checked.
TEST(LiveEnginePrepare, OptionRefusalsCopyNothing) {
  for (const LiveEngineOptions& o : {opts(0), opts(64, 65), opts(64, 1, 65)}) {
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, 64);
    Graph g = tracks(1);
    g.tracks[0].id = "kept";
    std::string error;
    EXPECT_FALSE(engine->prepare(g, nullptr, {}, o, error));
    EXPECT_EQ(engine->blockFrames, 64);
    EXPECT_EQ(engine->trackId(0), "");
    EXPECT_EQ(engine->threadCount(), 1);
  }
}

// 32 alone selects float; 0, 16 and 24 are not refused and do not give a float engine either. The
// engine object must also start on a 64-byte boundary, however it was allocated.
TEST(LiveEnginePrepare, PrecisionPicksTheSampleType) {
  for (int32_t precision : {32, 64, 0, 16, 24}) {
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, precision);
    EXPECT_EQ(dynamic_cast<Engine<float>*>(engine.get()) != nullptr, precision == 32) << precision;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(engine.get()) % 64, 0u);
  }
}

// Makes and prepares an engine, and returns it as its concrete type to reach members the interface
// may not have. The holder owns the engine, so the reference dies with it. Setups carry bare
// pointers to processors; the tests declare those before the holder, so they outlive the engine.
template <typename T>
Engine<T>& prepared(std::unique_ptr<LiveEngine>& holder, const Graph& g, const LiveEngineOptions& o,
                    const std::vector<LiveTrackSetup>& setups = {}) {
  makeLiveEngine(holder, sizeof(T) == 4 ? 32 : 64);
  std::string error;
  // EXPECT and not ASSERT, because ASSERT returns from a void function and this one returns a
  // reference. After a failed prepare the caller therefore carries on with an unprepared engine.
  EXPECT_TRUE(holder->prepare(g, nullptr, setups, o, error)) << error;
  // The cast is unchecked. It holds because 32 gives Engine<float> and 64 gives Engine<double>,
  // which PrecisionPicksTheSampleType covers for float.
  return static_cast<Engine<T>&>(*holder);
}

// Figures are cut to whole nanoseconds, not rounded: 32 frames give 666,666 and a quarter of that
// 166,666. One frame gives 20,833 and 5,208. At 8192 frames a quarter would be over 42 ms, so the
// 250 us cap applies. A spin of -1 means automatic, 0 means none, and 40 is taken as it is, 40,000
// ns.
TEST(LiveEnginePrepare, LimitsAcceptedAndTimingArmed) {
  struct Case {
    int32_t block;
    int32_t spinMicroseconds;
    int64_t period;
    int64_t spin;
  };
  // 48 kHz: 32 frames last 666,666.67 ns, 64 frames 1,333,333.3 ns; the
  // automatic spin is a quarter of the period, at most 250 us.
  for (const Case& c : {Case{32, -1, 666666, 166666}, Case{64, -1, 1333333, 250000}, Case{1, -1, 20833, 5208},
                        Case{8192, -1, 170666666, 250000}, Case{64, 0, 1333333, 0}, Case{64, 40, 1333333, 40000}}) {
    SCOPED_TRACE(c.block);
    LiveEngineOptions o = opts(c.block);
    o.spinMicroseconds = c.spinMicroseconds;
    std::unique_ptr<LiveEngine> holder;
    Engine<double>& e = prepared<double>(holder, tracks(1), o);
    EXPECT_EQ(e.periodNs(), c.period);
    EXPECT_EQ(e.spinNs(), c.spin);
    EXPECT_EQ(e.blockFrames, c.block);
  }
}

// With a CPU for every thread an idle worker may spin up to the block's
// deadline; with fewer, or a spin the options fix, it keeps the spin time.
TEST(LiveEnginePrepare, WorkersSpinToTheDeadlineOnlyWithACpuEach) {
  // The thread's CPU set is kept so it can be put back at the end; later tests in the same process
  // run on this thread too.
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // Takes the first CPU the thread is allowed to use. CPU 0 cannot be assumed, since the process
  // may be confined to others, and asking for a CPU outside the allowed set can fail.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof one, &one), 0);
  struct Case {
    int32_t threads;
    int32_t spinMicroseconds;
    bool toDeadline;
  };
  // With one CPU, one thread has a CPU to itself, while two or four do not. The third row has the
  // CPU but fixes its spin at 40 us, and that alone rules out spinning to the deadline.
  for (const Case& c : {Case{1, -1, true}, Case{2, -1, false}, Case{1, 40, false}, Case{4, -1, false}}) {
    SCOPED_TRACE(c.threads);
    LiveEngineOptions o = opts(64, c.threads);
    o.spinMicroseconds = c.spinMicroseconds;
    std::unique_ptr<LiveEngine> holder;
    Engine<double>& e = prepared<double>(holder, tracks(1), o);
    EXPECT_EQ(e.spinsToDeadline(), c.toDeadline);
    // At 64 frames a quarter of the period is 333 us, so the automatic spin sits at its 250 us cap
    // whatever the thread count.
    EXPECT_EQ(e.spinNs(), c.spinMicroseconds >= 0 ? c.spinMicroseconds * 1000 : 250000);
  }
  // The checks in the loop are EXPECTs, so a wrong value there still reaches this line and the
  // thread gets its CPUs back.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
}

// With blocks of 64 frames, a loop from 1000 to 1063 is dropped and one from 1000 to 1064 is kept:
// a loop of exactly one block is long enough. Preparing still succeeds, and the position survives
// either way.
TEST(LiveEnginePrepare, LoopShorterThanABlockIsSwitchedOff) {
  for (int64_t length : {63, 64}) {
    LiveEngineOptions o = opts(64);
    o.initialTransport.looping = 1;
    o.initialTransport.loopStart = 1000;
    o.initialTransport.loopEnd = 1000 + length;
    o.initialTransport.anchorFrame = 500;
    o.firstBlock = 40;
    std::unique_ptr<LiveEngine> holder;
    Engine<float>& e = prepared<float>(holder, tracks(1), o);
    EXPECT_EQ(e.transport().looping, length == 64 ? 1 : 0);
    // The anchor block comes from firstBlock, 40, while the anchor frame stays at the 500 of the
    // initial transport: frame 500 belongs to the first block played.
    EXPECT_EQ(e.transport().anchorBlock, 40);
    const TransportState at = e.transportAt();
    EXPECT_EQ(at.anchorBlock, 40);
    EXPECT_EQ(at.anchorFrame, 500);
    EXPECT_FALSE(e.planPending());
  }
}

TEST(LiveEnginePrepare, EmptyGraphHasOnlyTheMaster) {
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, tracks(0), opts());
  ASSERT_EQ(e.nodeGraph().nodes.size(), 1u);
  EXPECT_EQ(e.nodeGraph().nodes[0].kind, NodeKind::master);
  // With no live input the master is rendered ahead like the tracks, so it counts there and the
  // live count is 0.
  EXPECT_EQ(e.aheadNodeCount, 1);
  EXPECT_EQ(e.liveNodeCount, 0);
}

TEST(LiveEnginePrepare, OneTrackNodesRingsAndTaps) {
  for (int32_t rate : {48000, 44100}) {
    SCOPED_TRACE(rate);
    Graph g = tracks(1);
    g.rate = rate;
    std::unique_ptr<LiveEngine> holder;
    Engine<float>& e = prepared<float>(holder, g, opts(64, 2, 3));
    ASSERT_EQ(e.nodeGraph().nodes.size(), 2u);
    EXPECT_EQ(e.aheadNodeCount, 2);
    for (const BlockRing<float>& r : e.blockRings()) {
      // One slot more than the 3 blocks ahead.
      EXPECT_EQ(r.slots, 4);
      // 4 slots of 2 channels of 64 frames, 512 samples in one run.
      EXPECT_EQ(r.planes.size(), 4u * 2 * 64);
    }
    ASSERT_EQ(e.trackTaps().size(), 1u);
    // The tap's frame length is the same 2400 at both rates, while the loudness block length on
    // the next line changes with the rate.
    EXPECT_EQ(e.trackTaps()[0].frameLength, 2400);
    EXPECT_EQ(e.trackTaps()[0].loudness.blockLength, rate == 48000 ? 480 : 60);
    EXPECT_EQ(e.masterTap().frameLength, 2400);
  }
  // A live input makes the track and the master live: one ring slot each.
  Graph live = tracks(1);
  // Channel 0 of the two device inputs passed below; liveness spreads from this track to the
  // master it feeds, which leaves nothing to render ahead.
  live.tracks[0].live.input = 0;
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, live, opts(64, 2, 3, 2));
  EXPECT_EQ(e.liveNodeCount, 2);
  EXPECT_EQ(e.aheadNodeCount, 0);
  for (const BlockRing<double>& r : e.blockRings()) EXPECT_EQ(r.slots, 1);
  EXPECT_EQ(e.trackNodes()[0].inputChannel, 0);
}

// Four quarter frames per frame give the rate, and the sample rate over that gives the spacing: 25
// frames make 100 a second, and 44100 / 100 is 441 samples. The jump threshold is a quarter of a
// second at the sample rate, 11025 here, whatever the frame rate.
TEST(LiveEnginePrepare, MidiSyncQuarterFrames) {
  struct Case {
    double frameRate;
    int32_t rate;
    double quarterFrames;
    double samples;
    int32_t jump;
  };
  // 29.97 is 30000/1001 frames, four quarter frames each.
  for (const Case& c : {Case{29.97, 48000, 119.88011988011988, 48000 / 119.88011988011988, 12000},
                        Case{30.0, 48000, 120.0, 400.0, 12000}, Case{25.0, 44100, 100.0, 441.0, 11025},
                        Case{24.0, 96000, 96.0, 1000.0, 24000}}) {
    SCOPED_TRACE(c.frameRate);
    Graph g = tracks(1);
    g.rate = c.rate;
    g.sync.on = true;
    g.sync.mtc = {"port"};
    g.sync.rate = c.frameRate;
    std::unique_ptr<LiveEngine> holder;
    Engine<float>& e = prepared<float>(holder, g, opts());
    EXPECT_TRUE(e.midiSync().timeCodeOn);
    // Only a time code port is named, so switching sync on does not start the clock.
    EXPECT_FALSE(e.midiSync().clockOn);
    EXPECT_DOUBLE_EQ(e.midiSync().quarterFramesPerSecond, c.quarterFrames);
    EXPECT_DOUBLE_EQ(e.midiSync().samplesPerQuarterFrame, c.samples);
    EXPECT_EQ(e.midiSync().jumpThreshold, c.jump);
  }
}

// Three graphs: direct hardware outputs, a graph that is listened to, and a surround bed. Each
// shows which buffers come into being and that the others stay absent.
TEST(LiveEnginePrepare, DirectAndBedOutputs) {
  Graph g = tracks(3);
  g.tracks[0].hw = 4;  // channels 4 and 5
  g.tracks[0].hwClick = 0.5;
  g.tracks[1].hw = 5;  // channel 5 only, talkback
  g.tracks[1].hwMono = true;
  g.tracks[1].talkback = true;
  g.tracks[1].hwClick = 0.25;
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, g, opts(32));
  // One past the highest channel in use, 5, not the number of channels in use. Channels 0 to 3 are
  // counted but have no buffer, so callers must check for null; -1, 6 and 7 give null as well.
  EXPECT_EQ(e.directOutputCount(), 6);
  for (int32_t c = -1; c < 8; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(e.directOutput(c) != nullptr, c == 4 || c == 5);
    EXPECT_EQ(e.directOutputTalkback(c), c == 5);
  }
  EXPECT_EQ(e.directOutputs().clickGain[4], 0.5);
  // Both tracks reach channel 5, with click gains of 0.5 and 0.25. The result is 0.5, not their
  // sum.
  EXPECT_EQ(e.directOutputs().clickGain[5], 0.5);
  // Channels 4 and 5 lie back to back, one block of 32 frames apart.
  EXPECT_EQ(e.directOutput(5) - e.directOutput(4), 32);
  EXPECT_EQ(e.outputCount(), 0);
  EXPECT_EQ(e.outputChannel(2), nullptr);
  EXPECT_EQ(e.listenFrames(), 0u);

  Graph listening = tracks(1);
  listening.listen = 1;
  std::unique_ptr<LiveEngine> listenHolder;
  Engine<float>& l = prepared<float>(listenHolder, listening, opts(32));
  EXPECT_EQ(l.listenFrames(), 32u);
  // Node 0 is the track; it gets two listen rings once the graph listens.
  EXPECT_EQ(l.nodeGraph().nodes[0].listenRings.size(), 2u);

  Graph bed = tracks(1, 3);
  bed.bedChannels = 6;
  bed.bedBus = 0;
  bed.tracks[0].surround.bed = 6;
  bed.tracks[0].surround.bus = 0;
  std::unique_ptr<LiveEngine> bedHolder;
  Engine<float>& b = prepared<float>(bedHolder, bed, opts(32));
  // Six bed channels are counted, but the loop below finds buffers for 2 to 5 only; 0 and 1 give
  // null even though they are within the count.
  EXPECT_EQ(b.outputCount(), 6);
  for (int32_t c = 0; c < 8; ++c) EXPECT_EQ(b.outputChannel(c) != nullptr, c >= 2 && c < 6) << c;
  // Track 0, three lane buses, the master; the master reads the first lane pair.
  ASSERT_EQ(b.nodeGraph().nodes.size(), 5u);
  // One ring per pair of bed channels: 6 channels, 3 lanes.
  EXPECT_EQ(b.nodeGraph().bedRings.size(), 3u);
  EXPECT_EQ(b.nodeGraph().nodes[4].predecessors, std::vector<int32_t>{1});
}

// A processor played outside the engine's DSP that counts its activations.
class Outboard final : public Processor {
 public:
  int32_t activations = 0;
  void prepare(int32_t, int32_t, double) override {}
  void process(const double* const*, double* const*, int32_t) override {}
  // Counted so that a test can tell a reset from a mere prepare.
  void activate() override { ++activations; }
};

// Parameters are looked up by track, stage code, name and part. Part 0 is the insert's own
// processor and part 1 its first chain stage, so "b0f" of the equalizer is found under part 1.
// Wrong tracks, codes, parts and names all give -1. Code 0 is the first insert, 1 its shell and 2
// the second insert, so 4 points past both.
TEST(LiveEngineStages, ParametersAndProcessorsByStageCode) {
  Graph g = tracks(2);
  for (Track& t : g.tracks) {
    Insert comp;
    comp.stage.processor = "zent-comp";
    comp.chain.push_back(Stage{});
    comp.chain[0].processor = "zent-eq";
    t.inserts.push_back(comp);
    Insert outboard;
    outboard.outboard = true;
    t.inserts.push_back(outboard);
  }
  Outboard first, second;
  std::vector<LiveTrackSetup> setups(2);
  setups[0].live = true;
  // One entry per outboard insert, not per insert: the track has two inserts, but the built-in
  // compressor takes no place in this list.
  setups[0].insertProcessors = {&first};
  setups[1].insertProcessors = {&second};
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, g, opts(), setups);
  // The expected indices are read from separate processors of the same kind, so the test does not
  // depend on the order of their parameters.
  const auto comp = dsp::createProcessor("zent-comp", 9);
  const auto eq = dsp::createProcessor("zent-eq", 7);
  const int32_t thresh = comp->parameterIndex("thresh", 6);
  const int32_t band = eq->parameterIndex("b0f", 3);
  // Without these checks an unknown name would give -1 on both sides and the comparison below
  // would pass while finding nothing.
  ASSERT_GE(thresh, 0);
  ASSERT_GE(band, 0);
  struct Case {
    int32_t track, code;
    const char* name;
    int32_t part, index;
  };
  for (const Case& c : {Case{0, 0, "thresh", 0, thresh}, Case{1, 0, "thresh", 0, thresh}, Case{0, 0, "b0f", 1, band},
                        Case{0, 0, "thresh", 2, -1}, Case{0, 0, "nosuch", 0, -1}, Case{0, 1, "thresh", 0, -1},
                        Case{0, 1, "thresh", 1, -1}, Case{0, 4, "thresh", 0, -1}, Case{0, -1, "thresh", 0, -1},
                        Case{0, -2, "thresh", 0, -1}, Case{2, 0, "thresh", 0, -1}, Case{-1, 0, "thresh", 0, -1}}) {
    SCOPED_TRACE(std::to_string(c.track) + " " + std::to_string(c.code) + " " + c.name + " " + std::to_string(c.part));
    EXPECT_EQ(e.parameterIndexByName(c.track, c.code, c.name, c.part), c.index);
  }
  // Only the live track's processors are handed out.
  EXPECT_NE(e.processorAt(0, 0, 0), nullptr);
  EXPECT_NE(e.processorAt(0, 0, 1), nullptr);
  EXPECT_EQ(e.processorAt(0, 0, 2), nullptr);
  EXPECT_EQ(e.processorAt(0, 1, 0), nullptr);   // no shell
  EXPECT_EQ(e.processorAt(0, 2, 0), nullptr);   // played outside
  EXPECT_EQ(e.processorAt(0, -1, 0), nullptr);  // no own processor
  EXPECT_EQ(e.processorAt(1, 0, 0), nullptr);   // not live
  EXPECT_EQ(e.processorAt(5, 0, 0), nullptr);
  // Reaches the outboard processors of the live track and of the other one. A count of exactly 1
  // also shows that preparing did not activate them.
  e.resetProcessors();
  EXPECT_EQ(first.activations, 1);
  EXPECT_EQ(second.activations, 1);
  EXPECT_FALSE(e.workersDemoted());
  EXPECT_FALSE(e.takeMidiDirect(0, 0x90));
}

// Five compressors are cut at insert 2: the head keeps inserts 0 and 1, the tail plays 2, 3 and 4.
// The ring between them is written by node 0 and has 5 slots, one more than the 4 blocks ahead.
TEST(LiveEnginePrepare, SplitTrackGetsAHandOverRingAndATailMeterQueue) {
  Graph g = tracks(1);
  for (int32_t i = 0; i < 5; ++i) {
    Insert comp;
    comp.stage.processor = "zent-comp";
    g.tracks[0].inserts.push_back(comp);
  }
  LiveEngineOptions o = opts(64, 2, 4);
  o.cutMode = 2;
  std::unique_ptr<LiveEngine> holder;
  Engine<float>& e = prepared<float>(holder, g, o);
  EXPECT_EQ(e.trackSplitInserts(), std::vector<int32_t>{2});
  const EngineNode& head = e.nodeGraph().nodes[0];
  ASSERT_GE(head.handOverRing, 0);
  EXPECT_EQ(e.blockRings()[static_cast<size_t>(head.handOverRing)].producer, 0);
  EXPECT_EQ(e.blockRings()[static_cast<size_t>(head.handOverRing)].slots, 5);
  const TrackRuntime<float>& rt = e.trackRuntimes()[0];
  EXPECT_EQ(rt.splitSlot, 2);
  // Asked of the processor itself, because the tail gets a meter queue only if its processors have
  // meters to report.
  const bool metered = dsp::createProcessor("zent-comp", 9)->hasMeters();
  if (metered) {
    ASSERT_NE(rt.sides[1].meterRing, nullptr);
    EXPECT_EQ(rt.sides[1].meterRing->entries.size(), 96u);  // three compressors, 32 each
  } else {
    EXPECT_EQ(rt.sides[1].meterRing, nullptr);
  }
}

// Sends one sample of 1 at frame 0, then silence, and returns the frame at which it comes out on
// both sides at once, or -1 after 1000 blocks. The block is delayed in place and the line keeps
// its state between calls. For a delay of 100 with blocks of 64, the sample turns up in block 1 at
// index 36: 64 + 36 = 100.
template <typename T>
int32_t impulseArrival(DelayLine<T>& line, int32_t block) {
  std::vector<T> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
  for (int32_t b = 0; b < 1000; ++b) {
    std::fill(left.begin(), left.end(), T(0));
    std::fill(right.begin(), right.end(), T(0));
    if (b == 0) left[0] = right[0] = T(1);
    passDelay(line, left.data(), right.data(), block);
    for (int32_t i = 0; i < block; ++i) {
      // An exact comparison, so a line that scaled or smeared the sample would not count as an
      // arrival.
      if (left[static_cast<size_t>(i)] == T(1) && right[static_cast<size_t>(i)] == T(1)) return b * block + i;
    }
  }
  return -1;
}

// Track 1 is 100 frames late, so tracks 0 and 2 are held back by 100 and track 1 by nothing. The
// mix then comes out 100 late, and with no output stages the whole graph has the same latency.
template <typename T>
void checkCompensation() {
  LateProcessor late(100);
  std::vector<LiveTrackSetup> setups(3);
  setups[1].extraProcessors.push_back(&late);
  std::unique_ptr<LiveEngine> holder;
  Engine<T>& e = prepared<T>(holder, tracks(3), opts(64), setups);
  auto& rt = e.trackRuntimes();
  EXPECT_EQ(impulseArrival(rt[0].delayLine, 64), 100);
  EXPECT_EQ(impulseArrival(rt[1].delayLine, 64), 0);
  EXPECT_EQ(impulseArrival(rt[2].delayLine, 64), 100);
  EXPECT_EQ(e.outputLatency, 100);
  EXPECT_EQ(e.graphLatency(), 100);
}

TEST(LiveEngineLatency, ExtraProcessorDelaysTheOtherTracksByItsLatency) {
  checkCompensation<float>();
  checkCompensation<double>();
}

// Track 1 would need 8,000,000 frames to line up with track 0. The line stops at its limit and
// preparing still succeeds, so beyond that the tracks are no longer fully aligned.
TEST(LiveEngineLatency, CompensationStopsAt7680000Frames) {
  LateProcessor late(8'000'000);
  std::vector<LiveTrackSetup> setups(2);
  setups[0].extraProcessors.push_back(&late);
  std::unique_ptr<LiveEngine> holder;
  Engine<float>& e = prepared<float>(holder, tracks(2), opts(64), setups);
  EXPECT_EQ(e.trackRuntimes()[1].delayLine.length, 7'680'000);
  EXPECT_EQ(e.trackRuntimes()[0].delayLine.length, 0);
}

// Track 0 (100 frames late) feeds bus 0, which track 2 (30 frames late)
// reads; track 1 goes straight out; an output stage adds 20. The main mix
// comes out 130 + 20 frames late; each listened signal waits for it from
// where it leaves its strip: 150 - 100, 150 - 0, 150 - 130.
Graph listenedGraph(int32_t listen) {
  Graph g = tracks(3, 1);
  g.listen = listen;
  for (Track& t : g.tracks) {
    t.listen = listen;
    t.listenDelay = 7;  // the graph's own figure, kept when nothing is re-planned
  }
  g.tracks[0].out = 0;
  g.tracks[2].inputs = {0};
  Stage align;
  align.processor = "zent-align";
  // This stage's latency is its parameter: 20 samples.
  align.params = {StageParam{"samples", 20.0}};
  g.outputStages.push_back(align);
  return g;
}

// Listen modes 1 and 2 get the same delays, and mode 0 gets none. Without setups nothing adds
// latency from outside the graph, so the 7 frames the graph carries are kept. The gain line must
// be as long as the signal line, or a duck would land on other frames than the sound it belongs
// to.
template <typename T>
void checkListenDelays() {
  LateProcessor late100(100), late30(30);
  std::vector<LiveTrackSetup> setups(3);
  setups[0].extraProcessors.push_back(&late100);
  setups[2].extraProcessors.push_back(&late30);
  struct Case {
    int32_t listen;
    std::vector<LiveTrackSetup> setups;
    std::vector<int32_t> lengths;
  };
  for (const Case& c : {Case{1, setups, {50, 150, 20}}, Case{2, setups, {50, 150, 20}}, Case{0, setups, {0, 0, 0}},
                        Case{1, {}, {7, 7, 7}}}) {
    SCOPED_TRACE(std::to_string(c.listen) + (c.setups.empty() ? " without extras" : ""));
    std::unique_ptr<LiveEngine> holder;
    Engine<T>& e = prepared<T>(holder, listenedGraph(c.listen), opts(64), c.setups);
    auto& rt = e.trackRuntimes();
    for (size_t t = 0; t < 3; ++t) {
      EXPECT_EQ(rt[t].listenLine.length, c.lengths[t]) << t;
      EXPECT_EQ(rt[t].listenGainLine.length, c.lengths[t]) << t;
    }
    // True for the re-planned rows alone, where track 1 waits 150 frames. There outputLatency is
    // the 130 frames before the output stages, and graphLatency adds the stage's 20.
    if (c.lengths[1] > 7) {
      EXPECT_EQ(impulseArrival(rt[1].listenLine, 64), 150);
      EXPECT_EQ(e.outputLatency, 130);
      EXPECT_EQ(e.graphLatency(), 150);
    }
  }
}

TEST(LiveEngineLatency, ListenedTracksWaitForTheMainMix) {
  checkListenDelays<float>();
  checkListenDelays<double>();
}

// A listened track's duck holds through its new delay from the first frame.
TEST(LiveEngineLatency, ListenedTrackDucksThroughItsNewDelay) {
  LateProcessor late(100);
  std::vector<LiveTrackSetup> setups(3);
  setups[0].extraProcessors.push_back(&late);
  Graph g = listenedGraph(1);
  // A full duck on track 1, against track 0, which keeps the default and is expected to hold 0.0
  // throughout.
  g.tracks[1].listening = 1.0;
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, g, opts(64), setups);
  const DelayLine<double>& duck = e.trackRuntimes()[1].listenGainLine;
  ASSERT_EQ(duck.length, 120);  // 100 + 20 - 0
  // The gain line has to start out filled with the current duck. Filled with zeros, it would give
  // the first 120 frames a duck of 0 before the real value came through.
  EXPECT_TRUE(std::all_of(duck.left.begin(), duck.left.end(), [](double v) { return v == 1.0; }));
  EXPECT_TRUE(std::all_of(e.trackRuntimes()[0].listenGainLine.left.begin(),
                          e.trackRuntimes()[0].listenGainLine.left.end(), [](double v) { return v == 0.0; }));
}

// Which outboard plug-in takes a track's MIDI, and the name its MIDI is
// addressed by.
TEST(LiveEnginePrepare, MidiTargetsAndAddressNames) {
  // Three flags in a row: instrument, takes MIDI, bypassed.
  auto plugin = [](bool instrument, bool midi, bool bypass) {
    Insert i;
    i.outboard = true;
    i.plugin.instrument = instrument;
    i.plugin.midi = midi;
    i.plugin.bypass = bypass;
    return i;
  };
  Insert hardware;
  hardware.outboard = true;
  hardware.hardware = true;
  hardware.plugin.instrument = true;  // never a target, whatever it says
  Insert effect = plugin(false, false, false);
  Insert builtIn;
  builtIn.stage.processor = "zent-comp";
  struct Case {
    const char* name;
    std::vector<Insert> inserts;
    bool keys;
    // Counts outboard inserts alone. In the first case the instrument is the track's second
    // insert, but the compressor before it is built in, so the index is 0.
    int32_t target;  // index into the track's outboard processors, -1 none
    std::string address;
  };
  // Bypass rules out a MIDI effect but not an instrument. Keys change only the address: with an
  // instrument plug-in present the target is still plug-in 0 while the name becomes "piano", and
  // with no target the name is "piano" all the same.
  const std::vector<Case> cases = {
      {"instrument", {builtIn, plugin(true, false, false)}, false, 0, "t"},
      {"bypassed MIDI effect skipped", {plugin(false, true, true), plugin(false, true, false)}, false, 1, "t"},
      {"hardware and audio effect skipped", {hardware, effect, plugin(true, false, false)}, false, 2, "t"},
      {"a bypassed instrument still takes MIDI", {plugin(true, false, true)}, false, 0, "t"},
      {"no plug-in takes MIDI", {effect, builtIn}, false, -1, ""},
      {"keys name the instrument", {effect}, true, -1, "piano"},
      {"keys win over a plug-in target", {plugin(true, false, false)}, true, 0, "piano"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = tracks(2);
    g.tracks[0].id = "t";
    g.tracks[0].inserts = c.inserts;
    g.tracks[0].instrument.hasKeys = c.keys;
    g.tracks[0].instrument.keysId = "piano";
    g.tracks[1].id = "other";
    // Sized once and never grown, since the setups keep pointers into it. Places for built-in
    // inserts stay unused.
    std::vector<Outboard> outboards(c.inserts.size());
    std::vector<LiveTrackSetup> setups(2);
    for (size_t i = 0; i < c.inserts.size(); ++i) {
      if (c.inserts[i].outboard) setups[0].insertProcessors.push_back(&outboards[i]);
    }
    std::unique_ptr<LiveEngine> holder;
    Engine<float>& e = prepared<float>(holder, g, opts(), setups);
    EXPECT_EQ(e.midiTarget(0), c.target >= 0 ? setups[0].insertProcessors[static_cast<size_t>(c.target)] : nullptr);
    EXPECT_EQ(e.midiTarget(1), nullptr);
    // There is no track 2; an index past the end gives null. Track 1 exists but has no inserts, so
    // its address name below is empty although its id is "other".
    EXPECT_EQ(e.midiTarget(2), nullptr);
    EXPECT_EQ(e.midiAddressNames, (std::vector<std::string>{c.address, ""}));
  }
}

// Meter history keys: per insert its processor, its chain stages, then its
// shell; an outboard insert only by its shell; then input stages and output
// stages. Entry 0 is the scope's.
TEST(LiveEnginePrepare, MeterSourcesInTheirOrder) {
  // The input stage sits on track 0 and the inserts on track 1, so the order of the keys shows
  // that sources are grouped by kind: the inserts of track 1 come before the input stage of track
  // 0.
  Graph g = liveInputWithStage(0, {});
  g.tracks.resize(2);
  Insert comp;
  comp.stage.processor = "zent-comp";
  comp.hasShell = true;
  comp.shell.processor = "zent-shell";
  comp.chain.push_back(Stage{});
  comp.chain[0].processor = "zent-comp";
  Insert outboard;
  outboard.outboard = true;
  outboard.hasShell = true;
  outboard.shell.processor = "zent-shell";
  g.tracks[1].inserts = {outboard, comp};
  Stage limiter;
  limiter.processor = "zent-comp";
  g.outputStages.push_back(limiter);
  Outboard played;
  std::vector<LiveTrackSetup> setups(2);
  setups[0].input = 0;
  setups[1].insertProcessors = {&played};
  // Needed for the input stage on track 0, which asks for zent-pre.
  SeamGuard seam(preFromComp);
  std::unique_ptr<LiveEngine> holder;
  Engine<double>& e = prepared<double>(holder, g, opts(64, 1, 4, 2), setups);
  struct Key {
    int32_t track, insert, sub;
  };
  // A track of -1 stands for the scope and the output stages, which belong to no track. Insert -2
  // marks an input stage and -3 an output stage. Within an insert, sub 0 is the processor, 1 the
  // first chain stage and -1 the shell; the outboard insert at index 0 has just its shell.
  const std::vector<Key> keys = {{-1, 0, 0}, {1, 0, -1}, {1, 1, 0}, {1, 1, 1}, {1, 1, -1}, {0, -2, 0}, {-1, -3, 0}};
  const MeterBoard& board = *e.meterTable();
  ASSERT_EQ(board.sources.size(), keys.size());
  for (size_t k = 0; k < keys.size(); ++k) {
    SCOPED_TRACE(k);
    EXPECT_EQ(board.sources[k].track, keys[k].track);
    EXPECT_EQ(board.sources[k].insert, keys[k].insert);
    EXPECT_EQ(board.sources[k].sub, keys[k].sub);
  }
}

// In single precision the line still takes 16 MB a side, so the limit of 8,000,000 is passed in
// both precisions.
TEST(LiveEngineLatency, OutOfMemoryIsASentenceAndTheEngineStaysDestroyable) {
  LateProcessor late(4'000'000);  // a 4,000,000-frame line of doubles: 32 MB a side
  std::vector<LiveTrackSetup> setups(2);
  setups[0].extraProcessors.push_back(&late);
  for (int32_t precision : {32, 64}) {
    std::unique_ptr<LiveEngine> engine;
    makeLiveEngine(engine, precision);
    std::string error;
    {
      // Limited to the prepare call, so that comparing the message and destroying the engine run
      // with normal allocation.
      test::FailLargeAllocations limit(8'000'000);
      EXPECT_FALSE(engine->prepare(tracks(2), nullptr, setups, opts(64), error));
    }
    EXPECT_EQ(error, "not enough memory for the live engine");
    // Destroys an engine whose preparation broke off halfway, which must not trip over the parts
    // that were never built.
    engine.reset();
  }
}

// The metronome on silent tracks reaches the main pair (at the room's click
// gain when a room track is set) and the direct outputs at their click
// gains, sample for sample what the click itself renders.
TEST(LiveEngineClick, TheClickReachesTheMainPairAndTheDirectOutputs) {
  // With no room track the room's click gain of 2 is ignored and the main pair gets the click
  // unchanged; with track 2 as the room, the gain of 2 doubles it.
  struct Case {
    const char* name;
    int32_t room;
    double roomClick;
    double mainGain;
  };
  const Case cases[] = {{"no room track", -1, 2.0, 1.0}, {"a room track at click gain 2", 2, 2.0, 2.0},
                        {"a room track at click gain 1", 2, 1.0, 1.0}};
  constexpr int32_t n = 32;
  constexpr int64_t blocks = 1600;  // 51200 frames: beats at 0, 24000 and 48000
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph g = tracks(3);
    g.click.enabled = g.click.on = true;
    g.click.beat = 0.5;
    g.click.numerator = 2;
    g.tracks[0].hw = 4;  // channels 4 and 5 hear the click at 0.5
    g.tracks[0].hwClick = 0.5;
    g.tracks[1].hw = 6;  // channel 6 hears none
    g.tracks[1].hwMono = true;
    g.tracks[1].hwClick = 0.0;
    g.room.track = c.room;
    g.room.click = c.roomClick;
    // No blocks ahead, and a transport that plays from the start, so block b of the output can be
    // held against the click rendered for frame b * n.
    LiveEngineOptions o = opts(n, 1, 0);
    o.initialTransport.playing = 1;
    std::unique_ptr<LiveEngine> holder;
    Engine<double>& e = prepared<double>(holder, g, o);
    std::string error;
    ASSERT_TRUE(e.start(error)) << error;
    // A second click, set up from the same settings, serves as the reference. It renders floats,
    // which are widened to double before the gain is applied, and the comparisons below are exact.
    instruments::Click click;
    ASSERT_TRUE(click.configure(g.click, error, 48000.0)) << error;
    std::vector<double> left(n), right(n);
    std::vector<float> expected(n);
    double heard = 0.0;
    for (int64_t b = 0; b < blocks; ++b) {
      e.process(nullptr, left.data(), right.data());
      // Cleared for each block, so that frames the click leaves untouched compare as silence and
      // nothing is carried over from the block before.
      std::fill(expected.begin(), expected.end(), 0.0f);
      click.render(b * n, n, true, -1, expected.data(), -1);
      for (int32_t i = 0; i < n; ++i) {
        const double x = expected[static_cast<size_t>(i)];
        ASSERT_EQ(left[static_cast<size_t>(i)], c.mainGain == 1.0 ? x : x * c.mainGain) << b * n + i;
        ASSERT_EQ(right[static_cast<size_t>(i)], left[static_cast<size_t>(i)]);
        ASSERT_EQ(e.directOutput(4)[i], x * 0.5) << b * n + i;
        ASSERT_EQ(e.directOutput(5)[i], x * 0.5);
        // Channel 6 has a buffer because track 1 plays to it, but its click gain is 0, so it stays
        // silent.
        ASSERT_EQ(e.directOutput(6)[i], 0.0);
        heard += x * x;
      }
    }
    // Guards against a hollow pass: if neither side rendered a click, the comparisons above would
    // hold on silence alone.
    EXPECT_GT(heard, 1.0);
    e.stop();
  }
}

}  // namespace
}  // namespace zent::engine::live
