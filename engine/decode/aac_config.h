// The AAC stream's kind from its MPEG-4 elementary stream descriptor (the
// 'esds' box of an 'mp4a' sample entry, or a CAF's magic cookie) or from
// its first ADTS header, and the AudioSpecificConfig the decoder takes.
//
// Format IDs by audio object type: 2 (AAC LC) "aac ", 5 (SBR) "aach",
// 29 (PS) "aacp"; an MPEG-2 AAC LC stream counts as object type 2. Any
// other stream (MP3 in MP4, AAC Main, ...) gives an empty ID.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::decode {

struct AacStreamConfig {
  uint8_t objectTypeIndication = 0;   // the decoder configuration's object type (0x40: MPEG-4 audio)
  int audioObjectType = 0;            // from the AudioSpecificConfig; 0 when unknown
  std::vector<uint8_t> specificConfig;  // the AudioSpecificConfig bytes
};

// Reads an ES descriptor (tag 3) at the start of `data`; false when it or
// its decoder configuration is missing or broken.
bool parseEsDescriptor(const uint8_t* data, size_t size, AacStreamConfig& config);

// The same after the 4 bytes of version and flags of an 'esds' payload.
bool parseEsdsPayload(const uint8_t* data, size_t size, AacStreamConfig& config);

// "aac ", "aach", "aacp" or empty.
std::string aacFormatId(const AacStreamConfig& config);

// The audio object type of an ADTS header (profile + 1).
int adtsObjectType(const uint8_t* header);

}  // namespace zent::engine::decode
