// "zent-loops": names and parameter rules, voices, synced loops, one-shots,
// the performance keys on steady and ramp sources, choke groups, the tail,
// split independence and real-time safety.
#include "engine/instruments/loops/zent_loops.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/instruments/track/note_engine_table.h"
#include "tests/engine/instruments/engine_run.h"
#include "tests/engine/instruments/test_sources.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments::test {
namespace {

// Checks a loop engine by comparing what it renders with formulas for each frame. The fixture owns
// the source audio and one engine; its prepare hands over samples, parameters and sources in that
// order, and run passes events through runEngine. Frames count from 0 in each run, while the
// engine carries its voices and filters over from the run before. On a steady source the output
// shows gain alone; on the ramp it shows the play position, since a sample is its frame times
// 1e-5. Expected times rest on 48 kHz, the default 120 bpm (24,000 frames a beat) and control
// steps of 16 frames.
constexpr double kRate = 48000.0;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Sources: 0 steady (0.5 / -0.5, 96,000 frames), 1 a ramp (1e-5 per frame),
// 2 a steady one-shot of 4,800 frames. Samples 0, 1 and 2 are those wholes.
struct Loops : ::testing::Test {
  // Declared before the engine, so it is destroyed after it. The constructor fills it and nothing
  // resizes it later, so the pointer given to bindSources stays valid for the whole test.
  std::vector<engine::Source> sources;
  ZentLoops engine;

  Loops() {
    sources.push_back(steadySource(96000));
    sources.push_back(rampSource(96000));
    sources.push_back(steadySource(4800));
  }

  // Returns void because a failing ASSERT returns from the function it stands in. Tests that loop
  // over cases call this again on the same engine and expect the new case to start from silence.
  void prepare(const std::vector<EngineParameter>& parameters,
               std::vector<EngineSample> samples = {whole(0, 96000), whole(1, 96000), whole(2, 4800)}) {
    std::string error;
    ASSERT_TRUE(engine.setSamples(samples, error));
    ASSERT_TRUE(engine.prepare(256, parameters, error, kRate)) << error;
    engine.bindSources(sources.data(), sources.size());
  }

  Stereo run(const std::vector<TimedEvent>& events, int64_t frames, int split = 256) {
    return runEngine(engine, events, frames, split);
  }
};

// The worst difference between out[n] and want(n) over [from, to).
double worst(const std::vector<float>& out, int64_t from, int64_t to, const std::function<double(int64_t)>& want) {
  double w = 0.0;
  // The range is half open, and an empty one gives 0. Tests that compare the result with exactly
  // 0.0 demand true silence, not just a low level.
  for (int64_t n = from; n < to; ++n) w = std::max(w, std::abs(out[static_cast<size_t>(n)] - want(n)));
  return w;
}

TEST_F(Loops, MadeByItsName) {
  // The temporary that owns the engine lives until the end of the full expression, so the pointer
  // from get() is still valid when it is compared.
  EXPECT_NE(dynamic_cast<ZentLoops*>(createNoteEngine("zent-loops", 10).get()), nullptr);
}

// Indices run through seven global parameters, then eleven for each of 16 slots: s15.choke is 7 +
// 15 * 11 + 10 = 182 and s9.pan is 7 + 9 * 11 + 6 = 112. A name must match in full, so a leading
// zero, a slot above 15, a trailing letter or another case gives -1.
TEST_F(Loops, ParameterNames) {
  struct Case {
    const char* name;
    int index;
  };
  for (const Case c : {Case{"s15.choke", 182}, Case{"s0.sample", 7}, Case{"s9.pan", 112}, Case{"s01.pan", -1},
                       Case{"s1.pan", 24}, Case{"s16.pan", -1}, Case{"s1x.pan", -1}, Case{"s.pan", -1},
                       Case{"s1.", -1}, Case{"s1.panx", -1}, Case{"bpm", 0}, Case{"tape", 6}, Case{"gain", 1},
                       Case{"Bpm", -1}, Case{"s100.pan", -1}, Case{"", -1}}) {
    EXPECT_EQ(engine.parameterIndex(c.name, std::strlen(c.name)), c.index) << c.name;
  }
}

TEST_F(Loops, PrepareAndParameterRules) {
  std::string error;
  EXPECT_FALSE(engine.prepare(0, {}, error, kRate));
  EXPECT_EQ(error, "zent-loops: a rate and a block are needed");
  EXPECT_FALSE(engine.prepare(256, {}, error, 0.0));
  // The later pair wins, and a value that is not finite stores the default.
  prepare({{"gain", 6.0}, {"gain", kNaN}, {"bpm", 150.0}, {"s0.mode", 2.5}, {"s3.tune", 99.0}, {"s2.fine", 14.5},
           {"nothing", 1.0}});
  EXPECT_EQ(engine.parameter(1), 0.0);
  EXPECT_EQ(engine.parameter(0), 150.0);
  // Slot 0's mode, offset 1 after the seven globals: 2.5 was stored as the whole number 3. The
  // tune below, at slot 3's offset 3, was limited from 99 to 24, while fine keeps its fraction.
  EXPECT_EQ(engine.parameter(7 + 1), 3.0);
  EXPECT_EQ(engine.parameter(7 + 33 + 3), 24.0);
  EXPECT_EQ(engine.parameter(7 + 22 + 4), 14.5);
  // The same rules hold for changes that arrive as events during render: NaN brings back the
  // default 120 bpm and -4 is raised to mode 0. Index 183 is one past the last parameter, 7 + 16 *
  // 11, and must be ignored.
  run({{0, parameterEvent(0, kNaN)}, {0, parameterEvent(7 + 1, -4.0)}, {0, parameterEvent(183, 1.0)}}, 16);
  EXPECT_EQ(engine.parameter(0), 120.0);
  EXPECT_EQ(engine.parameter(7 + 1), 0.0);
}

TEST_F(Loops, MemoryExhaustionIsASentence) {
  std::string error;
  {
    // The inner scope ends the forced failure before the last prepare, which shows that an engine
    // that ran out of memory once can still be prepared.
    zent::test::FailLargeAllocations fail(65536);
    EXPECT_FALSE(engine.prepare(256, {}, error, kRate));
  }
  EXPECT_EQ(error, "zent-loops: not enough memory");
  EXPECT_TRUE(engine.prepare(256, {}, error, kRate));
}

TEST_F(Loops, TailBetweenAFiftiethAndThirtySeconds) {
  struct Case {
    std::vector<EngineParameter> parameters;
    double tail;
  };
  // 28.8 million frames, far more than source 0 holds. This test asks only for the tail and
  // renders nothing, so the length alone matters.
  EngineSample tenMinutes = whole(0, 48000 * 600);
  // The tail follows the release, with 0.05 s as the floor: 0.01 is raised and 0.5 kept. A
  // one-shot counts four times its length plus the 0.03 s release, so 4,800 frames give 0.43 s,
  // and ten minutes meet the 30 s cap. A slot whose sample does not exist adds nothing, even with
  // a release of 8 s.
  const std::vector<Case> cases = {
      {{}, 0.05},
      {{{"s0.sample", 0.0}, {"s0.release", 0.01}}, 0.05},
      {{{"s0.sample", 0.0}, {"s0.release", 0.5}}, 0.5},
      {{{"s0.sample", 2.0}, {"s0.mode", 1.0}}, 0.03 + 4.0 * 0.1},
      {{{"s4.sample", 3.0}, {"s4.mode", 1.0}}, 30.0},
      {{{"s4.sample", 9.0}, {"s4.release", 8.0}}, 0.05},  // no such sample
  };
  for (const Case& c : cases) {
    prepare(c.parameters, {whole(0, 96000), whole(1, 96000), whole(2, 4800), tenMinutes});
    EXPECT_DOUBLE_EQ(engine.tailSeconds(), c.tail);
  }
}

TEST_F(Loops, TheThirtyThirdNoteTakesTheOldestVoice) {
  std::vector<EngineParameter> parameters;
  for (int s = 0; s < 16; ++s) parameters.push_back({"s" + std::to_string(s) + ".sample", 0.0});
  prepare(parameters);
  std::vector<TimedEvent> events;
  // Notes start one frame apart and are never lifted, so their ages differ and all still sound.
  // Keys 60 to 75 are each struck twice, which fills 32 voices; the note with i = 32 is key 60
  // again and causes the single overflow.
  for (int i = 0; i < 33; ++i) events.push_back({i, noteOn(60 + i % 16, i)});
  run(events, 100);
  EXPECT_EQ(engine.voiceOverflows(), 1u);
  EXPECT_TRUE(engine.isActive());
}

TEST_F(Loops, SyncedLoopOfFourBeatsPlaysAtUnitSpeed) {
  // Four beats at 120 bpm last 96,000 frames, just the sample's length, so the play position moves
  // one source frame per output frame.
  prepare({{"s0.sample", 1.0}, {"s0.mode", 0.0}, {"s0.beats", 4.0}});
  const Stereo out = run({{0, noteOn(60, 1)}}, 20000, -200);
  // 2 ms attack, then the ramp's frames.
  EXPECT_LT(worst(out.left, 0, 20000, [](int64_t n) { return n * 1e-5 * std::min(1.0, (n + 1) / 96.0); }), 1e-7);
  EXPECT_LT(worst(out.right, 96, 20000, [](int64_t n) { return -n * 1e-5; }), 1e-7);
}

TEST_F(Loops, OneShotIgnoresItsReleaseAndGatedReleases) {
  for (int mode : {1, 2}) {
    SCOPED_TRACE(mode);
    // Both modes get the same note-off at frame 1,000. Mode 1 must play on past it; mode 2 must
    // fade over 1,440 frames, reaching zero at frame 2,439.
    prepare({{"s0.sample", 2.0}, {"s0.mode", static_cast<double>(mode)}});
    const Stereo out = run({{0, noteOn(60, 5)}, {1000, noteOff(5)}}, 6000);
    if (mode == 1) {
      EXPECT_LT(worst(out.left, 96, 4700, [](int64_t) { return 0.5; }), 1e-6);
    } else {  // 30 ms release from frame 1000
      EXPECT_LT(worst(out.left, 1000, 2440, [](int64_t n) { return 0.5 * (1.0 - (n - 999) / 1440.0); }), 1e-6);
      EXPECT_EQ(worst(out.left, 2441, 6000, [](int64_t) { return 0.0; }), 0.0);
    }
    // In either mode nothing may sound past the sample's 4,800 frames.
    EXPECT_EQ(worst(out.left, 4800, 6000, [](int64_t) { return 0.0; }), 0.0);
  }
}

// Beats of 1e-300 make a step of about 1e300 source frames per frame, and
// 5e-324 an infinite one: the first wraps inside the loop, the second ends.
TEST_F(Loops, TinyBeatCountsWrapOrEnd) {
  for (const double beats : {1e-300, 5e-324}) {
    SCOPED_TRACE(beats);
    ZentLoops fresh;
    std::string error;
    ASSERT_TRUE(fresh.setSamples({whole(0, 96000)}, error));
    ASSERT_TRUE(fresh.prepare(256, {{"s0.sample", 0.0}, {"s0.beats", beats}}, error, kRate));
    fresh.bindSources(sources.data(), sources.size());
    const Stereo out = runEngine(fresh, {{0, noteOn(60, 1)}}, 4096);
    // 1e-310 only tells the two cases apart: the engine must still be active after the finite step
    // and idle after the infinite one.
    EXPECT_EQ(fresh.isActive(), beats > 1e-310);
    // Output must stay finite in both cases, also where the voice ends.
    for (float v : out.left) ASSERT_TRUE(std::isfinite(v));
  }
}

// min(1, min(L - c, c) / 32) of a repeat of L frames at its frame c.
double rollRamp(int64_t c, int64_t length) {
  // Zero at c = 0, full from 32 frames after the start to 32 before the end. With a length of
  // 6,000, both c = 16 and c = 5,984 give 0.5.
  return std::min(1.0, static_cast<double>(std::min(length - c, c)) / 32.0);
}

TEST_F(Loops, RollKeys) {
  prepare({{"s0.sample", 0.0}, {"s0.mode", 3.0}});
  // Key 49 (a beat, 24,000 frames), then 51 (a quarter beat), lift 51, lift 49.
  const Stereo out = run({{0, noteOn(60, 1)},
                          {4800, noteOn(49, 2)},
                          {40000, noteOn(51, 3)},
                          {58000, noteOff(3)},
                          {90000, noteOff(2)}},
                         96000, -256);
  // Captures by value, because the returned function outlives the arguments start and length.
  const auto at = [](int64_t start, int64_t length) {
    return [=](int64_t n) { return 0.5 * rollRamp((n - start) % length, length); };
  };
  EXPECT_LT(worst(out.left, 96, 4800, [](int64_t) { return 0.5; }), 1e-6);
  EXPECT_LT(worst(out.left, 4800, 40000, at(4800, 24000)), 1e-6);
  EXPECT_LT(worst(out.left, 40000, 58000, at(40000, 6000)), 1e-6);
  // Lifting 51 brings back the beat-long roll of 49, which is still held, but as a new repeat
  // counted from 58,000 and not from its first press at 4,800.
  EXPECT_LT(worst(out.left, 58000, 90000, at(58000, 24000)), 1e-6);
  EXPECT_LT(worst(out.left, 90000, 96000, [](int64_t) { return 0.5; }), 1e-6);
  // Frame 46,000 is 40,000 + 6,000, the first frame of the second quarter-beat repeat, where the
  // ramp is exactly zero.
  EXPECT_EQ(out.left[46000], 0.0f);
}

TEST_F(Loops, ReverseLatchKey) {
  prepare({{"s0.sample", 1.0}, {"s0.mode", 3.0}});
  const Stereo out = run({{0, noteOn(60, 1)}, {10000, noteOn(48, 2)}, {15000, noteOff(2)}}, 30000, -100);
  EXPECT_LT(worst(out.left, 96, 10000, [](int64_t n) { return n * 1e-5; }), 1e-7);
  // From source frame 10,000 the position runs backwards and reaches 5,000 at output frame 15,000.
  // Lifting the key goes forward from there, so the voice stays 10,000 frames behind and does not
  // jump to where it would have been.
  EXPECT_LT(worst(out.left, 10000, 15000, [](int64_t n) { return (20000 - n) * 1e-5; }), 1e-7);
  EXPECT_LT(worst(out.left, 15000, 30000, [](int64_t n) { return (n - 10000) * 1e-5; }), 1e-7);
}

TEST_F(Loops, SpeedKeysChangeWhereAOneShotEnds) {
  struct Case {
    std::vector<int> keys;
    int64_t end;  // first silent frame of the 4,800-frame one-shot
  };
  // Key 53 halves the speed and 54 doubles it, so 4,800 frames last 9,600 or 2,400; held together
  // they cancel out.
  for (const Case& c : {Case{{}, 4800}, Case{{53}, 9600}, Case{{54}, 2400}, Case{{53, 54}, 4800}}) {
    prepare({{"s0.sample", 2.0}, {"s0.mode", 1.0}});
    std::vector<TimedEvent> events;
    // The speed keys come before the note at the same frame, so the one-shot runs at the changed
    // speed from its first frame.
    for (int key : c.keys) events.push_back({0, noteOn(key, key)});
    events.push_back({0, noteOn(60, 1)});
    const Stereo out = run(events, 12000);
    EXPECT_LT(worst(out.left, 96, c.end - 200, [](int64_t) { return 0.5; }), 1e-6) << c.end;
    // The last frame must still sound and the next be silent, which fixes the end to the exact
    // frame.
    EXPECT_GT(out.left[static_cast<size_t>(c.end - 1)], 0.0f);
    EXPECT_EQ(worst(out.left, c.end, 12000, [](int64_t) { return 0.0; }), 0.0) << c.end;
  }
}

TEST_F(Loops, TapeStopAndReturn) {
  prepare({{"s0.sample", 0.0}, {"s0.mode", 3.0}});  // "tape" 1 beat = 24,000 frames
  // The source is steady, so the falling output shows that the tape key lowers the level along
  // with the speed. The level moves once per 16 frames, by 0.5 * 16 / 24,000 = 3.3e-4 going down
  // and 0.5 * 16 / 2,400 = 3.3e-3 coming back; the tolerances of 4e-4 and 5e-3 leave room for
  // these stairs around the straight line.
  const Stereo out = run({{0, noteOn(60, 1)}, {24000, noteOn(57, 2)}, {60000, noteOff(2)}}, 66000);
  EXPECT_LT(worst(out.left, 96, 24000, [](int64_t) { return 0.5; }), 1e-6);
  // Down by 16 / 24,000 per 16 frames, then stopped.
  EXPECT_LT(worst(out.left, 24000, 48000, [](int64_t n) { return 0.5 * (1.0 - (n - 24000) / 24000.0); }), 4e-4);
  EXPECT_LT(worst(out.left, 48000, 60000, [](int64_t) { return 0.0; }), 1e-9);
  // Back up over 50 ms.
  EXPECT_LT(worst(out.left, 60000, 62400, [](int64_t n) { return 0.5 * (n - 60000) / 2400.0; }), 5e-3);
  EXPECT_LT(worst(out.left, 62416, 66000, [](int64_t) { return 0.5; }), 1e-6);
}

TEST_F(Loops, GateKeys) {
  struct Case {
    int key;
    int64_t offFrom, offTo, onFrom, onTo;  // silent, then sounding again
  };
  // 58: 12,000-frame periods, off from the control step at 6,000; 59: 6,000,
  // off from the step at 3,008 (the first past half a period).
  for (const Case& c : {Case{58, 6016, 12000, 12016, 18000}, Case{59, 3024, 6000, 6016, 8992}}) {
    prepare({{"s0.sample", 0.0}, {"s0.mode", 3.0}});
    const Stereo out = run({{0, noteOn(c.key, 2)}, {0, noteOn(60, 1)}}, 20000, -256);
    EXPECT_LT(worst(out.left, 96, c.offFrom - 16, [](int64_t) { return 0.5; }), 1e-6) << c.key;
    EXPECT_EQ(worst(out.left, c.offFrom, c.offTo, [](int64_t) { return 0.0; }), 0.0) << c.key;
    EXPECT_LT(worst(out.left, c.onFrom, c.onTo, [](int64_t) { return 0.5; }), 1e-6) << c.key;
  }
}

TEST_F(Loops, FilterKeysGlideInTheLogDomain) {
  prepare({{"s0.sample", 0.0}, {"s0.mode", 3.0}});
  // What remains of the log distance to the target after one control step, for a 40 ms time
  // constant: exp(-1 / 120), about 0.9917. After 100 steps 0.435 of ln(20,000 / 600) is left,
  // which puts the lowpass near 2,754 Hz.
  const double k = std::exp(-16.0 / (0.04 * kRate));
  // Key 55 for 100 control steps: 20 kHz toward 600 Hz.
  run({{0, noteOn(60, 1)}, {0, noteOn(55, 2)}}, 1600);
  EXPECT_NEAR(engine.lowpassNow(), std::exp(std::log(20000.0 / 600.0) * std::pow(k, 100)) * 600.0, 1e-9 * 600.0);
  // The highpass stage, resting at 20 Hz, runs with it and takes out the
  // steady input.
  Stereo out = run({}, 48000);
  // Exact on purpose: a pure exponential would still be about 1e-8 Hz above 600 here, so the glide
  // has to land on its target.
  EXPECT_EQ(engine.lowpassNow(), 600.0);
  EXPECT_EQ(engine.highpassNow(), 20.0);
  EXPECT_LT(worst(out.left, 40000, 48000, [](int64_t) { return 0.0; }), 1e-5);
  // Lifted: back to 20 kHz, the filter off, the input exact again.
  out = run({{0, noteOff(2)}}, 48000);
  EXPECT_EQ(engine.lowpassNow(), 20000.0);
  EXPECT_LT(worst(out.left, 40000, 48000, [](int64_t) { return 0.5; }), 1e-7);
  // Key 56: the 1,500 Hz highpass removes the steady input.
  out = run({{0, noteOn(56, 3)}}, 24000);
  EXPECT_EQ(engine.highpassNow(), 1500.0);
  EXPECT_LT(worst(out.left, 20000, 24000, [](int64_t) { return 0.0; }), 1e-5);
  // The modulation wheel's sweep: 20 kHz x (600 / 20 kHz)^0.5.
  NoteEvent wheel;
  wheel.type = Modulation;
  wheel.value = 0.5;
  run({{0, noteOff(3)}, {0, wheel}}, 48000);
  // Half the wheel is halfway in log frequency, the geometric mean of 20,000 and 600 Hz, about
  // 3,464 Hz.
  EXPECT_NEAR(engine.lowpassNow(), 20000.0 * std::sqrt(600.0 / 20000.0), 1e-9);
}

TEST_F(Loops, ChokeGroups) {
  // Slots 0 and 1 share group 1 (slot 0 left only, slot 1 right only); slot
  // 2 has no group (right only).
  prepare({{"s0.sample", 0.0}, {"s1.sample", 0.0}, {"s2.sample", 0.0}, {"s0.choke", 1.0}, {"s1.choke", 1.0},
           {"s0.pan", -1.0}, {"s1.pan", 1.0}, {"s2.pan", 1.0}});
  const Stereo out = run({{0, noteOn(60, 1)}, {0, noteOn(62, 2)}, {10000, noteOn(61, 3)}}, 20000);
  // A slot panned hard to one side plays there at sqrt(2) times its level, so 0.5 becomes about
  // 0.707.
  const double full = 0.5 * std::sqrt(2.0);
  EXPECT_LT(worst(out.left, 96, 10000, [&](int64_t) { return full; }), 1e-6);
  // A 5 ms fade-out.
  EXPECT_LT(worst(out.left, 10000, 10240, [&](int64_t n) { return full * std::max(0.0, 1.0 - (n - 9999) / 240.0); }),
            1e-6);
  // What the right-panned slots leave on the left: cos(pi / 2) of them.
  EXPECT_LT(worst(out.left, 10240, 20000, [](int64_t) { return 0.0; }), 1e-12);
  // Slots 1 and 2 add up on the right, so slot 2, which has no group, was not choked. The check
  // starts 96 frames after slot 1's note to leave out its attack.
  EXPECT_LT(worst(out.right, 10096, 20000, [&](int64_t) { return -2.0 * full; }), 1e-6);
}

std::vector<TimedEvent> busyPerformance() {
  // The list must stay in frame order, as runEngine needs. Frames such as 3, 5,001 and 7,001 fall
  // between control steps, and key 62 at 6,100 chokes key 61's voice, which is still held, through
  // the group that slots 1 and 2 share.
  NoteEvent bend;
  bend.type = PitchBend;
  bend.value = 0.3;
  NoteEvent wheel;
  wheel.type = Modulation;
  wheel.value = 0.4;
  return {{0, noteOn(60, 1)},     {3, noteOn(61, 2, 0.6)}, {500, noteOn(63, 3)},   {700, noteOn(49, 10)},
          {1500, noteOn(52, 11)}, {2000, noteOn(48, 12)},  {2500, noteOn(55, 13)}, {3000, noteOn(38, 14)},
          {3300, bend},           {3500, noteOn(58, 15)},  {4000, noteOff(11)},    {4400, noteOn(57, 16)},
          {5000, noteOn(56, 17)}, {5001, wheel},           {6000, noteOff(16)},    {6100, noteOn(62, 4)},
          {6500, noteOff(1)},     {7000, noteOff(12)},     {7001, noteOn(54, 18)}, {8000, parameterEvent(1, -3.0)},
          {8500, noteOff(2)},     {9000, noteOff(10)}};
}

std::vector<EngineParameter> busyParameters() {
  // Slots 0 to 3 take modes 0, 3, 1 and 2, so the performance runs through all four.
  return {{"s0.sample", 1.0}, {"s0.mode", 0.0}, {"s1.sample", 0.0}, {"s1.mode", 3.0},  {"s1.choke", 2.0},
          {"s2.choke", 2.0},  {"s2.sample", 2.0}, {"s2.mode", 1.0}, {"s3.sample", 2.0}, {"s3.mode", 2.0},
          {"s3.tune", 7.0},   {"s1.fine", 13.0},  {"s1.pan", 0.4},  {"s0.reverse", 1.0}};
}

TEST_F(Loops, OutputDoesNotDependOnTheSplit) {
  const auto play = [&](int split) {
    ZentLoops fresh;
    std::string error;
    // EXPECT and not ASSERT, since this lambda returns a value and ASSERT works only in functions
    // that return void.
    EXPECT_TRUE(fresh.setSamples({whole(0, 96000), whole(1, 96000), whole(2, 4800)}, error));
    EXPECT_TRUE(fresh.prepare(256, busyParameters(), error, kRate));
    fresh.bindSources(sources.data(), sources.size());
    return runEngine(fresh, busyPerformance(), 12000, split);
  };
  // From here on the name hides the helper whole() that the lambda above calls. The comparisons
  // are exact, so even a rounding difference between splits fails.
  const Stereo whole = play(256);
  for (int split : {1, 16, 100, -256}) {
    const Stereo other = play(split);
    EXPECT_EQ(other.left, whole.left) << split;
    EXPECT_EQ(other.right, whole.right) << split;
  }
}

TEST_F(Loops, AdoptsAPlayingEngine) {
  prepare(busyParameters());
  // Events from frame 5,000 on are not delivered, so the tape stop begun at 4,400 is still under
  // way, with rolls and filters held, when the state is taken over.
  run(busyPerformance(), 5000);
  ZentLoops next;
  std::string error;
  ASSERT_TRUE(next.setSamples({whole(0, 96000), whole(1, 96000), whole(2, 4800)}, error));
  ASSERT_TRUE(next.prepare(256, busyParameters(), error, kRate));
  next.bindSources(sources.data(), sources.size());
  next.adoptStateFrom(engine);
  // The old engine renders on before the new one does, so equal output needs the new one to hold
  // its own copy of the playing state.
  const Stereo a = run({}, 3000);
  const Stereo b = runEngine(next, {}, 3000);
  EXPECT_EQ(a.left, b.left);
  // Rules out a match between two silent outputs.
  EXPECT_GT(worst(a.left, 0, 3000, [](int64_t) { return 0.0; }), 0.1);
}

TEST_F(Loops, RenderDoesNotAllocate) {
  prepare(busyParameters());
  std::vector<TimedEvent> events = busyPerformance();
  std::vector<NoteEvent> flat;
  for (const TimedEvent& e : events) flat.push_back(e.event);
  std::vector<float> left(256), right(256);
  // Counting starts once the vectors above exist. The loop is written out here because runEngine
  // allocates its own buffers.
  zent::test::CountAllocations count;
  size_t next = 0;
  for (int64_t at = 0; at < 12000; at += 256) {
    size_t first = next;
    while (next < events.size() && events[next].frame < at + 256) {
      // Rebased in place, so nothing is pushed while counting: the event at frame 500 becomes 244
      // in the call that starts at 256.
      flat[next].frame = static_cast<int32_t>(events[next].frame - at);
      ++next;
    }
    engine.render(flat.data() + first, static_cast<int>(next - first), left.data(), right.data(), 256);
  }
  engine.reset();
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::instruments::test
