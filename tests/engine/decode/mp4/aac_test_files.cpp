/*
 * Turns an ADTS file into a CAF in two steps: readAdts walks the frames up to the first that lacks
 * its sync or is not whole, and aacCaf wraps the packets kept, with the configuration derived from
 * the first header.
 */
#include "tests/engine/decode/mp4/aac_test_files.h"

#include <fstream>
#include <iterator>

namespace zent::test {

namespace {

constexpr int kAdtsRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000, 7350};

}  // namespace

AdtsStream readAdts(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const ByteVector bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  AdtsStream s;
  size_t at = 0;
  // The mask leaves out the MPEG version and protection bits, so 0xF0, 0xF1, 0xF8 and 0xF9 all
  // pass as second bytes.
  while (at + 7 <= bytes.size() && bytes[at] == 0xFF && (bytes[at + 1] & 0xF6) == 0xF0) {
    const uint8_t* h = bytes.data() + at;
    const size_t length = static_cast<size_t>((h[3] & 3) << 11 | h[4] << 3 | h[5] >> 5);
    const size_t header = (h[1] & 1) ? 7 : 9;
    if (length < header || at + length > bytes.size()) break;
    if (s.packets.empty()) {
      const int objectType = (h[2] >> 6) + 1;
      const int rateIndex = (h[2] >> 2) & 0xF;
      s.channels = (h[2] & 1) << 2 | h[3] >> 6;
      s.rate = rateIndex < 13 ? kAdtsRates[rateIndex] : 0;
      // For LC at 44100 Hz in stereo: object type 2, rate index 4 and 2 channels give 0x12, 0x10.
      s.specificConfig = {static_cast<uint8_t>(objectType << 3 | rateIndex >> 1),
                          static_cast<uint8_t>((rateIndex & 1) << 7 | s.channels << 3)};
    }
    s.packets.emplace_back(h + header, h + length);
    at += length;
  }
  return s;
}

ByteVector aacCaf(const AdtsStream& stream, int64_t validFrames, uint32_t priming) {
  CafSpec file;
  file.rate = stream.rate;
  file.format = "aac ";
  file.framesPerPacket = 1024;
  file.channels = static_cast<uint32_t>(stream.channels);
  file.cookie = esDescriptor(0x40, stream.specificConfig);
  for (const ByteVector& p : stream.packets) {
    file.sizes.push_back(static_cast<uint32_t>(p.size()));
    file.data.insert(file.data.end(), p.begin(), p.end());
  }
  file.validFrames = validFrames;
  file.priming = priming;
  const int64_t total = static_cast<int64_t>(stream.packets.size()) * 1024;
  // Priming and valid frames together must not exceed the total, or the cast wraps: 10 packets,
  // 2112 priming and 8000 valid leave 128.
  file.remainder = static_cast<uint32_t>(total - priming - validFrames);
  return cafFile(file);
}

}  // namespace zent::test
