#include "engine/decode/aac_config.h"

namespace zent::engine::decode {

namespace {

constexpr uint8_t kEsTag = 3;
constexpr uint8_t kDecoderConfigTag = 4;
constexpr uint8_t kSpecificInfoTag = 5;
constexpr uint8_t kMpeg4Audio = 0x40;
constexpr uint8_t kMpeg2AacLc = 0x67;

// One descriptor's tag and length (1 to 4 length bytes, 7 bits each); moves
// `at` to its body.
bool descriptor(const uint8_t* data, size_t size, size_t& at, uint8_t& tag, size_t& length) {
  if (at >= size) return false;
  tag = data[at++];
  length = 0;
  for (int i = 0; i < 4; ++i) {
    if (at >= size) return false;
    const uint8_t b = data[at++];
    length = length << 7 | (b & 0x7F);
    if (!(b & 0x80)) return length <= size - at;
  }
  return false;
}

int objectTypeOf(const std::vector<uint8_t>& asc) {
  if (asc.empty()) return 0;
  const int type = asc[0] >> 3;
  if (type != 31) return type;
  if (asc.size() < 2) return 0;
  return 32 + (((asc[0] & 7) << 3) | (asc[1] >> 5));
}

}  // namespace

bool parseEsDescriptor(const uint8_t* data, size_t size, AacStreamConfig& config) {
  config = AacStreamConfig{};
  size_t at = 0;
  uint8_t tag = 0;
  size_t length = 0;
  if (!descriptor(data, size, at, tag, length) || tag != kEsTag || length < 3) return false;
  const size_t esEnd = at + length;
  const uint8_t flags = data[at + 2];
  at += 3;
  if (flags & 0x80) at += 2;
  if (flags & 0x40) {
    if (at >= esEnd) return false;
    at += 1 + data[at];
  }
  if (flags & 0x20) at += 2;
  if (at > esEnd) return false;
  while (at < esEnd) {
    if (!descriptor(data, esEnd, at, tag, length)) return false;
    if (tag != kDecoderConfigTag) {
      at += length;
      continue;
    }
    if (length < 13) return false;
    const size_t configEnd = at + length;
    config.objectTypeIndication = data[at];
    at += 13;
    while (at < configEnd) {
      if (!descriptor(data, configEnd, at, tag, length)) return false;
      if (tag == kSpecificInfoTag) {
        config.specificConfig.assign(data + at, data + at + length);
        break;
      }
      at += length;
    }
    if (config.objectTypeIndication == kMpeg4Audio) config.audioObjectType = objectTypeOf(config.specificConfig);
    if (config.objectTypeIndication == kMpeg2AacLc) config.audioObjectType = 2;
    return true;
  }
  return false;
}

bool parseEsdsPayload(const uint8_t* data, size_t size, AacStreamConfig& config) {
  if (size < 4) {
    config = AacStreamConfig{};
    return false;
  }
  return parseEsDescriptor(data + 4, size - 4, config);
}

std::string aacFormatId(const AacStreamConfig& config) {
  switch (config.audioObjectType) {
    case 2: return "aac ";
    case 5: return "aach";
    case 29: return "aacp";
    default: return "";
  }
}

int adtsObjectType(const uint8_t* header) { return (header[2] >> 6) + 1; }

}  // namespace zent::engine::decode
