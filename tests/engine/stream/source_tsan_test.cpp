// Streaming sources read on several threads while a loader fills, evicts
// and finally hands whole data over. Built into its own binary so that it
// can also run under ThreadSanitizer (CTest label "tsan").
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "engine/stream/source.h"

namespace zent::engine {
namespace {

// Twelve full chunks and a short one, so the random chunk index also hits a chunk that reaches
// past the end.
constexpr int64_t kFrames = 12 * kChunkFrames + 100;

// The value is not 0 for a frame inside the source, which lets a reader take a zero as missing.
// The largest, 98404, is exact in float, so results can be compared with == at both sample kinds.
double valueAt(int64_t frame, int channel) { return (channel == 1 ? -1.0 : 1.0) * static_cast<double>(frame + 1); }

void* loadedBlock(const Source& source, int64_t index) {
  // The block is filled completely before it is published, so the samples are no longer written
  // once readers can see them.
  void* block = source.makeChunkBlock();
  for (int64_t i = 0; i < kChunkFrames; ++i) {
    for (int c = 0; c < source.channels; ++c) {
      const double v = valueAt(index * kChunkFrames + i, c);
      if (source.sampleKind == 1) {
        static_cast<double*>(block)[c * kChunkFrames + i] = v;
      } else {
        static_cast<float*>(block)[c * kChunkFrames + i] = static_cast<float>(v);
      }
    }
  }
  return block;
}

// One tally belongs to one reader thread and has no atomics. The main thread may look at it only
// after joining that thread.
struct ReaderTally {
  int64_t missed = 0;
  int64_t readsWithMisses = 0;
  int64_t wrong = 0;
  int64_t reads = 0;
};

void readUntil(const Source& source, const std::atomic<bool>& stop, unsigned seed, ReaderTally& tally) {
  std::mt19937 random(seed);
  std::uniform_int_distribution<int64_t> start(-1000, kFrames);
  std::uniform_int_distribution<int32_t> count(1, 3 * static_cast<int32_t>(kChunkFrames));
  std::vector<double> left(3 * kChunkFrames), right(3 * kChunkFrames);
  // The minimum of 50 reads gives a thread that starts after the stop flag was set some work to do
  // as well.
  while (!stop.load(std::memory_order_acquire) || tally.reads < 50) {
    const int64_t s = start(random);
    const int32_t n = count(random);
    const int32_t missed = source.read(s, n, left.data(), right.data());
    int64_t zeros = 0;
    for (int32_t i = 0; i < n; ++i) {
      const int64_t frame = s + i;
      const bool inside = frame >= 0 && frame < kFrames;
      const size_t at = static_cast<size_t>(i);
      // Both sides have to be zero for a frame to count as missing. If just one is, the comparison
      // below marks the frame as wrong.
      if (inside && left[at] == 0.0 && right[at] == 0.0) {
        ++zeros;
      } else if (left[at] != (inside ? valueAt(frame, 0) : 0.0) || right[at] != (inside ? valueAt(frame, 1) : 0.0)) {
        ++tally.wrong;
      }
    }
    // Catches a read whose result disagrees with its samples, for example when a chunk vanishes
    // halfway through the copy.
    if (zeros != missed) ++tally.wrong;
    tally.missed += missed;
    tally.readsWithMisses += missed > 0 ? 1 : 0;
    ++tally.reads;
  }
}

TEST(SourceThreads, PinningAndEvictionRace) {
  for (uint8_t kind : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SourceMisses misses;
    Source source;
    source.reset(48000, 2, kFrames, kind);
    ASSERT_TRUE(source.makeChunkTable(&misses));
    std::atomic<bool> stop{false};
    // Sized before the threads start and not resized after that, because the threads hold
    // references to the elements.
    std::vector<ReaderTally> tallies(3);
    std::vector<std::thread> readers;
    for (size_t r = 0; r < tallies.size(); ++r) {
      readers.emplace_back(readUntil, std::cref(source), std::cref(stop), static_cast<unsigned>(r + 1),
                           std::ref(tallies[r]));
    }
    std::mt19937 random(99);
    std::uniform_int_distribution<int64_t> chunk(0, source.chunkCount - 1);
    int64_t evicted = 0;
    for (int round = 0; round < 1500; ++round) {
      const int64_t index = chunk(random);
      // A third of the 1500 rounds evict and the rest publish. Publishing a chunk that is already
      // loaded is refused, which is fine here, since the source frees the block.
      if (round % 3 == 2) {
        evicted += source.evictChunk(index) ? 1 : 0;
      } else {
        source.publishChunk(index, loadedBlock(source, index));
      }
    }
    // The whole data has the same values as the chunks, so a reader's checks hold on both sides of
    // the switch.
    auto whole = std::make_unique<SourceData>();
    ASSERT_TRUE(whole->allocate(2, kFrames, kind == 1));
    for (int64_t i = 0; i < kFrames; ++i) {
      for (int c = 0; c < 2; ++c) {
        if (kind == 1) {
          whole->doubleChannel(c)[i] = valueAt(i, c);
        } else {
          whole->floatChannel(c)[i] = static_cast<float>(valueAt(i, c));
        }
      }
    }
    source.adoptData(whole);  // readers switch to the whole data
    stop.store(true, std::memory_order_release);
    // The joins have to come before the tallies are read and before the shared counters are
    // compared with their sums.
    for (std::thread& reader : readers) reader.join();
    int64_t missed = 0, readsWithMisses = 0;
    for (const ReaderTally& tally : tallies) {
      EXPECT_EQ(tally.wrong, 0);
      missed += tally.missed;
      readsWithMisses += tally.readsWithMisses;
    }
    EXPECT_GT(evicted, 0);
    EXPECT_EQ(misses.frames.load(), missed);
    EXPECT_EQ(misses.reads.load(), readsWithMisses);
    std::vector<double> left(10), right(10);
    // Five frames before the end and five after it. With whole data in place none of them is a
    // miss.
    EXPECT_EQ(source.read(kFrames - 5, 10, left.data(), right.data()), 0);
    EXPECT_EQ(left[4], valueAt(kFrames - 1, 0));
  }
}

}  // namespace
}  // namespace zent::engine
