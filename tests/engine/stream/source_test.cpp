/*
 * Checks that reading a range of frames gives the right samples, zeros and miss count, whether a
 * source owns whole data, views someone else's or is filled chunk by chunk. The test signals count
 * up from 1 with the right channel negated, so a zero in a result means a frame outside the source
 * or one not loaded. A streaming source has to be reset and given its chunk table before chunks
 * are published, and once whole data is adopted the reads come from that. The cases also pin down
 * who owns a buffer after a move, an adoption or a refused chunk, and that reads allocate nothing.
 */
#include "engine/stream/source.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/allocation_counter.h"

namespace zent::engine {
namespace {

// A source of n frames whose left frame i is i + 1 and right -(i + 1).
Audio ramp(int64_t n, int channels = 2) {
  Audio audio;
  audio.rate = 48000;
  audio.channelMask = 3;
  audio.channels.resize(static_cast<size_t>(channels));
  for (int c = 0; c < channels; ++c) {
    for (int64_t i = 0; i < n; ++i) audio.channels[static_cast<size_t>(c)].push_back((c == 1 ? -1.0 : 1.0) * (i + 1));
  }
  return audio;
}

// Gives what a read should return for one frame: zero outside the source, and for a mono source
// the same positive value on both sides.
double expected(const Source& source, int64_t frame, int channel) {
  if (frame < 0 || frame >= source.frames || source.channels == 0) return 0.0;
  return (channel == 1 && source.channels == 2 ? -1.0 : 1.0) * (frame + 1);
}

void expectRead(const Source& source, int64_t start, int32_t count) {
  // One extra element of 99 behind the range serves as a guard against writing past the count. The
  // 99s inside the range also show up if a read skips a frame instead of writing zero.
  std::vector<double> left(static_cast<size_t>(count) + 1, 99.0), right(left);
  // The result is the number of frames inside the source that were not loaded. Frames before 0 or
  // past the end are not misses, so whole data gives 0 even for a range that lies fully outside.
  EXPECT_EQ(source.read(start, count, left.data(), right.data()), 0);
  for (int32_t i = 0; i < count; ++i) {
    ASSERT_EQ(left[static_cast<size_t>(i)], expected(source, start + i, 0)) << "frame " << start + i;
    ASSERT_EQ(right[static_cast<size_t>(i)], expected(source, start + i, 1)) << "frame " << start + i;
  }
  EXPECT_EQ(left.back(), 99.0);  // nothing written past count
}

TEST(Source, WholeReadsAtEveryBoundary) {
  Audio stereo = ramp(100), mono = ramp(100, 1), none;
  const Source moved(std::move(stereo));
  const Source view = Source::view(mono);
  const Source empty(std::move(none));
  struct Range {
    int64_t start;
    int32_t count;
  };
  // The ranges cross the start, cross the end, miss the source on either side or cover it
  // entirely. For example {-10, 20} should give ten zeros and then frames 0 to 9.
  const Range ranges[] = {{0, 100}, {-10, 20}, {90, 20}, {-50, 10}, {100, 5}, {500, 3}, {-5, 200}, {99, 1}};
  for (const Source* source : {&moved, &view, &empty}) {
    for (const Range& r : ranges) {
      SCOPED_TRACE(r.start);
      expectRead(*source, r.start, r.count);
    }
  }
  double left[2] = {7, 7}, right[2] = {7, 7};
  {
    // The buffers are plain arrays made before the counter starts, so an allocation counted here
    // would come from the reads.
    zent::test::CountAllocations count;
    for (const Source* source : {&moved, &view, &empty}) source->read(98, 2, left, right);
    EXPECT_EQ(count.count(), 0);
  }
  // Set again because the reads above overwrote it. A count of zero or less has to return 0 and
  // leave the buffers alone.
  left[0] = 7;
  EXPECT_EQ(moved.read(0, 0, left, right), 0);
  EXPECT_EQ(moved.read(0, -3, left, right), 0);
  EXPECT_EQ(left[0], 7.0);
}

TEST(Source, MovesAndViews) {
  Audio audio = ramp(10);
  audio.channels.push_back(std::vector<double>(10, 5.0));  // a third channel is dropped
  // Taken before the move, so that the address can show later that the samples were not copied.
  const double* first = audio.channels[0].data();
  Source source(std::move(audio));
  EXPECT_EQ(audio.rate, 0);
  EXPECT_TRUE(audio.channels.empty());
  EXPECT_EQ(audio.channelMask, 0u);
  EXPECT_EQ(source.channels, 2);
  EXPECT_EQ(source.sampleKind, 1);
  EXPECT_EQ(source.data()->doubleChannels[0], first);  // taken, not copied
  // 10 frames * 2 channels * 8 bytes; the dropped third channel is not counted.
  EXPECT_EQ(source.bytesHeld(), 160);

  Source other = std::move(source);
  // A source that was moved from is empty but can still be read, giving zeros, and can be assigned
  // to again.
  EXPECT_EQ(source.frames, 0);
  EXPECT_EQ(source.data(), nullptr);
  expectRead(source, 0, 4);
  EXPECT_EQ(other.frames, 10);
  source = std::move(other);
  expectRead(source, 3, 4);

  std::vector<Audio> audios = {ramp(4), ramp(6, 1)};
  // The views point into the audios, so the vector and its samples have to stay in place for as
  // long as the views are read.
  std::vector<Source> views = makeSourceViews(audios);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[1].channels, 1);
  EXPECT_EQ(views[0].bytesHeld(), 0);
  audios[0].channels[1][2] = 42.0;  // a view sees the audio itself
  double left[1], right[1];
  views[0].read(2, 1, left, right);
  EXPECT_EQ(right[0], 42.0);

  std::unique_ptr<SourceData> offered = std::make_unique<SourceData>();
  SourceData* raw = offered.get();
  // The pointer is passed by reference and is emptied when the source takes the data. A source
  // that already has whole data leaves it with the caller.
  views[0].adoptData(offered);  // already whole: nothing changes
  EXPECT_EQ(offered.get(), raw);
  EXPECT_NE(views[0].data(), raw);
}

// A view of a whole source reads what the source reads, at either sample
// width, and holds nothing; a view of a source without whole data is empty.
TEST(Source, ViewsOfWholeSources) {
  Source wide(ramp(100));
  Source narrow;
  auto floats = std::make_unique<SourceData>();
  // The last argument picks the sample width: false for float, true for double.
  ASSERT_TRUE(floats->allocate(2, 100, false));
  for (int64_t i = 0; i < 100; ++i) {
    floats->floatChannel(0)[i] = static_cast<float>(i + 1);
    floats->floatChannel(1)[i] = -static_cast<float>(i + 1);
  }
  narrow.rate = 48000;
  narrow.channels = 2;
  narrow.frames = 100;
  narrow.adoptData(floats);
  // This source knows its length of 100 frames but has no whole data, which makes a view of it
  // empty instead of 100 missing frames.
  Source streaming;
  streaming.reset(48000, 2, 100, 0);
  for (const Source* whole : {&wide, &narrow}) {
    const Source view = Source::view(*whole);
    EXPECT_EQ(view.rate, 48000);
    EXPECT_EQ(view.sampleKind, whole->sampleKind);
    EXPECT_EQ(view.bytesHeld(), 0);
    EXPECT_GT(whole->bytesHeld(), 0);
    expectRead(view, -10, 120);
  }
  const Source none = Source::view(streaming);
  EXPECT_EQ(none.frames, 0);
  EXPECT_EQ(none.data(), nullptr);
}

// A streaming source of `frames` frames whose chunks hold frame i as i + 1
// (left) and -(i + 1) (right), in the given sample kind.
void fillChunk(Source& source, int64_t index) {
  // The block is planar, with channel c starting at c * kChunkFrames. With chunks of 8192 frames,
  // chunk 2 begins with the value 2 * 8192 + 1 = 16385. The block is filled to its end even where
  // the last chunk reaches past the source. The index must not be loaded yet, or publishing fails.
  void* block = source.makeChunkBlock();
  ASSERT_NE(block, nullptr);
  for (int64_t i = 0; i < kChunkFrames; ++i) {
    const double value = static_cast<double>(index * kChunkFrames + i + 1);
    for (int c = 0; c < source.channels; ++c) {
      const double v = c == 1 ? -value : value;
      if (source.sampleKind == 1) {
        static_cast<double*>(block)[c * kChunkFrames + i] = v;
      } else {
        static_cast<float*>(block)[c * kChunkFrames + i] = static_cast<float>(v);
      }
    }
  }
  ASSERT_TRUE(source.publishChunk(index, block));
}

TEST(Source, ChunkTableSizes) {
  // The count is the length divided by 8192 and rounded up, so 8193 frames need two chunks. A
  // source of no frames still gets a table that is not null.
  for (auto [frames, count] : {std::pair<int64_t, int64_t>{0, 0}, {1, 1}, {8192, 1}, {8193, 2}, {81920, 10}}) {
    Source source;
    source.reset(48000, 2, frames, 0);
    ASSERT_TRUE(source.makeChunkTable(nullptr));
    EXPECT_EQ(source.chunkCount, count);
    EXPECT_NE(source.chunks(), nullptr);
  }
}

TEST(Source, StreamingReadsAcrossChunkEdges) {
  for (uint8_t kind : {0, 1}) {
    SCOPED_TRACE(static_cast<int>(kind));
    SourceMisses misses;
    Source source;
    source.reset(48000, 2, 40000, kind);
    ASSERT_TRUE(source.makeChunkTable(&misses));
    // 40000 frames need five chunks. Chunk 1 is left out, so frames 8192 to 16383 are missing.
    for (int64_t index : {0, 2, 3, 4}) fillChunk(source, index);
    std::vector<double> left(20000), right(20000);
    {
      zent::test::CountAllocations count;
      // Frames 8000 to 27999 touch chunks 0 to 3, and the 8192 frames of chunk 1 are reported as
      // missed. The shared tally counts this as one read, however many frames it lacked.
      EXPECT_EQ(source.read(8000, 20000, left.data(), right.data()), 8192);
      EXPECT_EQ(count.count(), 0);
    }
    for (int64_t p = 0; p < 20000; ++p) {
      const int64_t frame = 8000 + p;
      const bool missing = frame >= 8192 && frame < 16384;
      ASSERT_EQ(left[static_cast<size_t>(p)], missing ? 0.0 : frame + 1.0) << frame;
      ASSERT_EQ(right[static_cast<size_t>(p)], missing ? 0.0 : -(frame + 1.0)) << frame;
    }
    EXPECT_EQ(misses.frames.load(), 8192);
    EXPECT_EQ(misses.reads.load(), 1);
    // Past the end and before 0: zeros, never counted.
    EXPECT_EQ(source.read(39990, 20, left.data(), right.data()), 0);
    EXPECT_EQ(left[9], 40000.0);
    EXPECT_EQ(left[10], 0.0);
    EXPECT_EQ(source.read(-5, 10, left.data(), right.data()), 0);
    EXPECT_EQ(left[4], 0.0);
    EXPECT_EQ(left[5], 1.0);
    EXPECT_EQ(misses.reads.load(), 1);
    // Once whole data is adopted, reads use it and ignore the table.
    auto whole = std::make_unique<SourceData>();
    // The values differ from those in the chunks, so a read shows which of the two it used. Frame
    // 8192 lies in the missing chunk and now reads without a miss.
    ASSERT_TRUE(whole->allocate(2, 40000, kind == 1));
    for (int64_t i = 0; i < 40000; ++i) {
      if (kind == 1) {
        whole->doubleChannel(0)[i] = 0.5;
        whole->doubleChannel(1)[i] = 0.25;
      } else {
        whole->floatChannel(0)[i] = 0.5f;
        whole->floatChannel(1)[i] = 0.25f;
      }
    }
    source.adoptData(whole);
    EXPECT_FALSE(whole);
    EXPECT_EQ(source.read(8192, 4, left.data(), right.data()), 0);
    EXPECT_EQ(left[3], 0.5);
    EXPECT_EQ(right[3], 0.25);
    // The total is that of the whole data alone: 640000 bytes as doubles, 320000 as floats.
    EXPECT_EQ(source.bytesHeld(), 40000 * (kind == 1 ? 16 : 8));
  }
}

TEST(Source, MonoStreamingAndNoTable) {
  SourceMisses misses;
  Source source;
  source.reset(48000, 1, 10000, 0);
  std::vector<double> left(100, 3.0), right(100, 3.0);
  EXPECT_EQ(source.read(9950, 100, left.data(), right.data()), 50);  // no table yet: every frame in range
  EXPECT_EQ(left[0], 0.0);
  ASSERT_TRUE(source.makeChunkTable(&misses));
  // The tally is attached together with the table, so the read before it left no trace there.
  EXPECT_EQ(misses.reads.load(), 0);
  fillChunk(source, 1);
  // Frames 8190 and 8191 belong to the missing chunk 0, while 8192 and 8193 come from chunk 1. The
  // single channel goes to both sides.
  EXPECT_EQ(source.read(8190, 4, left.data(), right.data()), 2);
  EXPECT_EQ(left[2], 8193.0);
  EXPECT_EQ(right[2], 8193.0);
  EXPECT_EQ(misses.frames.load(), 2);
}

TEST(Source, EvictionSkipsPinnedChunks) {
  Source source;
  source.reset(48000, 2, 20000, 1);
  ASSERT_TRUE(source.makeChunkTable(nullptr));
  fillChunk(source, 0);
  void* again = source.makeChunkBlock();
  // Publishing gives the block away even when it is refused, so it must not be used or freed
  // afterwards.
  EXPECT_FALSE(source.publishChunk(0, again));  // already loaded: the block is freed
  auto& state = const_cast<SourceChunk*>(source.chunks())[0].state;
  state.fetch_add(1);  // a reader holds it
  // While the state counts a reader, eviction refuses and the chunk stays readable. Once the count
  // is back down the chunk can go, and the same read then reports one miss.
  EXPECT_FALSE(source.evictChunk(0));
  double left[1], right[1];
  EXPECT_EQ(source.read(5, 1, left, right), 0);
  EXPECT_EQ(left[0], 6.0);
  state.fetch_sub(1);
  EXPECT_TRUE(source.evictChunk(0));
  EXPECT_FALSE(source.evictChunk(0));
  EXPECT_EQ(source.read(5, 1, left, right), 1);
  // 20000 frames make three chunks, so index 7 is outside the table and is refused.
  EXPECT_FALSE(source.evictChunk(7));
}

}  // namespace
}  // namespace zent::engine
