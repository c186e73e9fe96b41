// Apple Lossless from MP4/M4A and CAF: packets from our tables, each checked
// by the element walk (alac_packets.h) and decoded whole by libavcodec,
// which must give exactly the walk's frame count on every channel.
#include <algorithm>
#include <new>
#include <stdexcept>

#include "engine/decode/alac_packets.h"
#include "engine/decode/caf_packet_table.h"
#include "engine/decode/compressed_readers.h"
#include "engine/decode/format_support.h"
#include "engine/decode/libav_decoder.h"
#include "engine/decode/mp4_boxes.h"
#include "engine/decode/mp4_gapless.h"
#include "engine/decode/mp4_sample_table.h"
#include "engine/decode/packet_index.h"

namespace zent::engine::decode {

namespace {

constexpr int64_t kRateCap = 768001;  // one above the highest rate read, so the range check refuses it

// libavcodec hands ALAC channels over already placed in WAVE order (the
// order kAlacChannelMap gives), so its channel c is output channel c.
constexpr uint8_t kIdentity[8] = {0, 1, 2, 3, 4, 5, 6, 7};

// What openStream hands to decodeStream, in one form for both containers. packets.offsets and
// packets.sizes run in parallel, one entry per packet. For CAF, mp4 and haveGapless stay false, so
// nothing is trimmed.
struct AlacStream {
  PacketIndex packets;
  std::vector<uint8_t> cookie;
  int64_t containerRate = 0;
  bool mp4 = false;
  GaplessInfo gapless;
  bool haveGapless = false;
};

// Drops whatever was decoded so far, so a failure midway leaves no partial audio, and returns
// false for the caller to pass on.
bool damaged(DecodedAudio& audio, DecodeReason& reason, std::string& error) {
  formats::clearAudio(audio);
  setFailure(reason, error, kDamaged, "");
  return false;
}

// Fills the stream from the CAF or MP4 tables. The table readers' own sentences are discarded; the
// caller turns a false into the damaged-file result.
bool openStream(RangeReader& file, AlacStream& stream) {
  std::string sentence;
  if (sniffContainer(file) == Container::kCaf) {
    CafPacketTable table;
    if (!readCafPacketTable(file, table, sentence) || table.format != "alac") return false;
    stream.cookie = std::move(table.cookie);
    // Adding 0.5 before the cast rounds to the nearest whole rate: 44099.6 becomes 44100.
    // readCafPacketTable has already bounded the value, so the cast cannot overflow.
    stream.containerRate = static_cast<int64_t>(table.sampleRate + 0.5);
    stream.packets = cafPackets(table);
    return true;
  }
  std::vector<uint8_t> movie;
  Mp4SampleTable table;
  if (!readMoovPayload(file, movie) || !readMp4SampleTable(movie.data(), movie.size(), table, sentence) ||
      table.codec != "alac") {
    return false;
  }
  stream.mp4 = true;
  // Gapless information is optional: failing to read it does not fail the file, it just turns
  // trimming off.
  stream.haveGapless = readMp4GaplessInfo(movie.data(), movie.size(), stream.gapless);
  stream.cookie = std::move(table.cookie);
  stream.containerRate = static_cast<int64_t>(table.timescale);
  stream.packets.offsets = std::move(table.offsets);
  stream.packets.sizes = std::move(table.sizes);
  return true;
}

bool decodeStream(RangeReader& file, AlacStream& stream, DecodedAudio& audio, DecodedFileInfo& info,
                  DecodeReason& reason, std::string& error) {
  AlacConfig config;
  // An empty cookie is refused here too, since the size is tested before a byte is read.
  if (!parseAlacConfig(stream.cookie.data(), stream.cookie.size(), config)) return damaged(audio, reason, error);
  LibavDecoder decoder;
  const std::array<uint8_t, 36> atom = alacAtom(config);
  if (!decoder.open(LibavCodec::kAlac, atom.data(), atom.size())) return damaged(audio, reason, error);

  // The cookie's rate wins, and the container's is used when the cookie says 0. Capping before the
  // narrowing keeps a 32-bit value such as 4,000,000,000 from turning negative in int32_t.
  // audio.rate must be set before keptFrames, which takes it.
  const int64_t rate = config.sampleRate ? int64_t{config.sampleRate} : std::max<int64_t>(stream.containerRate, 0);
  audio.rate = static_cast<int32_t>(std::min(rate, kRateCap));
  const bool trimmed = stream.mp4 && stream.haveGapless;
  KeptFrames kept = trimmed ? keptFrames(stream.gapless, audio.rate) : KeptFrames{};

  const size_t count = stream.packets.sizes.size();
  audio.channels.resize(config.channels);
  reserveDecodedFrames(audio, std::min<uint64_t>(uint64_t{config.frameLength} * count, kept.keep), file.size());
  // Upper bound for one packet: 4 bytes a sample, the widest depth accepted, plus 4096 bytes of
  // slack. Stereo with 4096 frames allows 2 * 4 * 4096 + 4096 = 36,864 bytes.
  const uint64_t largest = uint64_t{config.channels} * 4 * config.frameLength + 4096;
  const float* planes[8] = {};
  std::vector<uint8_t> withoutExtras;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t size = stream.packets.sizes[i];
    // Tested before the read, so a broken size table cannot ask for an oversized or empty range.
    if (size < 1 || size > largest) return damaged(audio, reason, error);
    const uint8_t* packet = file.readRange(stream.packets.offsets[i], size);
    if (!packet) return damaged(audio, reason, error);
    const uint32_t frames = alacPacketFrames(config, packet, size, withoutExtras);
    // alacPacketFrames clears the buffer on each call, so a non-empty one belongs to this packet
    // and replaces the original bytes.
    const bool stripped = !withoutExtras.empty();
    // The frame count is tested first, so a packet the walk refuses does not reach the decoder.
    if (frames == 0 || !decoder.decode(stripped ? withoutExtras.data() : packet,
                                       stripped ? static_cast<uint32_t>(withoutExtras.size()) : size)) {
      return damaged(audio, reason, error);
    }
    // Must precede appendPlanar, which is told to take `frames` from each of config.channels
    // planes; a decoder that gave fewer would be read past its output.
    if (decoder.frames() != frames || decoder.channels() != config.channels) return damaged(audio, reason, error);
    audio.channelMask = decoder.channelMask();
    for (int c = 0; c < config.channels; ++c) planes[c] = decoder.channel(c);
    appendPlanar(audio, planes, kIdentity, config.channels, frames, kept);
    if (!passOn(audio)) return damaged(audio, reason, error);
  }
  // Has to follow the loop, because kept.decoded is read after the last packet was appended.
  if (trimmed) reportGapless(stream.gapless, audio.rate, kept.decoded, info);
  return true;
}

}  // namespace

// Despite its name this also takes CAF, since openStream sniffs the container. Format and codec
// are set first, so they are filled in on failure as well.
bool readMp4Range(RangeReader& file, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error) {
  formats::clearAudio(audio);
  info.format = "ALAC";
  info.codec = "Apple Lossless (ALAC)";
  try {
    AlacStream stream;
    if (!openStream(file, stream)) return damaged(audio, reason, error);
    // Both allocation failures, std::bad_alloc and the std::length_error of an oversized vector,
    // fall through to the shared ending below and are reported as unsupported instead of damaged.
    return decodeStream(file, stream, audio, info, reason, error);
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  formats::clearAudio(audio);
  setFailure(reason, error, kUnsupported, kOutOfMemorySentence);
  return false;
}

bool readMp4Bytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error) {
  RangeReader file(source);
  return readMp4Range(file, audio, info, reason, error);
}

// Sets the same initial state as readMp4Range, because a failed open returns before that call is
// reached.
bool readMp4File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error) {
  formats::clearAudio(audio);
  info.format = "ALAC";
  info.codec = "Apple Lossless (ALAC)";
  RangeReader file;
  if (!file.open(path)) {
    setCannotOpen(path, reason, error);
    return false;
  }
  return readMp4Range(file, audio, info, reason, error);
}

}  // namespace zent::engine::decode
