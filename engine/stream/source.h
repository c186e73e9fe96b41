// One clip source's audio as the engines, the instruments and the live
// session read it. A source is
//   - empty (reads as silence),
//   - whole: per-channel 32- or 64-bit arrays it owns, channel vectors taken
//     over from an Audio, or a view of an Audio's channels (the Audio must
//     outlive the view unchanged), or
//   - streaming: a table of 8192-frame chunks that a loader thread fills and
//     evicts while the source is read.
// Whatever the holding, read() returns any frame range as two channels of
// doubles: frames outside the source are zeros, a mono source fills both
// outputs, and frames whose chunk is not loaded are zeros and counted.
//
// Threads and real time:
//   - read() runs on audio threads, concurrently with the loader's fill and
//     eviction; it never allocates or locks. A chunk's state is 0 (empty),
//     kLoaded (loaded, held by no reader) or kLoaded + k (pinned by k
//     readers). Readers pin with a compare-and-swap while the state is
//     negative and unpin with an atomic decrement; eviction swaps exactly
//     kLoaded for 0, so a pinned chunk is never evicted.
//   - The loader publishes a chunk's block before its state (release), the
//     chunk table after its shape, and whole data after it is complete
//     (release); read() acquires them.
//   - clear, reset, moves and destruction run only while no read of that
//     source is in progress. Whole sources may be read by several threads.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "shared/audio/audio.h"

namespace zent::engine {

constexpr int64_t kChunkFrames = 8192;
constexpr int32_t kChunkShift = 13;

// Counters of reads that met chunks not loaded; owned by the live source
// loader and shared by all its sources.
struct SourceMisses {
  std::atomic<int64_t> frames{0};  // frames returned as silence
  std::atomic<int64_t> reads{0};   // reads that returned at least one such frame
};

struct SourceChunk {
  static constexpr int32_t kLoaded = std::numeric_limits<int32_t>::min();
  std::atomic<int32_t> state{0};
  // channels x 8192 samples of the source's sample width, channel-planar.
  std::atomic<void*> samples{nullptr};
};

// The whole audio of a source.
struct SourceData {
  std::unique_ptr<float[]> floatSamples[2];
  std::unique_ptr<double[]> doubleSamples[2];
  std::vector<double> channelVectors[2];  // taken over from an Audio
  const float* floatChannels[2] = {nullptr, nullptr};
  const double* doubleChannels[2] = {nullptr, nullptr};  // into doubleSamples, channelVectors or a viewed Audio
  int64_t frames = 0;

  // Frees everything, then allocates min(channels, 2) uninitialised arrays
  // of max(frames, 1) samples of 32 or 64 bits. False (everything freed)
  // when memory runs out. Allocates; not for audio threads.
  bool allocate(int32_t channels, int64_t frames, bool doubleSamples);

  // Bytes of the allocated arrays and taken vectors.
  int64_t bytesHeld() const;

  // Writable channel c of the allocated arrays.
  float* floatChannel(int c) { return floatSamples[c].get(); }
  double* doubleChannel(int c) { return doubleSamples[c].get(); }
};

class Source {
 public:
  Source() = default;
  // A whole source taking over channel vectors 0 and 1 of the audio without
  // copying; the audio is left empty (rate 0, no channels, mask 0).
  explicit Source(Audio&& audio);
  Source(Source&& other) noexcept;
  Source& operator=(Source&& other) noexcept;
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source();

  // A whole source that only points at the audio's channels 0 and 1.
  static Source view(const Audio& audio);
  // A whole source that only points at another whole source's samples (that
  // source must outlive the view with its data unchanged); it holds no bytes
  // of its own. The view of a source without whole data is empty.
  static Source view(const Source& whole);

  // Fills left[0..count) and right[0..count) with frames start onward.
  // Returns the frames zeroed because their chunk was not loaded (0 for
  // whole sources and for frames outside the source). count <= 0 writes
  // nothing. Real-time safe.
  int32_t read(int64_t start, int32_t count, double* left, double* right) const;

  // Frees storage and every chunk block; every member becomes zero.
  void clear();
  // As clear, then sets the shape of a streaming source.
  void reset(int32_t rate, int32_t channels, int64_t frames, uint8_t sampleKind);
  // Publishes a table of ceil(frames / 8192) empty chunks (at least one
  // entry) and the miss counters. False when memory runs out.
  bool makeChunkTable(SourceMisses* misses);
  // Takes whole data over when the source has none and data is not null;
  // otherwise leaves both unchanged.
  void adoptData(std::unique_ptr<SourceData>& data);
  // Bytes of whole storage (chunk blocks are not counted).
  int64_t bytesHeld() const;

  // Loader side of a streaming source (one loader thread per source).
  // A zeroed block for one chunk of this source, or null when memory runs out.
  void* makeChunkBlock() const;
  // The same for a source of that shape, without reading the source.
  static void* allocateChunkBlock(int32_t channels, uint8_t sampleKind);
  // Loads chunk `index` with the block unless it is already loaded or out of
  // the table; then the block is freed and false returned.
  bool publishChunk(int64_t index, void* block);
  // Empties a loaded chunk that no reader holds and frees its block; false
  // when it is pinned, empty or out of the table.
  bool evictChunk(int64_t index);
  static void freeChunkBlock(void* block);

  int32_t rate = 0;
  int32_t channels = 0;  // 0, 1 or 2
  int64_t frames = 0;
  uint8_t sampleKind = 0;  // 1: 64-bit samples; 0: 32-bit
  std::unique_ptr<SourceData> storage;
  int64_t chunkCount = 0;
  SourceMisses* misses = nullptr;

  const SourceData* data() const { return data_.load(std::memory_order_acquire); }
  const SourceChunk* chunks() const { return chunks_.load(std::memory_order_acquire); }

 private:
  void take(Source& other);
  void setWhole(std::unique_ptr<SourceData> whole);
  int32_t readChunks(int64_t start, int64_t from, int64_t to, double* left, double* right) const;

  std::atomic<SourceData*> data_{nullptr};
  std::atomic<SourceChunk*> chunks_{nullptr};  // owned array
};

// One view source per element, in order (allocates small records only).
std::vector<Source> makeSourceViews(const std::vector<Audio>& audio);

}  // namespace zent::engine
