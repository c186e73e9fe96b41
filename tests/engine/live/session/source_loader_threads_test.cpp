// An audio thread reads a streaming slot at a playhead that jumps about,
// while the loader thread plans, publishes and evicts chunks under it.
// Every frame read is the file's or a counted silence, and the reading
// thread never allocates. Also built on its own for ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "engine/live/session/source_loader.h"
#include "tests/engine/mix/wav_files.h"
#include "tests/support/waits.h"
#ifdef ZENT_COUNT_ALLOCATIONS
#include "tests/support/allocation_counter.h"
#endif

namespace zent::engine::live {
namespace {

constexpr int64_t kFileFrames = 30 * kChunkFrames;

double valueAt(int64_t frame) { return static_cast<double>(frame + 1) / 1048576.0; }

TEST(SourceLoaderThreads, ReadsMeetPublishesAndEvictionsWithoutAllocating) {
  std::vector<double> file(static_cast<size_t>(kFileFrames));
  for (int64_t i = 0; i < kFileFrames; ++i) file[static_cast<size_t>(i)] = valueAt(i);
  const std::string path = test::writeWav("threads", test::SampleFormat::F32, 8000, 1, file);
  std::vector<Source> sources(4096);
  SourceLoader loader(sources);
  std::atomic<int64_t> position{0};
  loader.configure(0, {}, [&position](TransportPlan& plan) {
    plan = TransportPlan{};
    plan.position = position.load(std::memory_order_relaxed);
    plan.playing = 1;
    return true;
  });
  std::string error;
  ASSERT_TRUE(loader.request(0, path, error, 0)) << error;
  loader.setUses(1, {ClipUse{0, 0, kFileFrames, 0, 0.0, 0.0}});

  std::atomic<bool> stop{false};
  int64_t wrong = 0, missed = 0;
  std::atomic<int64_t> reads{0};
  long allocations = 0;
  std::thread audio([&] {
    std::vector<double> left(512), right(512);
#ifdef ZENT_COUNT_ALLOCATIONS
    zent::test::CountAllocations counting;
#endif
    while (!stop.load(std::memory_order_acquire)) {
      const int64_t at = position.load(std::memory_order_relaxed);
      missed += sources[0].read(at, 512, left.data(), right.data());
      for (int i = 0; i < 512; ++i) {
        const double want = at + i < kFileFrames ? valueAt(at + i) : 0.0;
        if ((left[i] != want && left[i] != 0.0) || right[i] != left[i]) ++wrong;
      }
      reads.fetch_add(1, std::memory_order_relaxed);
    }
#ifdef ZENT_COUNT_ALLOCATIONS
    allocations = counting.count();
#endif
  });
  std::mt19937 random(7);
  std::uniform_int_distribution<int64_t> jump(0, kFileFrames);
  const auto begun = std::chrono::steady_clock::now();
  while (zent::test::stillBusy(begun, [&] { return reads.load() <= 100 || loader.stats().chunksLoaded <= 30; })) {
    position.store(jump(random), std::memory_order_relaxed);
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
  }
  stop.store(true, std::memory_order_release);
  audio.join();
  const LoaderStats stats = loader.stats();
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(reads.load(), 100);
  EXPECT_EQ(allocations, 0);
  EXPECT_EQ(stats.missingFrames, static_cast<uint64_t>(missed));
  EXPECT_GT(stats.chunksLoaded, 30u);  // chunks came back after being evicted
  EXPECT_LT(stats.chunkBytes, kFileFrames * 4);
}

}  // namespace
}  // namespace zent::engine::live
