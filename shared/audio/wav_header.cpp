// The WAV chunk walk: RIFF, RF64 and BW64 containers.
#include <algorithm>
#include <vector>

#include "shared/audio/audio_read.h"
#include "shared/audio/byte_order.h"

namespace zent::engine {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;
using bytes::tagIs;

const char* const kNoFormatOrData = "a WAV file without a format or data chunk";

// Accepted pairs of effective format tag and bits per sample.
struct WavFormat {
  uint16_t tag;
  uint16_t bits;
  int32_t kind;
};
constexpr WavFormat kWavFormats[] = {
    {1, 8, 0}, {1, 16, 0}, {1, 24, 0}, {1, 32, 0}, {3, 32, 1}, {3, 64, 1}, {6, 8, 2}, {7, 8, 3},
};

// The format chunk's fields as the walk keeps them.
struct FormatFields {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint32_t mask = 0;
};

// The payload must hold 16 bytes, or 40 when size is at least 40; the walk fetches exactly that
// many.
void parseFormat(const uint8_t* payload, uint64_t size, FormatFields& f) {
  f.tag = le16(payload);
  f.channels = le16(payload + 2);
  f.rate = le32(payload + 4);
  f.bits = le16(payload + 14);
  f.mask = 0;
  // Tag 0xFFFE marks the extensible layout, where the speaker mask and the effective tag sit
  // further in. A shorter chunk keeps 0xFFFE, which matches no row of kWavFormats and is refused
  // later.
  if (size >= 40 && f.tag == 0xFFFE) {
    f.mask = le32(payload + 20);
    f.tag = le16(payload + 24);  // first two bytes of the sub-format GUID
  }
}

// Whether the 8 bytes at `p` of a source of `size` bytes look like a chunk
// header: printable identifier and a size that fits after it.
bool looksLikeChunk(const uint8_t* p, uint64_t at, uint64_t size) {
  for (int i = 0; i < 4; ++i) {
    if (p[i] < 0x20 || p[i] > 0x7E) return false;
  }
  // The subtraction cannot wrap, because the caller has already checked that at + 8 is within
  // size.
  return le32(p + 4) <= size - (at + 8);
}

}  // namespace

// Visits chunks from offset 12 until one cannot be read or the next header would not fit,
// gathering format fields and the data range, and judges them only after the loop. A format chunk
// may therefore follow a data chunk of non-zero size. The header's sample fields are filled only
// on success, though dataOffset and the sizes may be set before a failure.
bool walkWavChunks(Bytes& source, const uint8_t* first12, AudioFileHeader& header, std::string& error) {
  const uint64_t size = source.size;
  // 12 bytes of container head and one 8-byte chunk header are the least that can be walked.
  if (size < 20) {
    error = kNoFormatOrData;
    return false;
  }
  const bool rf64 = tagIs(first12, "RF64") || tagIs(first12, "BW64");
  std::vector<uint8_t> scratch;
  uint64_t ds64DataSize = 0;
  FormatFields format;
  bool haveData = false;

  uint64_t p = 12;
  for (;;) {
    const uint8_t* chunk = source.get(p, 8, scratch);
    if (!chunk) break;
    uint8_t id[4];
    std::copy(chunk, chunk + 4, id);
    const uint32_t size32 = le32(chunk + 4);
    const uint64_t remaining = size - (p + 8);
    const bool isData = tagIs(id, "data");
    // In the 64-bit containers a size field of all ones defers to the ds64 chunk, which must come
    // earlier; without it the size counts as 0.
    const uint64_t s = (isData && rf64 && size32 == 0xFFFFFFFF) ? ds64DataSize : size32;

    if (rf64 && tagIs(id, "ds64") && s >= 24 && s <= remaining) {
      if (const uint8_t* payload = source.get(p + 8, 24, scratch)) ds64DataSize = le64(payload + 8);
    } else if (tagIs(id, "fmt ") && s >= 16 && s <= remaining) {
      const uint64_t want = s >= 40 ? 40 : 16;
      const uint8_t* payload = source.get(p + 8, want, scratch);
      if (!payload) break;
      parseFormat(payload, s, format);
    } else if (isData) {
      header.dataOffset = p + 8;
      const uint64_t frameSize = uint64_t{format.channels} * (format.bits / 8);
      // A data chunk of size 0 may be one whose size was never filled in. If at least one frame
      // fits and no plausible chunk header follows, the samples are taken to run to the end of the
      // source. This needs the format chunk first, since frameSize is 0 before it.
      if (s == 0 && frameSize >= 1 && frameSize <= remaining) {
        const uint8_t* next = p + 16 <= size ? source.get(p + 8, 8, scratch) : nullptr;
        if (!next || !looksLikeChunk(next, p + 8, size)) {
          header.dataBytes = remaining;
          header.declaredBytes = 0;
          header.runsToEnd = true;
          haveData = true;
          break;
        }
      }
      header.dataBytes = std::min(s, remaining);
      // The mask ignores the top bit, so both 0x7FFFFFFF and 0xFFFFFFFF count as an unknown size.
      const bool riffUnknownSize = !rf64 && (size32 & 0x7FFFFFFF) == 0x7FFFFFFF;
      header.declaredBytes = riffUnknownSize ? 0 : s;
      header.runsToEnd = false;
      haveData = true;
    }

    // A ds64 size can use all 64 bits, so this test must come before the sum below, which could
    // otherwise wrap.
    if (s > size) break;
    // Chunks are padded to even length: one of 5 bytes at offset 12 puts the next at 12 + 8 + 5 +
    // 1 = 26.
    const uint64_t next = p + 8 + s + (s & 1);
    if (next + 8 > size) break;
    p = next;
  }

  if (!haveData || format.channels == 0 || format.rate == 0) {
    error = kNoFormatOrData;
    return false;
  }
  // The header keeps the rate as a signed 32-bit number.
  if (format.rate > 0x7FFFFFFF) {
    error = "an unsupported WAV sample rate (" + std::to_string(format.rate) + " Hz)";
    return false;
  }
  const WavFormat* match = nullptr;
  for (const WavFormat& row : kWavFormats) {
    if (row.tag == format.tag && row.bits == format.bits) match = &row;
  }
  if (!match) {
    error = "an unsupported WAV format (" + std::to_string(format.tag) + ", " + std::to_string(format.bits) + " bits)";
    return false;
  }
  header.kind = match->kind;
  header.channels = format.channels;
  header.bytesPerSample = format.bits / 8;
  header.unsignedBytes = true;
  header.bigEndian = false;
  header.rate = static_cast<int32_t>(format.rate);
  header.channelMask = format.mask;
  return true;
}

}  // namespace zent::engine
