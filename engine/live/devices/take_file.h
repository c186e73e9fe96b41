// Take files: the Broadcast Wave header of a recorded take (RIFF, turning
// into RF64 past 4 GiB), its sample data, and the folding of text into the
// header's fixed ASCII fields.
//
// The header is 690 bytes for 24-bit files and 704 for 32-bit float files,
// so data byte n lies at file offset headerBytes + n. Pure functions; any
// thread may call them; they allocate only their output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zent::engine::live {

struct TakeHeaderInfo {
  std::string description;  // UTF-8, folded into the bext Description
  std::string originator;   // folded into the bext Originator
  int64_t dateMs = 0;       // ms since the epoch: reference, date and time
};

constexpr int kTakeHeaderBytes24 = 690;
constexpr int kTakeHeaderBytes32 = 704;
inline int takeHeaderBytes(int bits) { return bits == 32 ? kTakeHeaderBytes32 : kTakeHeaderBytes24; }

// The whole header for a file holding dataBytes of samples; a time
// reference below 1 is written as 0.
std::vector<uint8_t> buildTakeHeader(int channels, int rate, int bits, uint64_t dataBytes, const TakeHeaderInfo& info,
                                     int64_t timeReference);

// Appends interleaved frames: 32 bits as the floats themselves, 24 bits as
// floor(x * 2^23 + 0.5) clamped (NaN as 0), little-endian.
void appendPcm(const float* const* channels, int channelCount, int frames, int bits, std::vector<uint8_t>& out);

// The 24-bit sample value of x as appendPcm stores it.
int32_t pcm24Value(double x);

// Writes text into [offset, offset + width), one byte per character:
// printable ASCII as itself, anything else "?", a character beyond the
// Basic Multilingual Plane "??". No terminator.
void putFixedAscii(std::vector<uint8_t>& buffer, size_t offset, const std::string& text, size_t width);

// Strict UTF-8 (no over-long forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8(const std::string& text);

// The value in base 36 ("0"-"9", "A"-"Z"), most significant digit first;
// "0" for values below 1.
std::string base36Text(int64_t value);

}  // namespace zent::engine::live
