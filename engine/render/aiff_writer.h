// AIFF and AIFF-C delivery files, converted from the WAV encoder's bytes.
//
// Integer samples (16 or 24 bits) give "AIFF", float samples (32 or 64 bits)
// an AIFF-C file ("AIFC", "fl32" or "fl64"). The samples are copied with
// their bytes reversed, never re-quantised. The release title, artist and
// copyright go into "NAME", "AUTH" and "(c) " text chunks; a non-empty ID3v2
// tag into a last "ID3 " chunk. Every odd-length chunk body is followed by
// its pad byte. The output is reserved at its exact size before anything is
// copied. Pure; any thread.
//
// Failure sentences:
//   the WAV view reader's message ("not a WAV file")
//   "AIFF is written from 16 or 24-bit integer or 32 or 64-bit float samples"
//   "an AIFF file cannot hold more than 4 GB of audio: choose WAV (written as RF64 past 4 GB) or FLAC"
//   "not enough memory to write the file"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/render/delivery.h"

namespace zent::engine {

bool writeAiff(const std::vector<uint8_t>& wav, const TagSet& tags, const std::vector<uint8_t>& id3Tag,
               std::vector<uint8_t>& out, std::string& error);

// writeAiff with the FORM size from which a file is refused (2^32 for
// deliveries); smaller limits let the refusal be checked on small data.
bool writeAiffWithLimit(const std::vector<uint8_t>& wav, const TagSet& tags, const std::vector<uint8_t>& id3Tag,
                        std::vector<uint8_t>& out, std::string& error, uint64_t formLimit);

// One text chunk: printable ASCII kept, UTF-8 continuation bytes dropped,
// every other byte a "?". Empty when nothing remains.
void aiffTextChunk(std::vector<uint8_t>& out, const char* id, const std::string& text);

// The 80-bit IEEE extended form of a whole rate, ten bytes.
void appendExtendedRate(std::vector<uint8_t>& out, uint32_t rate);

}  // namespace zent::engine
