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

// Gives every channel room for min(declared frames, what the file's bytes
// can carry): a forged count reserves nothing it cannot fill.
void reserveDecodedFrames(DecodedAudio& audio, uint64_t declaredFrames, uint64_t fileBytes);

// Appends `frames` samples of `source` (planar, one pointer per source
// channel) to the channels, source channel c going to output map[c].
void appendPlanar(DecodedAudio& audio, const float* const* source, const uint8_t* map, int channels, int64_t frames);

}  // namespace zent::engine::decode
