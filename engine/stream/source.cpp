/*
 * Stores a clip's samples as whole arrays or as a table of chunks and copies ranges of them out as
 * two channels of doubles. Taking over, adopting or viewing whole audio ends in setWhole, which
 * publishes the pointer that read looks at first; when it is null, read falls through to the chunk
 * table. A loader fills and empties chunks through publishChunk and evictChunk, and each chunk's
 * atomic state keeps its block alive during a copy. Chunk blocks are raw memory with one owner at
 * a time, handed over by atomic exchange.
 */
#include "engine/stream/source.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace zent::engine {

namespace {

template <typename S>
void copyFrames(const S* from, int64_t n, double* to) {
  for (int64_t i = 0; i < n; ++i) to[i] = static_cast<double>(from[i]);
}

// An empty range writes nothing, so read can pass its bounds without testing them.
void zero(double* to, int64_t from, int64_t until) {
  for (int64_t i = from; i < until; ++i) to[i] = 0.0;
}

// Copies n frames of channel 0 (and 1) from planar samples s at `at`.
template <typename S>
void copyPair(const S* const* s, int32_t channels, int64_t at, int64_t n, double* left, double* right) {
  copyFrames(s[0] + at, n, left);
  copyFrames(s[channels > 1 ? 1 : 0] + at, n, right);
}

}  // namespace

bool SourceData::allocate(int32_t channels, int64_t count, bool wide) {
  // Both sample widths are dropped first, so a change of width leaves no stale channel pointer
  // behind.
  for (int c = 0; c < 2; ++c) {
    floatSamples[c].reset();
    doubleSamples[c].reset();
    std::vector<double>().swap(channelVectors[c]);
    floatChannels[c] = nullptr;
    doubleChannels[c] = nullptr;
  }
  frames = std::max<int64_t>(count, 0);
  const size_t size = static_cast<size_t>(std::max<int64_t>(frames, 1));
  bool ok = true;
  for (int c = 0; c < std::min(channels, 2) && ok; ++c) {
    if (wide) {
      doubleSamples[c].reset(new (std::nothrow) double[size]);
      doubleChannels[c] = doubleSamples[c].get();
      ok = doubleChannels[c] != nullptr;
    } else {
      floatSamples[c].reset(new (std::nothrow) float[size]);
      floatChannels[c] = floatSamples[c].get();
      ok = floatChannels[c] != nullptr;
    }
  }
  // The call with no channels allocates nothing and so ends there; it frees a first channel that
  // succeeded before the second failed and sets frames to 0.
  if (!ok) allocate(0, 0, false);
  return ok;
}

int64_t SourceData::bytesHeld() const {
  int64_t bytes = 0;
  for (int c = 0; c < 2; ++c) {
    // Owned storage is what counts, so a view, which sets the channel pointers alone, reports 0.
    // Stereo 32-bit audio of 1000 frames gives 8000.
    if (floatSamples[c]) bytes += 4 * frames;
    if (doubleSamples[c]) bytes += 8 * frames;
    bytes += 8 * static_cast<int64_t>(channelVectors[c].size());
  }
  return bytes;
}

Source::Source(Audio&& audio) {
  const size_t taken = std::min<size_t>(audio.channels.size(), 2);
  auto whole = std::make_unique<SourceData>();
  int64_t length = 0;
  for (size_t c = 0; c < taken; ++c) {
    whole->channelVectors[c] = std::move(audio.channels[c]);
    // The pointer is taken after the move, from the vector that now owns the buffer.
    whole->doubleChannels[c] = whole->channelVectors[c].data();
    const int64_t n = static_cast<int64_t>(whole->channelVectors[c].size());
    length = c == 0 ? n : std::min(length, n);  // never read past the shorter channel
  }
  whole->frames = length;
  rate = audio.rate;
  channels = static_cast<int32_t>(taken);
  frames = length;
  sampleKind = 1;
  setWhole(std::move(whole));
  audio.rate = 0;
  audio.channels.clear();
  audio.channels.shrink_to_fit();
  audio.channelMask = 0;
}

Source Source::view(const Audio& audio) {
  Source source;
  const size_t viewed = std::min<size_t>(audio.channels.size(), 2);
  auto whole = std::make_unique<SourceData>();
  int64_t length = 0;
  for (size_t c = 0; c < viewed; ++c) {
    whole->doubleChannels[c] = audio.channels[c].data();
    const int64_t n = static_cast<int64_t>(audio.channels[c].size());
    length = c == 0 ? n : std::min(length, n);
  }
  whole->frames = length;
  source.rate = audio.rate;
  source.channels = static_cast<int32_t>(viewed);
  source.frames = length;
  source.sampleKind = 1;
  source.setWhole(std::move(whole));
  return source;
}

Source Source::view(const Source& whole) {
  Source source;
  const SourceData* data = whole.data();
  if (data == nullptr) return source;
  auto shared = std::make_unique<SourceData>();
  for (int c = 0; c < 2; ++c) {
    shared->floatChannels[c] = data->floatChannels[c];
    shared->doubleChannels[c] = data->doubleChannels[c];
  }
  shared->frames = data->frames;
  source.rate = whole.rate;
  source.channels = whole.channels;
  source.frames = whole.frames;
  source.sampleKind = whole.sampleKind;
  source.setWhole(std::move(shared));
  return source;
}

Source::Source(Source&& other) noexcept { take(other); }

Source& Source::operator=(Source&& other) noexcept {
  if (this != &other) {
    clear();
    take(other);
  }
  return *this;
}

Source::~Source() { clear(); }

// Overwrites the members without freeing what they held, so the target must be new or cleared, as
// it is in both callers. The SourceData keeps its heap address when storage moves, so the
// published pointer stays valid.
void Source::take(Source& other) {
  rate = other.rate;
  channels = other.channels;
  frames = other.frames;
  sampleKind = other.sampleKind;
  storage = std::move(other.storage);
  chunkCount = other.chunkCount;
  misses = other.misses;
  data_.store(other.data_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
  chunks_.store(other.chunks_.exchange(nullptr, std::memory_order_acq_rel), std::memory_order_release);
  other.rate = 0;
  other.channels = 0;
  other.frames = 0;
  other.sampleKind = 0;
  other.chunkCount = 0;
  other.misses = nullptr;
}

void Source::setWhole(std::unique_ptr<SourceData> whole) {
  storage = std::move(whole);
  data_.store(storage.get(), std::memory_order_release);
}

void Source::clear() {
  data_.store(nullptr, std::memory_order_release);
  storage.reset();
  if (SourceChunk* table = chunks_.exchange(nullptr, std::memory_order_acq_rel)) {
    // A table has at least one entry even when chunkCount is 0, hence the max; chunkCount must
    // keep its old value until the blocks are freed.
    for (int64_t i = 0; i < std::max<int64_t>(chunkCount, 1); ++i) {
      freeChunkBlock(table[i].samples.exchange(nullptr, std::memory_order_acq_rel));
    }
    delete[] table;
  }
  rate = 0;
  channels = 0;
  frames = 0;
  sampleKind = 0;
  chunkCount = 0;
  misses = nullptr;
}

void Source::reset(int32_t newRate, int32_t newChannels, int64_t newFrames, uint8_t newKind) {
  clear();
  rate = newRate;
  channels = newChannels;
  frames = newFrames;
  sampleKind = newKind;
}

bool Source::makeChunkTable(SourceMisses* counters) {
  // Rounds up: 8193 frames need (8193 + 8191) / 8192 = 2 chunks.
  const int64_t count = frames > 0 ? (frames + kChunkFrames - 1) / kChunkFrames : 0;
  // The new table is allocated before the old one is touched, so a failure leaves the source as it
  // was.
  SourceChunk* table = new (std::nothrow) SourceChunk[static_cast<size_t>(std::max<int64_t>(count, 1))];
  if (table == nullptr) return false;
  SourceChunk* old = chunks_.exchange(nullptr, std::memory_order_acq_rel);
  if (old != nullptr) {
    for (int64_t i = 0; i < std::max<int64_t>(chunkCount, 1); ++i) {
      freeChunkBlock(old[i].samples.exchange(nullptr, std::memory_order_acq_rel));
    }
    delete[] old;
  }
  chunkCount = count;
  misses = counters;
  chunks_.store(table, std::memory_order_release);
  return true;
}

void Source::adoptData(std::unique_ptr<SourceData>& whole) {
  if (storage || !whole) return;
  setWhole(std::move(whole));
}

int64_t Source::bytesHeld() const {
  const SourceData* whole = data();
  return whole != nullptr ? whole->bytesHeld() : 0;
}

void* Source::makeChunkBlock() const { return allocateChunkBlock(channels, sampleKind); }

void* Source::allocateChunkBlock(int32_t channels, uint8_t sampleKind) {
  // Room for full planes: stereo 64-bit samples take 2 * 8192 * 8 = 131072 bytes, and zero
  // channels are sized as one.
  const size_t bytes = static_cast<size_t>(std::max(channels, 1)) * kChunkFrames * (sampleKind == 1 ? 8 : 4);
  void* block = ::operator new(bytes, std::nothrow);
  if (block != nullptr) std::memset(block, 0, bytes);
  return block;
}

void Source::freeChunkBlock(void* block) {
  if (block != nullptr) ::operator delete(block);
}

bool Source::publishChunk(int64_t index, void* block) {
  SourceChunk* table = chunks_.load(std::memory_order_acquire);
  // The block belongs to this call whatever the result, so the caller must not use it after a
  // refusal. A negative state means loaded and perhaps pinned, and such a block must not be
  // replaced under a reader.
  if (table == nullptr || index < 0 || index >= chunkCount || block == nullptr ||
      table[index].state.load(std::memory_order_acquire) < 0) {
    freeChunkBlock(block);
    return false;
  }
  // Relaxed order is enough here, since the release store of the state below makes the block
  // visible to a reader that pins it.
  freeChunkBlock(table[index].samples.exchange(block, std::memory_order_relaxed));
  table[index].state.store(SourceChunk::kLoaded, std::memory_order_release);
  return true;
}

bool Source::evictChunk(int64_t index) {
  SourceChunk* table = chunks_.load(std::memory_order_acquire);
  if (table == nullptr || index < 0 || index >= chunkCount) return false;
  int32_t expected = SourceChunk::kLoaded;
  // A single reader makes the state kLoaded + 1 and the exchange fails. Once the state is 0 no
  // further reader can pin the chunk, so its block can be freed.
  if (!table[index].state.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) return false;
  freeChunkBlock(table[index].samples.exchange(nullptr, std::memory_order_acq_rel));
  return true;
}

int32_t Source::read(int64_t start, int32_t count, double* left, double* right) const {
  if (count <= 0) return 0;
  // lead and tail bound the part of the output that lies inside the source. With 50 frames, start
  // -100 and count 256, lead is 100 and tail 150. A start past the end gives tail = lead, so the
  // whole output is zeroed.
  int64_t lead = start < 0 ? std::min<int64_t>(-start, count) : 0;
  int64_t tail = start + count <= frames ? count : std::max<int64_t>(frames - start, lead);
  if (channels == 0) lead = tail = count;
  zero(left, 0, lead);
  zero(right, 0, lead);
  zero(left, tail, count);
  zero(right, tail, count);
  if (tail - lead <= 0) return 0;
  const SourceData* whole = data();
  if (whole != nullptr) {
    const int64_t at = start + lead;
    if (sampleKind == 1) {
      copyPair(whole->doubleChannels, channels, at, tail - lead, left + lead, right + lead);
    } else {
      copyPair(whole->floatChannels, channels, at, tail - lead, left + lead, right + lead);
    }
    return 0;
  }
  return readChunks(start, lead, tail, left, right);
}

int32_t Source::readChunks(int64_t start, int64_t from, int64_t to, double* left, double* right) const {
  SourceChunk* table = chunks_.load(std::memory_order_acquire);
  // Without a table the whole range counts as missed in the result, but the shared counters are
  // left alone.
  if (table == nullptr) {
    zero(left, from, to);
    zero(right, from, to);
    return static_cast<int32_t>(to - from);
  }
  int64_t missed = 0;
  for (int64_t p = from; p < to;) {
    // read has cut off negative frames, so shift and mask split f exactly: frame 8190 is chunk 0,
    // offset 8190, and gives at most 2 frames before the next chunk.
    const int64_t f = start + p;
    const int64_t index = f >> kChunkShift;
    const int64_t offset = f & (kChunkFrames - 1);
    const int64_t n = std::min(kChunkFrames - offset, to - p);
    bool copied = false;
    if (index < chunkCount) {
      SourceChunk& chunk = table[index];
      int32_t state = chunk.state.load(std::memory_order_relaxed);
      // A failed exchange reloads state, so the loop ends either with a pin or when the chunk
      // turns out to be empty. After a successful exchange state still holds the old negative
      // value, which the test below relies on.
      while (state < 0 &&
             !chunk.state.compare_exchange_weak(state, state + 1, std::memory_order_acquire, std::memory_order_relaxed)) {
      }
      if (state < 0) {
        const void* block = chunk.samples.load(std::memory_order_relaxed);
        if (sampleKind == 1) {
          const double* s = static_cast<const double*>(block);
          // For a mono block the second pointer lies just past the end; copyPair then uses plane 0
          // for both outputs.
          const double* planes[2] = {s, s + kChunkFrames};
          copyPair(planes, channels, offset, n, left + p, right + p);
        } else {
          const float* s = static_cast<const float*>(block);
          const float* planes[2] = {s, s + kChunkFrames};
          copyPair(planes, channels, offset, n, left + p, right + p);
        }
        // Unpins after the copy; release order lets a later eviction free the block knowing these
        // reads are done.
        chunk.state.fetch_sub(1, std::memory_order_release);
        copied = true;
      }
    }
    if (!copied) {
      zero(left, p, p + n);
      zero(right, p, p + n);
      missed += n;
    }
    p += n;
  }
  if (missed > 0 && misses != nullptr) {
    misses->frames.fetch_add(missed, std::memory_order_relaxed);
    misses->reads.fetch_add(1, std::memory_order_relaxed);
  }
  return static_cast<int32_t>(missed);
}

std::vector<Source> makeSourceViews(const std::vector<Audio>& audio) {
  std::vector<Source> views;
  views.reserve(audio.size());
  for (const Audio& a : audio) views.push_back(Source::view(a));
  return views;
}

}  // namespace zent::engine
