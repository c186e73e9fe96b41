// Apple Lossless configuration and packet checks that the ALAC reader makes
// itself before a packet reaches the decoder (libav_decoder.h).
//
// The configuration is the 24-byte big-endian magic cookie: frame length
// (1 to 65536), compatible version (0), bit depth (16, 20, 24 or 32), Rice
// limit (1 to 31), channel count (1 to 8) and sample rate (0: the
// container's applies); the other fields are not bounded.
//
// A packet is a series of elements: single channel (tag 0), channel pair
// (1), LFE (3), data stream (4), fill (6), end (7). The walk reads element
// headers bit by bit and follows fill, data-stream and verbatim (escaped)
// elements to their ends; a compressed element can only be passed by
// decoding it, so the walk stops at the first one. Every channel element
// it sees must fit the channel count, have a zero 12-bit field, a legal
// shift, and one frame count for the whole packet (1 to the frame length).
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine::decode {

struct AlacConfig {
  uint32_t frameLength = 0;
  uint8_t bitDepth = 0;
  uint8_t channels = 0;
  uint32_t sampleRate = 0;
  std::array<uint8_t, 24> bytes{};
};

// False when fewer than 24 bytes or a field is out of bounds.
bool parseAlacConfig(const uint8_t* cookie, size_t size, AlacConfig& config);

// The 36-byte 'alac' atom (size, type, version and flags, configuration)
// that libavcodec takes as its configuration. The rate field, which does
// not change the decoding, is given as 48,000 when the file's is out of the
// range libavcodec opens.
std::array<uint8_t, 36> alacAtom(const AlacConfig& config);

// The packet's frame count from its first channel element, after checking
// the elements the walk can see; 0 when the packet is malformed. The
// decoder takes no fill or data-stream elements: when the walk passed any,
// `withoutExtras` receives the packet without them (else it is emptied).
uint32_t alacPacketFrames(const AlacConfig& config, const uint8_t* packet, uint32_t bytes,
                          std::vector<uint8_t>& withoutExtras);

// The output channel (WAVE order) of each ALAC channel position, by count.
extern const std::array<std::array<uint8_t, 8>, 9> kAlacChannelMap;

}  // namespace zent::engine::decode
