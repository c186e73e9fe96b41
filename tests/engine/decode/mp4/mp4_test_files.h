// Builders of MP4 boxes, movies, CAF files with packet tables, and Apple
// Lossless packets written bit by bit (verbatim elements), for the tests of
// the MP4 and CAF tables, the gapless facts, the ALAC and AAC readers and
// the remux, and for the fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zent::test {

using ByteVector = std::vector<uint8_t>;

ByteVector be(uint64_t value, int bytes);
ByteVector cat(const std::vector<ByteVector>& parts);
ByteVector text(const std::string& characters);
// A box with a 32-bit size, or with size 1 and a 64-bit size.
ByteVector box(const char* type, const ByteVector& payload);
ByteVector wideBox(const char* type, const ByteVector& payload);
ByteVector fullBox(const char* type, uint32_t versionAndFlags, const ByteVector& payload);

// One track of a movie; every table is written as given.
struct TrackSpec {
  std::string handler = "soun";
  std::string codec = "alac";
  uint32_t timescale = 44100;
  uint64_t duration = 0;
  bool wideMediaHeader = false;
  uint16_t channels = 2;
  uint32_t entryRate = 44100;
  uint16_t descriptionVersion = 0;  // 1: QuickTime, with the codec box inside 'wave'
  ByteVector codecBox;              // 'alac' or 'esds' box (whole), after the description
  uint32_t fixedSize = 0;           // 'stsz' sample size
  uint32_t count = 0;               // 'stsz' count; 0: sizes.size()
  std::vector<uint32_t> sizes;
  std::vector<std::vector<uint32_t>> stsc;  // {first chunk, samples per chunk, description}
  std::vector<uint64_t> chunkOffsets;
  bool wideOffsets = false;
  std::vector<std::pair<uint64_t, uint64_t>> edits;  // {segment duration, media time}
  bool wideEdits = false;
};

ByteVector trackBox(const TrackSpec& track);
// The 'moov' payload: 'mvhd' (when movieTimescale > 0), the tracks, then extra boxes.
ByteVector moviePayload(uint32_t movieTimescale, uint64_t movieDuration, const std::vector<ByteVector>& tracks,
                        const ByteVector& extra = {});
// A 'udta' box holding an "iTunSMPB" comment with the text.
ByteVector smpbComment(const std::string& comment);

// ftyp, then mdat (payload at offset mp4DataOffset()), then moov.
constexpr uint64_t kMp4DataOffset = 28;
ByteVector mp4File(const ByteVector& mdatPayload, const ByteVector& moovPayload);
// Chunk offsets of packets laid back to back from kMp4DataOffset, one per chunk.
std::vector<uint64_t> backToBack(const std::vector<uint32_t>& sizes, uint64_t start = kMp4DataOffset);

// The 24-byte ALAC configuration.
ByteVector alacConfig(uint32_t frameLength, uint8_t bitDepth, uint8_t channels, uint32_t rate);
// The 'alac' codec box of a sample entry.
ByteVector alacBox(const ByteVector& config);

// One element of an ALAC packet. Channel elements are verbatim: each frame
// holds every channel's sample in `bitDepth` bits.
struct AlacElement {
  int tag = 0;                                // 0 single, 1 pair, 3 LFE, 4 data stream, 6 fill, others raw
  std::vector<std::vector<int32_t>> samples;  // per channel of the element
  bool partial = false;                       // writes the frame count
  uint32_t declaredFrames = 0;                // written when partial (0: the samples' count)
  uint32_t unused = 0;                        // the 12 bits that must be 0
  uint32_t shift = 0;                         // bytes shifted
  uint32_t payloadBytes = 0;                  // data stream and fill elements
};
// The elements, an END tag unless `end` is false, padded to a byte.
ByteVector alacPacket(int bitDepth, const std::vector<AlacElement>& elements, bool end = true);

// A CAF: header, 'desc', 'kuki', 'pakt' (count, valid frames, priming,
// remainder and the sizes as variable-length integers), 'data'.
struct CafSpec {
  double rate = 44100;
  std::string format = "alac";
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 4096;
  uint32_t channels = 2;
  ByteVector cookie;
  std::vector<uint32_t> sizes;
  int64_t validFrames = 0;
  uint32_t priming = 0;
  uint32_t remainder = 0;
  ByteVector data;
  int64_t dataSize = -2;  // -2: the true size; otherwise written as given
};
ByteVector cafFile(const CafSpec& file);
ByteVector cafVarint(uint64_t value);

// An ES descriptor for AAC: object type indication and AudioSpecificConfig.
ByteVector esDescriptor(uint8_t objectTypeIndication, const ByteVector& specificConfig);

}  // namespace zent::test
