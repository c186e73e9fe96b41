// M4A and ADTS writing over the shared MP4 box writer.
#include "engine/delivery/m4a_writer.h"

#include <cinttypes>
#include <cstdio>

#include "engine/decode/mp4_box_writer.h"

namespace zent::engine {
namespace {

using decode::Mp4BoxWriter;

// Builds an M4A file in one output buffer, and separately a raw ADTS stream. writeM4a makes every
// check before it writes a byte, then puts out the file type box, the moov box with track, edit
// list and tags, and last the packets in mdat. Boxes nest: each open returns a mark that its close
// takes, inner boxes before outer ones. Because moov stands ahead of the packets, their offset is
// unknown while it is written and is patched once moov is closed.
constexpr int64_t kPacketFrames = 1024;
constexpr int64_t kMostPackets = 4194304;  // 2^32 / 1024: D must fit 32 bits
// Leaves 16 MiB below 2^32, so the mdat size (total + 8) fits its 32-bit field.
constexpr uint64_t kMostPacketBytes = 0xFEFFFFFF;
constexpr char kItunesNamespace[] = "com.apple.iTunes";

bool fail(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

void appendText(Mp4BoxWriter& w, const std::string& text) {
  w.bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

// The "data" box of a text value: type 1 (UTF-8), locale 0.
void dataText(Mp4BoxWriter& w, const std::string& text) {
  const size_t box = w.openFull("data", 0, 1);
  w.u32(0);
  appendText(w, text);
  w.close(box);
}

void appendTextAtom(Mp4BoxWriter& w, const char* name, const std::string& text) {
  // An empty tag leaves no atom at all, rather than one with an empty value.
  if (text.empty()) return;
  const size_t atom = w.open(name);
  dataText(w, text);
  w.close(atom);
}

void appendFreeformAtom(Mp4BoxWriter& w, const std::string& name, const std::string& value) {
  if (value.empty()) return;
  // A freeform atom is keyed by namespace and name together, and its three boxes stand in the
  // order mean, name, data.
  const size_t atom = w.open("----");
  const size_t mean = w.openFull("mean", 0, 0);
  appendText(w, kItunesNamespace);
  w.close(mean);
  const size_t named = w.openFull("name", 0, 0);
  appendText(w, name);
  w.close(named);
  dataText(w, value);
  w.close(atom);
}

// "trkn" from "n" or "n/total": written only for 1 to 65535 of at most 65535.
void appendTrackAtom(Mp4BoxWriter& w, const std::string& track) {
  unsigned number = 0, total = 0;
  char after = 0;
  // The trailing %c catches text after the total: "3/12" reads two fields and is kept, "3/12x"
  // reads three and is dropped. Empty text gives EOF and is dropped too.
  const int read = std::sscanf(track.c_str(), "%u/%u%c", &number, &total, &after);
  if (read != 1 && read != 2) return;
  if (read == 1) total = 0;
  if (number < 1 || number > 65535 || total > 65535) return;
  const size_t atom = w.open("trkn");
  const size_t data = w.openFull("data", 0, 0);
  w.u32(0);
  // Four 16-bit values: "3/12" becomes 0000 0003 000C 0000, and a missing total stays 0.
  for (unsigned v : {0u, number, total, 0u}) w.u16(static_cast<uint16_t>(v));
  w.close(data);
  w.close(atom);
}

// All values are hexadecimal. The 32-bit casts lose nothing, since writeM4a has bounded priming
// and padding by the packet count.
std::string gaplessText(int64_t priming, int64_t padding, int64_t frames) {
  char text[160];
  std::snprintf(text, sizeof text,
                " 00000000 %08X %08X %016" PRIX64
                " 00000000 00000000 00000000 00000000 00000000 00000000 00000000 00000000",
                static_cast<unsigned>(priming), static_cast<unsigned>(padding), static_cast<uint64_t>(frames));
  return text;
}

// A single length byte works only below 128, because the high bit would announce a further length
// byte.
void appendDescriptorHead(Mp4BoxWriter& w, uint8_t tag, uint8_t length) {
  w.u8(tag);
  w.u8(length);
}

void esds(Mp4BoxWriter& w, const AacStream& s, uint64_t total, uint32_t largest, const uint8_t config[2]) {
  const double duration = static_cast<double>(s.packets.size() * kPacketFrames) / s.rate;
  const size_t box = w.openFull("esds", 0, 0);
  // Lengths count everything nested: 25 is 3 own bytes, 2 + 17 for the decoder configuration and 2
  // + 1 for the last descriptor. 17 is 13 own bytes plus 2 + 2 for the config. Changing a field
  // means changing these sums.
  appendDescriptorHead(w, 0x03, 25);
  w.u16(0);
  w.u8(0);
  appendDescriptorHead(w, 0x04, 17);
  w.u8(0x40);
  w.u8(0x15);
  // The buffer size is a 24-bit field, written as its high byte and then its low 16 bits.
  w.u8(static_cast<uint8_t>(largest >> 16));
  w.u16(static_cast<uint16_t>(largest));
  // Peak rate, as if every packet were the largest: 768 bytes at 48000 Hz give 288000 bit/s. The
  // next value is the average over the whole stream.
  w.u32(static_cast<uint32_t>(static_cast<double>(largest) * 8.0 * s.rate / 1024.0));
  w.u32(static_cast<uint32_t>(static_cast<double>(total) * 8.0 / duration));
  appendDescriptorHead(w, 0x05, 2);
  w.bytes(config, 2);
  appendDescriptorHead(w, 0x06, 1);
  w.u8(2);
  w.close(box);
}

void ilst(Mp4BoxWriter& w, const AacStream& s, const TagSet& tags, const std::string& encoderText) {
  const int64_t duration = static_cast<int64_t>(s.packets.size()) * kPacketFrames;
  const size_t box = w.open("ilst");
  appendTextAtom(w, "\xA9nam", tags.title);
  // The literal is split because a hex escape swallows every hex digit after it, and "A" is one.
  // "nam" needs no split, as "n" is not a hex digit.
  appendTextAtom(w, "\xA9" "ART", tags.artist);
  appendTextAtom(w, "\xA9" "alb", tags.album);
  appendTextAtom(w, "\xA9" "day", tags.year);
  appendTextAtom(w, "\xA9gen", tags.genre);
  appendTrackAtom(w, tags.track);
  appendTextAtom(w, "\xA9" "cmt", tags.comment);
  appendTextAtom(w, "\xA9lyr", tags.lyrics);
  appendTextAtom(w, "cprt", tags.copyright);
  appendTextAtom(w, "\xA9too", encoderText);
  appendFreeformAtom(w, "ISRC", tags.isrc);
  // Padding is what the packets decode to beyond priming and audio: 46 packets give 47104 frames,
  // so 44100 frames after 2112 of priming leave 892.
  appendFreeformAtom(w, "iTunSMPB", gaplessText(s.priming, duration - s.frames - s.priming, s.frames));
  w.close(box);
}

void udta(Mp4BoxWriter& w, const AacStream& s, const TagSet& tags, const std::string& encoderText) {
  const size_t box = w.open("udta");
  const size_t meta = w.openFull("meta", 0, 0);
  // The "mdir" handler tells readers that the ilst after it holds iTunes-style tags, so it comes
  // first.
  const size_t hdlr = w.openFull("hdlr", 0, 0);
  w.u32(0);
  w.tag("mdir");
  w.tag("appl");
  w.zeros(8);
  w.u8(0);
  w.close(hdlr);
  ilst(w, s, tags, encoderText);
  w.close(meta);
  w.close(box);
}

}  // namespace

int32_t aacSampleRateIndex(int32_t rate) {
  // The position in the table is the index itself: 48000 gives 3, 44100 gives 4.
  static const int32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                   22050, 16000, 12000, 11025, 8000,  7350};
  for (int32_t i = 0; i < 13; ++i)
    if (kRates[i] == rate) return i;
  return -1;
}

bool writeM4a(const AacStream& s, const TagSet& tags, const std::string& encoderText, std::vector<uint8_t>& out,
              std::string& error) {
  out.clear();
  const int32_t index = aacSampleRateIndex(s.rate);
  if (s.channels < 1 || s.channels > 7 || index < 0)
    return fail(error, "AAC cannot state a rate of " + std::to_string(s.rate) + " Hz with " +
                           std::to_string(s.channels) + " channels");
  // Packs 5 bits of object type (2, AAC-LC), 4 bits of rate index and 4 bits of channels: 44100 Hz
  // stereo gives 12 10, 48000 Hz stereo 11 90.
  const uint8_t config[2] = {static_cast<uint8_t>(0x10 | (index >> 1)),
                             static_cast<uint8_t>(((index & 1) << 7) | (s.channels << 3))};
  const int64_t n = static_cast<int64_t>(s.packets.size());
  // Also keeps the end padding written by ilst from going negative.
  if (n == 0 || s.frames < 1 || s.priming < 0 || n * kPacketFrames < s.frames + s.priming)
    return fail(error, "the AAC packets do not hold the audio and its priming");
  uint64_t total = 0;
  uint32_t largest = 0;
  std::vector<uint32_t> sizes;
  sizes.reserve(s.packets.size());
  for (const auto& packet : s.packets) {
    total += packet.size();
    largest = std::max(largest, static_cast<uint32_t>(packet.size()));
    sizes.push_back(static_cast<uint32_t>(packet.size()));
  }
  // Must precede the 32-bit casts below: audio length and priming are at most n * 1024, which is
  // now under 2^32.
  if (n >= kMostPackets || total > kMostPacketBytes) return fail(error, "an AAC file holds at most 4 GB");

  const uint32_t frames = static_cast<uint32_t>(s.frames);
  const uint32_t rate = static_cast<uint32_t>(s.rate);
  Mp4BoxWriter w(out);
  w.ftypM4a();
  const size_t moov = w.open("moov");
  w.mvhd(rate, frames);
  const size_t trak = w.open("trak");
  w.tkhd(frames);
  // The movie and track last only as long as the audio, while the media header counts every
  // decoded frame. The edit list joins the two by starting after the priming.
  w.edtsElst(frames, static_cast<uint32_t>(s.priming));
  const size_t mdia = w.open("mdia");
  w.mdhd(rate, static_cast<uint32_t>(n * kPacketFrames));
  w.hdlrSound("SoundHandler");
  const size_t minf = w.open("minf");
  w.smhd();
  w.dinfSelf();
  const size_t stbl = w.open("stbl");
  const size_t stsd = w.openFull("stsd", 0, 0);
  w.u32(1);
  const size_t entry = w.openSoundEntry("mp4a", static_cast<uint16_t>(s.channels), 16, rate);
  esds(w, s, total, largest, config);
  w.close(entry);
  w.close(stsd);
  w.stts(static_cast<uint32_t>(n), kPacketFrames);
  w.stscOneChunk(static_cast<uint32_t>(n));
  w.stsz(sizes);
  const size_t offset = w.chunkOffsetBox(false);
  w.close(stbl);
  w.close(minf);
  w.close(mdia);
  w.close(trak);
  udta(w, s, tags, encoderText);
  w.close(moov);
  // The first packet lies 8 bytes on, behind the size and type of mdat. This has to wait until
  // moov is closed, because the tags inside it change its length.
  w.patch(offset, w.size() + 8);
  out.reserve(out.size() + 8 + total);
  w.u32(static_cast<uint32_t>(total + 8));
  w.tag("mdat");
  for (const auto& packet : s.packets) w.bytes(packet.data(), packet.size());
  return true;
}

std::vector<uint8_t> makeAdtsStream(const AacPackets& packets, int32_t rate, int32_t channels) {
  size_t total = 0;
  for (const auto& packet : packets) total += packet.size() + 7;
  std::vector<uint8_t> out;
  out.reserve(total);
  const int32_t found = aacSampleRateIndex(rate);
  const uint32_t index = found < 0 ? 15u : static_cast<uint32_t>(found);
  const uint32_t c = static_cast<uint32_t>(channels);
  for (const auto& packet : packets) {
    // The ADTS length includes the 7 header bytes and is spread over three of them. A 371-byte
    // packet at 44100 Hz stereo has length 378 and the header FF F1 50 80 2F 5F FC.
    const uint32_t length = static_cast<uint32_t>(packet.size() % 65536) + 7;
    const uint8_t header[7] = {0xFF,
                               0xF1,
                               static_cast<uint8_t>(0x40 | (index << 2) | ((c >> 2) & 1)),
                               static_cast<uint8_t>(((c & 3) << 6) | ((length >> 11) & 3)),
                               static_cast<uint8_t>((length >> 3) & 0xFF),
                               static_cast<uint8_t>(((length & 7) << 5) | 0x1F),
                               0xFC};
    out.insert(out.end(), header, header + 7);
    out.insert(out.end(), packet.begin(), packet.end());
  }
  return out;
}

}  // namespace zent::engine
