/*
 * Rebuilds a WAV image around unchanged audio bytes: one pass over the input's chunks finds the
 * parts to keep, then the new file is laid out from sizes worked out beforehand. The pass leaves
 * pointers into the input rather than copies, so the input must stay unchanged until the last copy
 * and must not be the same vector as the output. Every size is settled before the first byte is
 * written, because the header carries the total and the RF64 layout adds to it.
 */
#include "engine/render/wav_delivery.h"

#include <cstring>

#include "engine/foundations/audio/wav_writer.h"

namespace zent::engine {
namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

uint64_t le64(const uint8_t* p) { return le32(p) | static_cast<uint64_t>(le32(p + 4)) << 32; }

void appendLe64(std::vector<uint8_t>& out, uint64_t v) {
  appendLe32(out, static_cast<uint32_t>(v));
  appendLe32(out, static_cast<uint32_t>(v >> 32));
}

bool fail(std::string& error, const char* message) {
  error = message;
  return false;
}

// The chunks of the input that the output keeps.
struct WavParts {
  bool rf64 = false;
  const uint8_t* fmt = nullptr;
  uint32_t fmtSize = 0;
  const uint8_t* fact = nullptr;
  uint32_t factSize = 0;
  const uint8_t* data = nullptr;
  uint64_t dataSize = 0;
};

// Stops at the first "data" chunk, so "fmt " has to come before it and chunks after it are not
// kept. If "fmt " or "fact" repeats, the last one before the data counts.
bool walk(const std::vector<uint8_t>& wav, WavParts& parts, std::string& error) {
  const uint64_t total = wav.size();
  const uint8_t* b = wav.data();
  if (total < 12 || (std::memcmp(b, "RIFF", 4) != 0 && std::memcmp(b, "RF64", 4) != 0) ||
      std::memcmp(b + 8, "WAVE", 4) != 0)
    return fail(error, "not a WAV file");
  // 12 header bytes and 8 for the first chunk's id and size; with the check at the foot of the
  // loop this keeps p + 8 <= total for each chunk header read.
  if (total < 20) return fail(error, "a WAV without its fmt or data");
  parts.rf64 = std::memcmp(b, "RF64", 4) == 0;
  uint64_t ds64Data = 0;
  uint64_t p = 12;
  for (;;) {
    const uint8_t* id = b + p;
    const uint32_t size = le32(b + p + 4);
    if (std::memcmp(id, "data", 4) == 0) {
      // In RF64 an all-ones size refers to the 64-bit size in "ds64", which must therefore have
      // been passed already.
      const uint64_t d = parts.rf64 && size == 0xFFFFFFFFu ? ds64Data : size;
      // Subtracting on the right cannot wrap, while adding a huge d to p could.
      if (d > total - p - 8) return fail(error, "the WAV's data runs past its end");
      if (!parts.fmt) return fail(error, "a WAV without its fmt or data");
      parts.data = b + p + 8;
      parts.dataSize = d;
      return true;
    }
    if (size > total - p - 8) return fail(error, "a WAV chunk runs past its end");
    // The body starts at p + 8 with the 64-bit RIFF size, so the data size lies at p + 16.
    if (std::memcmp(id, "ds64", 4) == 0 && size >= 16 && p + 24 <= total) ds64Data = le64(b + p + 16);
    if (std::memcmp(id, "fmt ", 4) == 0 && size >= 16) {
      parts.fmt = b + p + 8;
      parts.fmtSize = size;
    }
    if (std::memcmp(id, "fact", 4) == 0) {
      parts.fact = b + p + 8;
      parts.factSize = size;
    }
    // Chunks start on even offsets: a size of 5 advances p by 8 + 5 + 1 = 14. The sum is 64-bit,
    // so a size near 2^32 does not wrap.
    p += 8 + static_cast<uint64_t>(size) + (size & 1u);
    if (p + 8 > total) return fail(error, "a WAV without its fmt or data");
  }
}

uint64_t padded(uint64_t n) { return n + (n & 1u); }

void appendChunk(std::vector<uint8_t>& out, const char* id, const uint8_t* body, uint32_t size) {
  appendFourCC(out, id);
  appendLe32(out, size);
  out.insert(out.end(), body, body + size);
  if (size & 1u) out.push_back(0);
}

}  // namespace

bool rewrapWavWithLimit(const std::vector<uint8_t>& wav, const std::vector<Chunk>& leading,
                        const std::vector<Chunk>& trailing, std::vector<uint8_t>& out, std::string& error,
                        uint64_t rf64From) {
  WavParts parts;
  if (!walk(wav, parts, error)) return false;
  uint64_t leadingBytes = 0, trailingBytes = 0;
  for (const Chunk& c : leading) leadingBytes += c.size();
  for (const Chunk& c : trailing) trailingBytes += c.size();
  const uint64_t d = parts.dataSize;
  const bool padData = (d & 1u) && !trailing.empty();
  // Counts all that follows the first 8 bytes. A 16-byte "fmt " and 100 data bytes alone give 4 +
  // 24 + 8 + 100 = 136, a file of 144 bytes.
  uint64_t riff = 4 + leadingBytes + 8 + padded(parts.fmtSize) + (parts.fact ? 8 + padded(parts.factSize) : 0) + 8 +
                  d + (padData ? 1 : 0) + trailingBytes;
  const bool rf64 = parts.rf64 || riff >= rf64From;
  // The "ds64" chunk: 8 header bytes and a body of 28.
  if (rf64) riff += 36;
  out.clear();
  try {
    out.reserve(riff + 8);
  } catch (const std::bad_alloc&) {
    return fail(error, "not enough memory to write the file");
  }
  appendFourCC(out, rf64 ? "RF64" : "RIFF");
  appendLe32(out, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(riff));
  appendFourCC(out, "WAVE");
  if (rf64) {
    // Within bounds because walk takes no "fmt " shorter than 16 bytes. A zero block align gives a
    // sample count of 0 instead of a division by zero.
    const uint16_t blockAlign = static_cast<uint16_t>(parts.fmt[12] | parts.fmt[13] << 8);
    appendFourCC(out, "ds64");
    appendLe32(out, 28);
    appendLe64(out, riff);
    appendLe64(out, d);
    appendLe64(out, blockAlign ? d / blockAlign : 0);
    appendLe32(out, 0);
  }
  for (const Chunk& c : leading) out.insert(out.end(), c.begin(), c.end());
  appendChunk(out, "fmt ", parts.fmt, parts.fmtSize);
  if (parts.fact) appendChunk(out, "fact", parts.fact, parts.factSize);
  appendFourCC(out, "data");
  appendLe32(out, rf64 ? 0xFFFFFFFFu : static_cast<uint32_t>(d));
  out.insert(out.end(), parts.data, parts.data + d);
  if (padData) out.push_back(0);
  for (const Chunk& c : trailing) out.insert(out.end(), c.begin(), c.end());
  return true;
}

bool rewrapWav(const std::vector<uint8_t>& wav, const std::vector<Chunk>& leading,
               const std::vector<Chunk>& trailing, std::vector<uint8_t>& out, std::string& error) {
  return rewrapWavWithLimit(wav, leading, trailing, out, error, uint64_t{1} << 32);
}

}  // namespace zent::engine
