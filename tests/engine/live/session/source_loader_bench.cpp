// The source loader reading a 10-minute 24-bit stereo WAV from the page
// cache: the whole load into a slot, and streaming every chunk of it as the
// playhead walks the file; beside them a plain read() of the same bytes.
// Each reports MB/s of file bytes (counter "MB/s").

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/live/session/source_loader.h"

namespace zent::engine::live {
namespace {

constexpr int32_t kRate = 48000;
constexpr int64_t kFrames = int64_t{600} * kRate;
constexpr int64_t kDataBytes = kFrames * 2 * 3;

void put(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// The file, written once; its pages stay cached between repetitions.
const std::string& tenMinutes() {
  static const std::string path = [] {
    const std::string p = "/tmp/zent-source-loader-bench-" + std::to_string(getpid()) + ".wav";
    std::string header = "RIFF";
    put(header, static_cast<uint32_t>(36 + kDataBytes), 4);
    header += "WAVEfmt ";
    put(header, 16, 4);
    put(header, 1, 2);
    put(header, 2, 2);
    put(header, kRate, 4);
    put(header, kRate * 6, 4);
    put(header, 6, 2);
    put(header, 24, 2);
    header += "data";
    put(header, static_cast<uint32_t>(kDataBytes), 4);
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(header.data(), 1, header.size(), f);
    std::vector<unsigned char> piece(1 << 20);
    uint32_t x = 12345;
    for (int64_t done = 0; done < kDataBytes;) {
      for (unsigned char& b : piece) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
      }
      const auto n = static_cast<size_t>(std::min<int64_t>(kDataBytes - done, static_cast<int64_t>(piece.size())));
      std::fwrite(piece.data(), 1, n, f);
      done += static_cast<int64_t>(n);
    }
    std::fclose(f);
    std::atexit([] { std::remove(tenMinutes().c_str()); });
    return p;
  }();
  return path;
}

void rate(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDataBytes);
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(kDataBytes) / 1e6,
                                              benchmark::Counter::kIsIterationInvariantRate);
}

template <typename Done>
void waitFor(const Done& done) {
  while (!done()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_PlainRead(benchmark::State& state) {
  const std::string& path = tenMinutes();
  std::vector<char> buffer(1 << 20);
  for (auto _ : state) {
    const int fd = open(path.c_str(), O_RDONLY);
    while (read(fd, buffer.data(), buffer.size()) > 0) benchmark::DoNotOptimize(buffer.data());
    close(fd);
  }
  rate(state);
}

void BM_WholeLoad(benchmark::State& state) {
  const std::string& path = tenMinutes();
  for (auto _ : state) {
    std::vector<Source> sources(4096);
    SourceLoader loader(sources);
    loader.configure(int64_t{1} << 34, {}, {});
    std::string error;
    loader.request(0, path, error, 0);
    waitFor([&] { return loader.resident(0); });
  }
  rate(state);
}

void BM_ChunkStreaming(benchmark::State& state) {
  const std::string& path = tenMinutes();
  for (auto _ : state) {
    std::vector<Source> sources(4096);
    SourceLoader loader(sources);
    std::atomic<int64_t> position{0};
    loader.configure(0, {}, [&position](TransportPlan& plan) {
      plan = TransportPlan{};
      plan.position = position.load();
      return true;
    });
    std::string error;
    loader.request(0, path, error, 0);
    loader.setUses(1, {ClipUse{0, 0, kFrames, 0, 0.0, 0.0}});
    const auto chunks = static_cast<uint64_t>((kFrames + kChunkFrames - 1) / kChunkFrames);
    // The playhead jumps two seconds at a time; each jump plans anew and the
    // loader reads what came into the window.
    while (loader.stats().chunksLoaded < chunks) {
      const uint64_t before = loader.stats().chunksLoaded;
      position.store(std::min<int64_t>(position.load() + 2 * kRate, kFrames));
      waitFor([&] {
        const LoaderStats s = loader.stats();
        return s.chunksWaiting == 0 && (s.chunksLoaded > before || s.chunksLoaded >= chunks);
      });
    }
  }
  rate(state);
}

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WholeLoad)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ChunkStreaming)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace zent::engine::live

BENCHMARK_MAIN();
