// Helpers for the audio file tests: a temporary folder, reference tools, a
// builder of chunked files for hostile cases, and a known test signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shared/audio/bytes.h"

namespace zent::test {

// A fresh folder that is removed with everything in it when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> readFile(const std::string& path);

// "/usr/bin/<name>" when it exists and can be run, else empty.
std::string toolPath(const std::string& name);

// Runs a tool; true when it exits with 0. The output goes to `output`.
bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string* output = nullptr);

// Pseudo-random integers of `bits` bits (full signed range), reproducible.
std::vector<int64_t> randomIntegers(size_t count, int bits, uint32_t seed);

// Appends little- or big-endian integers of `bytes` bytes.
void appendLe(std::vector<uint8_t>& out, uint64_t value, int bytes);
void appendBe(std::vector<uint8_t>& out, uint64_t value, int bytes);

// A chunked file built byte by byte: a 12-byte head, then chunks with their
// pad bytes. The head's size field is left as given.
struct ChunkFile {
  std::vector<uint8_t> bytes;
  bool bigEndian = false;

  static ChunkFile wav(const char* id = "RIFF", uint32_t riffSize = 0);
  static ChunkFile aiff(const char* form = "AIFF");
  // A chunk whose size field is `payload.size()` unless `size` is given; a
  // pad byte follows an odd payload when `pad` is set.
  ChunkFile& chunk(const char* id, const std::vector<uint8_t>& payload, int64_t size = -1, bool pad = true);
  ChunkFile& raw(const std::vector<uint8_t>& more);
};

// A 16-bit stereo WAV at 48 kHz of `frames` silent frames whose data is
// left a hole: the file is sized, not written, so it takes no disk (up to
// 1,073,741,814 frames). False when it cannot be made.
bool writeSilentWav(const std::string& path, uint64_t frames);

// A byte source that claims `total` bytes: a real header first, zeros after
// it, without any of it existing (files beyond 4 GiB without the disk space).
class HeaderThenZeros final : public engine::Bytes {
 public:
  HeaderThenZeros(std::vector<uint8_t> head, uint64_t total);
  const uint8_t* get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) override;

 private:
  std::vector<uint8_t> head_;
};

// Payloads of common chunks.
std::vector<uint8_t> wavFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits);
std::vector<uint8_t> wavFormatExtensible(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits,
                                         uint32_t mask);
std::vector<uint8_t> ds64(uint64_t riffSize, uint64_t dataSize, uint64_t sampleCount);
std::vector<uint8_t> aiffComm(uint16_t channels, uint32_t frames, uint16_t bits, double rate,
                              const char* compression = nullptr);
std::vector<uint8_t> ssnd(const std::vector<uint8_t>& samples, uint32_t offset = 0);

// A 16-bit PCM file at 48 kHz whose header declares `declaredFrames` while
// its data stops after `frames` (the same numbers: a whole file): a WAV, or
// an AIFF with `aiff`. Sample k of channel c is ((37 k + 1000 c) mod 4000 -
// 2000) / 32768.
std::vector<uint8_t> cutShortFile(bool aiff, uint16_t channels, uint32_t declaredFrames, uint32_t frames);

}  // namespace zent::test
