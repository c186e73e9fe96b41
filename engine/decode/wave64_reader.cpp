// Sony Wave64: 16-byte GUID chunk identifiers, 64-bit sizes that count the
// 24-byte chunk header, chunks aligned to 8 bytes. Integers little-endian.
#include <cstring>

#include "engine/decode/pcm_containers.h"
#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

namespace {

using bytes::le16;
using bytes::le32;
using bytes::le64;

// Bytes 4-15 of the RIFF GUID, and the tail shared by the chunk GUIDs.
constexpr uint8_t kRiffGuidTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kChunkGuidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};
constexpr uint64_t kHeaderBytes = 24;
constexpr int kMaxChunks = 512;

// A "fmt " body into a layout; false when the format is not readable here.
bool parseFormat(RangeReader& file, uint64_t bodyOffset, uint64_t bodySize, PcmLayout& layout) {
  // The base fields fill 16 bytes, so a shorter body cannot hold the bits per sample at offset 14.
  if (bodySize < 16) return false;
  const uint8_t* p = bodySize >= 26 ? file.readRange(bodyOffset, 26) : nullptr;
  const bool extended = p != nullptr;
  if (!p) p = file.readRange(bodyOffset, 16);
  if (!p) return false;
  uint16_t tag = le16(p);
  // Tag 0xFFFE marks the extensible form, where the real tag is the first two bytes of the
  // subformat GUID at offset 24.
  if (tag == 0xFFFE && extended) tag = le16(p + 24);
  const uint16_t channels = le16(p + 2);
  if ((tag != 1 && tag != 3) || channels == 0) return false;
  const uint16_t blockAlign = le16(p + 12);
  layout.rate = le32(p + 4);
  layout.channels = channels;
  // The width is that of the stored container: blockAlign 6 with 2 channels gives 3 bytes. When
  // blockAlign is zero or does not divide evenly, the bits are rounded up to bytes, so 20 bits
  // give (20 + 7) / 8 = 3.
  layout.bytesPerSample = (blockAlign != 0 && blockAlign % channels == 0) ? blockAlign / channels
                                                                          : (le16(p + 14) + 7u) / 8u;
  layout.bits = 8 * layout.bytesPerSample;
  layout.isFloat = tag == 3;
  layout.littleEndian = true;
  layout.unsignedBytes = true;
  layout.channelMask = le16(p) == 0xFFFE && extended ? le32(p + 20) : 0;
  return true;
}

}  // namespace

bool readWave64File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                    std::string& error) {
  const std::string damaged = damagedFileMessage("Wave64");
  RangeReader file;
  if (!beginPcmFile(path, "W64", file, audio, info, reason, error)) return false;
  const uint64_t size = file.size();
  // The file header takes 40 bytes: a 16-byte GUID, an 8-byte size and a second GUID. With one
  // 24-byte chunk header after it, 64 bytes is the least a file can have.
  const uint8_t* head = size >= 64 ? file.readRange(0, 40) : nullptr;
  if (!head || std::memcmp(head, "riff", 4) != 0 || std::memcmp(head + 4, kRiffGuidTail, 12) != 0 ||
      std::memcmp(head + 24, "wave", 4) != 0) {
    setFailure(reason, error, kDamaged, damaged);
    return false;
  }

  PcmLayout layout;
  bool haveFormat = false;
  uint64_t at = 40;
  // Testing at <= size first keeps the unsigned size - at from wrapping.
  for (int chunks = 0; chunks < kMaxChunks && at <= size && size - at >= kHeaderBytes; ++chunks) {
    const uint8_t* h = file.readRange(at, kHeaderBytes);
    if (!h) break;
    char name[4];
    std::memcpy(name, h, 4);
    const bool known = std::memcmp(h + 4, kChunkGuidTail, 12) == 0;
    const uint64_t chunkSize = le64(h + 16);
    // The size includes the header, so a smaller value would make the subtractions below wrap.
    if (chunkSize < kHeaderBytes) break;
    if (known && std::memcmp(name, "fmt ", 4) == 0) {
      haveFormat = parseFormat(file, at + kHeaderBytes, chunkSize - kHeaderBytes, layout);
    } else if (known && std::memcmp(name, "data", 4) == 0) {
      // The data chunk ends the walk either way, so the format chunk has to come before it.
      if (!haveFormat ||
          !readPcmData(file, at + kHeaderBytes, chunkSize - kHeaderBytes, layout, audio, info, reason, error)) {
        // A reason already set by readPcmData is kept; only a failure without one becomes damage.
        if (reason == kNone) setFailure(reason, error, kDamaged, damaged);
        return false;
      }
      finishPcmFile(layout, audio, info);
      return true;
    }
    // Rejecting sizes beyond the file here also keeps the + 7 below from overflowing.
    if (chunkSize > size) break;
    // Rounds up to the 8-byte alignment: a chunk of 42 bytes advances by 48.
    const uint64_t step = (chunkSize + 7) & ~uint64_t{7};
    if (step > size - at) break;
    at += step;
  }
  setFailure(reason, error, kDamaged, damaged);
  return false;
}

}  // namespace zent::engine::decode
