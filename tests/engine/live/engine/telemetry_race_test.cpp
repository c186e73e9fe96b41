// Readers racing the writers of the telemetry file and the trace ring: a
// reader may refuse a value, but a value it accepts is never torn. And
// writers racing the trace ring's close and create never touch memory that
// is gone. Built for the sanitizer flavours and for ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"
#include "tests/shared/audio/audio_test_files.h"

namespace zent::engine::live {
namespace {

// The samples a writer adds in one go. The fixture publishes the same number as the engine's block
// size, since the ring readers keep one block away from the samples about to be overwritten.
constexpr int32_t kBlock = 64;

// Every value a writer stores is a known function of where it goes, exact
// in a float.
float tunerValue(uint64_t n) { return static_cast<float>(n & 0xFFFFFF); }
// The configuration and channel are part of the value, so a sample from the wrong one never
// matches. Configuration 2, channel 1, sample 5 gives 9 * 65536 + 5 = 589829. With configurations
// up to 31 and channels up to 3 the largest value is 8388607, below the 2^24 up to which a float
// holds every whole number.
float tapValue(uint64_t n, int32_t channel, uint32_t configuration) {
  return static_cast<float>((configuration * 4 + static_cast<uint32_t>(channel)) * 65536u + (n & 0xFFFF));
}
// A record has 32 values, so no two pairs of record and value share a number: record 2, value 3 is
// 67.
double meterValue(uint64_t n, int32_t v) { return static_cast<double>(n) * 32.0 + v; }

class TelemetryRace : public testing::Test {
 protected:
  // The load section is published before any race starts, so the readers know the block size from
  // the first sample on.
  void SetUp() override {
    ASSERT_TRUE(file.create(dir.path("telemetry.bin"), error)) << error;
    LoadSnapshot load;
    load.block = kBlock;
    file.publishLoad(load);
  }

  // Runs `write` in a writer thread until the reader is done; the reader
  // starts once the writer has gone round its rings a few times.
  template <typename Write, typename Read>
  void race(Write write, Read read) {
    std::atomic<bool> done{false};
    std::atomic<uint64_t> rounds{0};
    std::thread writer([&] {
      while (!done.load(std::memory_order_relaxed)) {
        write();
        rounds.fetch_add(1, std::memory_order_relaxed);
      }
    });
    while (rounds.load(std::memory_order_relaxed) < 1000) std::this_thread::yield();
    // The reader runs on the test's own thread. A failed ASSERT inside it only leaves the lambda,
    // so the writer is still stopped and joined below. Destroying a thread that was not joined
    // would end the process.
    read();
    done.store(true);
    writer.join();
  }

  zent::test::TempDir dir;
  TelemetryFile file;
  std::string error;
  // During a race only the writer thread touches these arrays, through publishMeters, so they need
  // no atomics.
  uint64_t sourcesPublished[kMeterSources] = {};
  uint64_t tunersPublished[kTunerTaps] = {};
  uint64_t tapsPublished[kSignalTaps] = {};
  uint32_t tapConfigurations[kSignalTaps] = {};
};

TEST_F(TelemetryRace, TunerSamplesAcceptedAreNeverTorn) {
  auto tuner = std::make_unique<TunerTap>();
  // Stored with release after the publish and loaded with acquire, so a reader that sees a count
  // knows that the samples below it have been published.
  std::atomic<uint64_t> written{0};
  bool first = true;
  auto write = [&] {
    const uint64_t w = tuner->written;
    for (uint64_t n = w; n < w + kBlock; ++n) tuner->ring[n % kTunerRing] = tunerValue(n);
    tuner->written = w + kBlock;
    MeterLayout m{nullptr, 0, tuner.get(), 1, nullptr, 0};
    // `first` asks for a new layout once. Later calls only add samples, because a new layout each
    // time would restart the counts under the reader.
    file.publishMeters(m, 1, first, sourcesPublished, tunersPublished, nullptr, nullptr);
    first = false;
    written.store(w + kBlock, std::memory_order_release);
  };
  uint64_t accepted = 0;
  race(write, [&] {
    for (int round = 0; round < 4000; ++round) {
      const uint64_t w = written.load(std::memory_order_acquire);
      if (w < kTunerRing) {
        std::this_thread::yield();
        continue;
      }
      // Around the oldest samples, where the writer overwrites.
      for (uint64_t n = w - kTunerRing - 8; n < w - kTunerRing + 3 * kBlock; ++n) {
        float v = 0.0f;
        if (file.readTunerSample(0, n, v)) {
          ASSERT_EQ(v, tunerValue(n)) << n;
          ++accepted;
        }
      }
    }
  });
  // Refusing is allowed, so a reader that refused everything would get through the loop. This
  // makes sure that some values were really compared.
  EXPECT_GT(accepted, 0u);
}

TEST_F(TelemetryRace, TapSamplesAcceptedAreNeverTornNorFromAnotherConfiguration) {
  auto taps = std::make_unique<SignalTap[]>(1);
  SignalTap& tap = taps[0];
  tap.on = true;
  tap.track = 0;
  tap.insert = 0;
  tap.configuration = 1;
  std::atomic<uint64_t> written{0};
  std::atomic<uint32_t> configuration{1};
  bool first = true;
  uint64_t batches = 0;
  auto write = [&] {
    if (++batches % 2000 == 0) {  // moved now and then: its capture restarts
      // The configuration goes from 1 to 31 and back to 1, since 31 % 31 + 1 is 1. It never
      // becomes 0 and stays small enough for tapValue to be exact.
      tap.configuration = tap.configuration % 31 + 1;
      tap.written = 0;
    }
    const uint64_t w = tap.written;
    for (int32_t c = 0; c < kSignalTapChannels; ++c) {
      for (uint64_t n = w; n < w + kBlock; ++n) tap.rings[c][n % kSignalTapRing] = tapValue(n, c, tap.configuration);
    }
    tap.written = w + kBlock;
    MeterLayout m{nullptr, 0, nullptr, 0, taps.get(), 1};
    file.publishMeters(m, 1, first, sourcesPublished, tunersPublished, tapsPublished, tapConfigurations);
    first = false;
    // The configuration is stored before the release store of the count. A reader that loads the
    // count first then sees a configuration at least as new as that count.
    configuration.store(tap.configuration, std::memory_order_relaxed);
    written.store(w + kBlock, std::memory_order_release);
  };
  uint64_t accepted = 0;
  race(write, [&] {
    for (int round = 0; round < 4000; ++round) {
      const uint64_t w = written.load(std::memory_order_acquire);
      const uint32_t config = configuration.load(std::memory_order_relaxed);
      // Around the oldest samples, and the newest ones after a restart.
      const uint64_t from = w > kSignalTapRing + 8 ? w - kSignalTapRing - 8 : 0;
      for (uint64_t n = from; n < from + 3 * kBlock; ++n) {
        const int32_t c = static_cast<int32_t>(n % kSignalTapChannels);
        float v = 0.0f;
        if (file.readTapSample(0, c, n, config, v)) {
          // The value is checked against the configuration that was asked for. A sample left in
          // the ring by the previous capture would differ by at least 65536 and fail here.
          ASSERT_EQ(v, tapValue(n, c, config)) << n;
          ++accepted;
        }
      }
    }
  });
  EXPECT_GT(accepted, 0u);
}

TEST_F(TelemetryRace, MeterRecordsAndTheLoadSectionAcceptedAreWhole) {
  auto source = std::make_unique<MeterSource>();
  source->track = 0;
  std::atomic<uint64_t> count{0};
  auto load = std::make_unique<LoadSnapshot>();
  load->block = kBlock;
  load->threads = 4;
  bool first = true;
  auto write = [&] {
    const uint64_t n = source->count;
    // The record number is in every value, so a record mixed from two writes fails at the first
    // value that belongs to the other.
    for (int32_t v = 0; v < kMeterValues; ++v) source->slots[n % kMeterRecordsKept][v] = meterValue(n, v);
    source->count = n + 1;
    // The same number goes into fields spread over the load section. If any two differ after a
    // read, the snapshot mixes two publishes.
    load->blocks = n;
    load->late = n;
    load->position = static_cast<int64_t>(n);
    load->loadAvg = static_cast<double>(n);
    for (int32_t t = 0; t < 4; ++t) load->threadLoads[t].nodes = n;
    file.publishLoad(*load);
    MeterLayout m{source.get(), 1, nullptr, 0, nullptr, 0};
    file.publishMeters(m, 1, first, sourcesPublished, tunersPublished, nullptr, nullptr);
    first = false;
    count.store(n + 1, std::memory_order_release);
  };
  uint64_t records = 0, loads = 0;
  race(write, [&] {
    for (int round = 0; round < 20000; ++round) {
      const uint64_t c = count.load(std::memory_order_acquire);
      // With 8 records kept and a count of 100 this asks for 91 to 100: one already overwritten,
      // the 8 that are kept and one not yet written when the count was read.
      for (uint64_t n = c > 9 ? c - 9 : 0; n < c + 1; ++n) {
        double values[kMeterValues];
        if (!file.readMeterRecord(0, n, values)) continue;
        for (int32_t v = 0; v < kMeterValues; ++v) ASSERT_EQ(values[v], meterValue(n, v)) << n;
        ++records;
      }
      LoadSnapshot s;
      if (!file.readLoad(s)) continue;
      ASSERT_EQ(s.late, s.blocks);
      ASSERT_EQ(static_cast<uint64_t>(s.position), s.blocks);
      ASSERT_EQ(s.loadAvg, static_cast<double>(s.blocks));
      for (int32_t t = 0; t < 4; ++t) ASSERT_EQ(s.threadLoads[t].nodes, s.blocks);
      ++loads;
    }
  });
  EXPECT_GT(records, 0u);
  EXPECT_GT(loads, 0u);
}

TEST(TraceRace, AReaderNeverAcceptsATornRecordFromOneWriter) {
  zent::test::TempDir dir;
  TraceRing ring;
  std::string error;
  ASSERT_TRUE(ring.create(dir.path("trace.bin"), 4, error)) << error;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // There is a single writer, so its i is also the sequence number of the record, and the three
    // values all follow from it.
    for (int64_t i = 0; !done.load(std::memory_order_relaxed); ++i) ring.write(2, 11, 1, i, -i, 0.5 * i);
  });
  while (ring.written() < 2 * kTraceRecords) std::this_thread::yield();
  uint64_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const uint64_t w = ring.written();
    // Steps of 97 spread the reads over the whole ring at little cost. The range ends just past
    // the newest record, where a read may find nothing yet.
    for (uint64_t s = w > kTraceRecords ? w - kTraceRecords : 0; s < w + 2; s += 97) {
      TraceRecord r;
      if (!ring.read(s, r)) continue;
      ASSERT_EQ(r.a, static_cast<int64_t>(s));
      ASSERT_EQ(r.b, -r.a);
      ASSERT_EQ(r.c, 0.5 * static_cast<double>(r.a));
      ++accepted;
    }
  }
  done.store(true);
  writer.join();
  EXPECT_GT(accepted, 0u);
}

// Writers keep writing through the current ring and through a ring they
// hold while the ring is closed and made again: nothing they touch is gone.
TEST(TraceRace, WritersRacingCloseAndCreate) {
  zent::test::TempDir dir;
  TraceRing ring;
  std::string error;
  ASSERT_TRUE(ring.create(dir.path("trace0.bin"), 3, error)) << error;
  setCurrentTraceRing(&ring);
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int t = 0; t < 3; ++t) {
    writers.emplace_back([&, t] {
      TraceRing* held = &ring;
      for (int64_t i = 0; !done.load(std::memory_order_relaxed); ++i) {
        // traceEvent goes through whichever ring is current, while the call below uses a pointer
        // kept from the start. Both may run in the middle of a close or a create.
        traceEvent(2, 11, 1, i, t, 0.0);
        held->write(3, 4, 3, i, t, 1.0);  // the "trace" command writes without a level check
        if (currentTraceRing() == nullptr) std::this_thread::yield();
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    ring.close();
    // Closing the current ring also clears it as the current one, so traceEvent has nowhere to
    // write until it is set again.
    EXPECT_EQ(currentTraceRing(), nullptr);
    // The names alternate between trace0.bin and trace1.bin, so nearly every create meets a file
    // left by an earlier round.
    ASSERT_TRUE(ring.create(dir.path("trace" + std::to_string(round % 2) + ".bin"), 3, error)) << error;
    setCurrentTraceRing(&ring);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The last close still happens with the writers running. They are joined before the ring goes
  // out of scope, because each holds a pointer to it.
  ring.close();
  done.store(true);
  for (std::thread& w : writers) w.join();
  EXPECT_EQ(currentTraceRing(), nullptr);
}

}  // namespace
}  // namespace zent::engine::live
