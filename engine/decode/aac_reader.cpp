// AAC from MP4/M4A, ADTS and CAF: packets from our tables (or the ADTS
// frame walk), the decoder configured from our own reading of the stream's
// descriptors, and the trimming of each container applied afterwards.
#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

#include "engine/decode/aac_config.h"
#include "engine/decode/caf_packet_table.h"
#include "engine/decode/compressed_readers.h"
#include "engine/decode/format_support.h"
#include "engine/decode/libav_decoder.h"
#include "engine/decode/mp4_boxes.h"
#include "engine/decode/mp4_gapless.h"
#include "engine/decode/mp4_sample_table.h"
#include "engine/decode/packet_index.h"

namespace zent::engine::decode {

const char* const kNeitherAacNorAlacSentence =
    "Rero Rodadu can't read the audio in this file: it is neither AAC nor Apple Lossless (ALAC). Convert it to WAV, "
    "FLAC or MP3.";

namespace {

constexpr uint32_t kMaxAacPacketBytes = 1048576;
constexpr int kMaxId3Tags = 4;
constexpr uint64_t kAdtsHeaderBytes = 7;
constexpr uint8_t kIdentity[kMaxChannels] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                             16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

struct CodecNames {
  const char* id;
  const char* codec;
};
constexpr CodecNames kAacNames[] = {{"aac ", "AAC"}, {"aach", "HE-AAC"}, {"aacp", "HE-AAC v2"}};

// What the reader found before decoding.
struct AacStream {
  Container container = Container::kOther;
  bool alac = false;             // Apple Lossless: the ALAC reader decodes it
  std::string formatId;          // "aac ", "aach", "aacp"; empty: neither AAC nor ALAC
  std::vector<uint8_t> config;   // AudioSpecificConfig; empty for ADTS frames
  PacketIndex packets;           // empty for ADTS, whose frames are walked while decoding
  uint64_t adtsStart = 0;
  GaplessInfo gapless;           // MP4 facts, or a CAF's packet table as frames
  bool broken = false;
};

bool fail(DecodedAudio& audio, DecodeReason& reason, std::string& error, DecodeReason cls, const char* sentence) {
  formats::clearAudio(audio);
  setFailure(reason, error, cls, sentence);
  return false;
}

void openMp4(RangeReader& file, AacStream& stream) {
  std::vector<uint8_t> movie;
  Mp4SampleTable table;
  std::string sentence;
  if (!readMoovPayload(file, movie)) {
    stream.broken = true;
    return;
  }
  readMp4GaplessInfo(movie.data(), movie.size(), stream.gapless);
  if (!readMp4SampleTable(movie.data(), movie.size(), table, sentence)) {
    stream.broken = true;
    return;
  }
  if (table.codec == "alac") {
    stream.alac = true;
    return;
  }
  AacStreamConfig config;
  if (table.codec != "mp4a" || !parseEsdsPayload(table.esds.data(), table.esds.size(), config)) return;
  stream.formatId = aacFormatId(config);
  stream.config = std::move(config.specificConfig);
  stream.packets.offsets = std::move(table.offsets);
  stream.packets.sizes = std::move(table.sizes);
}

void openCaf(RangeReader& file, AacStream& stream) {
  CafPacketTable table;
  std::string sentence;
  if (!readCafPacketTable(file, table, sentence)) {
    stream.broken = true;
    return;
  }
  if (table.format == "alac") {
    stream.alac = true;
    return;
  }
  // The cookie is the ES descriptor; some writers keep the 'esds' version and flags before it.
  AacStreamConfig config;
  if (!parseEsDescriptor(table.cookie.data(), table.cookie.size(), config) &&
      !parseEsdsPayload(table.cookie.data(), table.cookie.size(), config)) {
    stream.broken = true;
    return;
  }
  stream.formatId = aacFormatId(config);
  stream.config = std::move(config.specificConfig);
  if (table.validFrames > 0) {
    stream.gapless.delay = std::max(table.primingFrames, 0);
    stream.gapless.length = table.validFrames;
  }
  stream.packets = cafPackets(table);
}

void openAdts(RangeReader& file, AacStream& stream) {
  uint64_t at = 0;
  for (int tag = 0; tag < kMaxId3Tags; ++tag) {
    const uint8_t* b = file.readRange(at, 10);
    if (!b || b[0] != 'I' || b[1] != 'D' || b[2] != '3' || ((b[6] | b[7] | b[8] | b[9]) & 0x80)) break;
    at += 10 + (uint64_t{b[6]} << 21 | uint64_t{b[7]} << 14 | uint64_t{b[8]} << 7 | b[9]) + ((b[5] & 0x10) ? 10 : 0);
  }
  const uint8_t* header = file.readRange(at, kAdtsHeaderBytes);
  if (!header || adtsFrameLength(header) < kAdtsHeaderBytes) {
    stream.broken = true;
    return;
  }
  AacStreamConfig config;
  config.audioObjectType = adtsObjectType(header);
  stream.formatId = aacFormatId(config);
  stream.adtsStart = at;
}

// The next ADTS frame at `at`; null at the end of the frames (a frame cut by
// the end of the file ends them too).
const uint8_t* nextAdtsFrame(RangeReader& file, uint64_t& at, uint32_t& size) {
  const uint8_t* header = file.readRange(at, kAdtsHeaderBytes);
  if (!header) return nullptr;
  size = adtsFrameLength(header);
  if (size < kAdtsHeaderBytes) return nullptr;
  const uint8_t* frame = file.readRange(at, size);
  if (frame) at += size;
  return frame;
}

// Decodes every packet, keeping what the trim `trim` keeps (none when null),
// and returns the frames decoded in `decoded`.
bool decodePackets(RangeReader& file, AacStream& stream, const GaplessInfo* trim, DecodedAudio& audio,
                   int64_t& decoded, DecodeReason& reason, std::string& error) {
  LibavDecoder decoder;
  if (!decoder.open(LibavCodec::kAac, stream.config.data(), stream.config.size())) {
    return fail(audio, reason, error, kSystem, "");
  }
  const bool adts = stream.container == Container::kOther;
  const size_t count = stream.packets.sizes.size();
  uint64_t adtsAt = stream.adtsStart;
  const float* planes[kMaxChannels] = {};
  KeptFrames kept;
  for (size_t i = 0; adts || i < count; ++i) {
    const uint8_t* packet = nullptr;
    uint32_t size = 0;
    if (adts) {
      packet = nextAdtsFrame(file, adtsAt, size);
      if (!packet) break;
    } else {
      size = stream.packets.sizes[i];
      if (size < 1 || size > kMaxAacPacketBytes) return fail(audio, reason, error, kDamaged, "");
      packet = file.readRange(stream.packets.offsets[i], size);
      if (!packet) return fail(audio, reason, error, kDamaged, "");
    }
    if (!decoder.decode(packet, size)) return fail(audio, reason, error, kDamaged, "");
    if (decoder.frames() == 0) continue;
    if (audio.channels.empty()) {
      if (decoder.channels() > kMaxChannels) {
        formats::clearAudio(audio);
        setFailure(reason, error, kUnsupported, tooManyChannelsMessage(static_cast<uint64_t>(decoder.channels())));
        return false;
      }
      audio.channels.resize(static_cast<size_t>(decoder.channels()));
      audio.rate = decoder.rate();
      audio.channelMask = decoder.channelMask();
      if (trim) kept = keptFrames(*trim, audio.rate);
      const uint64_t perPacket = static_cast<uint64_t>(decoder.frames());
      // ADTS: as many packets as the first one's size suggests.
      const uint64_t packets = adts ? file.size() / std::max<uint32_t>(size, 1) : count;
      reserveDecodedFrames(audio, std::min<uint64_t>(packets * perPacket, kept.keep), file.size());
    }
    for (int c = 0; c < decoder.channels(); ++c) planes[c] = decoder.channel(c);
    appendPlanar(audio, planes, kIdentity, decoder.channels(), decoder.frames(), kept);
    if (!passOn(audio)) return fail(audio, reason, error, kDamaged, "");
  }
  if (audio.channels.empty()) return fail(audio, reason, error, kDamaged, "");
  audio.rate = decoder.rate();
  decoded = kept.decoded;
  return true;
}

bool readAac(RangeReader& file, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
             std::string& error) {
  AacStream stream;
  stream.container = sniffContainer(file);
  if (stream.container == Container::kMp4) openMp4(file, stream);
  else if (stream.container == Container::kCaf) openCaf(file, stream);
  else openAdts(file, stream);
  if (stream.broken) return fail(audio, reason, error, kDamaged, "");
  if (stream.alac) {
    if (!readMp4Range(file, audio, info, reason, error)) return false;
    if (audio.rate < 1 || audio.rate > kMaxRate) return fail(audio, reason, error, kDamaged, "");
    return true;
  }
  const CodecNames* names = nullptr;
  for (const CodecNames& row : kAacNames) {
    if (stream.formatId == row.id) names = &row;
  }
  if (!names) return fail(audio, reason, error, kUnsupported, kNeitherAacNorAlacSentence);
  info.format = "AAC";
  info.codec = names->codec;

  // MP4 by its gapless facts; CAF by its packet table, as the platform
  // does, without gapless facts; ADTS keeps everything.
  GaplessInfo table = stream.gapless;
  table.found = table.found && stream.container == Container::kMp4;
  const GaplessInfo* trim = stream.container == Container::kOther ? nullptr : &table;
  int64_t decoded = 0;
  if (!decodePackets(file, stream, trim, audio, decoded, reason, error)) return false;
  if (trim) reportGapless(table, audio.rate, decoded, info);
  return true;
}

}  // namespace

bool readWithAudioToolboxRange(RangeReader& file, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                               std::string& error) {
  formats::clearAudio(audio);
  try {
    return readAac(file, audio, info, reason, error);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  return fail(audio, reason, error, kUnsupported, kOutOfMemorySentence);
}

bool readWithAudioToolboxBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                               std::string& error) {
  RangeReader file(source);
  return readWithAudioToolboxRange(file, audio, info, reason, error);
}

bool readWithAudioToolbox(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                          std::string& error) {
  formats::clearAudio(audio);
  RangeReader file;
  if (!file.open(path)) {
    setCannotOpen(path, reason, error);
    return false;
  }
  return readWithAudioToolboxRange(file, audio, info, reason, error);
}

}  // namespace zent::engine::decode
