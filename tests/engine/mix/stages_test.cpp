/*
 * Checks the pieces a mix is built from, one at a time: processors made by name, the master chain
 * that runs them in grid-bound chunks, automation events turned into segments, and the tempo
 * handed to live processors. Spies stand where the calls themselves are of interest and record
 * chunk sizes, metres and tempo tables. The chain tests build from a graph without output stages
 * and then append the spies by hand, so the spies are the only stages that run. Expected values
 * are mostly compared exactly, since the inputs are chosen to come out without rounding or to
 * round in a known way.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/mix/lanes.h"
#include "engine/mix/make_processor.h"
#include "engine/mix/master_chain.h"
#include "engine/stream/processor_tempo.h"
#include "tests/engine/mix/spies.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

Stage stage(const char* processor, std::vector<StageParam> params = {}) {
  Stage s;
  s.processor = processor;
  s.params = std::move(params);
  return s;
}

TEST(MakeProcessor, SetsParametersByNameAndPrepares) {
  std::string error;
  // A parameter name the processor does not have is passed over and does not fail the build.
  auto align = makeProcessor(stage("zent-align", {{"samples", 7.0}, {"nonsense", 3.0}}), 128, 48000.0, error);
  ASSERT_TRUE(align);
  EXPECT_EQ(align->latency(), 7);  // prepared: align reads its delay at prepare
}

TEST(MakeProcessor, UnknownNameFails) {
  std::string error;
  EXPECT_FALSE(makeProcessor(stage("zent-nothing"), 128, 48000.0, error));
  EXPECT_EQ(error, "zent-nothing is not in this engine");
}

TEST(MakeProcessor, MemoryExhaustionInPrepareIsReported) {
  for (const char* key : {"zent-limiter", "zent-clipper", "zent-gate", "zent-rider"}) {
    std::string error;
    // The limit is low enough that preparing each of these needs at least one larger block.
    // Running out must come back as an error naming the processor, not as an exception.
    zent::test::FailLargeAllocations fail(4096);
    EXPECT_FALSE(makeProcessor(stage(key), 128, 48000.0, error));
    EXPECT_EQ(error, std::string(key) + ": not enough memory to prepare it");
  }
}

TEST(MasterChain, UnknownStageFailsAfterTheOnesBefore) {
  Graph graph;
  graph.outputStages = {stage("zent-align"), stage("zent-missing"), stage("zent-align")};
  MasterChain chain;
  std::string error;
  EXPECT_FALSE(buildMasterChain(chain, graph, 128, error));
  EXPECT_EQ(error, "zent-missing is not in this engine");
  // The list stops at the stage that failed: two entries for three stages, the first of them a
  // built processor. The third stage is never reached.
  ASSERT_EQ(chain.processors.size(), 2u);
  EXPECT_TRUE(chain.processors[0]);
}

TEST(MasterChain, ChunksNeverCrossTheGridAndAllocateNothing) {
  Graph graph;
  MasterChain chain;
  std::string error;
  ASSERT_TRUE(buildMasterChain(chain, graph, 100, error));
  auto spy = std::make_unique<test::SpyEffect>(0.5);
  // The chain owns the spy from the push_back on; this plain pointer stays valid as long as the
  // chain keeps it.
  test::SpyEffect* seen = spy.get();
  chain.processors.push_back(std::move(spy));
  // Makes room for the spy's own records, so that they do not count as allocations of the run
  // below.
  seen->chunks.reserve(64);
  std::vector<double> left(100, 1.0), right(100, -1.0);
  {
    zent::test::CountAllocations count;
    for (int block = 0; block < 4; ++block) runMasterChain(chain, left.data(), right.data(), 100);
    EXPECT_EQ(count.count(), 0);
  }
  // Chunks end at multiples of 128 counted across blocks. The first block of 100 is whole; the
  // second has 28 frames left to the grid and then 72; the third 56 and 44; the fourth 84 and 16.
  // That leaves the phase at 16, which is 400 modulo 128. The four runs work on the same buffers,
  // so a gain of 0.5 brings 1 down to 1/16.
  EXPECT_EQ(seen->chunks, (std::vector<int>{100, 28, 72, 56, 44, 84, 16}));
  EXPECT_EQ(chain.phase, 400 % 128);
  EXPECT_DOUBLE_EQ(left[0], 1.0 / 16);
  EXPECT_DOUBLE_EQ(right[99], -1.0 / 16);
}

TEST(MasterChain, FloatEngineRoundsBetweenStages) {
  Graph graph;
  MasterChain floats, doubles;
  std::string error;
  ASSERT_TRUE(buildMasterChain(floats, graph, 128, error));
  ASSERT_TRUE(buildMasterChain(doubles, graph, 128, error));
  // A float's step just above 1 is 2^-23, so a gain of 1 + 2^-40 rounds back to exactly 1, while a
  // double keeps it.
  const double nudge = 1.0 + std::ldexp(1.0, -40);  // lost in single precision
  for (MasterChain* chain : {&floats, &doubles}) {
    chain->processors.push_back(std::make_unique<test::SpyEffect>(nudge));
    chain->processors.push_back(std::make_unique<test::SpyEffect>(nudge));
  }
  float fl[4] = {1, 1, 1, 1}, fr[4] = {1, 1, 1, 1};
  double dl[4] = {1, 1, 1, 1}, dr[4] = {1, 1, 1, 1};
  runMasterChain(floats, fl, fr, 4);
  runMasterChain(doubles, dl, dr, 4);
  EXPECT_EQ(fl[0], 1.0f);
  EXPECT_EQ(dl[0], nudge * nudge);
}

// One expected segment. The curve is 0 for a held value, 1 for linear, 2 for exponential and 3 for
// a table.
struct Seg {
  double start, end;
  int32_t curve;
  double from, to;
};

void expectSegments(const AutomatedValue& value, const std::vector<Seg>& expected) {
  // The sizes must agree before the loop, which indexes both lists by the expected one.
  ASSERT_EQ(value.segments.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const LaneSegment& s = value.segments[i];
    SCOPED_TRACE(i);
    EXPECT_EQ(s.start, expected[i].start);
    EXPECT_EQ(s.end, expected[i].end);
    EXPECT_EQ(s.curve, expected[i].curve);
    EXPECT_EQ(s.startValue, expected[i].from);
    EXPECT_EQ(s.endValue, expected[i].to);
  }
}

// Builds an event; the kinds used below are 0 to set a value, 1 for a linear ramp, 2 for an
// exponential one and 3 for a curve given by its values. Duration and values matter to the last
// alone.
AutomationEvent event(int32_t kind, double time, double value, double duration = 0.0, std::vector<float> values = {}) {
  AutomationEvent e;
  e.kind = kind;
  e.time = time;
  e.value = value;
  e.duration = duration;
  e.values = std::move(values);
  return e;
}

TEST(PrepareLane, Segments) {
  struct Case {
    const char* name;
    double base;
    std::vector<AutomationEvent> events;
    std::vector<Seg> expected;
  };
  // A ramp with no event before it starts at time 0 from the base value, hence the hold up to 0
  // ahead of it. No exponential joins 1 to -1, so that stretch becomes a hold and the new value
  // arrives at its end. A curve without values makes no segment, but its time still passes:
  // nothing covers 1 to 3, and the next hold starts at 3. After a filled curve the last table
  // value is held.
  const std::vector<Case> cases = {
      {"no events", 0.25, {}, {{-kInf, kInf, 0, 0.25, 0.25}}},
      {"linear from time 0", 1.0, {event(1, 2.0, 0.5)}, {{-kInf, 0, 0, 1, 1}, {0, 2, 1, 1, 0.5}, {2, kInf, 0, 0.5, 0.5}}},
      {"exponential across zero holds",
       1.0,
       {event(2, 1.0, -1.0)},
       {{-kInf, 0, 0, 1, 1}, {0, 1, 0, 1, -1}, {1, kInf, 0, -1, -1}}},
      {"exponential", 1.0, {event(2, 1.0, 4.0)}, {{-kInf, 0, 0, 1, 1}, {0, 1, 2, 1, 4}, {1, kInf, 0, 4, 4}}},
      {"set then linear", 0.0, {event(0, 1.0, 2.0), event(1, 3.0, 4.0)},
       {{-kInf, 1, 0, 0, 0}, {1, 3, 1, 2, 4}, {3, kInf, 0, 4, 4}}},
      {"empty curve keeps the value",
       0.5,
       {event(3, 1.0, 0.0, 2.0), event(0, 4.0, 1.0)},
       {{-kInf, 1, 0, 0.5, 0.5}, {3, 4, 0, 0.5, 0.5}, {4, kInf, 0, 1, 1}}},
      {"curve table", 0.0, {event(3, 1.0, 0.0, 2.0, {0.1f, 0.9f})},
       {{-kInf, 1, 0, 0, 0}, {1, 3, 3, 0, 0}, {3, kInf, 0, 0.9f, 0.9f}}},
      {"unknown kind", 0.0, {event(9, 1.0, 5.0)}, {{-kInf, kInf, 0, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutomatedValue value(c.base);
    value.events = c.events;
    // A leftover position from earlier playback. Preparing must reset it, as it could lie past the
    // end of the rebuilt segments.
    value.cursor = 5;
    prepareLane(value);
    expectSegments(value, c.expected);
    EXPECT_EQ(value.cursor, 0u);
  }
}

TEST(PrepareLane, TableSegmentsFollowCopies) {
  AutomatedValue value(0.0);
  value.events = {event(3, 1.0, 0.0, 2.0, {0.1f, 0.9f})};
  prepareLane(value);
  ASSERT_EQ(value.segments[1].table, value.events[0].values.data());
  EXPECT_EQ(value.segments[1].duration, 2.0);
  EXPECT_EQ(value.segments[1].tableEvent, 0);
  // The segment points into its event's own values. A plain memberwise copy would keep pointing
  // into the original, so copying has to aim the pointer at the copy's event.
  AutomatedValue copy = value;
  EXPECT_EQ(copy.segments[1].table, copy.events[0].values.data());
  Graph graph;
  graph.tracks.resize(1);
  graph.tracks[0].fader = value;
  Graph copied = graph;
  graph.tracks.clear();  // the original's events are gone
  const AutomatedValue& fader = copied.tracks[0].fader;
  EXPECT_EQ(fader.segments[1].table, fader.events[0].values.data());
  EXPECT_EQ(fader.segments[1].table[1], 0.9f);
}

TEST(SendTempoMap, MetreOrTable) {
  Graph graph;
  {
    test::SpyLive spy;
    sendTempoMap(graph, spy);
    // Without tempo points a processor is still told a metre: 4 beats at 120 bpm.
    ASSERT_EQ(spy.meters.size(), 1u);
    EXPECT_EQ(spy.meters[0].num, 4);
    EXPECT_EQ(spy.meters[0].bpm, 120.0);
  }
  TempoPoint point;
  point.at = 48000;
  point.bpm = 90;
  point.num = 3;
  point.den = 4;
  graph.tempo = {point};
  {
    test::SpyLive spy;
    sendTempoMap(graph, spy);
    // A single point that does not ramp is a constant tempo, even though it lies at frame 48000,
    // so it goes out as one metre and not as a table.
    ASSERT_EQ(spy.meters.size(), 1u);
    EXPECT_EQ(spy.meters[0].num, 3);
    EXPECT_EQ(spy.meters[0].den, 4);
    EXPECT_EQ(spy.meters[0].bpm, 90.0);
  }
  TempoPoint first, second;
  first.bpm = 100;
  first.to = 120;
  second.at = 96000;
  second.bpm = 120;
  second.beat = 3.6;
  second.to = 200;
  graph.tempo = {first, second};
  {
    test::SpyLive spy;
    sendTempoMap(graph, spy);
    // Two points need the table, and no metre is sent beside it. The first climbs from 100 to 120
    // over 96000 frames, 2 seconds at 48000 Hz, which gives a slope of 10 bpm a second. The second
    // has a target of 200 but no point after it to reach it by, so its slope is 0. Its beat is
    // handed on as the graph gives it. Entries past the count hold a tempo and metre too.
    EXPECT_TRUE(spy.meters.empty());
    ASSERT_EQ(spy.mapCount, 2);
    EXPECT_EQ(spy.map[0].slope, 10.0);
    EXPECT_EQ(spy.map[1].time, 2.0);
    EXPECT_EQ(spy.map[1].beat, 3.6);
    EXPECT_EQ(spy.map[1].slope, 0.0);
    EXPECT_EQ(spy.map[2].bpm, 120.0);
    EXPECT_EQ(spy.map[127].num, 4);
  }
  // More points than the table holds: 130, set one second apart below, of which the first 128 are
  // handed over. Each goes from 120 to 200 in its second, a slope of 80.
  graph.tempo.assign(130, second);
  for (size_t k = 0; k < graph.tempo.size(); ++k) graph.tempo[k].at = static_cast<int64_t>(k) * 48000;
  {
    test::SpyLive spy;
    sendTempoMap(graph, spy);
    ASSERT_EQ(spy.mapCount, 128);
    EXPECT_EQ(spy.map[126].slope, 80.0);
    EXPECT_EQ(spy.map[127].slope, 0.0);  // the last handed point never ramps
    EXPECT_EQ(spy.map[127].time, 127.0);
  }
}

TEST(LiveProcessor, DefaultTempoMapForwardsTheFirstMetre) {
  // Overrides only what it must and setMeter, so the other calls below reach the base class's
  // defaults.
  struct Plain : live::Processor {
    void prepare(int32_t, int32_t, double) override {}
    void process(const double* const*, double* const*, int32_t) override {}
    void setMeter(int32_t n, int32_t d, double b) override { seen = {n, d, b}; }
    test::SpyLive::Meter seen{0, 0, 0};
  } plain;
  // Two points, not a full table: the default has to manage with the count it is given.
  TempoMapPoint points[2];
  points[0].num = 7;
  points[0].den = 8;
  points[0].bpm = 140;
  plain.setTempoMap(points, 2);
  EXPECT_EQ(plain.seen.num, 7);
  EXPECT_EQ(plain.seen.bpm, 140.0);
  const live::MidiOutEvent dummy;
  // Starts out non-null, so that the null seen afterwards must have been written by takeMidiOut.
  const live::MidiOutEvent* events = &dummy;
  EXPECT_EQ(plain.takeMidiOut(&events), 0);
  EXPECT_EQ(events, nullptr);
  EXPECT_FALSE(plain.addMidi(0x90, 0));
  EXPECT_EQ(plain.latency(), 0);
}

}  // namespace
}  // namespace zent::engine
