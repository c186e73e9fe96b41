// The insert pass over hand-built track runtimes and probe processors, and
// whole renders with inserts whose latencies the engine compensates.
#include "engine/mix/insert_pass.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "engine/mix/insert_chains.h"
#include "engine/mix/latency_plan.h"
#include "engine/mix/mix_engine.h"
#include "engine/mix/render_driver.h"
#include "tests/engine/mix/inserts/probes.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

using test::Probe;
using test::Rig;

std::vector<double> ramp(size_t n, double scale = 0.001) {
  std::vector<double> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = scale * static_cast<double>(i % 997) - 0.3;
  return v;
}

TEST(InsertPass, SlotsRunInOrderOnTheControlGrid) {
  Rig<double> rig;
  Probe& first = rig.addSlot(2.0, 0.0);
  rig.addSlot(1.0, 1.0);
  rig.rt.sides[0].gridPhase = 100;
  PendingParamChange change;
  change.target = 0;
  change.param = 1;
  change.value = 5.0;
  rig.rt.sides[0].queue.pending[0] = change;
  rig.rt.sides[0].queue.pendingCount = 1;
  const std::vector<double> in = ramp(200);
  int32_t width = 0;
  const auto [l, r] = rig.run(in, in, 2, {200}, 0, true, &width);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(first.calls, (std::vector<int>{28, 128, 44}));
  ASSERT_EQ(first.sets.size(), 1u);
  EXPECT_EQ(first.callsAtSet[0], 1u);  // taken at the first grid boundary, after the 28 frames
  for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(l[i], in[i] * 2.0 + 1.0) << i;
  EXPECT_EQ(rig.rt.sides[0].gridPhase, 44);
}

TEST(InsertPass, WidthThroughFoldKeyAlignAndDeskRole) {
  const std::vector<double> in = ramp(300);
  {  // a mono track through a plain insert leaves with two channels
    Rig<double> rig;
    rig.addSlot();
    int32_t w = 0;
    const auto [l, r] = rig.run(in, std::vector<double>(300, 9.0), 1, {128}, 0, true, &w);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(r, in);
  }
  {  // folded: the average of the insert's outputs, right zero
    Rig<float> rig;
    rig.addSlot(1.0, 0.25);
    rig.rt.slots[0].fold = true;
    std::vector<float> fl(in.begin(), in.end());
    int32_t w = 0;
    const auto [l, r] = rig.run(fl, fl, 2, {77}, 0, true, &w);
    EXPECT_EQ(w, 1);
    for (size_t i = 0; i < fl.size(); ++i) {
      ASSERT_EQ(l[i], (float(fl[i] + 0.25) + float(fl[i] + 0.25)) * 0.5f);
      ASSERT_EQ(r[i], 0.0f);
    }
  }
  {  // a keyAlign line alone delays both channels and keeps the width
    Rig<double> rig;
    rig.rt.keyAlignLine.reset(37);
    rig.rt.desk = nullptr;
    int32_t w = 0;
    const auto [l, r] = rig.run(in, std::vector<double>(300, 9.0), 1, {50, 128}, 0, true, &w);
    EXPECT_EQ(w, 1);
    for (size_t i = 0; i < in.size(); ++i) {
      const double want = i < 37 ? 0.0 : in[i - 37];
      ASSERT_EQ(l[i], want) << i;
      ASSERT_EQ(r[i], want) << i;
    }
  }
  {  // a desk with a role gets two equal channels from a mono track
    Rig<double> rig;
    rig.rt.desk = std::make_unique<Probe>();
    rig.rt.deskRole = true;
    int32_t w = 0;
    const auto [l, r] = rig.run(in, std::vector<double>(300, 9.0), 1, {128}, 0, true, &w);
    EXPECT_EQ(w, 2);
    EXPECT_EQ(r, in);
    EXPECT_EQ(static_cast<Probe&>(*rig.rt.desk).inputChannels[0], 2);
  }
}

TEST(InsertPass, KeysDelaysGainsAndMixes) {
  Rig<double> rig;
  Probe& probe = rig.addSlot();
  InsertSlot& slot = rig.rt.slots[0];
  slot.key = 0;
  slot.keyUse = 1;
  slot.keyDelay = 3;
  slot.keyDelayLeft.assign(3, 0.0);
  slot.keyDelayRight.assign(3, 0.0);
  slot.keyGain = 0.5;
  KeyMixFeed feed;
  feed.feed = 0;
  feed.gain = 2.0;
  slot.keyMix.push_back(feed);
  std::vector<double> keyL = ramp(128, 0.01), keyR(128, 0.25), mixL(128, 0.125);
  double* keyLeft[1] = {keyL.data()};
  double* keyRight[1] = {keyR.data()};
  double* mixLeft[1] = {mixL.data()};
  rig.io.insertKeyLeft = keyLeft;
  rig.io.insertKeyRight = keyRight;
  rig.io.keyMixLeft = mixLeft;  // no right feed: silence there
  const std::vector<double> in(128, 0.0);
  rig.run(in, in, 2, {128}, 0);
  ASSERT_EQ(probe.keyChannels, std::vector<int>{2});
  for (size_t i = 0; i < 128; ++i) {
    const double delayedL = i < 3 ? 0.0 : keyL[i - 3];
    const double delayedR = i < 3 ? 0.0 : keyR[i - 3];
    ASSERT_EQ(probe.keyLeft[i], delayedL * 0.5 + 2.0 * 0.125) << i;
    ASSERT_EQ(probe.keyRight[i], delayedR * 0.5) << i;
  }
  // The key track gives nothing this block: a silent key, mixes ignored.
  keyLeft[0] = nullptr;
  probe.keyLeft.clear();
  rig.run(in, in, 2, {128}, 128);
  ASSERT_EQ(probe.keyChannels.back(), 2);
  EXPECT_TRUE(std::all_of(probe.keyLeft.begin(), probe.keyLeft.end(), [](double v) { return v == 0.0; }));
  // Without key use the processor gets no key bus at all.
  slot.keyUse = 0;
  rig.run(in, in, 2, {128}, 256);
  EXPECT_EQ(probe.keyChannels.back(), 0);
}

TEST(InsertPass, ExternalInsertsGainsAndMidiBetweenThem) {
  Rig<double> rig;
  test::MidiProbe effect, instrument;
  for (test::MidiProbe* p : {&effect, &instrument}) {
    InsertSlot slot;
    slot.external = p;
    rig.rt.slots.push_back(std::move(slot));
  }
  rig.rt.slots[0].inGain = 2.0;
  rig.rt.slots[0].outGain = 0.5;
  rig.rt.slots[0].midiTo = 1;
  rig.rt.pluginInstrumentSlot = 1;
  rig.rt.printMidiRing = std::make_unique<EventRing<MidiRecord>>(512);
  rig.rt.printMidiOffset = 2;
  rig.io.timelineAt = 1000;
  // Beyond the 128 processed samples, a system message, a bare data byte: dropped.
  effect.emit = {{5, 0x90 | (64 << 8) | (90 << 16)}, {128, 0x90}, {6, 0xF0}, {7, 0x40}};
  const std::vector<double> in = ramp(128);
  const auto [l, r] = rig.run(in, in, 2, {128}, 1000);
  EXPECT_EQ(l, in);
  ASSERT_EQ(instrument.received.size(), 1u);
  EXPECT_EQ(instrument.received[0].frame, 5);
  MidiRecord printed;
  ASSERT_TRUE(rig.rt.printMidiRing->pop(printed));
  EXPECT_EQ(printed.frame, 1000 + 5 - 2);
  EXPECT_FALSE(rig.rt.printMidiRing->pop(printed));
  EXPECT_EQ(effect.positions[0], (std::pair<int64_t, bool>{1000, true}));
}

Graph oneTrackGraph(std::vector<Insert> inserts) {
  Graph graph;
  graph.tracks.resize(1);
  graph.tracks[0].inserts = std::move(inserts);
  return graph;
}

Insert align(int32_t samples, int32_t latency, int32_t oversample = 1) {
  Insert insert;
  insert.stage.processor = "zent-align";
  insert.stage.params = {StageParam{"samples", static_cast<double>(samples)}};
  insert.latency = latency;
  insert.oversample = oversample;
  return insert;
}

template <typename T>
size_t loudest(const std::vector<T>& v) {
  size_t at = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::fabs(v[i]) > std::fabs(v[at])) at = i;
  }
  return at;
}

TEST(InsertPass, OversampledInsertsDelayByTheirDeclaredLatency) {
  struct Case {
    int32_t factor, processorSamples, latency;
    size_t peak;  // where an impulse at frame 0 comes out
  };
  const Case cases[] = {
      {2, 10, 100, 100},  // the round trip is 79: 2 x (100 - 79) - 10 = 32 samples of padding
      {2, 2, 80, 80},     // 2 x (80 - 79) - 2: nothing to pad
      {4, 8, 90, 90},     // round trip 88, processor 8 oversampled samples: 2 base frames
      {2, 80, 100, 119},  // the processor alone delays more than declared: nothing padded
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.latency);
    std::vector<TrackRuntime<double>> runtimes;
    std::string error;
    ASSERT_TRUE(buildInsertChains(oneTrackGraph({align(c.processorSamples, c.latency, c.factor)}), 128, runtimes,
                                  error, nullptr))
        << error;
    Rig<double> rig;
    rig.rt = std::move(runtimes[0]);
    std::vector<double> in(640, 0.0);
    in[0] = 1.0;
    const auto [l, r] = rig.run(in, in, 2, {128}, 0);
    EXPECT_EQ(loudest(l), c.peak);
    EXPECT_EQ(loudest(r), c.peak);
    EXPECT_NEAR(l[c.peak], 1.0, 0.05);
  }
}

// Renders of an impulse through inserts, compensated against a dry track.
TEST(InsertPass, RendersCompensateTheChainsLatency) {
  std::vector<Audio> sources(2);
  for (int k = 0; k < 2; ++k) {
    sources[k].rate = 48000;
    sources[k].channels.assign(2, std::vector<double>(4000, 0.0));
    sources[k].channels[0][1000] = sources[k].channels[1][1000] = k == 0 ? 1.0 : -1.0;
  }
  auto trackOf = [](int32_t source, std::vector<Insert> inserts) {
    Track t;
    t.fader = AutomatedValue(1.0);
    Clip c;
    c.source = source;
    c.length = 4000;
    t.clips.push_back(c);
    t.inserts = std::move(inserts);
    return t;
  };
  for (int precision : {32, 64}) {
    Graph g;
    g.frames = 3000;
    g.precision = precision;
    g.tracks = {trackOf(0, {align(20, 20), align(17, 17), align(10, 100, 2)}), trackOf(1, {})};
    // The plan the render command applies: each track delayed to the
    // latest path, the lead-in covering the mix's latency.
    std::vector<TrackRuntime<double>> runtimes;
    std::string error;
    ASSERT_TRUE(buildInsertChains(g, 128, runtimes, error, nullptr)) << error;
    const std::vector<int64_t> own = {ownTrackLatency(g.tracks[0], runtimes[0]),
                                      ownTrackLatency(g.tracks[1], runtimes[1])};
    EXPECT_EQ(own[0], 137);
    const LatencyPlan plan = computeLatencyPlan(g, own);
    for (size_t t = 0; t < 2; ++t) g.tracks[t].delay = static_cast<int32_t>(plan.trackDelay[t]);
    g.lead = plan.total;
    Audio out;
    ASSERT_TRUE(renderWithAudioSources(g, sources, out, error, nullptr, nullptr)) << error;
    g.tracks.pop_back();
    Audio alone;
    ASSERT_TRUE(renderWithAudioSources(g, sources, alone, error, nullptr, nullptr)) << error;
    // Cross-correlating the wet track with the dry impulse finds it back at
    // the dry frame: the plan delays everything else by the chain's latency.
    const std::vector<double>& wet = alone.channels[0];
    size_t best = 0;
    double bestValue = -1.0;
    for (size_t lag = 0; lag + 1 < wet.size(); ++lag) {
      if (wet[lag] > bestValue) bestValue = wet[lag], best = lag;
    }
    EXPECT_EQ(best, 1000u);
    double residue = 0.0;
    for (double v : out.channels[0]) residue = std::max(residue, std::fabs(v));
    EXPECT_LT(residue, 0.05) << precision;  // the dry copy cancels the wet one
  }
}

TEST(InsertPass, BlockLoopWithInsertsNeverAllocates) {
  std::vector<Source> sources;
  Audio a;
  a.rate = 48000;
  a.channels.assign(2, ramp(6000));
  sources.push_back(Source(std::move(a)));
  Insert eq;
  eq.stage.processor = "zent-eq";
  eq.stage.timed.names = {"gain"};
  eq.stage.timed.frames = {300, 1000, 2000};
  eq.stage.timed.slots = {0, 0, 0};
  eq.stage.timed.values = {3.0, -3.0, 6.0};
  Insert comp;
  comp.stage.processor = "zent-comp";
  comp.key = -1;
  comp.stage.keyIn = true;
  Graph g;
  g.frames = 6000;
  Track t;
  t.fader = AutomatedValue(1.0);
  Clip c;
  c.source = 0;
  c.length = 6000;
  t.clips.push_back(c);
  t.inserts = {eq, comp, align(10, 100, 2)};
  g.tracks = {t, t};
  for (int precision : {32, 64}) {
    g.precision = precision;
    MixEngine<double> d;
    MixEngine<float> f;
    std::string error;
    ASSERT_TRUE(d.build(g, sources, 128, error)) << error;
    ASSERT_TRUE(f.build(g, sources, 128, error)) << error;
    double l[128], r[128];
    zent::test::CountAllocations count;
    for (int64_t s = -256; s < 6000; s += 128) {
      d.process(s, 128, l, r);
      f.process(s, 128, l, r);
    }
    EXPECT_EQ(count.count(), 0);
  }
}

}  // namespace
}  // namespace zent::engine
