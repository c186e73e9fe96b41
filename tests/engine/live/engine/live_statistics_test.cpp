// Block statistics, meter history and capture rings, and what a live engine
// publishes into the telemetry file, read back by the outside reader
// (telemetry_reader.py).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/block_stats.h"
#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"
#include "tests/engine/live/engine/telemetry_reader.h"

namespace zent::engine::live {
namespace {

using test::at;
using test::number;
using test::readWithPython;

constexpr int32_t kRate = 48000;

TEST(BlockStatistics, ABlockOfExactlyThePeriodIsNotLate) {
  zent::test::TempDir dir;
  TraceRing ring;
  std::string error;
  ASSERT_TRUE(ring.create(dir.path("trace.bin"), 2, error)) << error;
  setCurrentTraceRing(&ring);
  const int64_t period = 1333333;
  BlockLoad f;
  f.windowBlocks = statisticsWindow(64);
  std::atomic<uint64_t> busy{0};
  const int64_t start = 1000000000;
  // Worker 3 ran the block's last node, from 200 us before the block began;
  // the device thread waited 900 us for it.
  BlockWait wait;
  wait.lastThread = 3;
  wait.lastStartNs = start + period - 200000;
  wait.waitedNs = 900000;
  measureBlock(f, start, start + period, period, 0, busy, wait);
  EXPECT_EQ(f.late.load(), 0u);
  EXPECT_EQ(f.blockLoad, 1.0);
  EXPECT_EQ(ring.written(), 0u);
  measureBlock(f, start + period, start + 2 * period + 1, period, 1, busy, wait);
  EXPECT_EQ(f.late.load(), 1u);
  EXPECT_EQ(busy.load(), static_cast<uint64_t>(2 * period + 1));
  EXPECT_NEAR(f.averageLoad, 0.05 + 0.05 * (1.0 + 1.0 / period - 0.05), 1e-12);
  TraceRecord r;
  ASSERT_TRUE(ring.read(0, r));
  EXPECT_EQ(r.code, 11);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.origin, 1);
  EXPECT_EQ(r.a, 1);
  EXPECT_EQ(r.b, period + 1);
  EXPECT_EQ(r.c, static_cast<double>(period));
  ASSERT_TRUE(ring.read(1, r));
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.level, 2);
  EXPECT_EQ(r.origin, 1);
  EXPECT_EQ(r.a, 3);
  EXPECT_EQ(r.b, -200000);
  EXPECT_EQ(r.c, 900000.0);
  // A block with no node says so, with no start.
  measureBlock(f, start, start + 2 * period, period, 2, busy, BlockWait{});
  ASSERT_TRUE(ring.read(3, r));
  EXPECT_EQ(r.code, 13);
  EXPECT_EQ(r.a, -1);
  EXPECT_EQ(r.b, 0);
  EXPECT_EQ(r.c, 0.0);
  // At level 1 a late block is counted but not traced.
  ring.setLevel(1);
  measureBlock(f, start, start + 3 * period, period, 3, busy, wait);
  EXPECT_EQ(f.late.load(), 3u);
  EXPECT_EQ(ring.written(), 4u);
  setCurrentTraceRing(nullptr);
}

TEST(BlockStatistics, WindowsLoudnessStepsAndMeterHistory) {
  const int32_t windows[][2] = {{64, 38}, {256, 10}, {2400, 1}, {4096, 1}, {1, 2400}, {100, 24}};
  for (const auto& w : windows) EXPECT_EQ(statisticsWindow(w[0]), w[1]) << w[0];

  const int32_t loudness[][4] = {{48000, 19200, 144000, 480}, {44100, 17640, 132300, 60}, {96000, 38400, 288000, 960}};
  for (const auto& l : loudness) {
    const LoudnessFrames f = loudnessFrames(l[0]);
    EXPECT_EQ(f.momentary, l[1]) << l[0];
    EXPECT_EQ(f.shortTerm, l[2]) << l[0];
    EXPECT_EQ(f.step, l[3]) << l[0];
  }

  auto list = std::make_unique<std::vector<MeterSource>>(2);
  const double three[3] = {1.0, 2.0, 3.0};
  storeMeterValues(*list, 1, three, 3);
  const MeterSource& s = (*list)[1];
  EXPECT_EQ(s.count, 1u);
  EXPECT_EQ(s.slots[0][2], 3.0);
  for (int32_t v = 3; v < kMeterValues; ++v) EXPECT_TRUE(std::isnan(s.slots[0][v])) << v;
  double forty[40];
  for (int i = 0; i < 40; ++i) forty[i] = i;
  for (int k = 0; k < 8; ++k) storeMeterValues(*list, 1, forty, 40);  // the ninth batch
  EXPECT_EQ(s.count, 9u);
  EXPECT_EQ(s.slots[0][2], 2.0);
  EXPECT_EQ(s.slots[0][31], 31.0);
  storeMeterValues(*list, -1, three, 3);
  storeMeterValues(*list, 2, three, 3);
  EXPECT_EQ((*list)[0].count, 0u);
}

TEST(BlockStatistics, ACaptureWrapsRoundItsRing) {
  auto taps = std::make_unique<SignalTap[]>(2);
  SignalTap& tap = taps[1];
  tap.written = 8150;
  std::vector<float> source(4 * 128);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<float>(i + 1);
  captureTap(taps.get(), 2, 1, source.data(), 128, 100, 77);
  EXPECT_EQ(tap.written, 8250u);
  EXPECT_EQ(tap.startBlock, 0);  // only the first append stores it
  for (int32_t p = 0; p < 4; ++p) {
    EXPECT_EQ(tap.rings[p][8150], static_cast<float>(p * 128 + 1)) << p;
    EXPECT_EQ(tap.rings[p][8191], static_cast<float>(p * 128 + 42)) << p;  // 42 at the end
    EXPECT_EQ(tap.rings[p][0], static_cast<float>(p * 128 + 43)) << p;     // 58 at the start
    EXPECT_EQ(tap.rings[p][57], static_cast<float>(p * 128 + 100)) << p;
    EXPECT_EQ(tap.rings[p][58], 0.0f) << p;
  }
  captureTap(taps.get(), 2, 0, nullptr, 128, 10, 5);
  EXPECT_EQ(taps[0].written, 10u);
  EXPECT_EQ(taps[0].startBlock, 5);
  captureTap(taps.get(), 2, 2, source.data(), 128, 10, 5);  // past the list: ignored
}

std::vector<Source> sines() {
  std::vector<Source> out;
  for (int s = 0; s < 2; ++s) {
    Audio a;
    a.rate = kRate;
    a.channels.assign(2, std::vector<double>(60000));
    for (int c = 0; c < 2; ++c) {
      for (size_t i = 0; i < a.channels[static_cast<size_t>(c)].size(); ++i) {
        a.channels[static_cast<size_t>(c)][i] = 0.25 * std::sin(0.01 * (s + 1) * (c + 1) * static_cast<double>(i));
      }
    }
    out.emplace_back(std::move(a));
  }
  return out;
}

// Track 0: a compressor (metered) and a tuner; track 1: a compressor; a
// limiter (metered) as the output stage.
Graph metredGraph(int precision) {
  Graph g;
  g.rate = kRate;
  g.precision = precision;
  for (int32_t t = 0; t < 2; ++t) {
    Track track;
    track.fader = AutomatedValue(0.7);
    Clip c;
    c.source = t;
    c.at = 0;
    c.length = 60000;
    track.clips.push_back(c);
    Insert first;
    first.stage.processor = "zent-comp";
    Insert tuner;
    tuner.stage.processor = "zent-tuner";
    track.inserts = t == 0 ? std::vector<Insert>{first, tuner} : std::vector<Insert>{first};
    g.tracks.push_back(track);
  }
  Stage limiter;
  limiter.processor = "zent-limiter";
  g.outputStages.push_back(limiter);
  return g;
}

// The metered graph on one thread, with a fresh telemetry file that the
// engine publishes into when asked to.
struct Player {
  std::vector<Source> sources = sines();
  zent::test::TempDir dir;
  TelemetryFile file;
  std::unique_ptr<LiveEngine> engine;
  std::string error;
  int32_t block = 256;

  bool prepare(int precision, int32_t frames, bool publish) {
    block = frames;
    if (!file.create(path(), error)) return false;
    makeLiveEngine(engine, precision);
    LiveEngineOptions o;
    o.block = block;
    o.threads = 1;
    o.ahead = 0;
    o.generation = 4;
    o.initialTransport.playing = 1;
    if (!engine->prepare(metredGraph(precision), &sources, {}, o, error)) return false;
    if (publish) engine->telemetry = &file;
    return true;
  }
  std::string path() const { return dir.path("telemetry.bin"); }
  void play(int64_t blocks) {
    std::vector<double> left(static_cast<size_t>(block)), right(static_cast<size_t>(block));
    for (int64_t b = 0; b < blocks; ++b) engine->process(nullptr, left.data(), right.data());
  }
  void tap(int32_t slot, int32_t track, int32_t insert) {
    engine->pushCommand(makeTap({.track = track, .insert = insert, .slot = slot, .on = true}));
  }
};

class EnginePublishes : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, EnginePublishes, ::testing::Values(32, 64));

TEST_P(EnginePublishes, LoadMetersTunerAndTapsReachTheFile) {
  Player run;
  constexpr int32_t kBlock = 256;
  ASSERT_TRUE(run.prepare(GetParam(), kBlock, true)) << run.error;
  run.tap(3, 1, 0);
  run.play(100);
  run.tap(3, 0, 0);  // moved: its capture starts again
  run.play(100);

  const JsonValue f = readWithPython("telemetry", run.path());
  EXPECT_EQ(at(f, {"magic"}).text, "ZENTTEL1");
  EXPECT_EQ(number(f, {"version"}), 6);
  EXPECT_EQ(number(f, {"size"}), 10916928);
  EXPECT_EQ(number(f, {"load", "counter"}), 400);  // even, one publish per block
  EXPECT_EQ(number(f, {"load", "blocks"}), 200);
  EXPECT_EQ(number(f, {"load", "threads"}), 1);
  EXPECT_EQ(number(f, {"load", "rate"}), kRate);
  EXPECT_EQ(number(f, {"load", "block"}), kBlock);
  EXPECT_EQ(number(f, {"load", "playing"}), 1);
  EXPECT_EQ(number(f, {"load", "position"}), 200 * kBlock);
  EXPECT_EQ(number(f, {"load", "dropouts"}), 0);
  EXPECT_GT(number(f, {"load", "load"}), 0.0);
  EXPECT_GT(number(f, {"load", "cpu"}), 0.0);
  EXPECT_EQ(at(f, {"load", "threadEntries"}).items.size(), 1u);
  EXPECT_GT(at(f, {"load", "threadEntries"}).items[0].items[3].number, 0.0);  // nodes run
  // Output taps: 2 tracks and the output after the output stage.
  EXPECT_EQ(number(f, {"analyser", "count"}), 3);
  EXPECT_EQ(number(f, {"analyser", "generation"}), 4);
  EXPECT_EQ(number(f, {"analyser", "step"}), 2400);
  EXPECT_EQ(at(f, {"analyser", "layout"}).items[0].number, 2);
  EXPECT_EQ(number(f, {"analyser", "steps"}), std::floor(200.0 * kBlock / 2400));
  const JsonValue& outputs = at(f, {"analyser", "entries"});
  ASSERT_EQ(outputs.items.size(), 3u);
  for (const JsonValue& e : outputs.items) {
    EXPECT_GT(e.items[0].number, 0.0);                   // a peak
    EXPECT_GE(e.items[4].number, e.items[0].number);     // the held peak
  }
  EXPECT_EQ(number(f, {"loudness", "last"}), 2);
  EXPECT_EQ(number(f, {"loudness", "momentary"}), 19200);
  EXPECT_EQ(number(f, {"loudness", "shortTerm"}), 144000);
  EXPECT_EQ(number(f, {"loudness", "step"}), 480);
  EXPECT_GT(at(f, {"loudness", "entries"}).items[2].items[0].number, 0.0);
  // One statistics window of 10 blocks at 256 frames: 20 profiles.
  EXPECT_EQ(number(f, {"profile", "number"}), 20);
  EXPECT_EQ(number(f, {"profile", "last"}), 2);
  EXPECT_EQ(number(f, {"profile", "blocks"}), 10);
  EXPECT_EQ(number(f, {"profile", "period"}), 5333333);
  const JsonValue& costs = at(f, {"profile", "entries"});
  ASSERT_EQ(costs.items.size(), 3u);  // the two tracks, then the master with its output stage
  for (const JsonValue& e : costs.items) {
    EXPECT_GT(e.items[0].number, 0.0);               // microseconds per block
    EXPECT_GE(e.items[1].number * 1.0001, e.items[0].number);  // the longest run, at least the mean
  }

  // Meter sources: the scope, the two compressors, the limiter.
  const JsonValue& sourcesList = at(f, {"meters", "sourceList"});
  EXPECT_EQ(number(f, {"meters", "generation"}), 4);
  ASSERT_EQ(sourcesList.items.size(), 4u);
  const double keys[4][3] = {{4294967295.0, 0, 0}, {0, 0, 0}, {1, 0, 0}, {4294967295.0, 4294967293.0, 0}};
  for (size_t i = 0; i < 4; ++i) {
    const JsonValue& s = sourcesList.items[i];
    for (size_t k = 0; k < 3; ++k) EXPECT_EQ(at(s, {"key"}).items[k].number, keys[i][k]) << i << " " << k;
    const double written = number(s, {"written"});
    EXPECT_GE(written, 8.0) << i;
    const JsonValue& records = at(s, {"records"});
    ASSERT_EQ(records.items.size(), 8u) << i;  // 8 kept per source
    for (size_t k = 0; k < 8; ++k) EXPECT_EQ(number(records.items[k], {"n"}), written - 8 + k) << i;
  }
  // The tuner hears track 0 at its second insert.
  EXPECT_EQ(number(f, {"meters", "tuners"}), 1);
  const JsonValue& tuner = at(f, {"meters", "tunerList"}).items.at(0);
  EXPECT_EQ(at(tuner, {"key"}).items[0].number, 0);
  EXPECT_EQ(at(tuner, {"key"}).items[1].number, 1);
  EXPECT_EQ(number(tuner, {"written"}), 200 * kBlock);
  double heard = 0.0;
  for (const JsonValue& v : at(tuner, {"samples"}).items) heard = std::max(heard, std::fabs(v.number));
  EXPECT_GT(heard, 0.05);
  // Tap slot 3 moved after 100 blocks: its count restarted.
  const JsonValue& tap = at(f, {"taps"}).items.at(3);
  EXPECT_EQ(number(tap, {"on"}), 1);
  EXPECT_EQ(number(tap, {"track"}), 0);
  EXPECT_EQ(number(tap, {"insert"}), 0);
  EXPECT_EQ(number(tap, {"configuration"}), 2);
  EXPECT_EQ(number(tap, {"written"}), 100 * kBlock);  // from the block of the move
  EXPECT_EQ(number(at(f, {"taps"}).items.at(0), {"written"}), 0);
}

TEST(EngineStatistics, WithBlocksOf4096EveryBlockClosesAWindow) {
  Player run;
  ASSERT_TRUE(run.prepare(64, 4096, true)) << run.error;
  run.play(5);
  const JsonValue f = readWithPython("telemetry", run.path());
  EXPECT_EQ(number(f, {"profile", "number"}), 5);
  EXPECT_EQ(number(f, {"profile", "blocks"}), 1);
  EXPECT_GT(at(f, {"load", "threadEntries"}).items[0].items[0].number, 0.0);
  EXPECT_EQ(number(f, {"load", "loadPeak"}), number(f, {"load", "load"}));
}

// An engine that no session gave a telemetry file or a trace ring
// publishes nothing anywhere.
TEST(EngineStatistics, AnEngineWithoutASessionPublishesNothing) {
  Player run;
  ASSERT_TRUE(run.prepare(64, 256, false)) << run.error;
  TraceRing ring;
  std::string error;
  ASSERT_TRUE(ring.create(run.dir.path("trace.bin"), 4, error)) << error;  // made, never current
  run.play(50);
  const JsonValue f = readWithPython("telemetry", run.path());
  for (const char* section : {"load", "preview", "meters", "profile", "loudness"}) {
    EXPECT_EQ(number(f, {section, "counter"}), 0) << section;
  }
  EXPECT_EQ(number(readWithPython("trace", run.dir.path("trace.bin")), {"written"}), 0);
  // The engine kept its own figures all the same.
  const MeterBoard* board = run.engine->meterTable();
  ASSERT_NE(board, nullptr);
  EXPECT_GT(board->sources[1].count, 0u);
}

}  // namespace
}  // namespace zent::engine::live
