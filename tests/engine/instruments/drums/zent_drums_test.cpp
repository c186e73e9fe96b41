// "zent-drums": the key map, names and parameter rules, prepare failures,
// voice stealing, chokes, the tail, the saturator switch, split
// independence, the hand-over and real-time safety.
#include "engine/instruments/drums/zent_drums.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/instruments/track/note_engine_table.h"
#include "tests/engine/instruments/engine_run.h"
#include "tests/engine/instruments/test_sources.h"
#include "tests/support/allocation_counter.h"

namespace zent::instruments::test {
namespace {

// Drives whole drum engines through timed notes and parameter events and checks the rendered
// stereo, or the pad and parameter values left behind. The fixture's make() hands over samples,
// prepares, then binds sources, and runEngine feeds the events. Tests that must tell two pads
// apart pan one hard left and the other hard right, so each channel shows one pad. Parameter
// indices run in blocks of 32 per pad, so pad p's field k is p * 32 + k, and the shared parameters
// start at 16 * 32 = 512.
constexpr double kRate = 48000.0;

struct Drums : ::testing::Test {
  // bindSources is given a pointer into this vector, so it is filled once in the constructor and
  // left unchanged while engines use it.
  std::vector<engine::Source> sources;
  std::vector<EngineSample> samples;

  Drums() {
    sources.push_back(noiseSource(9600));
    sources.push_back(steadySource(4800));
    // Sample parameters index this list: 0 is 9,600 frames of noise (0.2 s at 48 kHz), 1 the
    // steady source, 2 the noise source again with 2,400 frames.
    samples = {whole(0, 9600), whole(1, 4800), whole(0, 2400)};
  }

  std::unique_ptr<ZentDrums> make(const std::vector<EngineParameter>& parameters, double rate = kRate) {
    auto engine = std::make_unique<ZentDrums>();
    std::string error;
    EXPECT_TRUE(engine->setSamples(samples, error));
    EXPECT_TRUE(engine->prepare(256, parameters, error, rate)) << error;
    engine->bindSources(sources.data(), sources.size());
    return engine;
  }
};

// Largest magnitude in [from, to), cut off at the end of x. An empty range gives 0.
double peak(const std::vector<float>& x, size_t from, size_t to) {
  double p = 0.0;
  for (size_t i = from; i < to && i < x.size(); ++i) p = std::max(p, static_cast<double>(std::abs(x[i])));
  return p;
}

TEST_F(Drums, MadeByItsName) {
  // The length is passed separately and leaves out the terminator: "zent-drums" has 10 characters.
  // A null result or another engine type both give a null cast.
  EXPECT_NE(dynamic_cast<ZentDrums*>(createNoteEngine("zent-drums", 10).get()), nullptr);
}

// Every pad muted but the expected one: the key sounds only when it plays
// that pad.
TEST_F(Drums, KeyMap) {
  struct Case {
    int key;
    int pad;  // -1: nothing
  };
  for (const Case c : {Case{34, -1}, Case{35, 0}, Case{36, 0}, Case{37, 1}, Case{51, 15}, Case{52, 13}, Case{55, 13},
                       Case{57, 13}, Case{53, 15}, Case{59, 15}, Case{54, 1}, Case{56, 1}, Case{58, 1}, Case{60, 14},
                       Case{127, 14}, Case{128, -1}, Case{-1, -1}}) {
    // A pad of -1 never equals sounding, so for those keys all 16 runs must be silent.
    for (int sounding = 0; sounding < 16; ++sounding) {
      std::vector<EngineParameter> parameters;
      for (int p = 0; p < 16; ++p) {
        if (p != sounding) parameters.push_back({"p" + std::to_string(p) + ".mute", 1.0});
      }
      auto engine = make(parameters);
      const Stereo out = runEngine(*engine, {{0, noteOn(c.key, 1)}}, 512);
      EXPECT_EQ(peak(out.left, 0, 512) > 0.0, sounding == c.pad) << "key " << c.key << " pad " << sounding;
    }
  }
}

// Zero crossings of a pure body (no sweep, no click) at 100 Hz: key 72 an
// octave above key 60.
TEST_F(Drums, KeysAboveSixtyTransposePadFourteen) {
  // A sine crosses zero twice a cycle, so one second at 100 Hz gives 200 crossings and at 200 Hz
  // 400. The 4 s decay keeps the body sounding throughout, and the tolerance of 1 covers a
  // crossing at either end.
  int crossings[2] = {};
  for (int octave = 0; octave < 2; ++octave) {
    auto engine = make({{"p14.tune", 100.0}, {"p14.sweep", 0.0}, {"p14.click", 0.0}, {"p14.decay", 4.0}});
    const Stereo out = runEngine(*engine, {{0, noteOn(60 + 12 * octave, 1)}}, 48000);
    // Zero counts as positive, so a sample of exactly 0 between two signs adds one crossing, not
    // two.
    for (size_t i = 1; i < 48000; ++i) crossings[octave] += (out.left[i - 1] < 0.0f) != (out.left[i] < 0.0f);
  }
  EXPECT_NEAR(crossings[0], 200, 1);
  EXPECT_NEAR(crossings[1], 400, 1);
}

TEST_F(Drums, ParameterNames) {
  ZentDrums engine;
  struct Case {
    const char* name;
    int index;
  };
  // Worked indices: p15.tune is 15 * 32 + 1 = 481 and p2.level is 2 * 32 + 17 = 81. "bpm" and
  // "p3.sample" have no index here although prepare accepts them as pairs. Pad numbers take no
  // leading zero, and case matters.
  for (const Case c : {Case{"p15.tune", 481}, Case{"p0.model", 0}, Case{"p3.sample", -1}, Case{"sat", 523},
                       Case{"echoFeedback", 520}, Case{"bpm", -1}, Case{"p1", -1}, Case{"p16.tune", -1},
                       Case{"p01.tune", -1}, Case{"level", 512}, Case{"p2.level", 81}, Case{"p1.", -1},
                       Case{"p1x.tune", -1}, Case{"px.tune", -1}, Case{"p1.Tune", -1}, Case{"ab", -1}}) {
    EXPECT_EQ(engine.parameterIndex(c.name, std::strlen(c.name)), c.index) << c.name;
  }
}

TEST_F(Drums, PrepareFailures) {
  struct Case {
    int frames;
    double rate;
  };
  for (const Case c : {Case{256, 7999.0}, Case{0, 48000.0}, Case{256, 768001.0},
                       Case{256, std::numeric_limits<double>::quiet_NaN()}}) {
    ZentDrums engine;
    std::string error;
    EXPECT_FALSE(engine.prepare(c.frames, {}, error, c.rate));
    EXPECT_EQ(error, "Zent Drums: an unusable rate or block");
  }
  ZentDrums engine;
  std::string error;
  // The limits themselves are allowed: one frame, 8 kHz and 768 kHz. The second call also prepares
  // the same engine again with a larger block.
  EXPECT_TRUE(engine.prepare(1, {}, error, 8000.0));
  EXPECT_TRUE(engine.prepare(256, {}, error, 768000.0));
}

TEST_F(Drums, MemoryExhaustionIsASentence) {
  ZentDrums engine;
  std::string error;
  {
    // The inner scope ends the forced failure before the last prepare, which must succeed on the
    // same engine after the failed one.
    zent::test::FailLargeAllocations fail(4096);
    EXPECT_FALSE(engine.prepare(256, {}, error, kRate));
  }
  EXPECT_EQ(error, "Zent Drums: not enough memory");
  EXPECT_TRUE(engine.prepare(256, {}, error, kRate));
}

TEST_F(Drums, ParameterRules) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Out-of-range values are clamped, after rounding for whole-number fields: tune 5 becomes 20,
  // and claps -1.5 rounds to -2, then rises to 0. NaN leaves the default decay of 0.45.
  auto engine = make({{"p2.tune", 5.0}, {"p2.tune", 500.0}, {"p2.claps", 2.5}, {"p3.claps", -1.5},
                      {"p1.decay", nan}, {"p4.sample", 5.0}, {"p4.layer", 2.0}, {"p5.sample", 1.0},
                      {"p5.layer", 1.0}, {"bpm", 90.0}, {"bpm", 100.0}});
  EXPECT_EQ(engine->parameter(2 * 32 + 1), 20.0);  // the first pair wins
  EXPECT_EQ(engine->pad(2).claps, 3);              // halves away from zero
  EXPECT_EQ(engine->pad(3).claps, 0);
  EXPECT_EQ(engine->pad(1).decay, 0.45);
  // Only samples 0 to 2 exist, so index 5 leaves the pad without a sample, and its layer falls
  // back to 0 despite the 2 requested.
  EXPECT_EQ(engine->pad(4).sample, -1);
  EXPECT_EQ(engine->pad(4).layer, 0);
  EXPECT_EQ(engine->pad(5).sample, 1);
  EXPECT_EQ(engine->pad(5).layer, 1);
  EXPECT_EQ(engine->parameter(527), 90.0);
  // Events: clamped and rounded; non-finite values and indices past the
  // table are ignored.
  runEngine(*engine, {{0, parameterEvent(2 * 32 + 14, 3.5)}, {0, parameterEvent(2 * 32 + 1, nan)},
                      {0, parameterEvent(528, 1.0)}, {0, parameterEvent(512, 7.0)}},
            16);
  EXPECT_EQ(engine->pad(2).claps, 4);
  EXPECT_EQ(engine->parameter(2 * 32 + 1), 20.0);
  EXPECT_EQ(engine->parameter(512), 1.0);
}

TEST_F(Drums, TheThirtyThirdNoteStealsTheFirst) {
  auto engine = make({{"p0.decay", 4.0}, {"p0.pan", -1.0}, {"p1.decay", 4.0}, {"p1.pan", 1.0}});
  std::vector<TimedEvent> events{{0, noteOn(36, 0)}};  // pad 0, left
  // The 32 hits land on frames 11 to 42. With the first note that makes 33, so the last one, at
  // frame 42, finds all 32 voices busy; the 4 s decays keep any from ending by itself.
  for (int i = 1; i < 33; ++i) events.push_back({10 + i, noteOn(37, i)});  // pad 1, right
  const Stereo out = runEngine(*engine, events, 4096);
  EXPECT_EQ(engine->voiceOverflows(), 1u);
  EXPECT_GT(peak(out.left, 0, 42), 0.01);
  // Its synthetic sound stops at once (pad 1 leaves cos(pi / 2) of itself).
  EXPECT_LT(peak(out.left, 42, 4096), 1e-12);
}

// Pads 0 (left) and 1 (right) share choke group 1: the hit on pad 1 fades
// pad 0 with a 2 ms time constant, ending below 1e-4 after 885 samples.
TEST_F(Drums, ChokeEndsAfterAboutEighteenMilliseconds) {
  auto engine = make({{"p0.decay", 4.0}, {"p0.pan", -1.0}, {"p0.choke", 1.0}, {"p1.pan", 1.0}, {"p1.choke", 1.0}});
  const Stereo out = runEngine(*engine, {{0, noteOn(36, 0)}, {4800, noteOn(37, 1)}}, 9600);
  // 2 ms at 48 kHz is 96 samples, and ln(1e-4) * -96 is about 884.2, rounded up to 885. The 4 s
  // decay means only the choke can silence pad 0 this early.
  const double fade = std::exp(-1.0 / 96.0);
  const int last = static_cast<int>(std::ceil(std::log(1e-4) / std::log(fade)));  // 885
  EXPECT_GT(peak(out.left, 4800 + static_cast<size_t>(last) - 40, 4800 + static_cast<size_t>(last)), 0.0);
  EXPECT_LT(peak(out.left, 4800 + static_cast<size_t>(last) + 1, 9600), 1e-12);
  EXPECT_GT(peak(out.right, 4800, 9600), 0.1);
}

TEST_F(Drums, Tail) {
  EXPECT_DOUBLE_EQ(make({})->tailSeconds(), 0.77);
  EXPECT_DOUBLE_EQ(make({{"p7.verbSend", 0.5}})->tailSeconds(), 0.77 + 1.44);
  // Echo: a dotted eighth... 0.75 beat at 120 bpm, -60 dB at feedback 0.5.
  EXPECT_NEAR(make({{"p7.echoSend", 0.5}, {"echoFeedback", 0.5}})->tailSeconds(),
              0.77 + 0.375 * std::log(0.001) / std::log(0.5), 1e-12);
  // A sample layer of 9,600 frames: four times its 0.2 s.
  EXPECT_DOUBLE_EQ(make({{"p0.sample", 0.0}, {"p0.layer", 2.0}})->tailSeconds(), 0.8 + 0.02);
}

// An event changes the stored value but not the running state; only an engine prepared with sat on
// saturates.
TEST_F(Drums, SaturationIsNotSwitchedLive) {
  auto engine = make({});
  runEngine(*engine, {{0, parameterEvent(523, 1.0)}}, 256);
  EXPECT_EQ(engine->parameter(523), 1.0);
  EXPECT_FALSE(engine->saturating());
  EXPECT_TRUE(make({{"sat", 1.0}})->saturating());
}

TEST_F(Drums, MuteAndSolo) {
  struct Case {
    std::vector<EngineParameter> parameters;
    bool pad0, pad1;
  };
  // A solo on one pad silences the other, and mute wins over solo on the same pad, as the last
  // case shows.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{{"p0.mute", 1.0}}, false, true},
      {{{"p1.solo", 1.0}}, false, true},
      {{{"p0.solo", 1.0}, {"p1.solo", 1.0}, {"p1.mute", 1.0}}, true, false},
  };
  for (const Case& c : cases) {
    std::vector<EngineParameter> parameters = c.parameters;
    parameters.push_back({"p0.pan", -1.0});
    parameters.push_back({"p1.pan", 1.0});
    auto engine = make(parameters);
    const Stereo out = runEngine(*engine, {{0, noteOn(36, 0)}, {0, noteOn(37, 1)}}, 2048);
    // The threshold is above zero because a hard right pan still leaves a rounding residue of
    // cos(pi / 2) on the left.
    EXPECT_EQ(peak(out.left, 0, 2048) > 1e-9, c.pad0);
    EXPECT_EQ(peak(out.right, 0, 2048) > 1e-9, c.pad1);
  }
}

// Turns on features that carry state between samples or notes, such as filters, glide, chokes,
// humanize, robin and the sends, so that split and hand-over mistakes show up in the output.
std::vector<EngineParameter> everything() {
  return {{"p0.noise", 0.6},  {"p0.metal", 0.8},    {"p0.claps", 2.0},     {"p0.humanize", 1.0}, {"p0.robin", 1.0},
          {"p0.verbSend", 0.4}, {"p0.echoSend", 0.3}, {"p0.drive", 0.5},   {"p0.shape", 0.5},    {"p1.sample", 0.0},
          {"p1.layer", 2.0},  {"p1.humanize", 0.7}, {"p1.echoSend", 0.5},  {"p1.glide", 0.05},   {"p2.sample", 1.0},
          {"p2.layer", 1.0},  {"p2.sampleTune", 5.0}, {"p3.choke", 1.0},   {"p4.choke", 1.0},    {"p3.filter", 0.0},
          {"p3.noise", 1.0},  {"p4.filter", 1.0},   {"p4.metal", 1.0},     {"p4.hold", 0.05},    {"sat", 1.0},
          {"satDrive", 12.0}, {"verbSpace", 3.0},   {"echoTime", 1.0}};
}

std::vector<TimedEvent> busy() {
  std::vector<TimedEvent> events;
  // Steps of 97 frames put the hits at shifting places within a block. Keys 36 to 40 cycle through
  // pads 0 to 4, and every sixth step adds a second hit on pad 1 three frames later.
  for (int i = 0; i < 40; ++i) {
    events.push_back({i * 97, noteOn(36 + i % 5, i, 0.3 + 0.1 * (i % 7))});
    if (i % 6 == 5) events.push_back({i * 97 + 3, noteOn(37, 100 + i, 1.0, 3.0, 0.02)});
  }
  // Pad 0's level, then the echo feedback, change during the run.
  events.push_back({2000, parameterEvent(0 * 32 + 17, 0.5)});
  events.push_back({2500, parameterEvent(520, 0.7)});
  events.push_back({6000, noteOn(72, 200)});
  return events;
}

TEST_F(Drums, OutputDoesNotDependOnTheSplit) {
  auto first = make(everything());
  const Stereo whole = runEngine(*first, busy(), 12000, 256);
  // Guards against two silent outputs comparing equal.
  EXPECT_GT(peak(whole.left, 0, 12000), 0.05);
  for (int split : {1, 100, 128, -256}) {
    auto engine = make(everything());
    const Stereo other = runEngine(*engine, busy(), 12000, split);
    // Samples must match exactly, with no tolerance, so nothing audible may be computed per block.
    EXPECT_EQ(other.left, whole.left) << split;
    EXPECT_EQ(other.right, whole.right) << split;
  }
}

TEST_F(Drums, AdoptsAPlayingEngine) {
  auto a = make(everything());
  // The twin plays what a would have played on its own, so the comparison does not depend on a
  // being usable after the hand-over.
  auto twin = make(everything());
  runEngine(*a, busy(), 5000);
  runEngine(*twin, busy(), 5000);
  auto b = make(everything());
  b->adoptStateFrom(*a);
  const Stereo fromB = runEngine(*b, {}, 4000);
  const Stereo fromTwin = runEngine(*twin, {}, 4000);
  EXPECT_EQ(fromB.left, fromTwin.left);
  EXPECT_GT(peak(fromB.left, 0, 4000), 0.01);
}

TEST_F(Drums, RenderDoesNotAllocate) {
  auto engine = make(everything());
  const std::vector<TimedEvent> events = busy();
  std::vector<NoteEvent> call;
  // Reserving here, before the counter starts, keeps the test's own push_back calls from being
  // counted as allocations.
  call.reserve(events.size());
  std::vector<float> left(256), right(256);
  zent::test::CountAllocations count;
  size_t next = 0;
  for (int64_t at = 0; at < 24000; at += 256) {
    call.clear();
    while (next < events.size() && events[next].frame < at + 256) {
      NoteEvent e = events[next].event;
      // Event frames count from the start of the run, while render takes them from the start of
      // the block: frame 970 in the block at 768 becomes 202.
      e.frame = static_cast<int32_t>(events[next++].frame - at);
      call.push_back(e);
    }
    engine->render(call.data(), static_cast<int>(call.size()), left.data(), right.data(), 256);
  }
  // Still inside the counted span, so reset must not allocate either.
  engine->reset();
  EXPECT_EQ(count.count(), 0);
}

}  // namespace
}  // namespace zent::instruments::test
