/*
 * Flattens the nested boxes of an audio track into one offset and one size per packet. The track,
 * its media header and its sample table boxes are located first, then each table's stated count is
 * checked against its box before an entry is read. Sizes are filled before offsets, because each
 * offset is a chunk's start plus the sizes of the packets before it in that chunk.
 */
#include "engine/decode/mp4_sample_table.h"

#include <optional>

#include "engine/decode/mp4_boxes.h"
#include "shared/audio/byte_order.h"

namespace zent::engine::decode {

using bytes::be16;
using bytes::be32;
using bytes::be64;

namespace {

constexpr const char* kNoAudioTrack = "the file has no audio track";
constexpr const char* kBadMediaHeader = "the audio track's media header is missing or broken";
constexpr const char* kNoSampleTable = "the audio track's sample table is missing";
constexpr const char* kNoChunkOffsets = "the audio track's chunk offsets are missing";
constexpr const char* kNoDescription = "the audio track has no sample description";
constexpr const char* kBadSizes = "the audio track's sample sizes are broken";
constexpr const char* kBadChunkOffsets = "the audio track's chunk offsets are broken";
constexpr const char* kBadSamplesPerChunk = "the audio track's samples per chunk are broken";
constexpr const char* kFewerPackets = "the audio track's chunks hold fewer packets than its sample sizes";

bool fail(Mp4SampleTable& table, std::string& error, const char* sentence) {
  table = Mp4SampleTable{};
  error = sentence;
  return false;
}

// The codec box of a sound sample entry: among the boxes after the sound
// description, or inside a QuickTime 'wave' box there.
std::optional<BoxView> codecBox(const BoxView& entry, const char* type) {
  // 28 bytes is the plain sound description, so this also covers the version field read next.
  // Version 1 extends it to 44 bytes and version 2 to 64; child boxes start after that.
  if (entry.length <= 27) return std::nullopt;
  const uint16_t version = be16(entry.payload + 8);
  const uint64_t description = version == 1 ? 44 : version == 2 ? 64 : 28;
  if (entry.length <= description) return std::nullopt;
  const uint8_t* rest = entry.payload + description;
  const uint64_t restLength = entry.length - description;
  if (std::optional<BoxView> box = findBox(rest, restLength, type)) return box;
  if (std::optional<BoxView> wave = findBox(rest, restLength, "wave")) return findBox(wave->payload, wave->length, type);
  return std::nullopt;
}

}  // namespace

bool readMp4SampleTable(const uint8_t* movie, uint64_t length, Mp4SampleTable& table, std::string& error) {
  // Emptied up front, so a std::bad_alloc thrown further down also leaves the caller an empty
  // table.
  table = Mp4SampleTable{};
  const std::optional<BoxView> track = findSoundTrack(movie, length);
  if (!track) return fail(table, error, kNoAudioTrack);

  const std::optional<BoxView> mdhd = findBoxPath(*track, {"mdia", "mdhd"});
  uint64_t timescale = 0;
  uint64_t duration = 0;
  if (!mdhd || !readMediaHeader(mdhd->payload, mdhd->length, timescale, duration) || timescale == 0) {
    return fail(table, error, kBadMediaHeader);
  }

  const std::optional<BoxView> stbl = findBoxPath(*track, {"mdia", "minf", "stbl"});
  if (!stbl) return fail(table, error, kNoSampleTable);
  const std::optional<BoxView> stsd = findBox(stbl->payload, stbl->length, "stsd");
  const std::optional<BoxView> stsz = findBox(stbl->payload, stbl->length, "stsz");
  const std::optional<BoxView> stsc = findBox(stbl->payload, stbl->length, "stsc");
  if (!stsd || !stsz || !stsc) return fail(table, error, kNoSampleTable);
  std::optional<BoxView> chunks = findBox(stbl->payload, stbl->length, "stco");
  // Decides the entry width below: 8 bytes for 'co64', 4 for 'stco', which wins when both exist.
  const bool wideOffsets = !chunks;
  if (!chunks) chunks = findBox(stbl->payload, stbl->length, "co64");
  if (!chunks) return fail(table, error, kNoChunkOffsets);

  // Sample description.
  if (stsd->length < 8) return fail(table, error, kNoDescription);
  // Steps over version and flags and the entry count, 4 bytes each; only the first entry is read.
  const uint8_t* cursor = stsd->payload + 8;
  const std::optional<BoxView> entry = nextBox(cursor, stsd->payload + stsd->length);
  if (!entry) return fail(table, error, kNoDescription);
  Mp4SampleTable out;
  out.codec.assign(entry->type, 4);
  out.timescale = timescale;
  if (entry->length >= 18) out.entryChannels = be16(entry->payload + 16);
  if (out.codec == "alac") {
    const std::optional<BoxView> alac = codecBox(*entry, "alac");
    // Bytes 0 to 3 are version and flags, 4 to 27 the configuration. A missing or short box leaves
    // the cookie empty and is no failure.
    if (alac && alac->length > 27) out.cookie.assign(alac->payload + 4, alac->payload + 28);
  } else if (out.codec == "mp4a") {
    if (const std::optional<BoxView> esds = codecBox(*entry, "esds")) {
      out.esds.assign(esds->payload, esds->payload + esds->length);
    }
  }

  // Sample sizes.
  if (stsz->length < 12) return fail(table, error, kBadSizes);
  const uint32_t sampleSize = be32(stsz->payload + 4);
  const uint32_t count = be32(stsz->payload + 8);
  // With one common sample size there is no per-packet table to bound the count, so this cap is
  // what limits the two vectors.
  if (count < 1 || count > kMaxMp4Packets) return fail(table, error, kBadSizes);
  if (sampleSize == 0 && (stsz->length - 12) / 4 < count) return fail(table, error, kBadSizes);

  // Chunk offsets.
  const uint64_t entryBytes = wideOffsets ? 8 : 4;
  if (chunks->length < 8) return fail(table, error, kBadChunkOffsets);
  const uint32_t chunkCount = be32(chunks->payload + 4);
  if (chunkCount == 0 || chunkCount > (chunks->length - 8) / entryBytes) return fail(table, error, kBadChunkOffsets);
  // Takes a zero-based index and checks nothing; the run loop keeps it below chunkCount.
  auto chunkOffset = [&](uint64_t index) {
    const uint8_t* p = chunks->payload + 8 + index * entryBytes;
    return wideOffsets ? be64(p) : uint64_t{be32(p)};
  };

  // Samples per chunk.
  if (stsc->length < 8) return fail(table, error, kBadSamplesPerChunk);
  const uint32_t runs = be32(stsc->payload + 4);
  if (runs == 0 || runs > (stsc->length - 8) / 12) return fail(table, error, kBadSamplesPerChunk);

  out.sizes.resize(count);
  out.offsets.resize(count);
  for (uint32_t i = 0; i < count; ++i) out.sizes[i] = sampleSize ? sampleSize : be32(stsz->payload + 12 + 4 * i);

  uint64_t placed = 0;
  // One past the highest chunk number, as 'stsc' counts chunks from 1.
  const uint64_t lastChunk = uint64_t{chunkCount} + 1;
  // With 5 chunks and runs (first 1, 3 each) and (first 4, 2 each), chunks 1 to 3 hold 9 packets
  // and chunks 4 and 5 hold 4.
  for (uint32_t i = 0; i < runs && placed < count; ++i) {
    const uint8_t* run = stsc->payload + 8 + 12 * uint64_t{i};
    const uint64_t first = be32(run);
    const uint64_t perChunk = be32(run + 4);
    const uint64_t endChunk = i + 1 < runs ? be32(run + 12) : lastChunk;
    // Chunk 0 would wrap in c - 1, and a run must start before the next one does.
    if (first == 0 || endChunk <= first || endChunk > lastChunk || perChunk == 0) {
      return fail(table, error, kBadSamplesPerChunk);
    }
    for (uint64_t c = first; c < endChunk && placed < count; ++c) {
      uint64_t offset = chunkOffset(c - 1);
      // Packets lie back to back in a chunk: one at 1000 with sizes 10, 20 and 30 gives offsets
      // 1000, 1010 and 1030.
      for (uint64_t k = 0; k < perChunk && placed < count; ++k) {
        out.offsets[placed] = offset;
        offset += out.sizes[placed];
        ++placed;
      }
    }
  }
  // Spare room in the chunks is accepted; too little is not.
  if (placed < count) return fail(table, error, kFewerPackets);
  table = std::move(out);
  return true;
}

}  // namespace zent::engine::decode
