// A small writer of MP4 boxes: big-endian appends, boxes opened and closed
// with their sizes patched on close, and the boxes an audio-only M4A shares
// whoever writes it, with the fields that differ as arguments. Every box
// it writes has a 32-bit size.
//
// Not shared; one writer per header being built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zent::engine::decode {

class Mp4BoxWriter {
 public:
  explicit Mp4BoxWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void tag(const char* fourCharacters);
  void zeros(size_t count) { out_.insert(out_.end(), count, 0); }
  void bytes(const uint8_t* data, size_t count) { out_.insert(out_.end(), data, data + count); }
  // 0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000
  void unityMatrix();
  // Rewrites the 32-bit (or, with wide, 64-bit) value at `at`.
  void patch(size_t at, uint64_t value, bool wide = false);
  size_t size() const { return out_.size(); }

  // A box whose size is patched by close(); returns where it starts.
  size_t open(const char* type);
  // The same with version and flags.
  size_t openFull(const char* type, uint8_t version, uint32_t flags);
  void close(size_t start);

  // Shared boxes, each written whole.
  void ftypM4a();
  void mvhd(uint32_t timescale, uint32_t duration);
  void tkhd(uint32_t duration);
  void edtsElst(uint32_t segmentDuration, uint32_t mediaTime);
  void mdhd(uint32_t timescale, uint32_t duration);
  // "soun" with the name given (empty: one zero byte).
  void hdlrSound(const char* name);
  void smhd();
  void dinfSelf();
  void stts(uint32_t samples, uint32_t delta);
  void stscOneChunk(uint32_t samples);
  void stsz(const std::vector<uint32_t>& sizes);
  // 'stco' or, when wide, 'co64' with one chunk; returns where the offset
  // lies for patch().
  size_t chunkOffsetBox(bool wide);
  // Opens a sound sample entry up to its codec box (closed by close()).
  size_t openSoundEntry(const char* type, uint16_t channels, uint16_t sampleSize, uint32_t rate);

 private:
  std::vector<uint8_t>& out_;
};

}  // namespace zent::engine::decode
