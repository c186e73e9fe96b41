// MP4 box walking over bytes already in memory, the movie-box loader and the
// container sniffer shared by the MP4 sample table, the gapless facts, the
// ALAC and AAC readers and the CAF-to-M4A remux.
//
// A box header (big-endian) is a 32-bit size, a four-character type and,
// when the size is 1, a 64-bit size; size 0 runs to the end of the enclosing
// range. A header is valid only when it fits in what remains and its size
// is at least the header's own length and at most what remains. Walking
// stops at the first invalid header.
//
// Runs on the calling thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

// One box: its type and its payload (inside the bytes it was found in).
struct BoxView {
  char type[4] = {};
  const uint8_t* payload = nullptr;
  uint64_t length = 0;

  bool is(const char* tag) const;
};

// The box at `cursor` (which must not pass `end`), moving the cursor past
// it; none when its header is invalid.
std::optional<BoxView> nextBox(const uint8_t*& cursor, const uint8_t* end);

// The first box of `type` among the boxes of the range.
std::optional<BoxView> findBox(const uint8_t* data, uint64_t length, const char* type);

// Descends from the container's payload through one box per type, each the
// first of its type at its level.
std::optional<BoxView> findBoxPath(const BoxView& container, std::initializer_list<const char*> types);

// The first top-level 'trak' of the movie payload whose mdia/hdlr (at least
// 12 bytes) names the handler 'soun'.
std::optional<BoxView> findSoundTrack(const uint8_t* movie, uint64_t length);

// An 'mvhd' or 'mdhd' payload. Version 1: timescale at 20, 64-bit duration
// at 24 (needs 32 bytes); other versions: timescale at 12, 32-bit duration
// at 16 (needs 20). A duration of all bits set (or, in 64 bits, any with the
// top bit set) reads as 0.
bool readMediaHeader(const uint8_t* payload, uint64_t length, uint64_t& timescale, uint64_t& duration);

enum class Container { kCaf = 0, kMp4 = 1, kOther = 2 };

// 'caff' at 0: CAF; else 'ftyp' at 4: MP4; else (or a failed read) other.
Container sniffContainer(RangeReader& file);

// The payload of the file's top-level 'moov' box. False when the walk meets
// an invalid header or a failed read, when 4096 top-level boxes hold no
// 'moov', or when its payload exceeds 64 MiB.
bool readMoovPayload(RangeReader& file, std::vector<uint8_t>& payload);

constexpr uint64_t kMaxTableBytes = 67108864;  // movie payload, CAF cookie and packet table

}  // namespace zent::engine::decode
