/*
 * Builds WAV and AIFF files byte by byte, so that a test can choose each header field, including
 * sizes that disagree with the data. ChunkFile starts with the form header and appends chunks in
 * call order; the payloads come from helpers such as wavFormat, aiffComm and ssnd, which write
 * their numbers through appendLe or appendBe. Around this are helpers for temporary directories,
 * file access, outside tools and repeatable random samples.
 */
#include "tests/shared/audio/audio_test_files.h"

#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/support/run_program.h"

namespace zent::test {

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/zent-audio-XXXXXX";
  // mkdtemp replaces the X's in the string itself, so pattern holds the real path afterwards. On
  // failure root_ stays empty and the destructor removes nothing.
  if (mkdtemp(pattern.data())) root_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ignored;
  if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns an empty string when the tool is missing or cannot be run, so a caller can test for it
// first.
std::string toolPath(const std::string& name) {
  const std::string path = "/usr/bin/" + name;
  return access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool runTool(const std::string& tool, const std::vector<std::string>& args, std::string* output) {
  const ProgramResult result = runProgram(tool, args);
  if (output) *output = result.output + result.errors;
  return result.exitStatus == 0;
}

// Gives signed values of the given width, the same for the same seed. bits must be from 1 to 53,
// as only 53 random bits are drawn per value.
std::vector<int64_t> randomIntegers(size_t count, int bits, uint32_t seed) {
  std::vector<int64_t> values(count);
  uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& v : values) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t r = state >> 11;  // 53 random bits
    // Keeps the top bits and shifts the range down by half: for 16 bits, 0 to 65535 becomes -32768
    // to 32767.
    v = static_cast<int64_t>(r >> (53 - bits)) - (int64_t{1} << (bits - 1));
  }
  // Both ends of the range are always present.
  if (count >= 2) {
    values[0] = -(int64_t{1} << (bits - 1));
    values[1] = (int64_t{1} << (bits - 1)) - 1;
  }
  return values;
}

// Writes the low bytes of the value, lowest first: 0x1234 in 2 bytes gives 34 12. Higher bits are
// dropped, and bytes may be at most 8.
void appendLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void appendBe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// The size field is written as given and does not follow the chunks added later.
ChunkFile ChunkFile::wav(const char* id, uint32_t riffSize) {
  ChunkFile f;
  f.bytes.assign(id, id + 4);
  appendLe(f.bytes, riffSize, 4);
  f.bytes.insert(f.bytes.end(), {'W', 'A', 'V', 'E'});
  return f;
}

bool writeSilentWav(const std::string& path, uint64_t frames) {
  const uint64_t data = frames * 4;
  // The 36 bytes are the WAVE id (4), the fmt chunk (24) and the data header (8). Their sum with
  // the data must fit the 32-bit size field, which allows up to 1,073,741,814 frames.
  if (data > UINT32_MAX - 36) return false;
  const ChunkFile head = ChunkFile::wav("RIFF", static_cast<uint32_t>(data + 36))
                             .chunk("fmt ", wavFormat(1, 2, 48000, 16))
                             .chunk("data", {}, static_cast<int64_t>(data));
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // truncate sets the length.
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(head.bytes.data()), static_cast<std::streamsize>(head.bytes.size()));
  // Growing a file with truncate fills it with zeros, which are silence in 16-bit PCM, so no
  // sample data has to be written.
  return ::truncate(path.c_str(), static_cast<off_t>(head.bytes.size() + data)) == 0;
}

// The four size bytes after FORM stay zero whatever is appended.
ChunkFile ChunkFile::aiff(const char* form) {
  ChunkFile f;
  f.bigEndian = true;
  f.bytes = {'F', 'O', 'R', 'M', 0, 0, 0, 0};
  f.bytes.insert(f.bytes.end(), form, form + 4);
  return f;
}

// A negative size means the payload's own length; any other value is written as it is, which is
// how a header comes to declare more or less than it holds. The pad byte depends on the real
// payload and is not counted in the field.
ChunkFile& ChunkFile::chunk(const char* id, const std::vector<uint8_t>& payload, int64_t size, bool pad) {
  bytes.insert(bytes.end(), id, id + 4);
  const uint64_t field = size >= 0 ? static_cast<uint64_t>(size) : payload.size();
  if (bigEndian) {
    appendBe(bytes, field, 4);
  } else {
    appendLe(bytes, field, 4);
  }
  bytes.insert(bytes.end(), payload.begin(), payload.end());
  if (pad && payload.size() % 2) bytes.push_back(0);
  return *this;
}

ChunkFile& ChunkFile::raw(const std::vector<uint8_t>& more) {
  bytes.insert(bytes.end(), more.begin(), more.end());
  return *this;
}

HeaderThenZeros::HeaderThenZeros(std::vector<uint8_t> head, uint64_t total) : head_(std::move(head)) {
  size = total;
}

// Stands for a large file without storing it: scratch is zeroed and the part of the head within
// the range is laid over it. With a 44-byte head, 8 bytes from offset 40 are 4 head bytes and 4
// zeros. Requests above 16 MiB are refused, and the result points into scratch, so it lasts only
// until scratch changes.
const uint8_t* HeaderThenZeros::get(uint64_t offset, uint64_t length, std::vector<uint8_t>& scratch) {
  if (!inRange(offset, length) || length > (uint64_t{1} << 24)) return nullptr;
  scratch.assign(length, 0);
  for (uint64_t i = 0; i < length && offset + i < head_.size(); ++i) scratch[i] = head_[offset + i];
  return scratch.data();
}

std::vector<uint8_t> wavFormat(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::vector<uint8_t> p;
  appendLe(p, tag, 2);
  appendLe(p, channels, 2);
  appendLe(p, rate, 4);
  // Bytes per second, then bytes per frame: 48000 Hz, 2 channels and 16 bits give 192000 and 4.
  appendLe(p, uint64_t{rate} * channels * (bits / 8), 4);
  appendLe(p, channels * (bits / 8), 2);
  appendLe(p, bits, 2);
  return p;
}

std::vector<uint8_t> wavFormatExtensible(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits,
                                         uint32_t mask) {
  std::vector<uint8_t> p = wavFormat(0xFFFE, channels, rate, bits);
  // Counts the extension bytes that follow: 2 for the valid bits, 4 for the mask and 16 for the
  // sub-format, which begins with subTag.
  appendLe(p, 22, 2);
  appendLe(p, bits, 2);
  appendLe(p, mask, 4);
  appendLe(p, subTag, 2);
  p.insert(p.end(), {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71});
  return p;
}

std::vector<uint8_t> ds64(uint64_t riffSize, uint64_t dataSize, uint64_t sampleCount) {
  std::vector<uint8_t> p;
  appendLe(p, riffSize, 8);
  appendLe(p, dataSize, 8);
  appendLe(p, sampleCount, 8);
  appendLe(p, 0, 4);
  return p;
}

std::vector<uint8_t> aiffComm(uint16_t channels, uint32_t frames, uint16_t bits, double rate,
                              const char* compression) {
  std::vector<uint8_t> p;
  appendBe(p, channels, 2);
  appendBe(p, frames, 4);
  appendBe(p, bits, 2);
  // 80-bit extended: exponent with bias 16383, explicit integer bit.
  if (rate <= 0) {
    p.insert(p.end(), 10, 0);
  } else {
    int exponent = 0;
    const double fraction = std::frexp(rate, &exponent);  // rate = fraction * 2^exponent, fraction in [0.5, 1)
    const uint64_t mantissa = static_cast<uint64_t>(std::ldexp(fraction, 64));
    // The format wants a significand in [1, 2) where frexp gives [0.5, 1), hence the minus 1. For
    // 48000, frexp returns 0.732421875 and 16, so the field is 16398. The fraction is at least
    // 0.5, so the mantissa's top bit, the explicit integer bit, is set.
    appendBe(p, static_cast<uint64_t>(exponent - 1 + 16383), 2);
    appendBe(p, mantissa, 8);
  }
  if (compression) {
    p.insert(p.end(), compression, compression + 4);
    p.insert(p.end(), {0, 0});  // empty Pascal name, padded
  }
  return p;
}

std::vector<uint8_t> ssnd(const std::vector<uint8_t>& samples, uint32_t offset) {
  std::vector<uint8_t> p;
  appendBe(p, offset, 4);
  appendBe(p, 0, 4);
  // The filler makes the offset field true: the samples start 8 + offset bytes into the payload.
  p.insert(p.end(), offset, 0);
  p.insert(p.end(), samples.begin(), samples.end());
  return p;
}

// The header declares declaredFrames while the data holds only frames, so equal counts give a
// whole file.
std::vector<uint8_t> cutShortFile(bool aiff, uint16_t channels, uint32_t declaredFrames, uint32_t frames) {
  std::vector<uint8_t> samples;
  for (uint32_t k = 0; k < frames; ++k)
    for (uint32_t c = 0; c < channels; ++c) {
      // The samples run from -2000 to 1999 and differ between channels: frame 0 holds -2000 and
      // then -1000.
      const uint64_t value = static_cast<uint16_t>(static_cast<int16_t>((37 * k + 1000 * c) % 4000) - 2000);
      aiff ? appendBe(samples, value, 2) : appendLe(samples, value, 2);
    }
  const uint64_t declaredBytes = uint64_t{declaredFrames} * channels * 2;
  if (aiff) {
    return ChunkFile::aiff()
        .chunk("COMM", aiffComm(channels, declaredFrames, 16, 48000))
        .chunk("SSND", ssnd(samples), static_cast<int64_t>(declaredBytes + 8))
        .bytes;
  }
  return ChunkFile::wav("RIFF", static_cast<uint32_t>(declaredBytes + 36))
      .chunk("fmt ", wavFormat(1, channels, 48000, 16))
      .chunk("data", samples, static_cast<int64_t>(declaredBytes))
      .bytes;
}

}  // namespace zent::test
