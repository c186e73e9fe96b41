// Playing prepared live engines block by block: the output equals the
// offline render of the same graph (after the engine's output latency), and
// is the same bit for bit whatever the threads and the blocks rendered
// ahead.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/engine.h"
#include "engine/live/engine/live_engine.h"
#include "engine/mix/render_driver.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;

Audio wave(int channels, int64_t frames, double pitch) {
  Audio a;
  a.rate = kRate;
  a.channels.assign(static_cast<size_t>(channels), std::vector<double>(static_cast<size_t>(frames)));
  for (int c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < frames; ++i) {
      a.channels[static_cast<size_t>(c)][static_cast<size_t>(i)] = 0.4 * std::sin(pitch * (c + 1) * static_cast<double>(i));
    }
  }
  return a;
}

std::vector<Audio> testAudio() { return {wave(2, 30000, 0.011), wave(1, 30000, 0.027), wave(2, 30000, 0.003)}; }

std::vector<Source> sourcesOf(const std::vector<Audio>& audio) {
  std::vector<Source> out;
  for (const Audio& a : audio) out.emplace_back(Audio(a));
  return out;
}

AutomationEvent event(int kind, int64_t frame, double value) {
  AutomationEvent e;
  e.kind = kind;
  e.time = static_cast<double>(frame) / kRate;
  e.value = value;
  return e;
}

Track clipTrack(int32_t source, int64_t at, int64_t length) {
  Track t;
  t.fader = AutomatedValue(0.8);
  Clip c;
  c.source = source;
  c.at = at;
  c.length = length;
  c.from = 100;
  t.clips.push_back(c);
  return t;
}

Insert stage(const char* name, std::vector<StageParam> params, int32_t latency = 0) {
  Insert i;
  i.stage.processor = name;
  i.stage.params = std::move(params);
  i.latency = latency;
  return i;
}

// Clips, automated fader and pan, sends to two buses read by two bus
// tracks, one track delayed by an insert with latency, one with an EQ and a
// compressor (split over two nodes when the engine may).
Graph mixGraph(int precision, int64_t frames) {
  Graph g;
  g.rate = kRate;
  g.frames = frames;
  g.precision = precision;
  g.buses = 2;
  g.lead = 100;  // the insert's latency, as the graph reader plans it
  Track a = clipTrack(0, 0, 20000);
  a.fader = AutomatedValue(0.2);
  a.fader.events = {event(1, 6000, 1.0), event(0, 15000, 0.5)};
  Send s0;
  s0.bus = 0;
  s0.level = AutomatedValue(0.4);
  a.sends.push_back(s0);
  Track b = clipTrack(1, 3000, 22000);
  b.pan = AutomatedValue(-1.0);
  b.pan.events = {event(1, 12000, 1.0)};
  Send s1;
  s1.bus = 1;
  s1.level = AutomatedValue(0.7);
  s1.pre = true;
  b.sends.push_back(s1);
  Track c = clipTrack(2, 500, 25000);
  c.inserts = {stage("zent-align", {{"samples", 100.0}}, 100)};
  Track d = clipTrack(0, 8000, 15000);
  d.inserts = {stage("zent-eq", {{"b0on", 1.0}, {"b0f", 900.0}, {"b0g", 6.0}}),
               stage("zent-comp", {{"thresh", -30.0}, {"ratio", 4.0}})};
  Send s2;
  s2.bus = 0;
  s2.level = AutomatedValue(0.5);
  d.sends.push_back(s2);
  Track r0;
  r0.fader = AutomatedValue(0.9);
  r0.inputs = {0};
  Track r1;
  r1.fader = AutomatedValue(0.6);
  r1.inputs = {1};
  r1.pan = AutomatedValue(0.3);
  g.tracks = {a, b, c, d, r0, r1};
  return g;
}

struct Played {
  std::vector<double> left, right;
  int64_t latency = 0;
  std::vector<int32_t> splits;
  uint64_t skipped = 0;
  int32_t liveNodes = 0;
};

struct Setting {
  int32_t block = 64;
  int32_t threads = 1;
  int32_t ahead = 0;
  uint8_t cutMode = 1;
  uint8_t skipIdle = 1;
  int32_t liveTrack = -1;  // a track the session marks live, -1 none
};

Played play(const Graph& g, const std::vector<Source>& sources, const Setting& s, int64_t frames) {
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, g.precision);
  LiveEngineOptions o;
  o.block = s.block;
  o.threads = s.threads;
  o.ahead = s.ahead;
  o.cutMode = s.cutMode;
  o.skipIdle = s.skipIdle;
  o.initialTransport.playing = 1;
  std::vector<LiveTrackSetup> setups;
  if (s.liveTrack >= 0) {
    setups.resize(g.tracks.size());
    setups[static_cast<size_t>(s.liveTrack)].live = true;
  }
  std::string error;
  Played out;
  EXPECT_TRUE(engine->prepare(g, &sources, setups, o, error)) << error;
  out.liveNodes = engine->liveNodeCount;
  EXPECT_TRUE(engine->start(error)) << error;
  out.latency = engine->outputLatency;
  out.splits = engine->trackSplitInserts();
  const int64_t total = frames + out.latency;
  const int64_t blocks = (total + s.block - 1) / s.block;
  out.left.resize(static_cast<size_t>(blocks * s.block));
  out.right.resize(out.left.size());
  for (int64_t k = 0; k < blocks; ++k) {
    engine->process(nullptr, out.left.data() + k * s.block, out.right.data() + k * s.block);
  }
  engine->stop();
  out.skipped = engine->skippedBlocks();
  return out;
}

class BothPrecisions : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, BothPrecisions, ::testing::Values(32, 64));

TEST_P(BothPrecisions, EqualsTheOfflineRender) {
  const int precision = GetParam();
  const std::vector<Audio> audio = testAudio();
  const std::vector<Source> sources = sourcesOf(audio);
  const Graph g = mixGraph(precision, 26000);
  Audio offline;
  std::string error;
  ASSERT_TRUE(renderWithAudioSources(g, audio, offline, error, nullptr, nullptr)) << error;
  ASSERT_EQ(offline.channels.size(), 2u);
  double energy = 0.0;
  for (double x : offline.channels[1]) energy += x * x;
  ASSERT_GT(energy, 100.0);
  const double tolerance = precision == 32 ? 1e-6 : 1e-12;
  for (const Setting& s : {Setting{64, 1, 0}, Setting{512, 4, 4, 2}, Setting{100, 2, 1}}) {
    SCOPED_TRACE("block " + std::to_string(s.block) + " threads " + std::to_string(s.threads));
    const Played live = play(g, sources, s, g.frames);
    EXPECT_EQ(live.latency, 100);
    // With workers, ahead blocks and cut mode 2 the EQ + compressor track
    // runs on two nodes.
    EXPECT_EQ(live.splits[3], s.cutMode == 2 ? 1 : -1);
    for (int64_t k = 0; k < g.frames; ++k) {
      const auto at = static_cast<size_t>(k + live.latency);
      ASSERT_NEAR(live.left[at], offline.channels[0][static_cast<size_t>(k)], tolerance) << k;
      ASSERT_NEAR(live.right[at], offline.channels[1][static_cast<size_t>(k)], tolerance) << k;
    }
  }
}

// Idle tracks (clips over, nothing on their inputs) skip their blocks and
// change nothing; with skipping off no node skips.
TEST_P(BothPrecisions, SkippingIdleTracksChangesNothing) {
  const std::vector<Audio> audio = testAudio();
  const std::vector<Source> sources = sourcesOf(audio);
  const Graph g = mixGraph(GetParam(), 30000);
  const Played skipping = play(g, sources, Setting{256, 2, 2, 1, 1}, g.frames);
  const Played running = play(g, sources, Setting{256, 2, 2, 1, 0}, g.frames);
  EXPECT_GT(skipping.skipped, 0u);
  EXPECT_EQ(running.skipped, 0u);
  EXPECT_EQ(std::memcmp(skipping.left.data(), running.left.data(), sizeof(double) * running.left.size()), 0);
  EXPECT_EQ(std::memcmp(skipping.right.data(), running.right.data(), sizeof(double) * running.right.size()), 0);
  const Played live = play(g, sources, Setting{256, 2, 2, 1, 1, 1}, g.frames);
  EXPECT_EQ(live.liveNodes, 4);  // track 1, bus 1, the track reading it, the master
}

// A loop 1000-3000 cuts the block holding frame 3000 in two: the track runs
// twice and the second piece plays from the loop start, sample for sample
// what the offline render has there.
TEST_P(BothPrecisions, LoopWrapPlaysFromTheLoopStart) {
  const std::vector<Audio> audio = testAudio();
  const std::vector<Source> sources = sourcesOf(audio);
  Graph g;
  g.rate = kRate;
  g.frames = 3000;
  g.precision = GetParam();
  g.tracks = {clipTrack(0, 0, 20000)};
  Audio offline;
  std::string error;
  ASSERT_TRUE(renderWithAudioSources(g, audio, offline, error, nullptr, nullptr)) << error;
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  LiveEngineOptions o;
  o.block = 128;
  o.initialTransport.playing = 1;
  o.initialTransport.looping = 1;
  o.initialTransport.loopStart = 1000;
  o.initialTransport.loopEnd = 3000;
  ASSERT_TRUE(engine->prepare(g, &sources, {}, o, error)) << error;
  std::vector<double> left(128 * 60), right(left.size());
  for (size_t k = 0; k < 60; ++k) engine->process(nullptr, left.data() + 128 * k, right.data() + 128 * k);
  const double tolerance = GetParam() == 32 ? 1e-6 : 1e-12;
  for (int64_t t = 0; t < 128 * 60; ++t) {
    const int64_t at = t < 3000 ? t : 1000 + (t - 3000) % 2000;
    ASSERT_NEAR(left[static_cast<size_t>(t)], offline.channels[0][static_cast<size_t>(at)], tolerance) << t;
    ASSERT_NEAR(right[static_cast<size_t>(t)], offline.channels[1][static_cast<size_t>(at)], tolerance) << t;
  }
}

// With a room track the main pair carries that track alone.
TEST_P(BothPrecisions, RoomTrackReplacesTheMainPair) {
  const std::vector<Audio> audio = testAudio();
  const std::vector<Source> sources = sourcesOf(audio);
  Graph g;
  g.rate = kRate;
  g.frames = 5000;
  g.precision = GetParam();
  g.tracks = {clipTrack(0, 0, 5000), clipTrack(2, 200, 4000)};
  g.tracks[1].pan = AutomatedValue(0.5);
  Graph alone = g;
  alone.tracks.erase(alone.tracks.begin());
  g.room.track = 1;
  Audio offline;
  std::string error;
  ASSERT_TRUE(renderWithAudioSources(alone, audio, offline, error, nullptr, nullptr)) << error;
  const Played live = play(g, sources, Setting{64, 2, 1}, g.frames);
  const double tolerance = GetParam() == 32 ? 1e-6 : 1e-12;
  for (int64_t k = 0; k < g.frames; ++k) {
    ASSERT_NEAR(live.left[static_cast<size_t>(k)], offline.channels[0][static_cast<size_t>(k)], tolerance) << k;
    ASSERT_NEAR(live.right[static_cast<size_t>(k)], offline.channels[1][static_cast<size_t>(k)], tolerance) << k;
  }
}

TEST_P(BothPrecisions, SameBitsWhateverTheThreadsAndAhead) {
  const std::vector<Audio> audio = testAudio();
  const std::vector<Source> sources = sourcesOf(audio);
  for (int32_t block : {1, 64, 512, 8192}) {
    const int64_t frames = block == 1 ? 3000 : 26000;
    const Graph g = mixGraph(GetParam(), frames);
    const Played first = play(g, sources, Setting{block, 1, 0, 2}, frames);
    for (int32_t threads : {1, 2, 4, 8}) {
      for (int32_t ahead : {0, 1, 4}) {
        SCOPED_TRACE("block " + std::to_string(block) + " threads " + std::to_string(threads) + " ahead " +
                     std::to_string(ahead));
        // Track 1 follows the device: its node, bus 1 and its reader run
        // live on one-slot rings, the rest ahead.
        const Played other = play(g, sources, Setting{block, threads, ahead, 2, 1, threads % 2 == 0 ? 1 : -1}, frames);
        ASSERT_EQ(other.left.size(), first.left.size());
        EXPECT_EQ(std::memcmp(other.left.data(), first.left.data(), sizeof(double) * first.left.size()), 0);
        EXPECT_EQ(std::memcmp(other.right.data(), first.right.data(), sizeof(double) * first.right.size()), 0);
      }
    }
  }
}

}  // namespace
}  // namespace zent::engine::live
