/*
 * Builds MP4 and CAF files as byte vectors in memory, for tests to read back. Big-endian numbers
 * and joined pieces are the base; boxes wrap finished payloads, trackBox nests them into a track,
 * moviePayload joins tracks and mp4File adds the outer boxes, while cafFile is a separate path.
 * Work runs from the inside out, because a box's size is taken from its finished payload; bytes
 * inserted later leave the enclosing sizes stale. Counts and fields are written as the specs give
 * them, without checks, so a test can describe a broken file.
 */
#include "tests/engine/decode/mp4/mp4_test_files.h"

#include <bit>

namespace zent::test {

// Bytes past the eighth are written as zero, since shifting a 64-bit value that far is undefined;
// be(0, 80) thus serves as zero fill. Higher bits that do not fit in `bytes` are dropped.
ByteVector be(uint64_t value, int bytes) {
  ByteVector out;
  for (int i = bytes - 1; i >= 0; --i) out.push_back(i < 8 ? static_cast<uint8_t>(value >> (8 * i)) : 0);
  return out;
}

ByteVector cat(const std::vector<ByteVector>& parts) {
  ByteVector out;
  for (const ByteVector& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

ByteVector text(const std::string& characters) { return ByteVector(characters.begin(), characters.end()); }

// `type` must have at least four characters, as exactly four are read. The size includes the
// 8-byte header.
ByteVector box(const char* type, const ByteVector& payload) {
  return cat({be(payload.size() + 8, 4), text(std::string(type, 4)), payload});
}

// A 32-bit size of 1 says that the real size follows the type in 64 bits, making the header 16
// bytes.
ByteVector wideBox(const char* type, const ByteVector& payload) {
  return cat({be(1, 4), text(std::string(type, 4)), be(payload.size() + 16, 8), payload});
}

// The version is the top byte: 0x01000000 is version 1 with no flags.
ByteVector fullBox(const char* type, uint32_t versionAndFlags, const ByteVector& payload) {
  return box(type, cat({be(versionAndFlags, 4), payload}));
}

namespace {

// mvhd and mdhd agree up to the duration, so one builder serves both. Wide widens the two times
// and the duration, not the timescale.
ByteVector mediaHeader(const char* type, bool wide, uint32_t timescale, uint64_t duration) {
  if (wide) return fullBox(type, 0x01000000, cat({be(0, 8), be(0, 8), be(timescale, 4), be(duration, 8), be(0, 4)}));
  return fullBox(type, 0, cat({be(0, 4), be(0, 4), be(timescale, 4), be(duration, 4), be(0, 4)}));
}

ByteVector sampleEntry(const TrackSpec& t) {
  // The rate is 16.16 fixed point, so 44100 is stored as 0xAC440000.
  ByteVector body = cat({be(0, 6), be(1, 2), be(t.descriptionVersion, 2), be(0, 6), be(t.channels, 2), be(16, 2),
                         be(0, 4), be(uint64_t{t.entryRate} << 16, 4)});
  if (t.descriptionVersion == 1) {
    body = cat({body, be(0, 16), box("wave", cat({box("frma", text(t.codec)), t.codecBox}))});
  } else {
    body = cat({body, t.codecBox});
  }
  return box(t.codec.c_str(), body);
}

}  // namespace

ByteVector trackBox(const TrackSpec& t) {
  // A nonzero count overrides the list's length, which lets the header claim more sizes than are
  // stored. To write a count of 0, `sizes` must be empty too.
  const uint32_t count = t.count ? t.count : static_cast<uint32_t>(t.sizes.size());
  ByteVector stsz = cat({be(t.fixedSize, 4), be(count, 4)});
  if (t.fixedSize == 0) {
    for (uint32_t s : t.sizes) stsz = cat({stsz, be(s, 4)});
  }
  ByteVector stsc = be(t.stsc.size(), 4);
  for (const auto& entry : t.stsc) stsc = cat({stsc, be(entry[0], 4), be(entry[1], 4), be(entry[2], 4)});
  ByteVector offsets = be(t.chunkOffsets.size(), 4);
  for (uint64_t o : t.chunkOffsets) offsets = cat({offsets, be(o, t.wideOffsets ? 8 : 4)});
  const ByteVector stbl = box(
      "stbl", cat({fullBox("stsd", 0, cat({be(1, 4), sampleEntry(t)})), fullBox("stts", 0, be(0, 4)),
                   fullBox("stsc", 0, stsc), fullBox("stsz", 0, stsz),
                   fullBox(t.wideOffsets ? "co64" : "stco", 0, offsets)}));
  const ByteVector hdlr = fullBox("hdlr", 0, cat({be(0, 4), text(t.handler), be(0, 13)}));
  const ByteVector mdia =
      box("mdia", cat({mediaHeader("mdhd", t.wideMediaHeader, t.timescale, t.duration), hdlr,
                       box("minf", cat({fullBox("smhd", 0, be(0, 4)), stbl}))}));
  ByteVector edts;
  if (!t.edits.empty()) {
    ByteVector list = be(t.edits.size(), 4);
    for (const auto& [duration, time] : t.edits) {
      // The last field is the playback rate, 1.0 in 16.16.
      list = cat({list, be(duration, t.wideEdits ? 8 : 4), be(time, t.wideEdits ? 8 : 4), be(0x10000, 4)});
    }
    edts = box("edts", fullBox("elst", t.wideEdits ? 0x01000000 : 0, list));
  }
  return box("trak", cat({fullBox("tkhd", 7, be(0, 80)), edts, mdia}));
}

ByteVector moviePayload(uint32_t movieTimescale, uint64_t movieDuration, const std::vector<ByteVector>& tracks,
                        const ByteVector& extra) {
  ByteVector out;
  if (movieTimescale > 0) out = mediaHeader("mvhd", false, movieTimescale, movieDuration);
  for (const ByteVector& t : tracks) out = cat({out, t});
  return cat({out, extra});
}

ByteVector smpbComment(const std::string& comment) {
  const ByteVector item = box("----", cat({fullBox("mean", 0, text("com.apple.iTunes")), fullBox("name", 0, text("iTunSMPB")),
                                           box("data", cat({be(1, 4), be(0, 4), text(comment)}))}));
  const ByteVector meta = fullBox("meta", 0, cat({fullBox("hdlr", 0, cat({be(0, 4), text("mdir"), be(0, 13)})),
                                                  box("ilst", item)}));
  return box("udta", meta);
}

// With mdat in front, packet offsets do not depend on the size of moov: ftyp takes 20 bytes and
// the mdat header 8, so the payload starts at 28.
ByteVector mp4File(const ByteVector& mdatPayload, const ByteVector& moovPayload) {
  return cat({box("ftyp", cat({text("M4A "), be(0, 4), text("M4A ")})), box("mdat", mdatPayload), box("moov", moovPayload)});
}

std::vector<uint64_t> backToBack(const std::vector<uint32_t>& sizes, uint64_t start) {
  std::vector<uint64_t> offsets;
  for (uint32_t s : sizes) {
    offsets.push_back(start);
    start += s;
  }
  return offsets;
}

ByteVector alacConfig(uint32_t frameLength, uint8_t bitDepth, uint8_t channels, uint32_t rate) {
  return cat({be(frameLength, 4), {0, bitDepth, 40, 10, 14, channels}, be(255, 2), be(0, 4), be(0, 4), be(rate, 4)});
}

ByteVector alacBox(const ByteVector& config) { return fullBox("alac", 0, config); }

namespace {

struct BitWriter {
  ByteVector bytes;
  uint64_t bits = 0;
  // Highest bit first: put(5, 3) on an empty writer gives 0xA0. Bits left over in the last byte
  // stay zero.
  void put(uint64_t value, int count) {
    for (int i = count - 1; i >= 0; --i, ++bits) {
      if (bits % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
    }
  }
};

}  // namespace

ByteVector alacPacket(int bitDepth, const std::vector<AlacElement>& elements, bool end) {
  BitWriter w;
  for (const AlacElement& e : elements) {
    w.put(static_cast<uint64_t>(e.tag), 3);
    if (e.tag == 4) {
      w.put(0, 4);
      w.put(0, 1);
      // Must stay below 255, which would announce a further count byte.
      w.put(e.payloadBytes, 8);
      for (uint32_t i = 0; i < e.payloadBytes; ++i) w.put(0x5A, 8);
      continue;
    }
    if (e.tag == 6) {
      // Four bits, where 15 would announce a further count byte.
      w.put(e.payloadBytes, 4);
      for (uint32_t i = 0; i < e.payloadBytes; ++i) w.put(0xA5, 8);
      continue;
    }
    // Other tags get their three bits and no body.
    if (e.tag != 0 && e.tag != 1 && e.tag != 3) continue;
    const size_t frames = e.samples.empty() ? 0 : e.samples[0].size();
    w.put(0, 4);
    w.put(e.unused, 12);
    // From the top: partial flag, two bits of shift, and the escape bit, set because the samples
    // follow uncompressed. Partial with shift 0 gives 9.
    w.put((e.partial ? 8u : 0u) | e.shift << 1 | 1u, 4);
    if (e.partial) w.put(e.declaredFrames ? e.declaredFrames : frames, 32);
    for (size_t i = 0; i < frames; ++i) {
      // Frame by frame across the channels, which must be as long as the first. Only the low
      // bitDepth bits are written, so -1 at 16 bits is 0xFFFF.
      for (const auto& channel : e.samples) w.put(static_cast<uint32_t>(channel[i]), bitDepth);
    }
  }
  if (end) w.put(7, 3);
  return w.bytes;
}

// Seven bits a byte, highest group first: 300 = 2 * 128 + 44 gives 0x82 0x2C. The do loop makes 0
// one byte.
ByteVector cafVarint(uint64_t value) {
  ByteVector groups;
  do {
    groups.insert(groups.begin(), static_cast<uint8_t>(value & 0x7F));
    value >>= 7;
  } while (value);
  for (size_t i = 0; i + 1 < groups.size(); ++i) groups[i] |= 0x80;
  return groups;
}

ByteVector cafFile(const CafSpec& s) {
  ByteVector desc = cat({be(std::bit_cast<uint64_t>(s.rate), 8), text(s.format), be(0, 4), be(s.bytesPerPacket, 4),
                         be(s.framesPerPacket, 4), be(s.channels, 4), be(16, 4)});
  ByteVector pakt = cat({be(s.sizes.size(), 8), be(static_cast<uint64_t>(s.validFrames), 8), be(s.priming, 4),
                         be(s.remainder, 4)});
  for (uint32_t size : s.sizes) pakt = cat({pakt, cafVarint(size)});
  auto chunk = [](const char* type, const ByteVector& body, int64_t size) {
    return cat({text(std::string(type, 4)), be(static_cast<uint64_t>(size), 8), body});
  };
  // -2 asks for the true size, including the 4-byte edit count; other values, such as -1, are
  // written as given.
  const int64_t dataSize = s.dataSize == -2 ? static_cast<int64_t>(s.data.size() + 4) : s.dataSize;
  return cat({text("caff"), be(0x00010000, 4), chunk("desc", desc, 32),
              chunk("kuki", s.cookie, static_cast<int64_t>(s.cookie.size())),
              chunk("pakt", pakt, static_cast<int64_t>(pakt.size())), chunk("data", cat({be(0, 4), s.data}), dataSize)});
}

// The one-byte sizes hold at most 127. The outer one is 23 plus the config's length, so the config
// may have up to 104 bytes.
ByteVector esDescriptor(uint8_t objectTypeIndication, const ByteVector& specificConfig) {
  const ByteVector specific = cat({{5, static_cast<uint8_t>(specificConfig.size())}, specificConfig});
  const ByteVector decoder = cat({{4, static_cast<uint8_t>(13 + specific.size()), objectTypeIndication, 0x15},
                                  be(0, 3), be(0, 4), be(0, 4), specific});
  const ByteVector sl = {6, 1, 2};
  return cat({{3, static_cast<uint8_t>(3 + decoder.size() + sl.size())}, be(1, 2), {0}, decoder, sl});
}

}  // namespace zent::test
