/*
 * Appends big-endian numbers and whole MP4 boxes to a byte vector owned by the caller. A box is
 * opened with a zero size, filled by the appends that follow, and closed by writing the distance
 * from its start to the current end over that zero. So a box is closed only after everything
 * inside it has been appended, which puts inner boxes first. Starts are kept as indices, not
 * pointers, because the vector may move as it grows.
 */
#include "engine/decode/mp4_box_writer.h"

namespace zent::engine::decode {

namespace {

constexpr uint32_t kUnity = 0x00010000;
constexpr uint16_t kFullVolume = 0x0100;
// "und" packed as three 5-bit letters, a = 1: 21 << 10 | 14 << 5 | 4 = 0x55C4.
constexpr uint16_t kUndeterminedLanguage = 0x55C4;
constexpr uint32_t kTrackEnabledInMovieInPreview = 7;

}  // namespace

void Mp4BoxWriter::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v >> 8));
  out_.push_back(static_cast<uint8_t>(v));
}

void Mp4BoxWriter::u32(uint32_t v) {
  u16(static_cast<uint16_t>(v >> 16));
  u16(static_cast<uint16_t>(v));
}

void Mp4BoxWriter::u64(uint64_t v) {
  u32(static_cast<uint32_t>(v >> 32));
  u32(static_cast<uint32_t>(v));
}

void Mp4BoxWriter::tag(const char* fourCharacters) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(fourCharacters[i]));
}

// The last value is 1.0 in 2.30 fixed point, while the two kUnity values are 1.0 in 16.16.
void Mp4BoxWriter::unityMatrix() {
  for (uint32_t v : {kUnity, 0u, 0u, 0u, kUnity, 0u, 0u, 0u, 0x40000000u}) u32(v);
}

// Overwrites bytes already appended, most significant first, so the whole 4 or 8 bytes from `at`
// must exist. Without wide, the value must fit in 32 bits.
void Mp4BoxWriter::patch(size_t at, uint64_t value, bool wide) {
  const int count = wide ? 8 : 4;
  for (int i = 0; i < count; ++i) out_[at + i] = static_cast<uint8_t>(value >> (8 * (count - 1 - i)));
}

size_t Mp4BoxWriter::open(const char* type) {
  const size_t start = out_.size();
  u32(0);
  tag(type);
  return start;
}

size_t Mp4BoxWriter::openFull(const char* type, uint8_t version, uint32_t flags) {
  const size_t start = open(type);
  // The version takes the top byte; the mask keeps flags from spilling into it.
  u32(uint32_t{version} << 24 | (flags & 0xFFFFFF));
  return start;
}

void Mp4BoxWriter::close(size_t start) { patch(start, out_.size() - start); }

void Mp4BoxWriter::ftypM4a() {
  const size_t box = open("ftyp");
  tag("M4A ");
  u32(0);
  tag("M4A ");
  tag("mp42");
  tag("isom");
  close(box);
}

void Mp4BoxWriter::mvhd(uint32_t timescale, uint32_t duration) {
  const size_t box = openFull("mvhd", 0, 0);
  u32(0);
  u32(0);
  u32(timescale);
  u32(duration);
  u32(kUnity);
  u16(kFullVolume);
  zeros(10);
  unityMatrix();
  zeros(24);
  // The next free track ID: tkhd() gives the single track ID 1.
  u32(2);
  close(box);
}

void Mp4BoxWriter::tkhd(uint32_t duration) {
  const size_t box = openFull("tkhd", 0, kTrackEnabledInMovieInPreview);
  u32(0);
  u32(0);
  u32(1);
  u32(0);
  u32(duration);
  zeros(8);
  u16(0);
  u16(0);
  u16(kFullVolume);
  u16(0);
  unityMatrix();
  u32(0);
  u32(0);
  close(box);
}

void Mp4BoxWriter::edtsElst(uint32_t segmentDuration, uint32_t mediaTime) {
  const size_t edts = open("edts");
  const size_t elst = openFull("elst", 0, 0);
  u32(1);
  u32(segmentDuration);
  u32(mediaTime);
  u32(kUnity);
  close(elst);
  close(edts);
}

void Mp4BoxWriter::mdhd(uint32_t timescale, uint32_t duration) {
  const size_t box = openFull("mdhd", 0, 0);
  u32(0);
  u32(0);
  u32(timescale);
  u32(duration);
  u16(kUndeterminedLanguage);
  u16(0);
  close(box);
}

void Mp4BoxWriter::hdlrSound(const char* name) {
  const size_t box = openFull("hdlr", 0, 0);
  u32(0);
  tag("soun");
  zeros(12);
  while (*name) u8(static_cast<uint8_t>(*name++));
  u8(0);
  close(box);
}

void Mp4BoxWriter::smhd() {
  const size_t box = openFull("smhd", 0, 0);
  u16(0);
  u16(0);
  close(box);
}

void Mp4BoxWriter::dinfSelf() {
  const size_t dinf = open("dinf");
  const size_t dref = openFull("dref", 0, 0);
  u32(1);
  // Flag 1 says the media lies in this same file, so no location string follows.
  close(openFull("url ", 0, 1));
  close(dref);
  close(dinf);
}

void Mp4BoxWriter::stts(uint32_t samples, uint32_t delta) {
  const size_t box = openFull("stts", 0, 0);
  u32(1);
  u32(samples);
  u32(delta);
  close(box);
}

void Mp4BoxWriter::stscOneChunk(uint32_t samples) {
  const size_t box = openFull("stsc", 0, 0);
  // One run: from chunk 1 on, `samples` per chunk, using sample description 1.
  u32(1);
  u32(1);
  u32(samples);
  u32(1);
  close(box);
}

void Mp4BoxWriter::stsz(const std::vector<uint32_t>& sizes) {
  const size_t box = openFull("stsz", 0, 0);
  // A common size of zero tells readers that a table with one size per sample follows.
  u32(0);
  u32(static_cast<uint32_t>(sizes.size()));
  out_.reserve(out_.size() + 4 * sizes.size());
  for (uint32_t size : sizes) u32(size);
  close(box);
}

size_t Mp4BoxWriter::chunkOffsetBox(bool wide) {
  const size_t box = openFull(wide ? "co64" : "stco", 0, 0);
  u32(1);
  // Taken after the entry count, so it points at the offset itself, 16 bytes into the box.
  const size_t at = out_.size();
  if (wide) u64(0);
  else u32(0);
  close(box);
  return at;
}

size_t Mp4BoxWriter::openSoundEntry(const char* type, uint16_t channels, uint16_t sampleSize, uint32_t rate) {
  const size_t box = open(type);
  zeros(6);
  // Data reference 1, the one entry dinfSelf() writes.
  u16(1);
  zeros(8);
  u16(channels);
  u16(sampleSize);
  u16(0);
  u16(0);
  // The rate is 16.16 fixed point: 44100 becomes 0xAC440000. A rate such as 96000 does not fit in
  // the upper 16 bits, so 0 is written.
  u32(rate < 65536 ? rate << 16 : 0);
  return box;
}

}  // namespace zent::engine::decode
