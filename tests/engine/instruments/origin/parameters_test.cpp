// The parameter space: names, lookup, prepare-time values and live writes.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "engine/instruments/origin/origin_parameters.h"

namespace zent::instruments::origin {
namespace {

// Checks the mapping between parameter names, indexes and one flat vector of 398 values, and the
// two ways of writing that vector. The order is 82 globals, then four layers of 62 values, then
// four scenes of 17. applyPrepareValues sizes the vector and fills it with defaults and given
// pairs; writeLive then changes single values and reports which kind was touched. In the scene
// part, NaN stands for a value that isn't set.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Lookup takes a pointer and a length, so the whole string counts, including a trailing space.
int lookup(const std::string& name) { return parameterIndex(name.data(), name.size()); }

std::vector<std::string> words(const char* text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A parameter's index follows from its row in these tables, so moving or inserting a row shifts
// the indexes after it. The lists are written out by hand to catch that.
TEST(OriginParameters, TablesFollowThePlainNameLists) {
  const auto globals = words(
      "bpm gain polyphony bend morphX morphY tone texture motion space seed lfo1Shape lfo1Rate lfo1Sync "
      "lfo1Retrig lfo1Delay lfo2Shape lfo2Rate lfo2Sync lfo2Retrig lfo2Delay env1Attack env1Decay env1Sustain "
      "env1Release env2Attack env2Decay env2Sustain env2Release mod1Src mod1Dst mod1Layer mod1Amount mod2Src "
      "mod2Dst mod2Layer mod2Amount mod3Src mod3Dst mod3Layer mod3Amount mod4Src mod4Dst mod4Layer mod4Amount "
      "mod5Src mod5Dst mod5Layer mod5Amount mod6Src mod6Dst mod6Layer mod6Amount mod7Src mod7Dst mod7Layer "
      "mod7Amount mod8Src mod8Dst mod8Layer mod8Amount echo echoSync echoFeedback echoTone echoMode freeze seq "
      "seqSteps seqRate seqGlide seq1 seq2 seq3 seq4 seq5 seq6 seq7 seq8 perfKeys perfBase perfGlide");
  const auto layers = words(
      "on sample tone mode root tune fine gain pan mute solo start end loop loopStart loopEnd xfade reverse "
      "attack decay sustain release cutoff resonance env velocity keyLo keyHi slices grain density position "
      "spray spread jitter pulse rate pattern steps gate swing chance slicing mark1 mark2 mark3 mark4 mark5 "
      "mark6 mark7 mark8 mark9 mark10 mark11 mark12 mark13 mark14 mark15 beats filterType drive scan");
  ASSERT_EQ(globals.size(), 82u);
  // With 62 rows per layer, the four layers fill 82 to 329 and the scenes begin at 330.
  ASSERT_EQ(layers.size(), 62u);
  for (size_t i = 0; i < globals.size(); ++i) EXPECT_EQ(globalTable()[i].name, globals[i]);
  for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layerTable()[i].name, layers[i]);
}

TEST(OriginParameters, IndexOfNames) {
  struct Case {
    const char* name;
    int index;
  };
  // Layer indexes are 82 + 62 · layer + row: texture.grain is 82 + 124 + 29 = 235. A scene holds
  // gain, pan and cutoff for each layer and then five shared values, so s2.detail.cutoff is 330 +
  // 34 + 3 + 2 = 369. Names are case-sensitive, and a scene accepts only its own 17: body.mute and
  // bpm exist, but s0.body.mute and s0.bpm don't.
  const Case cases[] = {
      {"bpm", 0},           {"perfGlide", 81},      {"tone", 6},           {"body.on", 82},
      {"body.gain", 89},    {"detail.on", 144},     {"texture.grain", 235}, {"pulse.scan", 329},
      {"s0.body.gain", 330}, {"s1.body.gain", 347}, {"s2.detail.cutoff", 369}, {"s0.tone", 342},
      {"s3.echo", 397},     {"s4.tone", -1},        {"s0.tone.x", -1},     {"body", -1},
      {"body.", -1},        {"body.bpm", -1},       {"Body.gain", -1},     {"body.Gain", -1},
      {"s0.", -1},          {"s0.bpm", -1},         {"s0.body.mute", -1},  {"s0.body", -1},
      {"", -1},             {"gain ", -1},          {"pulse.mark16", -1},  {"sx.tone", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(lookup(c.name), c.index) << c.name;
  EXPECT_EQ(parameterIndex(nullptr, 0), -1);
}

TEST(OriginParameters, NamesAgreeWithLookupForEveryIndex) {
  EXPECT_EQ(kParameters, 398);
  // Going from index to name and back must return the same index, so no two indexes can share a
  // name.
  for (int i = 0; i < kParameters; ++i) {
    const std::string name = parameterName(i);
    ASSERT_FALSE(name.empty()) << i;
    EXPECT_EQ(lookup(name), i) << name;
  }
  EXPECT_EQ(parameterName(82), "body.on");
  EXPECT_EQ(parameterName(347), "s1.body.gain");
  EXPECT_EQ(parameterName(341), "s0.pulse.cutoff");
  EXPECT_EQ(parameterName(346), "s0.echo");
  EXPECT_EQ(parameterName(398), "");
  EXPECT_EQ(parameterName(-1), "");
}

TEST(OriginParameters, PrepareDefaults) {
  std::vector<double> v;
  applyPrepareValues(v, {});
  // Stops the test here on a wrong size, as the checks below index the vector directly.
  ASSERT_EQ(v.size(), 398u);
  struct Case {
    const char* name;
    double value;
  };
  // Layers can override the table default of a row: tone starts as 0, 1, 6 and 3 in the four
  // layers, and only body is on.
  const Case cases[] = {
      {"body.on", 1},      {"detail.on", 0},     {"texture.on", 0},    {"pulse.on", 0},
      {"body.tone", 0},    {"detail.tone", 1},   {"texture.tone", 6},  {"texture.mode", 2},
      {"pulse.tone", 3},   {"pulse.pulse", 1},   {"body.pulse", 0},    {"detail.mode", 0},
      {"body.sample", -1}, {"pulse.pattern", 65535}, {"mod7Src", 10},  {"mod7Dst", 4},
      {"mod7Amount", 40},  {"mod8Src", 11},      {"mod8Dst", 2},       {"mod8Amount", 50},
      {"seq3", 2},         {"seq8", 3},          {"lfo2Rate", 0.25},   {"env2Sustain", 60},
      {"body.loopStart", 0.25}, {"texture.cutoff", 20000}, {"polyphony", 12}, {"freeze", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(v[static_cast<size_t>(lookup(c.name))], c.value) << c.name;
  // NaN never compares equal, even to itself, so unset scene values need isnan.
  for (int i = kSceneBase; i < kParameters; ++i) EXPECT_TRUE(std::isnan(v[static_cast<size_t>(i)])) << i;
}

TEST(OriginParameters, PrepareRoundsClampsAndSkips) {
  std::vector<double> v(5, 7.0);  // resized and overwritten
  // Pairs apply in order, and a value that isn't finite is skipped, leaving what was there: gain
  // keeps its default 0. Integer rows are rounded and then clamped, so polyphony 0.4 becomes 0 and
  // then 1.
  applyPrepareValues(v, {{"pulse.rate", 2.6},
                         {"texture.grain", 5},
                         {"gain", kNaN},
                         {"bpm", 90},
                         {"bpm", kInf},  // not finite: the earlier 90 stays
                         {"seed", 12.5},
                         {"seed", 41.4},  // the later pair wins
                         {"nosuch", 3},
                         {"body.on", 0},
                         {"freeze", 0.7},  // not an integer row
                         {"s1.pulse.cutoff", 30000},
                         {"s0.body.gain", -100},
                         {"s2.space", 42.5},
                         {"polyphony", 0.4},
                         {"detail.tune", -30}});
  ASSERT_EQ(v.size(), 398u);
  struct Case {
    const char* name;
    double value;
  };
  const Case cases[] = {
      {"pulse.rate", 3},      {"texture.grain", 10},    {"gain", 0},        {"bpm", 90},
      {"seed", 41},           {"body.on", 0},           {"freeze", 0.7},    {"s1.pulse.cutoff", 20000},
      {"s0.body.gain", -60},  {"s2.space", 42.5},       {"polyphony", 1},   {"detail.tune", -24},
  };
  for (const Case& c : cases) EXPECT_EQ(v[static_cast<size_t>(lookup(c.name))], c.value) << c.name;
  // Setting one value of a scene leaves its neighbours unset.
  EXPECT_TRUE(std::isnan(v[static_cast<size_t>(lookup("s1.pulse.gain"))]));
}

TEST(OriginParameters, LiveWrites) {
  struct Case {
    const char* name;
    double value;
    Written written;
    double stored;  // NaN: expect NaN
    int layer;      // for Written::Layer
  };
  // A live value that isn't finite resets instead of being skipped: layer and global values return
  // to the table default, and scene values become unset. So infinity for solo gives 0 rather than
  // the upper limit. Rows reported as Nothing can't change live and keep their prepared value, as
  // pulse.pattern keeps 65535.
  const Case cases[] = {
      {"body.on", kNaN, Written::Layer, 0, 0},  // the table default, not the layer override
      {"detail.on", 1, Written::Layer, 1, 1},
      {"pulse.mute", 0.7, Written::Layer, 1, 3},
      {"texture.solo", kInf, Written::Layer, 0, 2},
      {"texture.grain", kNaN, Written::Layer, 80, 2},
      {"detail.gain", 20, Written::Layer, 12, 1},
      {"detail.tone", 5, Written::Nothing, 1, 0},
      {"detail.tone", kNaN, Written::Nothing, 1, 0},
      {"detail.sample", 3, Written::Nothing, -1, 0},
      {"pulse.filterType", 2, Written::Nothing, 0, 0},
      {"pulse.pattern", 7, Written::Nothing, 65535, 0},
      {"s1.pulse.cutoff", 30000, Written::Scene, 20000, 0},
      {"s3.echo", 55.5, Written::Scene, 55.5, 0},
      {"s0.body.pan", -kInf, Written::Scene, kNaN, 0},
      {"polyphony", 3.6, Written::Global, 4, 0},
      {"bpm", kNaN, Written::Global, 120, 0},
      {"morphX", 2, Written::Global, 1, 0},
      {"perfKeys", 1, Written::Global, 1, 0},
  };
  std::vector<double> v;
  // Both values differ from what a reset gives, so the NaN written to bpm must bring 120 rather
  // than the prepared 60, and s0.body.pan must lose its 0.5.
  applyPrepareValues(v, {{"s0.body.pan", 0.5}, {"bpm", 60}});
  // All cases write to the same vector, one after another.
  for (const Case& c : cases) {
    const int index = lookup(c.name);
    // Only a layer write is expected to set this, so the other kinds leave it unchecked.
    int layer = -1;
    EXPECT_EQ(writeLive(v, index, c.value, layer), c.written) << c.name;
    if (c.written == Written::Layer) {
      EXPECT_EQ(layer, c.layer) << c.name;
    }
    const double stored = v[static_cast<size_t>(index)];
    // An expected NaN needs its own branch, because EXPECT_EQ would fail on two NaNs.
    if (std::isnan(c.stored))
      EXPECT_TRUE(std::isnan(stored)) << c.name;
    else
      EXPECT_EQ(stored, c.stored) << c.name;
  }
  // The copy shows that writes just outside either end, or far beyond, change no stored number.
  const std::vector<double> before = v;
  int layer = -1;
  EXPECT_EQ(writeLive(v, 398, 1.0, layer), Written::Nothing);
  EXPECT_EQ(writeLive(v, -1, 1.0, layer), Written::Nothing);
  EXPECT_EQ(writeLive(v, 100000, 1.0, layer), Written::Nothing);
  for (size_t i = 0; i < v.size(); ++i)
    if (!std::isnan(before[i])) {
      EXPECT_EQ(v[i], before[i]) << i;
    }
  // Index 0 is a valid parameter, but before prepare there is no storage behind it, so the write
  // must be refused.
  std::vector<double> unprepared;
  EXPECT_EQ(writeLive(unprepared, 0, 1.0, layer), Written::Nothing);
}

}  // namespace
}  // namespace zent::instruments::origin
