#include "engine/decode/channel_layouts.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

namespace {

using bytes::be32;

// WAVE's speakers end at the top back right (bit 17).
constexpr uint32_t kWaveSpeakers = 0x3FFFF;

constexpr uint32_t kFlacDefaults[9] = {0, 0, 0, 0x7, 0x33, 0x607, 0x60F, 0x70F, 0x63F};
constexpr uint32_t kVorbisMasks[9] = {0, 0, 0, 0x7, 0x33, 0x37, 0x3F, 0x70F, 0x63F};

// Core Audio layout tags (the high 16 bits) whose channels come in WAVE
// order; a Core Audio speaker label L names WAVE bit L - 1 (Left 1, Right 2,
// Center 3, LFE 4, Left and Right Surround 5 and 6, ...).
constexpr uint32_t kUseDescriptions = 0;
constexpr uint32_t kUseBitmap = 1;
struct LayoutTag {
  uint32_t tag;
  uint32_t mask;
};
constexpr LayoutTag kWaveOrderTags[] = {
    {113, 0x7},    // L R C
    {108, 0x33},   // L R Ls Rs (quadraphonic)
    {132, 0x33},   // L R Ls Rs (ITU 2/2)
    {115, 0x107},  // L R C Cs
    {117, 0x37},   // L R C Ls Rs
    {121, 0x3F},   // L R C LFE Ls Rs
    {125, 0x13F},  // L R C LFE Ls Rs Cs
    {126, 0xFF},   // L R C LFE Ls Rs Lc Rc
};
constexpr uint64_t kLayoutHeader = 12;
constexpr uint64_t kDescriptionBytes = 20;
constexpr uint32_t kMaxLayoutChannels = 64;
constexpr int kMaxChunks = 512;

// Speakers named one per channel, each after the one before in WAVE order.
uint32_t descriptionsMask(const uint8_t* descriptions, uint32_t channels) {
  uint32_t mask = 0;
  for (uint32_t c = 0; c < channels; ++c) {
    const uint32_t label = be32(descriptions + c * kDescriptionBytes);
    if (label < 1 || label > 18) return 0;
    const uint32_t speaker = 1u << (label - 1);
    if (speaker <= mask) return 0;  // a speaker out of WAVE order, or named twice
    mask |= speaker;
  }
  return mask;
}

}  // namespace

uint32_t flacDefaultMask(uint32_t channels) { return channels < 9 ? kFlacDefaults[channels] : 0; }

uint32_t vorbisMask(uint32_t channels) { return channels < 9 ? kVorbisMasks[channels] : 0; }

bool flacCommentMask(const uint8_t* comment, uint32_t length, uint32_t& mask) {
  static constexpr char kName[] = "WAVEFORMATEXTENSIBLE_CHANNEL_MASK=0X";
  constexpr uint32_t kNameLength = sizeof kName - 1;
  if (length <= kNameLength || length > kNameLength + 8) return false;
  for (uint32_t i = 0; i < kNameLength; ++i) {
    const char c = static_cast<char>(comment[i]);
    if ((c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c) != kName[i]) return false;
  }
  uint32_t value = 0;
  for (uint32_t i = kNameLength; i < length; ++i) {
    const char c = static_cast<char>(comment[i]);
    const int digit = c >= '0' && c <= '9'   ? c - '0'
                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                             : -1;
    if (digit < 0) return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  mask = value;
  return true;
}

uint32_t coreAudioLayoutMask(const uint8_t* layout, uint64_t bytes, uint32_t channels) {
  if (bytes < kLayoutHeader || channels == 0) return 0;
  const uint32_t tag = be32(layout);
  if (tag == kUseDescriptions) {
    const uint32_t described = be32(layout + 8);
    if (described != channels || bytes - kLayoutHeader < uint64_t{described} * kDescriptionBytes) return 0;
    return descriptionsMask(layout + kLayoutHeader, channels);
  }
  if (tag == kUseBitmap << 16) {
    const uint32_t bitmap = be32(layout + 4);
    return (bitmap & ~kWaveSpeakers) == 0 && static_cast<uint32_t>(std::popcount(bitmap)) == channels ? bitmap : 0;
  }
  if ((tag & 0xFFFF) != channels) return 0;
  for (const LayoutTag& known : kWaveOrderTags) {
    if (known.tag == tag >> 16) return known.mask;
  }
  return 0;
}

uint32_t aiffChannelMask(Bytes& source, uint32_t channels) {
  if (channels == 0 || channels > kMaxLayoutChannels) return 0;
  std::vector<uint8_t> scratch;
  uint64_t at = 12;
  for (int chunks = 0; chunks < kMaxChunks && at <= source.size && source.size - at >= 8; ++chunks) {
    const uint8_t* h = source.get(at, 8, scratch);
    if (!h) return 0;
    const uint64_t size = be32(h + 4);
    const uint64_t body = at + 8;
    if (std::memcmp(h, "CHAN", 4) == 0) {
      const uint64_t wanted = std::min<uint64_t>(size, kLayoutHeader + uint64_t{channels} * kDescriptionBytes);
      if (wanted < kLayoutHeader || wanted > source.size - body) return 0;
      const uint8_t* layout = source.get(body, wanted, scratch);
      return layout ? coreAudioLayoutMask(layout, wanted, channels) : 0;
    }
    at = body + size + (size & 1);
  }
  return 0;
}

}  // namespace zent::engine::decode
