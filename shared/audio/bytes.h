// Byte sources: random access to the bytes of an audio file, in memory or on
// disk. The readers ask for one range at a time and never hold a whole file
// unless it already lies in memory.
//
// get(offset, length, scratch) gives a pointer to `length` bytes starting at
// `offset`, or null when the range is not inside the source (tested without
// any sum that could overflow) or the bytes cannot be read. The pointer stays
// valid until `scratch` is used by the next get or changed, or the source is
// destroyed. Callers never ask for zero bytes.
//
// A source is used by one thread at a time; each caller passes its own
// scratch vector.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace zent::engine {

class Bytes {
 public:
  virtual ~Bytes() = default;
  virtual const uint8_t* get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) = 0;

  uint64_t size = 0;

 protected:
  bool inRange(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
};

// A block in memory that the creator keeps alive; nothing is copied and the
// scratch vector is not touched.
class MemoryBytes final : public Bytes {
 public:
  MemoryBytes(const uint8_t* data, uint64_t dataSize) : data_(data) { size = dataSize; }
  const uint8_t* get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) override;

 private:
  const uint8_t* data_;
};

// A file on disk. open() sets size to the file's length; each get is one seek
// and one read into the scratch vector, which grows to the largest request
// and never shrinks. A failed read does not spoil later ones, and a file that
// shrank after open gives null for the ranges it lost. A failed open leaves
// the system's error number in `cause` when one is given (0 when unknown).
class FileBytes final : public Bytes {
 public:
  bool open(const std::string& path, int* cause = nullptr);
  void close();
  const uint8_t* get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) override;

 private:
  std::ifstream stream_;
};

}  // namespace zent::engine
