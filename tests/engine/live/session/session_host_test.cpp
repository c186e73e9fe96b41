// Session::Host::process against stub engines and hand-worked values: the
// counting test signal, the input silence counters, the capture (engine
// outputs and what is heard) stopping exactly when full, the hand-over
// states, the crossfade weights (numpy's 1 - sin^2), the immediate switch,
// the deferred transport snapshot, the published transport, and no
// allocation on the way.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/session/session_host.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

// An engine that writes constants: `level` on the main pair and `extra` on
// its outputs 2 and up, counts its blocks and keeps what it was handed.
class StubEngine final : public LiveEngine {
 public:
  // Storage is taken up front: sixteen planes for the extra outputs, and room for 64 fade entries.
  // A 480-frame fade in 64-frame periods adds eight entries, so recording them does not allocate
  // inside the period that the allocation test counts.
  explicit StubEngine(int32_t frames, double level = 0.0) : frames(frames), level(level) {
    extraPlanes.assign(static_cast<size_t>(16 * frames), 0.0);
    fades.reserve(64);
  }

  bool prepare(const Graph&, const std::vector<Source>*, const std::vector<LiveTrackSetup>&,
               const LiveEngineOptions&, std::string&) override {
    return true;
  }
  bool start(std::string&) override { return true; }
  void stop() override {}
  // Inputs are kept just for the channels a test has made room for in seenInputs; left empty, the
  // loop does nothing and allocates nothing. The right side is the negated level, so swapped
  // channels would show.
  void process(const double* const* inputs, double* left, double* right) override {
    if (inputs != nullptr) {
      for (size_t c = 0; c < seenInputs.size(); ++c) seenInputs[c].assign(inputs[c], inputs[c] + frames);
    }
    for (int32_t i = 0; i < frames; ++i) {
      left[i] = level;
      right[i] = -level;
    }
    std::fill(extraPlanes.begin(), extraPlanes.end(), extra);
    ++block;
    ++processed;
  }
  int32_t outputCount() const override { return outputs; }
  // Channels 0 and 1 give null because the main pair is written through process's own pointers.
  // Channels at or past the output count give null too, so the host has to cope with a missing
  // plane.
  double* outputChannel(int32_t channel) override {
    return channel >= 2 && channel < outputs ? extraPlanes.data() + channel * frames : nullptr;
  }
  int32_t threadCount() const override { return 1; }
  int32_t parameterIndexByName(int32_t, int32_t, const std::string&, int32_t) const override { return -1; }
  dsp::Processor* processorAt(int32_t, int32_t, int32_t) override { return nullptr; }
  std::string trackId(int32_t) const override { return {}; }
  std::vector<int32_t> trackSplitInserts() const override { return {}; }
  std::vector<std::vector<float>> insertPeakCosts() const override { return {}; }
  // The anchor is the block count at the moment of the call, so a test can tell whether the host
  // read the transport before or after running a period.
  TransportState transportAt() const override {
    TransportState s = transport;
    s.anchorBlock = block;
    return s;
  }
  bool planPending() const override { return plan; }
  // A null source is not recorded. The base's handOver flag is copied here, during the call,
  // because the host clears it when the fade ends and a check made afterwards would find it false.
  void crossfadeFrom(const CrossfadeSource* source) override {
    if (source == nullptr) return;
    fades.push_back({source->elapsed, source->total});
    sawPrevious = source->previous;
    hostFadesDuring = handOver;
  }
  // Notes the previous engine and copies nothing from it, so the new stub's block count keeps its
  // own value. After a hand-over at block 5 it still starts from 0.
  void takeOver(const LiveEngine& previous) override { tookOverFrom = &previous; }

  int32_t frames;
  double level;
  double extra = 0.0;
  int32_t outputs = 0;
  int64_t block = 0;
  int64_t processed = 0;
  bool plan = false;
  TransportState transport;
  std::vector<double> extraPlanes;
  std::vector<std::vector<double>> seenInputs;
  struct Fade {
    int32_t elapsed, total;
  };
  std::vector<Fade> fades;
  const LiveEngine* sawPrevious = nullptr;
  const LiveEngine* tookOverFrom = nullptr;
  bool hostFadesDuring = false;
};

// Device-side planes: `count` output channels of one block.
struct DeviceOutputs {
  // Planes start at 7, a value no engine here produces, so a sample the host failed to write
  // stands out. The pointers stay valid because the planes are never resized; a copy of the struct
  // would still point into the original.
  DeviceOutputs(int count, int frames) : planes(static_cast<size_t>(count), std::vector<float>(frames, 7.0f)) {
    for (std::vector<float>& p : planes) pointers.push_back(p.data());
  }
  std::vector<std::vector<float>> planes;
  std::vector<float*> pointers;
};

// Each test gets an unused host with these helpers. configure() has to come first, since run()
// sizes the device planes and the period from the frames it stores.
struct HostFixture : ::testing::Test {
  void configure(int32_t block, int32_t inputs, int64_t captureFrames = 0, int32_t captureChannels = 2) {
    std::string error;
    // ASSERT leaves this helper but not the test that called it, so after a failure the test's
    // next lines still run.
    ASSERT_TRUE(host.configure(block, inputs, captureFrames, 48000, captureChannels, error)) << error;
    frames = block;
  }
  void run(int periods = 1, int outCount = 2) {
    // The planes are reused for the periods of one call, so lastOut holds what the last of them
    // wrote.
    DeviceOutputs out(outCount, frames);
    for (int p = 0; p < periods; ++p) host.process(nullptr, 0, out.pointers.data(), outCount, frames);
    lastOut = out.planes;
  }
  // Arms a hand-over as the graph swap does.
  void arm(StubEngine& next, int64_t target, int32_t fade) {
    // The engine, the target and the fade length are written before the state turns to 1, since 1
    // is what tells process that they are ready. The tests then see 3 for a hand-over that was
    // taken and 4 for one whose target had passed.
    host.pendingEngine = &next;
    host.targetBlock = target;
    host.fadeFrames = fade;
    host.handOverState.store(1);
  }

  Session::Host host;
  int frames = 0;
  std::vector<std::vector<float>> lastOut;
};

// The counter drives channel 0 with the frame number times 2^-23, channel 1 with its negative and
// channel 2 with half the step. The second period must go on at frame 4, so its first sample is 4
// steps.
TEST_F(HostFixture, TheCounterSignalRampsAcrossPeriods) {
  configure(4, 3);
  StubEngine engine(4);
  engine.seenInputs.resize(3);
  host.engine = &engine;
  host.counterInput = true;
  const double step = 1.0 / 8388608.0;  // 2^-23
  run();
  EXPECT_EQ(engine.seenInputs[0], (std::vector<double>{0.0, step, 2 * step, 3 * step}));
  EXPECT_EQ(engine.seenInputs[1], (std::vector<double>{-0.0, -step, -2 * step, -3 * step}));
  EXPECT_EQ(engine.seenInputs[2], (std::vector<double>{0.0, step / 2, step, 1.5 * step}));
  run();
  EXPECT_EQ(engine.seenInputs[0][0], 4 * step);
  EXPECT_EQ(engine.seenInputs[1][3], -7 * step);
  // Activity counts periods with signal, not samples: two periods have run, so it is 2. Frame 0 is
  // zero in every channel, and one non-zero sample is enough for its period.
  EXPECT_EQ(host.inputActivity.load(), 2);
  EXPECT_EQ(host.silentInputFrames.load(), 0);

  // Channels from 2 on wrap at 2^24.
  host.counterFrames = (int64_t{1} << 24) - 2;
  run();
  // The period covers frames 2^24 - 2 to 2^24 + 1. Channel 2 climbs to just under 1 and restarts
  // from 0 at its third sample.
  EXPECT_EQ(engine.seenInputs[2], (std::vector<double>{1.0 - 2 * step / 2, 1.0 - step / 2, 0.0, step / 2}));
  // Channel 0 does not wrap at that point: 2^24 steps of 2^-23 give 2.0.
  EXPECT_EQ(engine.seenInputs[0][2], 16777216.0 * step);
}

TEST_F(HostFixture, TheCounterAdvancesWithoutInputs) {
  configure(8, 0);
  StubEngine engine(8);
  host.engine = &engine;
  host.counterInput = true;
  run(3);
  EXPECT_EQ(host.counterFrames, 24);
  EXPECT_EQ(host.inputActivity.load(), 0);
  EXPECT_EQ(host.silentInputFrames.load(), 0);  // no inputs, nothing counted
}

// Silence is summed in frames and starts again at 0 with any period that holds signal, while
// activity counts such periods. The signal row ends in a zero sample and still leaves 0 silent
// frames, so silence is measured in whole periods.
TEST_F(HostFixture, DeviceInputsCountSilenceAndSignal) {
  configure(4, 2);
  StubEngine engine(4);
  engine.seenInputs.resize(2);
  host.engine = &engine;
  std::vector<float> zeros(4, 0.0f), signal = {0.0f, 0.0f, 0.5f, 0.0f};
  std::vector<float> nan(4, 0.0f);
  nan[1] = std::numeric_limits<float>::quiet_NaN();
  DeviceOutputs out(2, 4);
  struct Period {
    const float* first;
    int inCount;
    int64_t silent;
    int64_t active;
  };
  const Period periods[] = {
      {zeros.data(), 2, 4, 0},   // silence
      {nullptr, 2, 8, 0},        // a missing channel reads as silence
      {zeros.data(), 1, 12, 0},  // so does a channel past the device's count
      {signal.data(), 2, 0, 1},  // a non-zero sample
      {zeros.data(), 2, 4, 1},
      {nan.data(), 2, 0, 2},     // not a number counts as signal
  };
  for (const Period& p : periods) {
    // The first channel is always silent, so the outcome of each row depends on the second one and
    // on the channel count.
    const float* in[2] = {zeros.data(), p.first};
    host.process(in, p.inCount, out.pointers.data(), 2, 4);
    EXPECT_EQ(host.silentInputFrames.load(), p.silent);
    EXPECT_EQ(host.inputActivity.load(), p.active);
  }
  EXPECT_EQ(engine.seenInputs[1][2], 0.0);  // the last period: NaN at 1, zeros elsewhere
  // The value reaches the engine as it came: the host counts it as signal and does not replace it.
  EXPECT_TRUE(std::isnan(engine.seenInputs[1][1]));
}

// The extra level is 0.5 from the start, but with two outputs the stub offers no plane for it.
// Outputs 2 and 3 must then be written as zeros, or the 7 they start with would remain.
TEST_F(HostFixture, TheStereoPathWritesLeftAndRightAndZerosTheRest) {
  configure(4, 0);
  StubEngine engine(4, 0.25);
  engine.outputs = 2;
  engine.extra = 0.5;
  host.engine = &engine;
  run(1, 4);
  EXPECT_EQ(lastOut[0], std::vector<float>(4, 0.25f));
  EXPECT_EQ(lastOut[1], std::vector<float>(4, -0.25f));
  EXPECT_EQ(lastOut[2], std::vector<float>(4, 0.0f));
  EXPECT_EQ(lastOut[3], std::vector<float>(4, 0.0f));
  // A four-channel programme plays on the first four outputs.
  engine.outputs = 4;
  run(1, 4);
  EXPECT_EQ(lastOut[0], std::vector<float>(4, 0.25f));
  EXPECT_EQ(lastOut[2], std::vector<float>(4, 0.5f));
  EXPECT_EQ(lastOut[3], std::vector<float>(4, 0.5f));
}

// The capture has room for 10 frames and periods bring 4, so the count goes 4, 8, 10, 10: the
// third period stores two frames and the fourth none.
TEST_F(HostFixture, CaptureStopsExactlyWhenFull) {
  struct Case {
    bool heard;
    int outCount;
    double left, right, extra;  // what channels 0, 1 and 2 of the capture hold
  };
  // What the device plays is floats; with fewer than three outputs the
  // monitor stage folds the third channel into the pair at -3 dB.
  const double tenth = 0.1;
  // The engine's third channel, 0.3, is folded in at the square root of one half, about 0.212,
  // which gives roughly 0.312 on the left and 0.112 on the right. The cast matters because these
  // values pass through float device samples before being stored as doubles, and the comparison is
  // exact.
  const double heardLeft = static_cast<float>(0.1 + std::sqrt(0.5) * 0.3);
  const double heardRight = static_cast<float>(-0.1 + std::sqrt(0.5) * 0.3);
  const Case cases[] = {
      {false, 2, tenth, -tenth, 0.3},             // the engine's outputs
      {true, 2, heardLeft, heardRight, 0.0},      // output 2 missing
      {true, 1, heardLeft, 0.0, 0.0},             // one device output: right is silent
      {true, 0, 0.0, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "heard " << c.heard << " outputs " << c.outCount);
    // A host of its own for each case, so the capture count starts at 0 every time.
    Session::Host fresh;
    std::string error;
    ASSERT_TRUE(fresh.configure(4, 0, 10, 48000, 3, error));
    StubEngine engine(4, 0.1);
    engine.outputs = 3;
    engine.extra = 0.3;
    fresh.engine = &engine;
    fresh.captureHeard = c.heard;
    // At least one plane is made so the pointer array is never empty; the count passed to process
    // can still be 0.
    DeviceOutputs out(std::max(c.outCount, 1), 4);
    const int64_t after[] = {4, 8, 10, 10};
    for (int64_t expected : after) {
      fresh.process(nullptr, 0, out.pointers.data(), c.outCount, 4);
      EXPECT_EQ(fresh.captured.load(), expected);
    }
    ASSERT_EQ(fresh.captureLeft.size(), 10u);
    // The first two channels have their own buffers, so a three-channel capture has one extra.
    ASSERT_EQ(fresh.captureExtra.size(), 1u);
    EXPECT_EQ(fresh.captureLeft, std::vector<double>(10, c.left));
    EXPECT_EQ(fresh.captureRight, std::vector<double>(10, c.right));
    EXPECT_EQ(fresh.captureExtra[0], std::vector<double>(10, c.extra));
  }
}

// The target is compared with the playing engine's block at the start of a period. One below it
// waits, an equal one is taken, and one already passed is marked missed and leaves the playing
// engine in place.
TEST_F(HostFixture, AHandOverAtItsTargetIsTakenAndPastItIsMissed) {
  configure(64, 0);
  StubEngine current(64, 1.0), next(64, 0.5);
  host.engine = &current;
  run(3);  // the current engine is at block 3
  arm(next, 5, 0);
  run();  // block 3: below the target, nothing happens
  EXPECT_EQ(host.handOverState.load(), 1);
  EXPECT_EQ(host.engine, &current);
  run();  // block 4 runs; the next period starts at 5
  run();
  EXPECT_EQ(host.handOverState.load(), 3);
  EXPECT_EQ(host.engine, &next);
  EXPECT_EQ(next.tookOverFrom, &current);
  EXPECT_EQ(host.handOverBlock.load(), 5);
  EXPECT_FALSE(host.faded.load());
  EXPECT_FALSE(host.fading.load());
  EXPECT_EQ(lastOut[0], std::vector<float>(64, 0.5f));  // switched within the period
  EXPECT_EQ(next.processed, 1);

  host.handOverState.store(0);
  StubEngine late(64);
  arm(late, 0, 480);  // the next engine is already at block 1
  run();
  EXPECT_EQ(host.handOverState.load(), 4);
  EXPECT_EQ(host.engine, &next);
  EXPECT_EQ(late.tookOverFrom, nullptr);
  EXPECT_EQ(late.processed, 0);
}

TEST_F(HostFixture, AWithdrawnHandOverIsNotTaken) {
  configure(64, 0);
  StubEngine current(64), next(64);
  host.engine = &current;
  arm(next, 0, 0);
  int32_t armed = 1;
  // The exchange succeeds only while the state is still 1, so the withdrawing side learns whether
  // the host got there first. The target is block 0, the very next period, and the pending engine
  // stays set; the state alone keeps it from being taken.
  ASSERT_TRUE(host.handOverState.compare_exchange_strong(armed, 0));  // the command thread gave up
  run();
  EXPECT_EQ(host.handOverState.load(), 0);
  EXPECT_EQ(host.engine, &current);
}

// The old engine plays 1 and the new one 0, so the output is the old engine's weight itself and
// can be compared with the curve directly.
TEST_F(HostFixture, A480FrameCrossfadeFollowsNumpysWeights) {
  configure(64, 0);
  StubEngine old(64, 1.0), fresh(64, 0.0);
  old.outputs = 3;
  old.extra = 1.0;
  fresh.outputs = 3;
  host.engine = &old;
  arm(fresh, 0, 480);
  std::vector<double> left;
  std::vector<double> extra;
  // 480 frames are seven and a half periods of 64, so the fade needs eight. In the last one the
  // final 32 frames have weight 0, yet the old engine still runs the whole period.
  for (int p = 0; p < 8; ++p) {
    host.process(nullptr, 0, nullptr, 0, 64);
    EXPECT_EQ(old.processed, p + 1);  // the old engine runs for all 8 periods
    // With no device outputs passed, the mix is read from the host's own buffers.
    left.insert(left.end(), host.left.begin(), host.left.end());
    extra.insert(extra.end(), host.outputChannels[2], host.outputChannels[2] + 64);
    EXPECT_EQ(host.fading.load(), p < 7);
  }
  EXPECT_EQ(host.previousEngine, nullptr);
  EXPECT_TRUE(host.faded.load());
  // A ninth period shows that the old engine is released: its count stays at 8.
  host.process(nullptr, 0, nullptr, 0, 64);
  EXPECT_EQ(old.processed, 8);

  // 1 - sin^2(min((i + 0.5) / 480, 1) * pi / 2), from numpy.
  const std::pair<int, double> numpy[] = {
      {0, 0.9999973227008482},    {1, 0.999975904479664},     {63, 0.9574358030749093},
      {64, 0.9561047628987338},   {239, 0.5016362432532633},  {240, 0.4983637567467365},
      {447, 0.01126901252821444}, {448, 0.010588624325464036}, {479, 2.6772991520429557e-06},
      {480, 0.0},                 {511, 0.0},
  };
  for (const auto& [i, w] : numpy) {
    EXPECT_NEAR(left[static_cast<size_t>(i)], w, 1e-15) << i;
    EXPECT_NEAR(extra[static_cast<size_t>(i)], w, 1e-15) << i;
  }
  double sum = 0.0;
  for (double w : left) sum += w;
  // Weights mirrored about the middle add up to 1, such as those at 239 and 240, so the 480 frames
  // form 240 pairs. The 32 frames after the fade add nothing.
  EXPECT_NEAR(sum, 240.0, 1e-9);  // numpy's sum of the 512 weights

  ASSERT_EQ(fresh.fades.size(), 8u);
  for (size_t p = 0; p < 8; ++p) {
    // Elapsed is the fade's position at the start of the period: 0, 64 and so on up to 448.
    EXPECT_EQ(fresh.fades[p].elapsed, static_cast<int32_t>(64 * p));
    EXPECT_EQ(fresh.fades[p].total, 480);
  }
  EXPECT_EQ(fresh.sawPrevious, &old);
  EXPECT_TRUE(fresh.hostFadesDuring);
  EXPECT_FALSE(fresh.handOver);
}

// A fade needs a length above 0. With a reference ring attached, it also needs the reference off,
// the mix at full level and the reference at zero; one of these missing makes the host switch at
// once.
TEST_F(HostFixture, TheSwitchIsImmediateWithoutAFadeOrWithTheReferenceHeard) {
  struct Case {
    const char* name;
    int32_t fade;
    bool ring;
    uint8_t on;
    double mix, ref;
    bool faded;
  };
  const Case cases[] = {
      {"fade 0", 0, false, 0, 1.0, 0.0, false},
      {"no reference ring", 480, false, 0, 1.0, 0.0, true},
      {"reference off", 480, true, 0, 1.0, 0.0, true},
      {"reference on", 480, true, 1, 1.0, 0.0, false},
      {"mix fading", 480, true, 0, 0.5, 0.0, false},
      {"reference still heard", 480, true, 0, 1.0, 0.25, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session::Host h;
    std::string error;
    ASSERT_TRUE(h.configure(64, 0, 0, 48000, 2, error));
    ReferenceRing ring;
    ring.on.store(c.on);
    ring.mixLevel.store(c.mix);
    ring.referenceLevel.store(c.ref);
    if (c.ring) h.reference = &ring;
    StubEngine old(64, 1.0), fresh(64, 0.0);
    fresh.heard = false;
    old.dropouts.store(5);
    // Never opened here; the checks compare its address and nothing else.
    TelemetryFile file;
    old.telemetry = &file;
    old.referenceRing = &ring;
    h.engine = &old;
    h.pendingEngine = &fresh;
    h.targetBlock = 0;
    h.fadeFrames = c.fade;
    h.handOverState.store(1);
    h.process(nullptr, 0, nullptr, 0, 64);
    EXPECT_EQ(h.handOverState.load(), 3);
    EXPECT_EQ(h.faded.load(), c.faded);
    // One 64-frame period is far short of 480, so a fade that began must still be running.
    EXPECT_EQ(h.fading.load(), c.faded);
    EXPECT_EQ(old.processed, c.faded ? 1 : 0);
    // A fade leaves the old engine's weight at frame 0 in the first sample; an immediate switch
    // leaves the new engine's 0.
    EXPECT_NEAR(h.left[0], c.faded ? 0.9999973227008482 : 0.0, 1e-15);
    EXPECT_TRUE(fresh.heard);
    EXPECT_EQ(old.heard, !c.faded);  // a fading engine no longer drives MIDI out
    EXPECT_EQ(old.telemetry, c.faded ? nullptr : &file);  // nor publishes
    EXPECT_EQ(old.referenceRing, c.faded ? nullptr : &ring);  // nor fades to the reference
    EXPECT_EQ(fresh.dropouts.load(), 5u);  // the count continues
  }
}

TEST_F(HostFixture, ASnapshotWaitsWhileAPlanIsPending) {
  configure(64, 0);
  StubEngine engine(64);
  engine.transport.playing = 1;
  engine.transport.anchorFrame = 1000;
  host.engine = &engine;
  run(2);
  // 1 asks for a snapshot and 2 says it has been taken. While a plan is pending the request must
  // stay at 1, so that a later period can still answer it.
  host.snapshotState.store(1);
  engine.plan = true;
  run(3);
  EXPECT_EQ(host.snapshotState.load(), 1);
  engine.plan = false;
  run();
  EXPECT_EQ(host.snapshotState.load(), 2);
  EXPECT_EQ(host.snapshot.anchorBlock, 6);  // the engine's block after this period's
  EXPECT_EQ(host.snapshot.playing, 1);
  EXPECT_EQ(host.snapshotPeriod, 6);  // blocksDone (5) + 1
}

TEST_F(HostFixture, TheTransportIsPublishedEveryPeriod) {
  configure(64, 0);
  StubEngine engine(64);
  host.engine = &engine;
  TransportPlan plan;
  // Nothing has been published before the first period, so the read must say so and not hand back
  // an empty plan as if it were real.
  EXPECT_FALSE(host.readTransport(plan));
  engine.transport.anchorFrame = 480;
  engine.transport.playing = 1;
  engine.transport.looping = 1;
  engine.transport.loopStart = 100;
  engine.transport.loopEnd = 900;
  engine.transport.stopAt = 700;
  run();
  ASSERT_TRUE(host.readTransport(plan));
  // The plan describes the block the period is about to play: the stub is at block 1 once run()
  // returns, yet the anchor is 0. A snapshot, by contrast, is taken after the block.
  EXPECT_EQ(plan.anchorBlock, 0);
  EXPECT_EQ(plan.position, 480);
  EXPECT_EQ(plan.playing, 1);
  EXPECT_EQ(plan.looping, 1);
  EXPECT_EQ(plan.loopStart, 100);
  EXPECT_EQ(plan.loopEnd, 900);
  EXPECT_EQ(plan.stopAt, 700);
  EXPECT_EQ(host.playing.load(), 1);
  // An even count is how a sequence lock shows that no write is half done.
  EXPECT_EQ(host.transportSequence.load() % 2, 0u);
}

// The host's own count includes the one that came before any engine was set, which is why it reads
// 3 and the engine's 2.
TEST_F(HostFixture, DropoutsAreCountedByTheHostAndThePlayingEngine) {
  configure(64, 0);
  host.dropout();  // before an engine plays
  StubEngine engine(64);
  host.engine = &engine;
  host.dropout();
  host.dropout();
  EXPECT_EQ(host.dropouts.load(), 3);
  EXPECT_EQ(engine.dropouts.load(), 2u);
}

TEST_F(HostFixture, ConfigureSetsTheStallLimitAndTheBuffers) {
  configure(8192, 2, 0, 2);
  // The limit is the length of 20 blocks in nanoseconds: 8192 frames at 48000 Hz give about 3.41
  // s. For 64 frames that would be about 27 ms, and the smaller host below shows the floor of half
  // a second.
  EXPECT_EQ(host.stallNanos.load(), static_cast<int64_t>(8192 * 2e10 / 48000));
  EXPECT_EQ(host.inputBuffer.size(), 2u * 8192);
  EXPECT_EQ(host.inputChannels[1], host.inputBuffer.data() + 8192);
  // Channels lie one after another in a single buffer, a block apart, and room for sixteen is laid
  // out whatever the device offers.
  EXPECT_EQ(host.outputChannels[15], host.outputBuffer.data() + 15 * 8192);
  EXPECT_TRUE(host.captureLeft.empty());
  Session::Host small;
  std::string error;
  ASSERT_TRUE(small.configure(64, 0, 5, 48000, 40, error));
  EXPECT_EQ(small.stallNanos.load(), 500'000'000);
  // The 40 channels asked for are cut to 16, and the first two have buffers of their own, which
  // leaves 14.
  EXPECT_EQ(small.captureExtra.size(), 14u);  // 16 channels at most
}

// Forty periods take in a snapshot, a hand-over at block 3, the whole eight-period fade and a
// capture that fills up, so the paths likely to need memory all run while allocations are counted.
TEST_F(HostFixture, APeriodNeverAllocates) {
  configure(64, 2, 2000, 4);
  StubEngine old(64, 1.0), fresh(64, 0.0);
  old.outputs = fresh.outputs = 4;
  host.engine = &old;
  host.counterInput = true;
  std::vector<float> in0(64, 0.5f);
  const float* in[2] = {in0.data(), nullptr};
  DeviceOutputs out(4, 64);
  host.snapshotState.store(1);
  arm(fresh, 3, 480);
  long count = 0;
  {
    test::CountAllocations counter;
    for (int p = 0; p < 40; ++p) host.process(in, 2, out.pointers.data(), 4, 64);  // capture fills at 32
    // Read before the checks, whose own work must not enter the count.
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(host.handOverState.load(), 3);
  EXPECT_FALSE(host.fading.load());
  EXPECT_EQ(host.captured.load(), 2000);
  EXPECT_EQ(host.snapshotState.load(), 2);
}

// The measure's train plays on top of the (silent) programme and the inputs
// are recorded from the train's frame 0, period after period, until its
// length; nothing is allocated meanwhile.
TEST_F(HostFixture, TheMeasurePlaysItsBurstsAndRecordsTheInputs) {
  configure(64, 2);
  StubEngine silent(64, 0.0);
  host.engine = &silent;
  ClickTrainSettings settings;
  settings.clicks = 1;
  settings.lead = 0.05;     // 2400 frames
  settings.spacing = 0.1;   // 4800 frames
  ClickTrain train;
  train.prepare(settings, 48000, 2, 1, 1, 0, 8);  // output 1 only; inputs 0 and 1
  ASSERT_EQ(train.totalFrames(), 12000);
  ASSERT_EQ(train.recordings.size(), 2u);
  host.stage.measuring.store(1);
  // The train is handed over last, once it is prepared, because from here on process may play and
  // record it.
  host.measure.store(&train);
  std::vector<float> in0(64);
  const float* in[2] = {in0.data(), nullptr};
  DeviceOutputs out(3, 64);
  long count = 0;
  int64_t bursts = 0;
  {
    test::CountAllocations counter;
    // 190 periods are 12160 frames, 160 more than the train, so the loop also sees the output fall
    // silent and the recording stop.
    for (int p = 0; p < 190; ++p) {
      // Every input sample is its own frame number, so a shifted or repeated recording shows up at
      // once. Numbers this small are exact in a float.
      for (int i = 0; i < 64; ++i) in0[static_cast<size_t>(i)] = static_cast<float>(p * 64 + i);
      host.process(in, 2, out.pointers.data(), 3, 64);
      for (int i = 0; i < 64; ++i) {
        const int64_t frame = int64_t{p} * 64 + i;
        const float expected = frame < 12000 ? train.sampleAt(frame) : 0.0f;
        ASSERT_EQ(out.planes[1][static_cast<size_t>(i)], expected) << "frame " << frame;
        ASSERT_EQ(out.planes[0][static_cast<size_t>(i)], 0.0f) << "frame " << frame;
        // Counts the non-zero samples, so a train that was silent throughout could not pass by
        // matching its own silence.
        bursts += expected != 0.0f;
      }
    }
    count = counter.count();
  }
  EXPECT_EQ(count, 0);
  EXPECT_EQ(bursts, 256);
  EXPECT_EQ(train.recorded.load(), 12000);
  // Frames 63 and 64 lie on either side of a period's edge, and 11999 is the last one recorded,
  // partway through a period. The second input is null and must be recorded as zeros.
  for (int64_t f : {int64_t{0}, int64_t{63}, int64_t{64}, int64_t{11999}}) {
    EXPECT_EQ(train.recordings[0][static_cast<size_t>(f)], static_cast<float>(f));
    EXPECT_EQ(train.recordings[1][static_cast<size_t>(f)], 0.0f);
  }
}

}  // namespace
}  // namespace zent::engine::live
