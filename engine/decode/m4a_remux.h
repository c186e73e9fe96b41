// CAF holding ALAC or AAC to M4A without decoding: the M4A's 'ftyp' and
// 'moov' boxes and its 'mdat' header, to be followed by the CAF's packet
// bytes copied unchanged (dataBytes bytes from dataOffset of the CAF). All
// packets form one chunk that starts right after the header. An AAC
// stream's priming and valid frames go into an edit list, so the M4A keeps
// the CAF's gapless trim.
//
// Fails with the sentences of readCafPacketTable (caf_packet_table.h);
// running out of memory throws std::bad_alloc to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"
#include "engine/decode/mp4_gapless.h"

namespace zent::engine::decode {

struct M4aRemux {
  std::vector<uint8_t> header;  // 'ftyp', 'moov', the 'mdat' header
  uint64_t dataOffset = 0;      // first packet's offset in the CAF
  uint64_t dataBytes = 0;       // all packets' bytes; the 'mdat' payload
  std::string format;           // "alac" or "aac "
  GaplessInfo gapless;          // from the CAF's packet table, in frames (timescale 0)
};

// Payloads of this many bytes or more get 'co64' and a 64-bit 'mdat' size.
constexpr uint64_t kM4aWideData = 0xFFFFF000u;

bool remuxCafToM4a(RangeReader& caf, M4aRemux& out, std::string& error, uint64_t wideData = kM4aWideData);

}  // namespace zent::engine::decode
