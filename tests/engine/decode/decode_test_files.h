// Builders of Wave64 and CAF files for the decode tests and the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zent::test {

// A Wave64 file: the RIFF header, then chunks added in order.
struct Wave64File {
  std::vector<uint8_t> bytes;

  Wave64File();
  // A chunk with a recognised GUID ("fmt " or "data"); `size` replaces the
  // size field (which counts the 24-byte header) when not negative.
  Wave64File& chunk(const char* name, const std::vector<uint8_t>& body, int64_t size = -1);
};

// A CAF file: "caff", version 1, then chunks added in order.
struct CafFile {
  std::vector<uint8_t> bytes;

  CafFile();
  CafFile& desc(double rate, const char* formatId, uint32_t flags, uint32_t bytesPerPacket, uint32_t framesPerPacket,
                uint32_t channels, uint32_t bits);
  // A "data" chunk: edit count, then the samples; `size` replaces the size
  // field (which counts the edit count) when given.
  CafFile& data(const std::vector<uint8_t>& samples, bool useSize = false, int64_t size = 0);
  // Any other chunk, its size that of the body.
  CafFile& chunk(const char* type, const std::vector<uint8_t>& body);
};

}  // namespace zent::test
