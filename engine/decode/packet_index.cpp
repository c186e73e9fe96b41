#include "engine/decode/packet_index.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace zent::engine::decode {

namespace {

constexpr uintptr_t kHugePage = 2u << 20;

// Asks for huge pages over a large channel buffer: filling it then takes a
// few hundred page faults instead of hundreds of thousands.
void preferHugePages(std::vector<float>& channel) {
  const uintptr_t start = (reinterpret_cast<uintptr_t>(channel.data()) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(channel.data() + channel.capacity())) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
}

// Decoded float bytes per byte of file beyond which a declared length is
// not believed before the frames arrive (AAC at 32 kb/s per channel).
constexpr uint64_t kMaxExpansion = 64;

}  // namespace

PacketIndex cafPackets(CafPacketTable& table) {
  PacketIndex index;
  index.sizes = std::move(table.sizes);
  index.offsets.resize(index.sizes.size());
  uint64_t at = table.dataOffset;
  for (size_t i = 0; i < index.sizes.size(); ++i) {
    index.offsets[i] = at;
    at += index.sizes[i];
  }
  return index;
}

void reserveDecodedFrames(DecodedAudio& audio, uint64_t declaredFrames, uint64_t fileBytes) {
  if (audio.channels.empty()) return;
  const uint64_t carried = fileBytes / audio.channels.size() * kMaxExpansion / sizeof(float);
  const uint64_t frames = std::min({declaredFrames, carried, uint64_t{2147483648u}});
  audio.expected = frames;
  for (std::vector<float>& channel : audio.channels) {
    channel.reserve(roomFor(audio, frames));
    preferHugePages(channel);
  }
}

void appendPlanar(DecodedAudio& audio, const float* const* source, const uint8_t* map, int channels, int64_t frames,
                  KeptFrames& kept) {
  const int64_t end = kept.skip + std::min(kept.keep, kUnbounded);  // skip is at most kUnbounded
  const int64_t from = std::clamp<int64_t>(kept.skip - kept.decoded, 0, frames);
  const int64_t to = std::clamp<int64_t>(end - kept.decoded, from, frames);
  kept.decoded += frames;
  for (int c = 0; c < channels; ++c) {
    std::vector<float>& out = audio.channels[map[c]];
    out.insert(out.end(), source[c] + from, source[c] + to);
  }
}

}  // namespace zent::engine::decode
