/*
 * Builds the front of an M4A file from a CAF's packet table, touching no packet bytes. Boxes are
 * opened from the outside in and closed from the inside out. The chunk offset is written as a
 * placeholder and patched last, since it depends on the length of everything before the payload.
 */
#include "engine/decode/m4a_remux.h"

#include <algorithm>

#include "engine/decode/caf_packet_table.h"
#include "engine/decode/mp4_box_writer.h"

namespace zent::engine::decode {

namespace {

constexpr uint64_t kMaxDuration = 0xFFFFFFFFu;
constexpr uint16_t kAacSampleSize = 16;

void writeSampleEntry(Mp4BoxWriter& w, const CafPacketTable& table, uint32_t rate) {
  const bool alac = table.format == "alac";
  // Byte 5 of the ALAC configuration is its bit depth, so an ALAC cookie must hold at least six
  // bytes here.
  const size_t entry = w.openSoundEntry(alac ? "alac" : "mp4a", static_cast<uint16_t>(table.channelsPerFrame),
                                        alac ? table.cookie[5] : kAacSampleSize, rate);
  const size_t codec = w.openFull(alac ? "alac" : "esds", 0, 0);
  w.bytes(table.cookie.data(), table.cookie.size());
  w.close(codec);
  w.close(entry);
}

}  // namespace

bool remuxCafToM4a(RangeReader& caf, M4aRemux& out, std::string& error, uint64_t wideData) {
  out = M4aRemux{};
  CafPacketTable table;
  if (!readCafPacketTable(caf, table, error)) return false;
  const uint32_t rate = static_cast<uint32_t>(table.sampleRate);
  const uint64_t packets = table.sizes.size();
  // The product is formed in 64 bits and capped, so a very long file states the largest duration
  // instead of a wrapped one.
  const uint32_t duration = static_cast<uint32_t>(std::min(packets * table.framesPerPacket, kMaxDuration));
  const bool wide = table.dataBytes >= wideData;
  const bool aac = table.format == "aac ";
  // Only AAC with a known valid length gets an edit list; otherwise the gapless delay and length
  // stay at their defaults.
  const bool edit = aac && table.validFrames > 0;

  Mp4BoxWriter w(out.header);
  w.ftypM4a();
  const size_t moov = w.open("moov");
  w.mvhd(rate, duration);
  const size_t trak = w.open("trak");
  w.tkhd(duration);
  if (edit) {
    // With 2112 priming and 44100 valid frames, the edit lasts 44100 and starts at 2112. Negative
    // priming counts as none.
    w.edtsElst(static_cast<uint32_t>(std::min<uint64_t>(static_cast<uint64_t>(table.validFrames), kMaxDuration)),
               static_cast<uint32_t>(std::max(table.primingFrames, 0)));
  }
  const size_t mdia = w.open("mdia");
  w.mdhd(rate, duration);
  w.hdlrSound("");
  const size_t minf = w.open("minf");
  w.smhd();
  w.dinfSelf();
  const size_t stbl = w.open("stbl");
  const size_t stsd = w.openFull("stsd", 0, 0);
  w.u32(1);
  writeSampleEntry(w, table, rate);
  w.close(stsd);
  w.stts(static_cast<uint32_t>(packets), table.framesPerPacket);
  w.stscOneChunk(static_cast<uint32_t>(packets));
  w.stsz(table.sizes);
  const size_t chunkOffset = w.chunkOffsetBox(wide);
  for (size_t box : {stbl, minf, mdia, trak, moov}) w.close(box);
  if (wide) {
    // A size field of 1 says that a 64-bit size follows the tag, making this header 16 bytes
    // instead of 8. Either size includes the header: 1000 payload bytes give 1008 in the short
    // form.
    w.u32(1);
    w.tag("mdat");
    w.u64(table.dataBytes + 16);
  } else {
    w.u32(static_cast<uint32_t>(table.dataBytes + 8));
    w.tag("mdat");
  }
  // Only now does the header's length equal the first packet's position in the M4A.
  w.patch(chunkOffset, w.size(), wide);

  out.dataOffset = table.dataOffset;
  out.dataBytes = table.dataBytes;
  out.format = table.format;
  out.gapless.found = true;
  out.gapless.codec = table.format;
  out.gapless.packets = static_cast<int64_t>(packets);
  out.gapless.entryRate = static_cast<int32_t>(rate);
  out.gapless.timescale = 0;
  if (edit) {
    out.gapless.delay = std::max(table.primingFrames, 0);
    out.gapless.length = table.validFrames;
  }
  return true;
}

}  // namespace zent::engine::decode
