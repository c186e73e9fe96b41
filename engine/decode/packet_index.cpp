/*
 * Turns a CAF's packet table into file offsets, reserves channel memory within what the file can
 * carry, and trims decoded packets to the frames a reader keeps.
 */
#include "engine/decode/packet_index.h"

#include <algorithm>
#include <cstdint>
#include <new>

#include "shared/audio/large_pages.h"

namespace zent::engine::decode {

namespace {

// Decoded float bytes per byte of file beyond which a declared length is
// not believed before the frames arrive (AAC at 32 kb/s per channel).
constexpr uint64_t kMaxExpansion = 64;

}  // namespace

PacketIndex cafPackets(CafPacketTable& table) {
  PacketIndex index;
  index.sizes = std::move(table.sizes);
  index.offsets.resize(index.sizes.size());
  // Each offset is the sum of the sizes before it: sizes 100 and 120 from 4096 give 4096 and 4196.
  uint64_t at = table.dataOffset;
  for (size_t i = 0; i < index.sizes.size(); ++i) {
    index.offsets[i] = at;
    at += index.sizes[i];
  }
  return index;
}

void reserveDecodedFrames(DecodedAudio& audio, uint64_t declaredFrames, uint64_t fileBytes) {
  if (audio.channels.empty()) return;
  // A file of 1,000,000 bytes with 2 channels carries at most 500,000 * 64 / 4 = 8,000,000 frames.
  const uint64_t carried = fileBytes / audio.channels.size() * kMaxExpansion / sizeof(float);
  const uint64_t frames = std::min({declaredFrames, carried, uint64_t{2147483648u}});
  if (!samplesFit(audio.channels.size(), roomFor(audio, frames))) throw std::bad_alloc();
  audio.expected = frames;
  for (std::vector<float>& channel : audio.channels) {
    channel.reserve(roomFor(audio, frames));
    preferLargePages(channel);
  }
}

void appendPlanar(DecodedAudio& audio, const float* const* source, const uint8_t* map, int channels, int64_t frames,
                  KeptFrames& kept) {
  const int64_t end = kept.skip + std::min(kept.keep, kUnbounded);  // skip is at most kUnbounded
  // With skip 2112, 2048 frames decoded and 1024 arriving, from is 64 and 960 frames are kept; the
  // two packets before gave from = to = 1024 and added nothing.
  const int64_t from = std::clamp<int64_t>(kept.skip - kept.decoded, 0, frames);
  const int64_t to = std::clamp<int64_t>(end - kept.decoded, from, frames);
  kept.decoded += frames;
  for (int c = 0; c < channels; ++c) {
    std::vector<float>& out = audio.channels[map[c]];
    out.insert(out.end(), source[c] + from, source[c] + to);
  }
}

}  // namespace zent::engine::decode
