// An engine with every statistics service active (telemetry file, trace
// ring at debug level, metered inserts, a tuner, taps, output stages) over
// 10,000 blocks with four workers: no allocation on the device thread or
// the workers, and a reader thread going over the file and the insert cost
// figures all the while. Run under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/command_payloads.h"
#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"
#include "tests/engine/live/engine/allocation_trap.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::live {
namespace {

using namespace test;

// Adds six playing tracks to trapGraph, then a track with an input but no clip, and a limiter at
// the output. The clips last kBlocks * kBlock frames, as long as the source made in the test, so
// the signal does not run out early.
Graph servicesGraph(int precision) {
  Graph g = trapGraph(precision, 1);
  for (int32_t t = 0; t < 6; ++t) {
    Track track = sendingTrack(0);
    Clip c;
    c.source = 0;
    c.length = kBlocks * kBlock;
    track.clips.push_back(c);
    Insert tuner;
    tuner.stage.processor = "zent-tuner";
    track.inserts = {trapCompressor(), tuner};
    g.tracks.push_back(track);
  }
  Track ret;
  ret.inputs = {0};
  g.tracks.push_back(ret);
  Stage limiter;
  limiter.processor = "zent-limiter";
  g.outputStages.push_back(limiter);
  return g;
}

class TelemetryTrap : public ::testing::TestWithParam<int> {};
INSTANTIATE_TEST_SUITE_P(Live, TelemetryTrap, ::testing::Values(32, 64));

TEST_P(TelemetryTrap, NoAllocationAndAReaderAllAlong) {
  Audio a;
  a.rate = kRate;
  a.channels.assign(2, std::vector<double>(static_cast<size_t>(kBlocks * kBlock)));
  for (size_t i = 0; i < a.channels[0].size(); ++i) {
    a.channels[0][i] = 0.3 * std::sin(0.01 * static_cast<double>(i));
    a.channels[1][i] = 0.2 * std::sin(0.013 * static_cast<double>(i));
  }
  std::vector<Source> sources;
  sources.emplace_back(std::move(a));
  zent::test::TempDir dir;
  TelemetryFile file;
  TraceRing ring;
  std::string error;
  ASSERT_TRUE(file.create(dir.path("telemetry.bin"), error)) << error;
  ASSERT_TRUE(ring.create(dir.path("trace.bin"), 4, error)) << error;
  setCurrentTraceRing(&ring);

  // Declared after sources, file and ring, so it is destroyed before them; it is given pointers to
  // the first two.
  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  ASSERT_TRUE(engine->prepare(servicesGraph(GetParam()), &sources, {}, trapOptions(), error)) << error;
  engine->telemetry = &file;
  ASSERT_TRUE(startTrapped(*engine, error)) << error;

  std::atomic<bool> done{false};
  // Plain integers are enough: only the reader touches them until join, which makes its writes
  // visible here.
  uint64_t loads = 0, records = 0, samples = 0, costsSeen = 0;
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      LoadSnapshot s;
      if (file.readLoad(s)) ++loads;
      MeterSourceInfo info;
      for (int32_t i = 0; i < 4; ++i) {
        // With nothing written there is no newest record, and written - 1 would not name one.
        if (!file.readMeterSource(i, info) || info.written == 0) continue;
        double values[kMeterValues];
        if (file.readMeterRecord(i, info.written - 1, values)) ++records;
      }
      float v = 0.0f;
      // Asks for a frame 1000 behind the published position; the block limit keeps early passes
      // from going below frame zero.
      if (s.blocks > 300 && file.readTunerSample(0, s.blocks * kBlock - 1000, v)) ++samples;
      uint32_t configuration = 0;
      bool on = false;
      // Passes on the configuration just read, because the slot moves during the run and a move
      // restarts its capture.
      if (file.readTapInfo(2, configuration, on) && file.readTapSample(2, 3, 100, configuration, v)) ++samples;
      // The session reads the insert cost figures while the engine plays.
      for (const std::vector<float>& track : engine->insertPeakCosts()) {
        for (float cost : track) costsSeen += cost >= 0.0f ? 1 : 0;
      }
    }
  });

  std::vector<double> left(kBlock), right(kBlock);
  const long device = deviceAllocations([&](int64_t b) {
    // Moves slot 2 at blocks 10, 1010, 2010 and so on, round tracks 0 to 5: block 5010 gives track
    // 5, block 6010 gives track 0 again.
    if (b % 1000 == 10) {
      engine->pushCommand(makeTap({.track = static_cast<int32_t>(b / 1000 % 6), .insert = 0, .slot = 2, .on = true}));
    }
    engine->process(nullptr, left.data(), right.data());
  });
  // The reader uses the engine and the file, so it ends first; the ring stays current until the
  // engine has stopped.
  done.store(true);
  reader.join();
  stopTrapped(*engine);
  setCurrentTraceRing(nullptr);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(workerAllocations.load(), 0);
  // Without these the test could pass with a reader that never got a figure.
  EXPECT_GT(loads, 0u);
  EXPECT_GT(records, 0u);
  EXPECT_GT(costsSeen, 0u);
  LoadSnapshot last;
  ASSERT_TRUE(file.readLoad(last));
  EXPECT_EQ(last.blocks, static_cast<uint64_t>(kBlocks));
  // Four workers and the device thread.
  EXPECT_EQ(last.threads, 5);
  // Late blocks and waits vary with the machine, so the file is compared with the engine's own
  // counts, not with zero.
  EXPECT_EQ(last.late, engine->lateBlocks());
  EXPECT_EQ(last.misses, engine->aheadWaits());
}

}  // namespace
}  // namespace zent::engine::live
