// The parameter space: intake, lookup, Parameter events and derived settings.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

#include "tests/engine/instruments/one/one_fixture.h"

namespace zent::instruments::test {
namespace {

// Checks how named values become stored parameters and then derived layer data. Values reach the
// engine by two routes, the list handed to `prepare` through `make` and `Parameter` events passed
// to `render`; both end in `parameterValues()`, and the layer settings and the tail time follow
// from there. The events go in with calls of zero frames, so no audio is needed. The two constants
// below supply the inputs that are not finite.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using ZentOneParameters = OneFixture;

TEST_F(ZentOneParameters, DefaultsPlayLayerAOnly) {
  make({});
  const auto& v = one->parameterValues();
  EXPECT_EQ(v[0], 1.0);    // a.on
  EXPECT_EQ(v[51], 0.0);   // b.on
  EXPECT_EQ(v[102], 0.0);  // c.on
  EXPECT_EQ(v[153], 0.0);  // d.on
  for (int i = 1; i < ZentOne::kParameters; ++i) {
    // The `on` switches are row 0 of the layer table but differ by layer, so they are checked by
    // hand above. The bound at 204 matters: 204 is also a multiple of 51 but is the first global
    // row. Index 80, for example, is layer b, row 29.
    if (i % 51 == 0 && i < 204) continue;
    const ZentOneParameter& row =
        i < 204 ? ZentOne::layerTable()[static_cast<size_t>(i % 51)] : ZentOne::globalTable()[static_cast<size_t>(i - 204)];
    EXPECT_EQ(v[static_cast<size_t>(i)], row.defaultValue) << ZentOne::parameterName(i);
  }
  EXPECT_EQ(v[204 + 22], 6.0);  // mod1Src
  EXPECT_EQ(v[204 + 23], 13.0);
  EXPECT_EQ(v[204 + 24], 0.5);
  EXPECT_TRUE(one->layer(0).on);
  EXPECT_FALSE(one->layer(1).on);
  // Tail: 2.5 x 0.3 s release + 0.05 s.
  EXPECT_NEAR(one->tailSeconds(), 0.8, 1e-12);
}

TEST_F(ZentOneParameters, IntakeTable) {
  struct Case {
    Params given;
    const char* name;
    double stored;
  };
  // The last usable value for a name wins. NaN and infinity are passed over, not clamped, while
  // finite values are clamped to the range. Stepped parameters round halves upwards, so 2.5 gives
  // 3 and -0.5 gives 0. Unknown names, a wrong letter case among them, are skipped without failing
  // `prepare`.
  const Case cases[] = {
      {{{"a.cutoff", 500}, {"a.cutoff", 900}}, "a.cutoff", 900},
      {{{"a.cutoff", 900}, {"a.cutoff", kNaN}}, "a.cutoff", 900},
      {{{"a.cutoff", kNaN}}, "a.cutoff", 8000},
      {{{"a.cutoff", kInf}}, "a.cutoff", 8000},
      {{{"a.unison", 2.5}}, "a.unison", 3},
      {{{"a.transpose", -0.5}}, "a.transpose", 0},
      {{{"voices", 100}}, "voices", 64},
      {{{"a.cutoff", 5}}, "a.cutoff", 20},
      {{{"a.on", 0}}, "a.on", 0},
      {{{"cutoff", 500}, {"e.cutoff", 500}, {"A.cutoff", 500}}, "a.cutoff", 8000},
      {{{"d.velamp", 0.25}}, "d.velamp", 0.25},
      {{{"engine", 1.6}}, "engine", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(c.given);
    EXPECT_EQ(one->parameterValues()[static_cast<size_t>(index(c.name))], c.stored);
  }
}

TEST_F(ZentOneParameters, NamesAndIndices) {
  make({});
  // An index is the layer number times 51 plus the row: `b.cutoff` is 51 + 29 = 80. Names must
  // match whole and in case, and anything else gives -1.
  const std::pair<const char*, int> cases[] = {
      {"a.on", 0},   {"b.on", 51},        {"d.velamp", 203}, {"gain", 204},     {"engine", 269},
      {"mod3Amt", 204 + 30}, {"b.cutoff", 51 + 29}, {"on", -1},   {"cutoff", -1},    {"e.on", -1},
      {"A.on", -1},  {"a.On", -1},        {"Gain", -1},      {"a.", -1},        {"", -1},
      {"gain ", -1}, {"a.onx", -1},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(index(name), want) << name;
  for (int i = 0; i < ZentOne::kParameters; ++i) {
    const std::string name = ZentOne::parameterName(i);
    EXPECT_EQ(one->parameterIndex(name.data(), name.size()), i) << name;
  }
  EXPECT_EQ(ZentOne::parameterName(29), "a.cutoff");
  EXPECT_EQ(ZentOne::parameterName(153 + 50), "d.velamp");
  EXPECT_EQ(layerParameterIndex("cutoff"), 29);
  // This lookup answers an unknown name with 0, which is also the row of `on`, where
  // `parameterIndex` answers -1.
  EXPECT_EQ(layerParameterIndex("nothing"), 0);
}

TEST_F(ZentOneParameters, ParameterEvents) {
  make({});
  const int cutoff = index("a.cutoff");
  struct Case {
    int key;
    double value;
    double stored;  // a.cutoff afterwards
  };
  // The cases share one engine, so their order counts: the 1000 from the first must survive the
  // next five. Index 270 is one past the last parameter.
  const Case cases[] = {
      {cutoff, 1000, 1000}, {cutoff, kNaN, 1000}, {cutoff, kInf, 1000}, {cutoff, -kInf, 1000},
      {270, 500, 1000},     {-1, 500, 1000},      {cutoff, 1e9, 20000}, {cutoff, 3, 20},
  };
  for (const Case& c : cases) {
    NoteEvent e = event(0, Parameter, c.key, c.value);
    one->render(&e, 1, nullptr, nullptr, 0);
    EXPECT_EQ(one->parameterValues()[static_cast<size_t>(cutoff)], c.stored) << c.key << " " << c.value;
  }
  // Layer b switched on joins the tail with its own release.
  NoteEvent events[] = {event(0, Parameter, index("b.on"), 1), event(0, Parameter, index("b.release"), 2)};
  // The tail takes the longest release, not the sum: 2 s from layer b outlasts 0.3 s from layer a,
  // giving 5.05 s.
  one->render(events, 2, nullptr, nullptr, 0);
  EXPECT_TRUE(one->layer(1).on);
  EXPECT_NEAR(one->tailSeconds(), 2.5 * 2 + 0.05, 1e-12);
  // The same value again changes nothing.
  const ZentOneLayer before = one->layer(1);
  NoteEvent again = event(0, Parameter, index("b.release"), 2);
  one->render(&again, 1, nullptr, nullptr, 0);
  EXPECT_EQ(one->layer(1).releaseCoefficient, before.releaseCoefficient);
}

TEST_F(ZentOneParameters, UnisonPositionsAndPans) {
  struct Case {
    Params given;
    int slots;
    double t[2];
    double ratio[2];
    double p[2];
    double angle[2];
  };
  const double pi = std::numbers::pi;
  // The detune ratio is 2^(position x cents / 1200), with 20 cents by default. A pan position from
  // -1 to 1 maps to the angle (position + 1) x pi / 4, cosine for the left gain and sine for the
  // right, so 0 gives both sides about 0.707.
  const Case cases[] = {
      {{{"a.unison", 1}, {"a.pan", 0.25}}, 1, {0, 0}, {1, 1}, {0.25, 0}, {1.25 * pi / 4, 0}},
      {{{"a.unison", 2}, {"a.detune", 20}}, 2, {-1, 1}, {std::exp2(-20 / 1200.0), std::exp2(20 / 1200.0)},
       {-0.5, 0.5}, {0.5 * pi / 4, 1.5 * pi / 4}},
      {{{"a.unison", 2}, {"a.pan", 1}, {"a.spread", 0.5}}, 2, {-1, 1}, {std::exp2(-20 / 1200.0), std::exp2(20 / 1200.0)},
       {0.5, 1.5}, {1.5 * pi / 4, pi / 2}},
      {{{"a.unison", 2}, {"a.pan", -1}, {"a.spread", 1}}, 2, {-1, 1}, {std::exp2(-20 / 1200.0), std::exp2(20 / 1200.0)},
       {-1, 0}, {0, pi / 4}},
  };
  for (const Case& c : cases) {
    make(c.given);
    const ZentOneLayer& L = one->layer(0);
    EXPECT_EQ(L.unison, c.slots);
    EXPECT_NEAR(L.unisonGain, 1.0 / std::sqrt(c.slots), 1e-15);
    for (int k = 0; k < c.slots; ++k) {
      const size_t u = static_cast<size_t>(k);
      EXPECT_NEAR(L.unisonPosition[u], c.t[k], 1e-15);
      EXPECT_NEAR(L.detuneRatio[u], c.ratio[k], 1e-15);
      EXPECT_NEAR(L.panPosition[u], c.p[k], 1e-15);
      EXPECT_NEAR(L.leftGain[u], std::cos(c.angle[k]), 1e-15);
      EXPECT_NEAR(L.rightGain[u], std::sin(c.angle[k]), 1e-15);
    }
  }
  // Eight slots span -1..1 in sevenths.
  make({{"a.unison", 8}});
  for (int k = 0; k < 8; ++k) EXPECT_NEAR(one->layer(0).unisonPosition[static_cast<size_t>(k)], 2.0 * k / 7 - 1, 1e-15);
}

TEST_F(ZentOneParameters, TailTime) {
  struct Case {
    Params given;
    double seconds;
  };
  // A feedback of 0 counts as 0.05, which keeps the division by its logarithm meaningful: 0.375 x
  // 6.908 / 2.996 is about 0.865 s. In the extreme cases the shares of echo and reverb both stop
  // at 6 s.
  const Case cases[] = {
      {{}, 0.8},
      {{{"a.on", 0}}, 0.05},
      {{{"strum", 0.1}}, 0.6 + 0.8},
      // Echo 3/4 beat at 120 bpm (0.375 s), feedback 0.35: 0.375 ln(0.001) / ln(0.35).
      {{{"echo", 1}}, 0.8 + 0.375 * std::log(0.001) / std::log(0.35)},
      {{{"echo", 1}, {"echoFeedback", 0}}, 0.8 + 0.375 * std::log(0.001) / std::log(0.05)},
      {{{"echo", 1}, {"echoFeedback", 0.95}, {"echoSync", 5}}, 0.8 + 6},
      {{{"verb", 1}}, 0.8 + 1.2 * 2.4},
      {{{"verb", 1}, {"verbDecay", 30}}, 0.8 + 6},
  };
  for (const Case& c : cases) {
    make(c.given);
    EXPECT_NEAR(one->tailSeconds(), c.seconds, 1e-12);
  }
}

}  // namespace
}  // namespace zent::instruments::test
