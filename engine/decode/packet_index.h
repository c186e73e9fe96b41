// What the ALAC and AAC readers share: the packets of a stream (size and
// file offset, in decoding order), the reservation a packet count may
// make, and copying a decoded packet into the channels.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/decode/caf_packet_table.h"
#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

struct PacketIndex {
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
};

// A CAF's packets lie back to back from its data offset.
PacketIndex cafPackets(CafPacketTable& table);

// Expects min(declared frames, what the file's bytes can carry) and gives
// every channel room for it (roomFor): a forged count reserves nothing it
// cannot fill. Throws std::bad_alloc when that room does not fit in the
// memory left (samplesFit).
void reserveDecodedFrames(DecodedAudio& audio, uint64_t declaredFrames, uint64_t fileBytes);

// The frames of a decoded timeline a reader keeps: [skip, skip + keep).
constexpr int64_t kUnbounded = INT64_MAX / 4;
struct KeptFrames {
  int64_t skip = 0;
  int64_t keep = kUnbounded;
  int64_t decoded = 0;  // frames of the timeline so far
};

// Appends `frames` samples of `source` (planar, one pointer per source
// channel) to the channels, source channel c going to output map[c].
// Only the part inside `kept` is appended; kept.decoded counts every frame.
void appendPlanar(DecodedAudio& audio, const float* const* source, const uint8_t* map, int channels, int64_t frames,
                  KeptFrames& kept);

}  // namespace zent::engine::decode
