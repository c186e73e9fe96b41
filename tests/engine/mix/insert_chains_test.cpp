/*
 * Builds small graphs with buildInsertChains and checks the per-track runtimes that come out:
 * slots, oversamplers, delay lines, taps, key and MIDI routes, and the sentence left in error when
 * a build fails. Small makers fill an Insert or a one-track Graph, and build turns it into
 * runtimes, which it returns after a failure too. Outboard inserts get their processors from an
 * ExternalTable with one list per track; slots keep those raw pointers, so the spies must outlive
 * the runtimes. Two tests also run samples through what was built, an impulse through an
 * oversampler and a sine through a desk.
 */
#include "engine/mix/insert_chains.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <complex>

#include "engine/mix/make_processor.h"
#include "tests/engine/mix/spies.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

Stage stage(const char* processor, std::vector<StageParam> params = {}) {
  Stage s;
  s.processor = processor;
  s.params = std::move(params);
  return s;
}

Insert builtIn(const char* processor, int32_t latency = 0, int32_t oversample = 1) {
  Insert insert;
  insert.stage = stage(processor);
  insert.latency = latency;
  insert.oversample = oversample;
  return insert;
}

// The latency goes into both the plug-in and the insert around it, so the two agree in the tests
// that use this.
Insert plugin(int32_t latency = 0, int32_t oversample = 1) {
  Insert insert;
  insert.outboard = true;
  insert.plugin.instance = 1;
  insert.plugin.latency = latency;
  insert.latency = latency;
  insert.oversample = oversample;
  return insert;
}

// The graph keeps its default rate, which the checks below rely on being 48 kHz.
Graph oneTrack(std::vector<Insert> inserts) {
  Graph graph;
  graph.tracks.resize(1);
  graph.tracks[0].inserts = std::move(inserts);
  return graph;
}

// Uses EXPECT rather than ASSERT because a function that returns a value can't use ASSERT. A wrong
// result therefore doesn't stop the caller, and the runtimes of a failed build come back as they
// were left, so tests can look at them. Pass expectOk = false where a failure is wanted.
template <typename T = double>
std::vector<TrackRuntime<T>> build(const Graph& graph, std::string& error, const ExternalTable* external = nullptr,
                                   bool expectOk = true, int32_t block = 128) {
  std::vector<TrackRuntime<T>> runtimes;
  EXPECT_EQ(buildInsertChains(graph, block, runtimes, error, external), expectOk) << error;
  return runtimes;
}

// Each factor is tried at its filters' round trip, 79 samples at 2x and 88 at 4x, and one sample
// below it, where the build must fail.
TEST(InsertChains, OversamplingNeedsTheRoundTrip) {
  struct Case {
    int32_t factor, latency;
    bool ok;
  };
  for (const Case& c : {Case{2, 78, false}, Case{2, 79, true}, Case{4, 87, false}, Case{4, 88, true}}) {
    SCOPED_TRACE(c.latency);
    std::string error;
    auto runtimes = build(oneTrack({builtIn("zent-align", c.latency, c.factor)}), error, nullptr, c.ok);
    if (!c.ok) {
      // The round trip can be written as latency + 1 only because each failing case is exactly one
      // sample short: 78 + 1 = 79 and 87 + 1 = 88. A new failing case further off would need its
      // own number.
      EXPECT_EQ(error, "an insert oversampled " + std::to_string(c.factor) + "x declares " +
                           std::to_string(c.latency) + " samples of latency, less than its filters' round trip of " +
                           std::to_string(c.latency + 1));
      EXPECT_TRUE(runtimes[0].slots.empty());
      continue;
    }
    const InsertSlot& slot = runtimes[0].slots.at(0);
    ASSERT_TRUE(slot.oversampler);
    EXPECT_EQ(slot.oversampler->factor(), c.factor);
    EXPECT_EQ(slot.oversampler->latency(), c.latency);
    // Counted in frames at the base rate, so it stays 128 at both factors.
    EXPECT_EQ(slot.oversampler->maxBlock(), 128);
    EXPECT_EQ(slot.latency, c.latency);
  }
}

// An impulse through a slot's oversampler with a pass-through processor
// comes out after exactly the declared latency: the delay line the build
// sized tops the filters' round trip up to it.
TEST(InsertChains, OversamplerDelayReachesTheDeclaredLatency) {
  for (auto [factor, latency] : {std::pair{2, 300}, {4, 200}, {2, 79}, {4, 1000}}) {
    // Packs both numbers into one trace value: 2x with 300 samples shows as 20300.
    SCOPED_TRACE(factor * 10000 + latency);
    std::string error;
    auto runtimes = build(oneTrack({builtIn("zent-align", latency, factor)}), error);
    dsp::Oversampler& o = *runtimes[0].slots[0].oversampler;
    std::vector<double> in(128), outLeft(128), outRight(128), heard;
    // Runs at least 256 frames past the expected peak. For a latency of 300 that is five blocks,
    // 640 frames, with the impulse in the first and silence after it.
    for (int block = 0; block * 128 < latency + 256; ++block) {
      std::fill(in.begin(), in.end(), 0.0);
      if (block == 0) in[0] = 1.0;
      o.upsampleStereo(in.data(), in.data(), nullptr, nullptr, 128);
      // Stands in for the processor: the upsampled block, factor * 128 samples a side, goes
      // unchanged into the buffers the downsampler reads.
      std::copy(o.upLeft(), o.upLeft() + factor * 128, o.downLeft());
      std::copy(o.upRight(), o.upRight() + factor * 128, o.downRight());
      o.downsampleStereo(latency, 0, 128, outLeft.data(), outRight.data());
      heard.insert(heard.end(), outLeft.begin(), outLeft.end());
    }
    // Compares magnitudes, so a negative lobe of the filters' ringing would count as well. The
    // impulse went in at frame 0, so the index of the peak is the delay itself.
    const auto peak = std::max_element(heard.begin(), heard.end(),
                                       [](double a, double b) { return std::fabs(a) < std::fabs(b); });
    EXPECT_EQ(peak - heard.begin(), latency);
    EXPECT_GT(*peak, 0.5);
  }
}

// The longest latency that builds depends on the factor. 2097152 at 2x and 1048576 at 4x both come
// to 4194304 samples at the high rate; the last case asks for one base-rate sample more than 4x
// allows and must be refused with the limit in the message.
TEST(InsertChains, PluginLatencyUpToTheLimit) {
  struct Case {
    int32_t factor, latency;
    const char* error;
  };
  const Case cases[] = {
      {1, 2097152, ""},
      {2, 2097152, ""},
      {4, 1048576, ""},
      {4, 1048577, "an insert oversampled 4x declares 1048577 samples of latency, more than its delay line holds (1048576)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.factor);
    test::SpyLive spy(c.latency);
    const ExternalTable table = {{&spy}};
    std::string error;
    const bool ok = *c.error == '\0';
    auto runtimes = build(oneTrack({plugin(c.latency, c.factor)}), error, &table, ok);
    if (!ok) {
      EXPECT_EQ(error, c.error);
      continue;
    }
    EXPECT_EQ(runtimes[0].slots[0].external, &spy);
    EXPECT_EQ(runtimes[0].chainLatency, c.latency);
    // The plug-in is prepared for the high rate: at 4x it sees blocks of 512 frames at 192 kHz.
    EXPECT_EQ(spy.block, 128 * c.factor);
    EXPECT_EQ(spy.channels, 2);
    EXPECT_EQ(spy.rate, 48000.0 * c.factor);
    EXPECT_EQ(spy.meters.size(), 1u);  // the tempo was handed over
  }
}

// The kind of insert picks the message, not the way its processor is lacking: no table, a table
// without a list for the track, a list that is too short, or a null entry.
TEST(InsertChains, OutboardInsertsNeedAProcessor) {
  Insert hardware = plugin();
  hardware.hardware = true;
  const std::string hardwareMessage = "a hardware insert plays only in the live engine, through the device";
  const std::string pluginMessage = "a third-party plug-in has no host here (only the live engine plays one)";
  test::SpyLive spy;
  const ExternalTable one = {{&spy}};
  const ExternalTable nulls = {{&spy, nullptr}};
  const ExternalTable none = {};
  struct Case {
    std::vector<Insert> inserts;
    const ExternalTable* table;
    std::string error;
  };
  // Entries are handed out to outboard inserts in order and built-in ones take none. In the fourth
  // case the first plug-in gets the spy, zent-align is passed over, and the second plug-in finds
  // the list used up.
  const std::vector<Case> cases = {
      {{hardware}, nullptr, hardwareMessage},
      {{plugin()}, nullptr, pluginMessage},
      {{plugin()}, &none, pluginMessage},
      {{plugin(), builtIn("zent-align"), plugin()}, &one, pluginMessage},  // list shorter than the outboard inserts
      {{plugin(), hardware}, &nulls, hardwareMessage},
  };
  for (const Case& c : cases) {
    std::string error;
    auto runtimes = build(oneTrack(c.inserts), error, c.table, false);
    EXPECT_EQ(error, c.error);
  }
}

TEST(InsertChains, PluginGainsAndShell) {
  Insert active = plugin();
  active.plugin.inTrim = 30.0;
  active.plugin.outTrim = -6.0;
  active.hasShell = true;
  active.shell = stage("zent-shell", {{"inTrim", 12.0}});
  // Copied after the trims and the shell are set, so bypass is the only difference between the two
  // inserts.
  Insert bypassed = active;
  bypassed.plugin.bypass = true;
  test::SpyLive a, b;
  const ExternalTable table = {{&a, &b}};
  std::string error;
  auto runtimes = build(oneTrack({active, bypassed}), error, &table);
  const InsertSlot& on = runtimes[0].slots[0];
  // 10^(24/20) is 15.85. The shell's own 12 dB doesn't come on top, since 36 dB would be a gain of
  // about 63.
  EXPECT_EQ(on.inGain, 15.848931924611133);  // clamped to 24 dB
  EXPECT_DOUBLE_EQ(on.outGain, std::pow(10.0, -6.0 / 20.0));
  EXPECT_TRUE(on.shell);
  // Bypass brings both gains to 1 and leaves the shell out, but the slot still exists and still
  // uses up its entry in the table. Otherwise the plug-ins after it would be paired with the wrong
  // processors.
  const InsertSlot& off = runtimes[0].slots[1];
  EXPECT_EQ(off.inGain, 1.0);
  EXPECT_EQ(off.outGain, 1.0);
  EXPECT_FALSE(off.shell);
  EXPECT_EQ(off.external, &b);
}

TEST(InsertChains, ShellTrimAndMode) {
  struct Case {
    std::vector<StageParam> params;
    double gain;
    int32_t mode;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The trim is held to 24 dB either way, so -30 gives 10^(-24/20) = 0.063. The mode is rounded
  // and held to 0 to 3: 2.6 and 7 both give 3, and -1 gives 0. Of repeated parameters the last one
  // counts, and NaN falls to the lower bound, -24 dB or mode 0.
  const std::vector<Case> cases = {
      {{}, 1.0, 0},
      {{{"inTrim", -30.0}}, 0.06309573444801933, 0},
      {{{"mode", 2.6}}, 1.0, 3},
      {{{"mode", 7.0}}, 1.0, 3},
      {{{"mode", -1.0}}, 1.0, 0},
      {{{"mode", 1.0}, {"mode", 2.0}, {"inTrim", 30.0}}, 15.848931924611133, 2},
      {{{"inTrim", nan}, {"mode", nan}}, 0.06309573444801933, 0},
  };
  for (const Case& c : cases) {
    Insert insert = builtIn("zent-align");
    insert.hasShell = true;
    insert.shell = stage("zent-shell", c.params);
    std::string error;
    auto runtimes = build(oneTrack({insert}), error);
    EXPECT_EQ(runtimes[0].slots[0].inGain, c.gain);
    EXPECT_EQ(runtimes[0].slots[0].shellMode, c.mode);
  }
}

// The insert declares 79 samples, the least that builds at 2x. The slot's processor is called
// directly, without the oversampler, so the 128 samples below are one high-rate block of a
// 64-frame build.
TEST(InsertChains, OversampledProcessorRunsAtTheHighRate) {
  Insert insert = builtIn("zent-desk", 79, 2);
  insert.hasShell = true;
  insert.shell = stage("zent-shell");
  std::string error;
  auto runtimes = build(oneTrack({insert}), error, nullptr, true, 64);
  // The same desk prepared by hand at 2 x 64 frames and 96 kHz gives the same
  // output; prepared at the base rate it does not.
  auto reference = makeProcessor(insert.stage, 128, 96000.0, error);
  // The control: it shows that the desk's output depends on the rate it was prepared for, without
  // which a match with the reference would prove nothing.
  auto baseRate = makeProcessor(insert.stage, 128, 48000.0, error);
  std::vector<double> in(128), a(128), b(128), c(128), d(128), e(128), f(128);
  for (size_t i = 0; i < in.size(); ++i) in[i] = 0.5 * std::sin(0.3 * static_cast<double>(i));
  const double* inputs[2] = {in.data(), in.data()};
  const dsp::InputBus bus{inputs, 2};
  double* outSlot[2] = {a.data(), b.data()};
  double* outRef[2] = {c.data(), d.data()};
  double* outBase[2] = {e.data(), f.data()};
  runtimes[0].slots[0].processor->process(&bus, 1, outSlot, 2, 128);
  reference->process(&bus, 1, outRef, 2, 128);
  baseRate->process(&bus, 1, outBase, 2, 128);
  EXPECT_EQ(a, c);
  EXPECT_NE(a, e);
}

TEST(InsertChains, MeterRingSize) {
  Insert metered = builtIn("zent-shell");
  Insert twoMore = metered;
  twoMore.chain = {stage("zent-shell")};
  twoMore.hasShell = true;
  twoMore.shell = stage("zent-shell");
  struct Case {
    std::vector<Insert> inserts;
    size_t records;
  };
  // The ring has 32 records for each metering stage and at least 64. One or two zent-shell stages
  // give 64; twoMore has three, its own, one in the chain and the shell, so 96, and a fourth makes
  // 128. zent-align has no meters and so gets no ring.
  const std::vector<Case> cases = {
      {{builtIn("zent-align")}, 0},
      {{metered}, 64},
      {{metered, metered}, 64},
      {{twoMore}, 96},
      {{twoMore, metered}, 128},
  };
  for (const Case& c : cases) {
    std::string error;
    auto runtimes = build(oneTrack(c.inserts), error);
    const auto& ring = runtimes[0].sides[0].meterRing;
    EXPECT_EQ(ring ? ring->entries.size() : 0u, c.records);
    EXPECT_FALSE(runtimes[0].sides[1].meterRing);
  }
}

// One halo is made per send. Its size is a power of two that grows with the rate and spans at
// least 21.3 ms in these cases: 1024 / 48000 and 4096 / 192000 are both 21.3 ms, and 1024 / 44100
// is 23.2 ms.
TEST(InsertChains, HaloSizes) {
  for (auto [rate, size] : {std::pair{44100, 1024}, {48000, 1024}, {88200, 2048}, {96000, 2048}, {192000, 4096}}) {
    Graph graph;
    graph.rate = rate;
    graph.tracks.resize(1);
    graph.tracks[0].sends.resize(2);
    std::string error;
    auto runtimes = build(graph, error);
    ASSERT_EQ(runtimes[0].halos.size(), 2u);
    EXPECT_EQ(runtimes[0].halos[1].size, size);
    EXPECT_EQ(runtimes[0].halos[1].buffer.size(), static_cast<size_t>(size));
    EXPECT_EQ(runtimes[0].halos[1].phases[1], 0.25);
  }
}

TEST(InsertChains, TrackEnds) {
  constexpr int64_t never = kNoEnd;
  struct Case {
    const char* name;
    bool desk, mono, inputs;
    int64_t narrow;
    int64_t end, contentEnd;
  };
  // The last clip ends at 1000 + 500 = 1500, which rounds up to 12 * 128 = 1536. Without a desk
  // only contentEnd is finite; a mono track or one with bus inputs has neither end. A narrow of 0
  // or more here replaces both ends as it stands, without rounding: 4000 is no multiple of 128.
  // With -1 it isn't used.
  const Case cases[] = {
      {"desk", true, false, false, -1, 1536, 1536},
      {"no desk", false, false, false, -1, never, 1536},
      {"narrow with desk", true, false, false, 4000, 4000, 4000},
      {"narrow without desk", false, false, false, 4000, 4000, 4000},
      {"mono", true, true, false, -1, never, never},
      {"bus inputs", true, false, true, -1, never, never},
      {"bus inputs narrow", false, false, true, 700, 700, 700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Graph graph;
    graph.tracks.resize(1);
    Track& track = graph.tracks[0];
    track.clips.resize(2);
    track.clips[0].at = 200;
    track.clips[0].length = 800;
    track.clips[1].at = 1000;
    track.clips[1].length = 500;
    track.hasDesk = c.desk;
    track.desk = stage("zent-desk");
    track.monoLaw = c.mono;
    if (c.inputs) track.inputs = {0};
    track.narrow = c.narrow;
    std::string error;
    auto runtimes = build(graph, error);
    EXPECT_EQ(runtimes[0].width, c.mono ? 1 : 2);
    EXPECT_EQ(runtimes[0].end, c.end);
    EXPECT_EQ(runtimes[0].contentEnd, c.contentEnd);
  }
}

TEST(InsertChains, PickoffTapsAndDelayLines) {
  Graph graph;
  graph.tracks.resize(2);
  Track& track = graph.tracks[0];
  track.inserts = {builtIn("zent-align", 5), builtIn("zent-align", 7)};
  track.delay = 300;
  track.keyAlign = 20;
  track.listen = 1;
  track.listenDelay = 40;
  track.listening = 1.0;
  track.sends.resize(6);
  // Pickoff -1 taps the head, 0 the signal before the inserts, and 1 the output of the first
  // insert. -2 and 3 match no point on a track with two inserts, so those sends get tap -1.
  const int32_t pickoffs[] = {1, -1, 1, 0, -2, 3};
  for (size_t b = 0; b < 6; ++b) {
    track.sends[b].pickoff = pickoffs[b];
    track.sends[b].delay = static_cast<int32_t>(b);
  }
  graph.tracks[1].sends = track.sends;  // neither desk nor inserts: no taps
  std::string error;
  auto runtimes = build<float>(graph, error, nullptr, true, 64);
  const TrackRuntime<float>& r = runtimes[0];
  ASSERT_EQ(r.taps.size(), 3u);
  // Taps are numbered in the order the sends first ask for them, and equal pickoffs share one:
  // sends 0 and 2 both read tap 0.
  EXPECT_EQ(r.sendTaps, (std::vector<int32_t>{0, 1, 0, 2, -1, -1}));
  EXPECT_EQ(r.slots[0].tap, 0);
  EXPECT_EQ(r.headTap, 1);
  EXPECT_EQ(r.preInsertTap, 2);
  EXPECT_EQ(r.taps[0].left.size(), 128u);  // max(block, 128)
  EXPECT_EQ(r.taps[0].latency, 25);  // keyAlign, then the first insert
  EXPECT_EQ(r.taps[1].latency, 0);
  EXPECT_EQ(r.taps[2].latency, 20);
  EXPECT_EQ(r.delayLine.left.size(), 300u);
  EXPECT_EQ(r.keyAlignLine.length, 20);
  // The gain line starts filled with the current listening value and the audio line with silence,
  // so the first 40 frames read a settled gain instead of a fade from zero.
  EXPECT_EQ(r.listenGainLine.right, std::vector<float>(40, 1.0f));
  EXPECT_EQ(r.listenLine.left, std::vector<float>(40, 0.0f));
  // Send 5 has no tap but still gets its delay line.
  EXPECT_EQ(r.sendDelays[5].length, 5);
  EXPECT_TRUE(runtimes[1].taps.empty());
  EXPECT_EQ(runtimes[1].sendTaps, std::vector<int32_t>(6, -1));
}

TEST(InsertChains, KeyRouting) {
  Graph graph;
  graph.tracks.resize(4);
  Insert keyed = builtIn("zent-shell");
  keyed.stage.keyIn = true;
  keyed.key = 0;
  keyed.keyDelay = 32;
  keyed.keyGain = 0.5;
  // Each entry is a source track, a gain and a delay in samples.
  keyed.keyMix = {{1, 0.25, 10}, {2, 0.75, 0}};
  keyed.chain = {stage("zent-align"), stage("zent-shell")};
  keyed.chain[1].keySilent = true;
  Insert second = builtIn("zent-align");
  // No direct key, only a mix: the two work independently.
  second.key = -1;
  second.keyMix = {{2, 1.0, 3}};
  graph.tracks[3].inserts = {keyed, second};
  std::string error;
  auto runtimes = build(graph, error);
  // A track is marked as a source whether an insert names it as its key or in a key mix. Track 3
  // only listens.
  EXPECT_TRUE(runtimes[0].keySource);
  EXPECT_TRUE(runtimes[1].keySource);
  EXPECT_TRUE(runtimes[2].keySource);
  EXPECT_FALSE(runtimes[3].keySource);
  const InsertSlot& a = runtimes[3].slots[0];
  EXPECT_EQ(a.key, 0);
  EXPECT_EQ(a.keyUse, 1);
  // One entry per chain stage: 0 for a stage that uses no key, 2 for one marked keySilent. The
  // insert's own stage, which takes the key, has 1 in keyUse.
  EXPECT_EQ(a.stageKeyUse, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(a.keyDelayLeft.size(), 32u);
  EXPECT_EQ(a.keyGain, 0.5);
  ASSERT_EQ(a.keyMix.size(), 2u);
  EXPECT_EQ(a.keyMix[0].feed, 0);
  EXPECT_EQ(a.keyMix[0].right.size(), 10u);
  EXPECT_EQ(a.keyMix[1].feed, 1);
  EXPECT_EQ(a.keyMix[1].gain, 0.75);
  const InsertSlot& b = runtimes[3].slots[1];
  EXPECT_EQ(b.key, -1);
  ASSERT_EQ(b.keyMix.size(), 1u);
  EXPECT_EQ(b.keyMix[0].feed, 2);  // numbered across the track's slots
  // stages holds the chain alone; the insert's own stage is the slot's processor.
  EXPECT_EQ(b.stages.size(), 0u);
  EXPECT_EQ(a.stages.size(), 2u);
}

TEST(InsertChains, TimedRowsAndFollowers) {
  Insert insert = builtIn("zent-shell");
  insert.stage.timed.names = {"inTrim", "nonsense", "amount"};
  insert.stage.timed.frames = {0, 10, 20, 30};
  // Each row points into names, so the four rows set inTrim, nonsense, inTrim and amount.
  insert.stage.timed.slots = {0, 1, 0, 2};
  insert.stage.timed.values = {1, 2, 3, 4};
  FollowedParameter followed;
  followed.name = "amount";
  followed.table = {0.0, 1.0};
  followed.followerIndices = {0};
  followed.depths = {0.5};
  FollowedParameter shortTable = followed;
  shortTable.table = {1.0};
  FollowedParameter unknown = followed;
  unknown.name = "nonsense";
  FollowedParameter uneven = followed;
  uneven.depths = {};
  // Only the first is kept. The others are dropped without failing the build: a table with a
  // single point, a name the processor doesn't know, and a follower index without a depth.
  insert.stage.follow = {followed, shortTable, unknown, uneven};
  Graph graph = oneTrack({insert});
  graph.tracks[0].followers = {Follower{10.0, 150.0, 3.0, 40.0}};
  std::string error;
  auto runtimes = build(graph, error);
  const InsertSlot& slot = runtimes[0].slots[0];
  // 6 is the length of the name, the same for both.
  const int32_t trim = slot.processor->parameterIndex("inTrim", 6);
  const int32_t mix = slot.processor->parameterIndex("amount", 6);
  ASSERT_GE(trim, 0);
  ASSERT_GE(mix, 0);
  // A row with an unknown name keeps its place as -1, so rows stay in step with their frames and
  // values.
  EXPECT_EQ(slot.timed.rowParam, (std::vector<int32_t>{trim, -1, trim, mix}));
  EXPECT_EQ(slot.timed.touchedCount, 2);
  // Indexed by parameter, so it must reach the highest index used, although only two parameters
  // are touched.
  EXPECT_EQ(slot.timed.touched.size(), static_cast<size_t>(std::max(trim, mix) + 1));
  EXPECT_EQ(slot.timed.resumeFrame, std::numeric_limits<int64_t>::min());
  ASSERT_EQ(slot.follow.size(), 1u);
  EXPECT_EQ(slot.follow[0].param, mix);
  // NaN equals no value, so it can't be mistaken for one already sent.
  EXPECT_TRUE(std::isnan(slot.follow[0].lastSent));
  ASSERT_EQ(runtimes[0].followers.size(), 1u);
  // 10 ms at 48 kHz is 480 samples, and the 150 ms release below is 7200.
  EXPECT_DOUBLE_EQ(runtimes[0].followers[0].attackCoef, std::exp(-1.0 / 480.0));
  EXPECT_DOUBLE_EQ(runtimes[0].followers[0].releaseCoef, std::exp(-1.0 / 7200.0));
}

// Gain of g (1 - z^-1) / (1 + p z^-1) at f Hz.
double leakGainAt(double g, double pole, double f, double rate) {
  // At 0 Hz z1 is 1 and the gain is 0; at half the rate z1 is -1 and the gain is 2g / (1 - p), so
  // a pole reaching 1 would make it infinite.
  const std::complex<double> z1 = std::polar(1.0, -2.0 * 3.14159265358979323846 * f / rate);
  return std::abs(g * (1.0 - z1) / (1.0 + pole * z1));
}

TEST(InsertChains, LeakFilterStaysFiniteAtEveryRate) {
  // Includes rates whose half lies below the 20 kHz corner used at 48 kHz. 22222 sits just under
  // the point where the reference frequency below changes: 0.45 * 22222 = 9999.9.
  for (int32_t rate : {8000, 10000, 22050, 22222, 44100, 48000, 96000, 768000}) {
    SCOPED_TRACE(rate);
    Graph graph;
    graph.rate = rate;
    graph.tracks.resize(3);
    graph.leakRoutes = {{0, 1}, {0, 2}, {2, 1}, {0, 1}};
    std::string error;
    auto runtimes = build(graph, error);
    const TrackRuntime<double>& r = runtimes[0];
    EXPECT_TRUE(r.leakReady);
    EXPECT_TRUE(std::isfinite(r.leakGain[0]));
    EXPECT_EQ(r.leakGain[1], -r.leakGain[0]);
    // The gain is set to 1 at 10 kHz, or at 0.45 of the rate where that is lower: 3600 Hz at a
    // rate of 8000.
    const double at = std::min(10000.0, 0.45 * rate);
    EXPECT_NEAR(leakGainAt(r.leakGain[0], r.leakPole, at, rate), 1.0, 1e-12);
    // Sources are listed in route order and a repeated route stays twice. Only a track that leaks
    // into others gets a filter, so track 1, which just receives, isn't ready.
    EXPECT_EQ(runtimes[1].leakSources, (std::vector<int32_t>{0, 2, 0}));
    EXPECT_FALSE(runtimes[1].leakReady);
  }
  Graph graph;
  graph.tracks.resize(2);
  graph.leakRoutes = {{0, 1}};
  std::string error;
  auto runtimes = build(graph, error);
  // The angle is 75 degrees, so w is 3.732 and the pole 2.732 / 4.732 = 0.577.
  const double w = std::tan(3.14159265358979323846 * 20000.0 / 48000.0);  // fc = 20 kHz at 48 kHz
  EXPECT_NEAR(runtimes[0].leakPole, (w - 1.0) / (w + 1.0), 1e-15);
}

TEST(InsertChains, MidiRouting) {
  Insert effect = plugin();
  effect.plugin.midi = true;
  Insert bypassedEffect = effect;
  bypassedEffect.plugin.bypass = true;
  Insert instrument = plugin();
  instrument.plugin.instrument = true;
  Insert audio = plugin();
  // Sized up front, because the table keeps pointers to the elements.
  std::vector<test::SpyLive> spies(5);
  const ExternalTable table = {{&spies[0], &spies[1], &spies[2], &spies[3], &spies[4]}};
  {
    Graph graph = oneTrack({effect, bypassedEffect, audio, effect, instrument});
    graph.tracks[0].printMidi = true;
    std::string error;
    auto runtimes = build(graph, error, &table);
    const auto& r = runtimes[0];
    // MIDI goes to the next active plug-in that takes it, past the bypassed effect and the audio
    // plug-in: slot 0 feeds 3, and 3 feeds the instrument in slot 4. The bypassed slot also has a
    // target.
    EXPECT_EQ(r.slots[0].midiTo, 3);
    EXPECT_EQ(r.slots[1].midiTo, 3);
    EXPECT_EQ(r.slots[2].midiTo, -1);
    EXPECT_EQ(r.slots[3].midiTo, 4);
    EXPECT_EQ(r.pluginInstrumentSlot, 4);
    EXPECT_TRUE(r.midiEffectSlots.empty());
    EXPECT_TRUE(r.printMidiRing);
    EXPECT_EQ(r.printMidiRing->entries.size(), 512u);
    EXPECT_FALSE(r.midiOutRing);
  }
  {
    // With the track's own instrument present, no slot passes MIDI to another. The active effects
    // are listed in midiEffectSlots instead, without the bypassed one. The table's fifth spy has
    // no insert here and is ignored.
    Graph graph = oneTrack({effect, bypassedEffect, audio, effect});
    graph.tracks[0].instrument.present = true;
    graph.tracks[0].midiOut.on = true;
    std::string error;
    auto runtimes = build(graph, error, &table);
    const auto& r = runtimes[0];
    for (const InsertSlot& slot : r.slots) EXPECT_EQ(slot.midiTo, -1);
    EXPECT_EQ(r.midiEffectSlots, (std::vector<int32_t>{0, 3}));
    EXPECT_TRUE(r.slots[0].midiIn);
    EXPECT_FALSE(r.slots[1].midiIn);
    EXPECT_FALSE(r.printMidiRing);
    ASSERT_TRUE(r.midiOutRing);
    EXPECT_EQ(r.midiOutRing->entries.size(), 1024u);
    ASSERT_TRUE(r.instrument);
    EXPECT_EQ(r.pluginInstrumentSlot, -1);
  }
}

TEST(InsertChains, TunerSlotAndUnknownProcessors) {
  std::string error;
  auto runtimes = build(oneTrack({builtIn("zent-align"), builtIn("zent-tuner"), builtIn("zent-tuner")}), error);
  // The first of the two tuners counts.
  EXPECT_EQ(runtimes[0].tunerSlot, 1);
  Insert chained = builtIn("zent-align");
  chained.chain = {stage("zent-align"), stage("zent-nope")};
  Graph graph;
  graph.tracks.resize(3);
  graph.tracks[0].inserts = {builtIn("zent-align")};
  graph.tracks[1].inserts = {builtIn("zent-align"), chained};
  graph.tracks[2].inserts = {builtIn("zent-align")};
  auto failed = build(graph, error, nullptr, false);
  EXPECT_EQ(error, "zent-nope is not in this engine");
  // Tracks are built in order and the build stops at the first failure, yet the vector already has
  // an entry for every track. Track 0 is complete, track 1 keeps the slot before the failing one,
  // and track 2 wasn't started.
  EXPECT_EQ(failed[0].slots.size(), 1u);
  EXPECT_EQ(failed[1].slots.size(), 1u);  // the failing slot is destroyed
  EXPECT_TRUE(failed[2].slots.empty());
  Graph desk;
  desk.tracks.resize(1);
  desk.tracks[0].hasDesk = true;
  // zent-desk is a prefix of this name, so names must match in full.
  desk.tracks[0].desk = stage("zent-deskx");
  build(desk, error, nullptr, false);
  EXPECT_EQ(error, "zent-deskx is not in this engine");
}

TEST(InsertChains, DeskRole) {
  struct Case {
    std::vector<StageParam> params;
    bool role;
  };
  // The last of repeated parameters counts here too, and 0.2 is too low to turn the role on.
  for (const Case& c : {Case{{}, false}, Case{{{"role", 1.0}}, true}, Case{{{"role", 1.0}, {"role", 0.2}}, false}}) {
    Graph graph;
    graph.tracks.resize(1);
    graph.tracks[0].hasDesk = true;
    graph.tracks[0].desk = stage("zent-desk", c.params);
    std::string error;
    auto runtimes = build(graph, error);
    ASSERT_TRUE(runtimes[0].desk);
    EXPECT_EQ(runtimes[0].deskRole, c.role);
  }
}

TEST(InsertChains, MemoryExhaustionIsASentence) {
  Graph graph;
  graph.tracks.resize(2);
  // 7680000 doubles take about 61 MB for one side of the line, well above the 16 MiB set below.
  graph.tracks[1].delay = 7680000;
  graph.tracks[1].sends.resize(1);
  graph.tracks[1].sends[0].delay = 7680000;
  std::vector<TrackRuntime<double>> runtimes;
  std::string error;
  {
    // The inner scope lifts the limit before the second build, which needs the long track line for
    // real.
    zent::test::FailLargeAllocations limit(16 << 20);
    EXPECT_FALSE(buildInsertChains(graph, 128, runtimes, error, nullptr));
  }
  EXPECT_EQ(error, "not enough memory for the runtime of track 1");
  EXPECT_TRUE(runtimes[0].slots.empty());  // the earlier track is complete
  graph.tracks[1].sends[0].delay = 1000;
  // The same vector is used again, so a failed build must leave it in a state that the next one
  // can replace.
  EXPECT_TRUE(buildInsertChains(graph, 128, runtimes, error, nullptr));
  EXPECT_EQ(runtimes[1].delayLine.left.size(), 7680000u);
}

TEST(InsertChains, RebuildReplacesEverything) {
  Graph graph = oneTrack({builtIn("zent-align")});
  // Starts with five entries for a one-track graph, so the build must shrink the vector; the
  // second build must replace the slot rather than add another.
  std::vector<TrackRuntime<float>> runtimes(5);
  std::string error;
  ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, nullptr));
  ASSERT_EQ(runtimes.size(), 1u);
  ASSERT_TRUE(buildInsertChains(graph, 128, runtimes, error, nullptr));
  EXPECT_EQ(runtimes[0].slots.size(), 1u);
  TrackRuntime<float> moved = std::move(runtimes[0]);
  EXPECT_EQ(moved.slots.size(), 1u);
  EXPECT_TRUE(runtimes[0].slots.empty());
}

}  // namespace
}  // namespace zent::engine
