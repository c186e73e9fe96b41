// The device thread's telemetry work per block, at block 64:
//
// publishBlock: one meter record stored for each of 512 meter sources, 64
// frames captured into each of 16 signal taps and 16 tuner rings, then
// publishLoad (8 threads, 100 output-tap summaries) and publishMeters into
// a mapped telemetry file: the whole per-block publication.
// copyBaseline: the same new bytes copied to the same places of a mapping
// with plain memcpy, without guards or stamps: the cost of the copies alone.
// traceWrite: one trace record written; traceOff: the level check that
// skips an event whose level is off.
#include <benchmark/benchmark.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine/live/engine/block_stats.h"
#include "engine/live/engine/mapped_file.h"
#include "engine/live/engine/telemetry_file.h"
#include "engine/live/engine/trace_ring.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kBlock = 64;
constexpr int32_t kSources = 512;
constexpr int32_t kTaps = 16;
constexpr int32_t kOutputTaps = 100;

std::string scratchPath(const char* name) { return std::string("/tmp/zent-telemetry-bench-") + name; }

void publishBlock(benchmark::State& state) {
  TelemetryFile file;
  std::string error;
  if (!file.create(scratchPath("publish"), error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  MeterBoard board;
  board.reset();
  for (int32_t i = 1; i < kSources; ++i) board.add(i / 8, i % 8, 0);
  board.tuners.resize(kTaps);
  board.sourcesPublished.assign(board.sources.size(), 0);
  board.tunersPublished.assign(board.tuners.size(), 0);
  for (int32_t k = 0; k < kTaps; ++k) {
    board.taps[k].on = true;
    board.taps[k].configuration = 1;
  }
  auto load = std::make_unique<LoadSnapshot>();
  load->threads = 8;
  load->block = kBlock;
  std::vector<float> summary(8 * kOutputTaps, 0.5f);
  std::vector<float> capture(4 * kBlock, 0.25f);
  double values[kMeterValues];
  for (int32_t v = 0; v < kMeterValues; ++v) values[v] = v;
  int64_t b = 0;
  for (auto _ : state) {
    for (int32_t i = 0; i < kSources; ++i) storeMeterValues(board.sources, i, values, 12);
    for (int32_t k = 0; k < kTaps; ++k) {
      captureTap(board.taps.get(), kTaps, k, capture.data(), kBlock, kBlock, b);
      TunerTap& tuner = board.tuners[static_cast<size_t>(k)];
      for (int32_t i = 0; i < kBlock; ++i) tuner.ring[(tuner.written + i) % kTunerRing] = 0.125f;
      tuner.written += kBlock;
    }
    load->blocks = static_cast<uint64_t>(++b);
    load->analysers = summary.data();
    load->analyserCount = kOutputTaps;
    file.publishLoad(*load);
    file.publishMeters(board.layout(), 1, board.firstPublish, board.sourcesPublished.data(),
                       board.tunersPublished.data(), board.tapsPublished, board.tapConfigurations);
    board.firstPublish = false;
  }
  file.close();
  std::remove(scratchPath("publish").c_str());
}

void copyBaseline(benchmark::State& state) {
  int fd = -1;
  std::string error;
  uint8_t* m = mapSharedFile(scratchPath("copy"), kTelemetryFileBytes, "telemetry", fd, error);
  if (m == nullptr) {
    state.SkipWithError(error.c_str());
    return;
  }
  MeterBoard board;
  board.reset();
  for (int32_t i = 1; i < kSources; ++i) board.add(i / 8, i % 8, 0);
  std::vector<float> capture(4 * kBlock, 0.25f);
  std::vector<uint8_t> load(0x880 + 8 * kOutputTaps * 4, 1);
  uint64_t n = 0;
  for (auto _ : state) {
    // The same scattered places: record slot n mod 8 of every source, the
    // next 64 samples of every tap channel and tuner ring.
    const size_t slot = n % kMeterRecordsKept;
    for (int32_t i = 0; i < kSources; ++i) {
      const MeterSource& source = board.sources[static_cast<size_t>(i)];
      std::memcpy(m + 0x44040 + 2176 * static_cast<size_t>(i) + 272 * slot + 8, source.slots[slot], 256);
    }
    const size_t at = (n * kBlock) % 16384;
    for (int32_t k = 0; k < kTaps; ++k) {
      for (int32_t c = 0; c < 4; ++c) {
        std::memcpy(m + 0x2543C0 + 524288 * static_cast<size_t>(k) + 131072 * static_cast<size_t>(c) + 4 * at,
                    capture.data() + c * kBlock, 4 * kBlock);
      }
      std::memcpy(m + 0x1541C0 + 65536 * static_cast<size_t>(k) + 4 * at, capture.data(), 4 * kBlock);
    }
    std::memcpy(m + 0x10, load.data(), load.size());
    benchmark::ClobberMemory();
    ++n;
  }
  ::munmap(m, kTelemetryFileBytes);
  ::close(fd);
  std::remove(scratchPath("copy").c_str());
}

void traceWrite(benchmark::State& state) {
  TraceRing ring;
  std::string error;
  if (!ring.create(scratchPath("trace"), 4, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  setCurrentTraceRing(&ring);
  int64_t b = 0;
  for (auto _ : state) traceEvent(2, 11, kTraceDeviceThread, ++b, 1500000, 1333333.0);
  setCurrentTraceRing(nullptr);
  ring.close();
  std::remove(scratchPath("trace").c_str());
}

void traceOff(benchmark::State& state) {
  TraceRing ring;
  std::string error;
  if (!ring.create(scratchPath("trace-off"), 0, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  setCurrentTraceRing(&ring);
  int64_t b = 0;
  for (auto _ : state) traceEvent(2, 11, kTraceDeviceThread, ++b, 1500000, 1333333.0);
  benchmark::DoNotOptimize(ring.written());
  setCurrentTraceRing(nullptr);
  ring.close();
  std::remove(scratchPath("trace-off").c_str());
}

BENCHMARK(publishBlock);
BENCHMARK(copyBaseline);
BENCHMARK(traceWrite);
BENCHMARK(traceOff);

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
