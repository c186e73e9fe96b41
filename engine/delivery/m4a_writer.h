// Files around bare AAC-LC packets of 1024 frames: the M4A delivery file
// (one audio track, an edit list and an "iTunSMPB" comment stating the
// priming and the end padding, iTunes-style tags) and a raw ADTS stream (a
// 7-byte header before each packet, no CRC). Built whole in memory; pure,
// any thread.
//
// Failure sentences of writeM4a:
//   "AAC cannot state a rate of R Hz with C channels"
//   "the AAC packets do not hold the audio and its priming"
//   "an AAC file holds at most 4 GB"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/tag_set.h"

namespace zent::engine {

using AacPackets = std::vector<std::vector<uint8_t>>;

struct AacStream {
  int32_t rate = 0;      // Hz: the time scale of movie and media
  int32_t channels = 0;  // channel configuration, 1 to 7
  AacPackets packets;    // raw data blocks of 1024 frames each, in order
  int64_t priming = 0;   // decoded frames before the audio
  int64_t frames = 0;    // the audio's length
};

// The sampling-frequency index of ISO/IEC 14496-3, or -1.
int32_t aacSampleRateIndex(int32_t rate);

// The M4A file into `out` (emptied first).
bool writeM4a(const AacStream& stream, const TagSet& tags, const std::string& encoderText, std::vector<uint8_t>& out,
              std::string& error);

// Each packet behind its ADTS header; index 15 for a rate without one.
std::vector<uint8_t> makeAdtsStream(const AacPackets& packets, int32_t rate, int32_t channels);

}  // namespace zent::engine
