// The packet index of a CAF file holding ALAC or AAC: the stream
// description, the magic cookie, every packet's size, where the packets lie
// and the packet table's valid and priming frames. Only the chunk headers,
// the description, the cookie and the packet table are read (each at most
// 64 MiB); the audio is not.
//
// Failure sentences (the table is left empty), checked in this order:
//   "not a CAF file"
//   "the CAF holds neither ALAC nor AAC"
//   "the CAF's description, packet table or audio is missing or broken"
//   "the CAF's packet table is broken"
//   "the CAF's audio is shorter than its packet table says"
//   "the CAF's ALAC configuration is broken"
// Running out of memory throws std::bad_alloc to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

struct CafPacketTable {
  double sampleRate = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t framesPerPacket = 0;
  std::string format;           // "alac" or "aac "
  std::vector<uint8_t> cookie;  // 'alac': the bare 24-byte configuration; 'aac ': the whole cookie chunk
  std::vector<uint32_t> sizes;
  uint64_t dataOffset = 0;  // file offset of the first packet
  uint64_t dataBytes = 0;   // sum of the packet sizes
  int64_t validFrames = 0;
  int32_t primingFrames = 0;
  int32_t remainderFrames = 0;
};

bool readCafPacketTable(RangeReader& file, CafPacketTable& table, std::string& error);

}  // namespace zent::engine::decode
