/*
 * Builds Wave64 and CAF files in memory, byte by byte. Each constructor writes the fixed opening
 * of its format into `bytes`; the chunk methods append to that same vector and return the object,
 * so calls can be chained. Chunks land in call order and bytes already written are not patched
 * later. Wave64 numbers go in little-endian, CAF numbers big-endian.
 */
#include "tests/engine/decode/decode_test_files.h"

#include <bit>

#include "tests/shared/audio/audio_test_files.h"

namespace zent::test {

namespace {

constexpr uint8_t kRiffGuidTail[12] = {0x2E, 0x91, 0xCF, 0x11, 0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00};
constexpr uint8_t kChunkGuidTail[12] = {0xF3, 0xAC, 0xD3, 0x11, 0x8C, 0xD1, 0x00, 0xC0, 0x4F, 0x8E, 0xDB, 0x8A};

}  // namespace

Wave64File::Wave64File() {
  bytes = {'r', 'i', 'f', 'f'};
  bytes.insert(bytes.end(), kRiffGuidTail, kRiffGuidTail + 12);
  // This 8-byte size field stays 0 whatever chunks follow.
  appendLe(bytes, 0, 8);
  bytes.insert(bytes.end(), {'w', 'a', 'v', 'e'});
  bytes.insert(bytes.end(), kChunkGuidTail, kChunkGuidTail + 12);
}

Wave64File& Wave64File::chunk(const char* name, const std::vector<uint8_t>& body, int64_t size) {
  bytes.insert(bytes.end(), name, name + 4);
  bytes.insert(bytes.end(), kChunkGuidTail, kChunkGuidTail + 12);
  // A 10-byte body gives 34: the 16-byte GUID, this 8-byte field and the body. The zeros that then
  // pad the file to a multiple of 8 are not counted.
  appendLe(bytes, size >= 0 ? static_cast<uint64_t>(size) : body.size() + 24, 8);
  bytes.insert(bytes.end(), body.begin(), body.end());
  while (bytes.size() % 8) bytes.push_back(0);
  return *this;
}

CafFile::CafFile() { bytes = {'c', 'a', 'f', 'f', 0, 1, 0, 0}; }

CafFile& CafFile::desc(double rate, const char* formatId, uint32_t flags, uint32_t bytesPerPacket,
                       uint32_t framesPerPacket, uint32_t channels, uint32_t bits) {
  bytes.insert(bytes.end(), {'d', 'e', 's', 'c'});
  // 32 is the sum of the fields below: 8 for the rate and six of 4 bytes.
  appendBe(bytes, 32, 8);
  appendBe(bytes, std::bit_cast<uint64_t>(rate), 8);
  bytes.insert(bytes.end(), formatId, formatId + 4);
  appendBe(bytes, flags, 4);
  appendBe(bytes, bytesPerPacket, 4);
  appendBe(bytes, framesPerPacket, 4);
  appendBe(bytes, channels, 4);
  appendBe(bytes, bits, 4);
  return *this;
}

CafFile& CafFile::data(const std::vector<uint8_t>& samples, bool useSize, int64_t size) {
  bytes.insert(bytes.end(), {'d', 'a', 't', 'a'});
  // The flag is separate because a negative size is a usable value here: -1 is written as eight
  // 0xFF bytes, CAF's mark for an unknown length.
  appendBe(bytes, useSize ? static_cast<uint64_t>(size) : samples.size() + 4, 8);
  appendBe(bytes, 0, 4);
  bytes.insert(bytes.end(), samples.begin(), samples.end());
  return *this;
}

CafFile& CafFile::chunk(const char* type, const std::vector<uint8_t>& body) {
  bytes.insert(bytes.end(), type, type + 4);
  appendBe(bytes, body.size(), 8);
  bytes.insert(bytes.end(), body.begin(), body.end());
  return *this;
}

}  // namespace zent::test
