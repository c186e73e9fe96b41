// Core Audio Format holding linear PCM. Chunks have a four-character type and
// a signed 64-bit size that does not count their 12-byte header; a negative
// size runs to the end of the file. Integers big-endian.
#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/decode/channel_layouts.h"
#include "engine/decode/pcm_containers.h"
#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

namespace {

using bytes::be32;
using bytes::be64;

constexpr uint64_t kHeaderBytes = 12;
// Bounds the walk over a file made of very many tiny chunks.
constexpr int kMaxChunks = 512;
constexpr uint32_t kFloatFlag = 1;
constexpr uint32_t kLittleEndianFlag = 2;
constexpr uint32_t kAlignedHighFlag = 0x10;
constexpr uint32_t kMaxLayoutChannels = 64;

// The "desc" fields as stored, with flags cut to their low 8 bits; readCafFile does the checking.
struct Description {
  double rate = 0;
  std::string formatId;  // four characters
  uint32_t flags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t channels = 0;
  uint32_t bitsPerChannel = 0;
};

// Separates having met a "desc" chunk from having read one, so that a codec can still be named
// when the description is cut short.
struct Walk {
  bool sawDescription = false;
  std::string earlyId;  // format ID of the first "desc", even when its body was not read
  bool haveDescription = false;
  Description desc;
  bool haveData = false;
  uint64_t dataOffset = 0;
  uint64_t dataLength = 0;
  uint64_t layoutOffset = 0;  // the body of the first "chan" chunk, 0 without one
  uint64_t layoutLength = 0;
};

void walkChunks(RangeReader& file, Walk& walk) {
  const uint64_t size = file.size();
  // 8 bytes of file header plus one 12-byte chunk header.
  if (size < 20) return;
  uint64_t at = 8;
  for (int chunks = 0; chunks < kMaxChunks; ++chunks) {
    const uint8_t* h = file.readRange(at, kHeaderBytes);
    if (!h) return;
    char type[4];
    std::memcpy(type, h, 4);
    const int64_t declared = static_cast<int64_t>(be64(h + 4));
    const uint64_t body = at + kHeaderBytes;
    // A positive size is kept as declared, even past the end of the file, so layoutLength and
    // dataLength may exceed what is there.
    const uint64_t chunkSize = declared < 0 ? (size >= body ? size - body : 0) : static_cast<uint64_t>(declared);
    if (std::memcmp(type, "desc", 4) == 0) {
      if (!walk.sawDescription) {
        walk.sawDescription = true;
        // The format ID sits 8 bytes into the body, hence 12 + 8 = 20 from the chunk's start. It
        // is taken from the first "desc", whereas a later complete one overwrites walk.desc.
        if (const uint8_t* id = file.readRange(at + 20, 4)) walk.earlyId.assign(reinterpret_cast<const char*>(id), 4);
      }
      if (chunkSize >= 32 && body <= size && size - body >= 32) {
        const uint8_t* p = file.readRange(body, 32);
        if (!p) return;
        Description& d = walk.desc;
        d.rate = std::bit_cast<double>(be64(p));
        d.formatId.assign(reinterpret_cast<const char*>(p + 8), 4);
        d.flags = be32(p + 12) & 0xFF;
        d.bytesPerPacket = be32(p + 16);
        d.framesPerPacket = be32(p + 20);
        d.channels = be32(p + 24);
        d.bitsPerChannel = be32(p + 28);
        walk.haveDescription = true;
      }
    } else if (std::memcmp(type, "chan", 4) == 0 && walk.layoutOffset == 0) {
      walk.layoutOffset = body;
      walk.layoutLength = chunkSize;
    } else if (std::memcmp(type, "data", 4) == 0 && chunkSize >= 4) {
      walk.haveData = true;
      // Skips the 4-byte edit count before the samples.
      walk.dataOffset = body + 4;
      walk.dataLength = chunkSize - 4;
    }
    // Comparing with the whole size and then with the remainder avoids adding a huge declared size
    // to an offset, which could wrap. The walk also stops when less than a chunk header is left.
    if (chunkSize > size) return;
    if (chunkSize > size - body || size - body - chunkSize < kHeaderBytes) return;
    at = body + chunkSize;
  }
}

// The mask of the "chan" chunk's layout (channel_layouts.h), 0 without one.
uint32_t channelLayout(RangeReader& file, const Walk& walk, uint32_t channels) {
  if (walk.layoutOffset == 0 || channels > kMaxLayoutChannels) return 0;
  // A layout is a 12-byte head plus 20 bytes per channel description, so stereo reads at most 52
  // bytes however long the chunk claims to be.
  const uint64_t wanted = std::min<uint64_t>(walk.layoutLength, 12 + uint64_t{channels} * 20);
  const uint8_t* layout = wanted >= 12 ? file.readRange(walk.layoutOffset, wanted) : nullptr;
  return layout ? coreAudioLayoutMask(layout, wanted, channels) : 0;
}

}  // namespace

// Tells three outcomes apart: damaged structure, a well-formed file in another codec
// (unsupported), and PCM, which goes to the shared PCM reader as a PcmLayout.
bool readCafFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error) {
  const std::string damaged = damagedFileMessage("CAF");
  RangeReader file;
  if (!beginPcmFile(path, "CAF", file, audio, info, reason, error)) return false;
  const uint8_t* head = file.size() >= 12 ? file.readRange(0, 4) : nullptr;
  if (!head || std::memcmp(head, "caff", 4) != 0) {
    setFailure(reason, error, kDamaged, damaged);
    return false;
  }
  Walk walk;
  walkChunks(file, walk);

  // Without a full description the early ID is enough to report a foreign codec, but not to read
  // PCM, which needs the other fields.
  const std::string id = walk.haveDescription ? walk.desc.formatId : walk.earlyId;
  if (id.empty() || (id == "lpcm" && !walk.haveDescription)) {
    setFailure(reason, error, kDamaged, damaged);
    return false;
  }
  if (id != "lpcm") {
    info.codec = id;
    setFailure(reason, error, kUnsupported, damaged);
    return false;
  }
  const Description& d = walk.desc;
  // The zero test on channels must come before the modulo, which would otherwise divide by zero.
  if (!walk.haveData || d.framesPerPacket != 1 || d.channels == 0 || d.bytesPerPacket % d.channels != 0) {
    setFailure(reason, error, kDamaged, damaged);
    return false;
  }
  PcmLayout layout;
  layout.rate = d.rate;
  // The caps keep out-of-range values out of range while making them small: 300 channels become
  // 65, still over the 64 that channelLayout accepts, and 100 bytes per sample become 9.
  layout.channels = std::min<uint32_t>(d.channels, 65);
  layout.bytesPerSample = std::min<uint32_t>(d.bytesPerPacket / d.channels, 9);
  layout.isFloat = (d.flags & kFloatFlag) != 0;
  layout.littleEndian = (d.flags & kLittleEndianFlag) != 0;
  layout.unsignedBytes = false;
  const uint32_t width = 8 * layout.bytesPerSample;
  // Samples narrower than their container count as narrow only when they are not aligned high.
  // With 24 bits in 4 bytes, a clear flag gives 24; a set flag gives 32, as the value then fills
  // the top bits.
  layout.bits = (d.bitsPerChannel != 0 && d.bitsPerChannel < width && (d.flags & kAlignedHighFlag) == 0)
                    ? d.bitsPerChannel
                    : width;
  layout.channelMask = channelLayout(file, walk, layout.channels);
  if (!readPcmData(file, walk.dataOffset, walk.dataLength, layout, audio, info, reason, error)) {
    // Fills in the damaged result only if readPcmData gave no reason of its own, so a more precise
    // one is kept.
    if (reason == kNone) setFailure(reason, error, kDamaged, damaged);
    return false;
  }
  finishPcmFile(layout, audio, info);
  return true;
}

}  // namespace zent::engine::decode
