/*
 * Bounds-checks an ALAC configuration, repackages it for libavcodec and walks a packet's element
 * headers to learn its frame count before decoding. The walk relies on an AlacConfig that
 * parseAlacConfig has accepted, since depth, channel count and frame length serve as its limits.
 * It reads through BitReader, and a read that would pass the packet's end makes the packet
 * malformed. Fill and data-stream elements are dropped by copying the bit ranges around them into
 * a second buffer.
 */
#include "engine/decode/alac_packets.h"

#include <cstring>

#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

using bytes::be32;

// The row is the channel count, and the entries beyond that count are zero filler. With 3
// channels, {2, 0, 1} sends position 0 to output 2 and positions 1 and 2 to outputs 0 and 1.
const std::array<std::array<uint8_t, 8>, 9> kAlacChannelMap = {{
    {},
    {0},
    {0, 1},
    {2, 0, 1},
    {2, 0, 1, 3},
    {2, 0, 1, 3, 4},
    {2, 0, 1, 4, 5, 3},
    {2, 0, 1, 4, 5, 6, 3},
    {2, 6, 7, 0, 1, 4, 5, 3},
}};

namespace {

constexpr uint32_t kLibavMaxRate = 768000;
constexpr uint32_t kFallbackRate = 48000;

enum ElementTag : uint32_t { kSingle = 0, kPair = 1, kLfe = 3, kDataStream = 4, kFill = 6 };

// Big-endian bit reader over a packet; reads past the end fail.
class BitReader {
 public:
  BitReader(const uint8_t* data, uint32_t bytes) : data_(data), bits_(uint64_t{bytes} * 8) {}

  bool atEnd() const { return pos_ >= bits_; }
  uint64_t position() const { return pos_; }
  uint64_t size() const { return bits_; }
  // Bit 0 is the top bit of byte 0, so bit 10 is byte 1 shifted right by 5. There is no bounds
  // check: the caller keeps `at` below size().
  bool bit(uint64_t at) const { return (data_[at >> 3] >> (7 - (at & 7))) & 1u; }
  bool read(int count, uint32_t& value) {
    // The subtraction cannot wrap, because pos_ stays at or below bits_: read and skip check
    // first, and alignToByte rounds up within a whole number of bytes. A failed read leaves
    // position and value unchanged.
    if (bits_ - pos_ < static_cast<uint64_t>(count)) return false;
    value = 0;
    for (int i = 0; i < count; ++i, ++pos_) value = value << 1 | (bit(pos_) ? 1u : 0u);
    return true;
  }
  bool skip(uint64_t count) {
    if (bits_ - pos_ < count) return false;
    pos_ += count;
    return true;
  }
  void alignToByte() { pos_ = (pos_ + 7) & ~uint64_t{7}; }

 private:
  const uint8_t* data_;
  uint64_t bits_;
  uint64_t pos_ = 0;
};

bool skipDataStream(BitReader& bits) {
  uint32_t instance = 0;
  uint32_t aligned = 0;
  uint32_t count = 0;
  if (!bits.read(4, instance) || !bits.read(1, aligned) || !bits.read(8, count)) return false;
  // A length byte of 255 is continued by a second byte: 255 then 10 gives 265 bytes.
  if (count == 255) {
    uint32_t more = 0;
    if (!bits.read(8, more)) return false;
    count += more;
  }
  if (aligned) bits.alignToByte();
  return bits.skip(uint64_t{count} * 8);
}

bool skipFill(BitReader& bits) {
  uint32_t count = 0;
  if (!bits.read(4, count)) return false;
  if (count == 15) {
    uint32_t more = 0;
    if (!bits.read(8, more)) return false;
    // The extension counts from 14: 15 then 1 gives 15 bytes, and 15 then 0 wraps in unsigned
    // arithmetic to 14.
    count += more - 1;
  }
  return bits.skip(uint64_t{count} * 8);
}

// Copies the bits [from, to) of the packet to the end of `out`.
void copyBits(const BitReader& in, uint64_t from, uint64_t to, std::vector<uint8_t>& out, uint64_t& outBits) {
  for (uint64_t at = from; at < to; ++at, ++outBits) {
    // outBits carries over between calls, so ranges join without a gap at any bit offset; unused
    // low bits of the last byte stay zero.
    if (outBits % 8 == 0) out.push_back(0);
    if (in.bit(at)) out.back() |= static_cast<uint8_t>(0x80 >> (outBits % 8));
  }
}

}  // namespace

bool parseAlacConfig(const uint8_t* cookie, size_t size, AlacConfig& config) {
  if (size < 24) return false;
  const uint32_t frameLength = be32(cookie);
  const uint8_t depth = cookie[5];
  const uint8_t riceLimit = cookie[8];
  const uint8_t channels = cookie[9];
  if (frameLength < 1 || frameLength > 65536 || cookie[4] != 0) return false;
  if (depth != 16 && depth != 20 && depth != 24 && depth != 32) return false;
  // The channel limit lets the reader index its 8-entry plane array without a further check.
  // Nothing is written to config until all checks have passed.
  if (riceLimit < 1 || riceLimit > 31 || channels < 1 || channels > 8) return false;
  config.frameLength = frameLength;
  config.bitDepth = depth;
  config.channels = channels;
  config.sampleRate = be32(cookie + 20);
  std::memcpy(config.bytes.data(), cookie, 24);
  return true;
}

std::array<uint8_t, 36> alacAtom(const AlacConfig& config) {
  std::array<uint8_t, 36> atom{0, 0, 0, 36, 'a', 'l', 'a', 'c', 0, 0, 0, 0};
  std::memcpy(atom.data() + 12, config.bytes.data(), 24);
  // The rate is the cookie's field at 20, so it sits at 12 + 20 = 32 in the atom. Only the atom is
  // changed; config.sampleRate keeps the file's value.
  if (config.sampleRate < 1 || config.sampleRate > kLibavMaxRate) {
    atom[32] = 0;
    atom[33] = 0;
    atom[34] = kFallbackRate >> 8;
    atom[35] = kFallbackRate & 0xFF;
  }
  return atom;
}

uint32_t alacPacketFrames(const AlacConfig& config, const uint8_t* packet, uint32_t bytes,
                          std::vector<uint8_t>& withoutExtras) {
  withoutExtras.clear();
  BitReader bits(packet, bytes);
  uint32_t frames = 0;
  uint32_t position = 0;
  uint64_t kept = 0;      // bits before this are copied to withoutExtras, once an extra was seen
  uint64_t outBits = 0;
  bool extras = false;
  while (position < config.channels) {
    uint32_t tag = 0;
    const uint64_t start = bits.position();
    if (bits.atEnd() || !bits.read(3, tag)) return 0;
    if (tag == kDataStream || tag == kFill) {
      if (!(tag == kDataStream ? skipDataStream(bits) : skipFill(bits))) return 0;
      // Keeps what lies between the previous extra and this one. A fill of 2 bytes at the packet's
      // start takes 3 + 4 + 16 = 23 bits: nothing is copied here, and the final copy starts at bit
      // 23.
      copyBits(bits, kept, start, withoutExtras, outBits);
      kept = bits.position();
      extras = true;
      continue;
    }
    if (tag != kSingle && tag != kPair && tag != kLfe) return 0;
    const uint32_t elementChannels = tag == kPair ? 2 : 1;
    if (position + elementChannels > config.channels) return 0;
    uint32_t instance = 0;
    uint32_t unused = 0;
    uint32_t header = 0;
    if (!bits.read(4, instance) || !bits.read(12, unused) || !bits.read(4, header) || unused != 0) return 0;
    const uint32_t shift = (header >> 1) & 3;
    // The shift counts whole low bytes, which must leave part of the sample: at 16 bits a shift of
    // 1 passes and 2 is refused.
    if (shift == 3 || shift * 8 >= config.bitDepth) return 0;
    uint32_t count = config.frameLength;
    // The top header bit announces an explicit 32-bit frame count, as for a packet shorter than
    // the configured length.
    if (header >= 8) {
      uint32_t high = 0;
      uint32_t low = 0;
      if (!bits.read(16, high) || !bits.read(16, low)) return 0;
      count = high << 16 | low;
    }
    if (count < 1 || count > config.frameLength || (frames != 0 && count != frames)) return 0;
    frames = count;
    position += elementChannels;
    const bool verbatim = (header & 1) != 0;
    // A compressed element ends the walk, so the channels after it are not checked here.
    if (!verbatim) break;
    if (!bits.skip(uint64_t{count} * elementChannels * config.bitDepth)) return 0;
  }
  if (extras) copyBits(bits, kept, bits.size(), withoutExtras, outBits);
  return frames;
}

}  // namespace zent::engine::decode
