// The packet index of an MP4/M4A file's audio track, read from its movie
// box: the codec of the first sample description, the media timescale, the
// codec configuration and the size and file offset of every packet.
//
// Failure sentences (the table is left empty), checked in this order:
//   "the file has no audio track"
//   "the audio track's media header is missing or broken"
//   "the audio track's sample table is missing"
//   "the audio track's chunk offsets are missing"
//   "the audio track has no sample description"
//   "the audio track's sample sizes are broken"
//   "the audio track's chunk offsets are broken"
//   "the audio track's samples per chunk are broken"
//   "the audio track's chunks hold fewer packets than its sample sizes"
// Running out of memory throws std::bad_alloc to the caller.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::decode {

constexpr uint32_t kMaxMp4Packets = 16777216;

struct Mp4SampleTable {
  std::string codec;            // type of the first sample description ("alac", "mp4a", ...)
  uint64_t timescale = 0;       // media timescale, units per second
  uint32_t entryChannels = 0;   // the sound description's channel count
  std::vector<uint8_t> cookie;  // 'alac': the bare 24-byte configuration, when found
  std::vector<uint8_t> esds;    // 'mp4a': the 'esds' payload (version and flags first), when found
  std::vector<uint64_t> offsets;
  std::vector<uint32_t> sizes;
};

bool readMp4SampleTable(const uint8_t* movie, uint64_t length, Mp4SampleTable& table, std::string& error);

}  // namespace zent::engine::decode
