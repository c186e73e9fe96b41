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

#include "engine/live/engine/live_engine.h"
#include "engine/live/engine/scheduler.h"
#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"
#include "tests/shared/audio/audio_test_files.h"
#include "tests/engine/live/engine/worker_allocations.h"
#include "tests/support/allocation_counter.h"

namespace zent::engine::live {
namespace {

using test::armWorkers;
using test::workerAllocations;

constexpr int32_t kRate = 48000;
constexpr int32_t kBlock = 64;
constexpr int64_t kBlocks = 10000;

Graph servicesGraph(int precision) {
  Graph g;
  g.rate = kRate;
  g.precision = precision;
  g.buses = 1;
  for (int32_t t = 0; t < 6; ++t) {
    Track track;
    track.fader = AutomatedValue(0.5);
    Clip c;
    c.source = 0;
    c.length = kBlocks * kBlock;
    track.clips.push_back(c);
    Send send;
    send.bus = 0;
    send.level = AutomatedValue(0.3);
    track.sends.push_back(send);
    Insert comp;
    comp.stage.processor = "zent-comp";
    comp.stage.params = {{"thresh", -20.0}};
    Insert tuner;
    tuner.stage.processor = "zent-tuner";
    track.inserts = {comp, tuner};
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

  std::unique_ptr<LiveEngine> engine;
  makeLiveEngine(engine, GetParam());
  LiveEngineOptions o;
  o.block = kBlock;
  o.threads = 5;
  o.ahead = 4;
  o.cutMode = 2;
  o.initialTransport.playing = 1;
  ASSERT_TRUE(engine->prepare(servicesGraph(GetParam()), &sources, {}, o, error)) << error;
  engine->telemetry = &file;
  workerAllocations.store(0);
  setWorkerHook(&armWorkers);
  ASSERT_TRUE(engine->start(error)) << error;

  std::atomic<bool> done{false};
  uint64_t loads = 0, records = 0, samples = 0, costsSeen = 0;
  std::thread reader([&] {
    while (!done.load(std::memory_order_relaxed)) {
      LoadSnapshot s;
      if (file.readLoad(s)) ++loads;
      MeterSourceInfo info;
      for (int32_t i = 0; i < 4; ++i) {
        if (!file.readMeterSource(i, info) || info.written == 0) continue;
        double values[kMeterValues];
        if (file.readMeterRecord(i, info.written - 1, values)) ++records;
      }
      float v = 0.0f;
      if (s.blocks > 300 && file.readTunerSample(0, s.blocks * kBlock - 1000, v)) ++samples;
      uint32_t configuration = 0;
      bool on = false;
      if (file.readTapInfo(2, configuration, on) && file.readTapSample(2, 3, 100, configuration, v)) ++samples;
      // The session reads the insert cost figures while the engine plays.
      for (const std::vector<float>& track : engine->insertPeakCosts()) {
        for (float cost : track) costsSeen += cost >= 0.0f ? 1 : 0;
      }
    }
  });

  std::vector<double> left(kBlock), right(kBlock);
  long device = 0;
  {
    zent::test::CountAllocations count;
    for (int64_t b = 0; b < kBlocks; ++b) {
      if (b % 1000 == 10) {
        LiveCommand c;
        c.type = static_cast<uint8_t>(CommandType::tap);
        c.b = 2;
        c.track = static_cast<int32_t>(b / 1000 % 6);
        c.a = 0;
        c.flag = 1;
        engine->pushCommand(c);
      }
      engine->process(nullptr, left.data(), right.data());
    }
    device = count.count();
  }
  done.store(true);
  reader.join();
  engine->stop();
  setWorkerHook(nullptr);
  setCurrentTraceRing(nullptr);
  EXPECT_EQ(device, 0);
  EXPECT_EQ(workerAllocations.load(), 0);
  EXPECT_GT(loads, 0u);
  EXPECT_GT(records, 0u);
  EXPECT_GT(costsSeen, 0u);
  LoadSnapshot last;
  ASSERT_TRUE(file.readLoad(last));
  EXPECT_EQ(last.blocks, static_cast<uint64_t>(kBlocks));
  EXPECT_EQ(last.threads, 5);
  EXPECT_EQ(last.late, engine->lateBlocks());
  EXPECT_EQ(last.misses, engine->aheadWaits());
}

}  // namespace
}  // namespace zent::engine::live
