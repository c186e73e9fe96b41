/*
 * Picks a decoder from the first pages, then pulls blocks of float samples from it into one vector
 * per channel. Each decoder compares the formats of all chained links before decoding, since the
 * result has a single rate and channel count. The decoder and the later length scan share one
 * OggFileSource and its position, so the scan must wait until the last block is read. Comparing
 * the scan's packet total with the frames decoded gives the padding.
 */
#include "engine/decode/ogg_reader.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/decode/channel_layouts.h"
#include "engine/decode/flac_reader.h"
#include "engine/decode/ogg_scan.h"

namespace zent::engine::decode {
namespace {

constexpr const char* kOggUnreadable =
    "This Ogg file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
constexpr const char* kOpusLayout =
    "This Ogg Opus file uses a channel layout Rero Rodadu can't read. Convert it to WAV or FLAC.";
constexpr const char* kOpusUnreadable =
    "This Ogg Opus file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
constexpr const char* kOpusChannelsChange =
    "This Ogg Opus file changes its channel count part way through, so Rero Rodadu can't read it. "
    "Convert it to WAV or FLAC.";
constexpr const char* kOpusHole = "This Ogg Opus file is damaged: part of its audio is missing or broken.";
constexpr const char* kOpusNoMemory = "This Ogg Opus file is too long to read in the memory there is.";
constexpr const char* kVorbisUnreadable =
    "This Ogg Vorbis file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
constexpr const char* kVorbisFormatChange =
    "This Ogg Vorbis file changes its sample rate or channel count part way through, so Rero Rodadu can't read "
    "it. Convert it to WAV or FLAC.";
constexpr const char* kVorbisHole = "This Ogg Vorbis file is damaged: part of its audio is missing or broken.";
constexpr const char* kVorbisNoMemory = "This Ogg Vorbis file is too long to read in the memory there is.";

constexpr int kIdentifyPages = 64;
// The longest an Opus packet can last, so a block has room for whatever one packet decodes to.
constexpr int kOpusBlockFrames = 5760;  // 120 ms at 48 kHz
constexpr int kVorbisBlockFrames = 4096;
constexpr uint64_t kReserveSamplesPerByte = 64;

// Vorbis channel order to WAVE speaker order, for 3 to 8 channels: output
// channel c takes decoded channel kWaveOrder[channels - 3][c].
constexpr int kWaveOrder[6][8] = {
    {0, 2, 1}, {0, 1, 2, 3}, {0, 2, 1, 3, 4}, {0, 2, 1, 5, 3, 4}, {0, 2, 1, 6, 5, 3, 4}, {0, 2, 1, 7, 5, 6, 3, 4},
};

// Gives the decoded channel to take for output channel c. For six channels Vorbis order is left,
// centre, right, rear left, rear right, LFE; the row 0, 2, 1, 5, 3, 4 turns it into left, right,
// centre, LFE, rear left, rear right. Other counts pass unchanged.
int vorbisToWaveOrder(int channels, int c) { return channels >= 3 && channels <= 8 ? kWaveOrder[channels - 3][c] : c; }

// Drops whatever was decoded so far, so a failed read leaves no partial audio. The format and
// codec names already set in the file info stay.
bool fail(DecodedAudio& audio, DecodeReason& reason, std::string& error, DecodeReason cls,
          const std::string& sentence) {
  formats::clearAudio(audio);
  setFailure(reason, error, cls, sentence);
  return false;
}

// Channel list for `channels`, with room for the stated total where the
// file's size makes it believable.
bool prepareOggChannels(DecodedAudio& audio, int channels, int64_t total, int64_t fileSize) {
  try {
    audio.channels.assign(static_cast<size_t>(channels), {});
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The libraries return a negative total when they can't tell the length; the channels then grow
  // as blocks arrive.
  if (total <= 0) return true;
  // The upper clamp keeps the multiplication by 64 within 64 bits, and a negative file size counts
  // as 0.
  const uint64_t size =
      std::min<uint64_t>(static_cast<uint64_t>(std::max<int64_t>(fileSize, 0)), (uint64_t{1} << 55) - 1);
  // The cap is per channel: a stereo file of 1,000,000 bytes gets at most 32,000,000 frames,
  // whatever total it states.
  const uint64_t cap = size * kReserveSamplesPerByte / static_cast<uint64_t>(channels);
  audio.expected = std::min(static_cast<uint64_t>(total), cap);
  return formats::reserveChannels(audio, roomFor(audio, audio.expected));
}

// Several streams can start side by side, so more than one flag may be set. `foreign` keeps the
// first unknown stream's name and matters only when no flag is set.
struct Codecs {
  bool opus = false;
  bool vorbis = false;
  bool flac = false;
  std::string foreign;
};

// Walks the page headers by hand. Beginning-of-stream pages come before all others in a link, so
// the first page without that flag ends the search, as do a bad header and the page limit.
Codecs identifyStreams(Bytes& input) {
  Codecs seen;
  std::vector<uint8_t> scratch;
  uint64_t offset = 0;
  for (int page = 0; page < kIdentifyPages; ++page) {
    const uint8_t* header = input.get(offset, 27, scratch);
    // Byte 4 is the page format version, which must be 0, and bit 2 of byte 5 marks the beginning
    // of a stream.
    if (!header || std::memcmp(header, "OggS", 4) != 0 || header[4] != 0 || !(header[5] & 2)) break;
    const uint64_t segments = header[26];
    const uint8_t* table = input.get(offset + 27, segments, scratch);
    if (segments > 0 && !table) break;
    uint64_t body = 0;
    // The body length is the sum of the segment table. A page with one 19-byte packet has one
    // segment, so the next page starts 27 + 1 + 19 = 47 bytes on.
    for (uint64_t s = 0; s < segments; ++s) body += table[s];
    const uint64_t bodyStart = offset + 27 + segments;
    // A short body or the end of the file can leave fewer than 8 bytes, so each comparison below
    // checks n first and never matches on the zero fill.
    const uint64_t want = std::min<uint64_t>({8, body, bodyStart < input.size ? input.size - bodyStart : 0});
    uint8_t b[8] = {};
    const uint8_t* got = want ? input.get(bodyStart, want, scratch) : nullptr;
    const uint64_t n = got ? want : 0;
    if (got) std::memcpy(b, got, n);
    if (n >= 7 && b[0] == 1 && std::memcmp(b + 1, "vorbis", 6) == 0) {
      seen.vorbis = true;
    } else if (n == 8 && std::memcmp(b, "OpusHead", 8) == 0) {
      seen.opus = true;
    } else if (n >= 5 && b[0] == 0x7F && std::memcmp(b + 1, "FLAC", 4) == 0) {
      seen.flac = true;
    } else if (seen.foreign.empty()) {
      if (n == 8 && std::memcmp(b, "Speex   ", 8) == 0) {
        seen.foreign = "Speex audio";
      } else if (n >= 7 && b[0] == 0x80 && std::memcmp(b + 1, "theora", 6) == 0) {
        seen.foreign = "Theora video";
      } else if (!(n == 8 && std::memcmp(b, "fishead", 7) == 0)) {
        // A 'fishead' page starts an Ogg Skeleton stream, which only describes the others, so it
        // isn't named as a codec.
        seen.foreign = "an unknown codec";
      }
    }
    offset = bodyStart + body;
  }
  return seen;
}

// With 96000 frames decoded and 960 missing, 96960 are declared; 0 stands for a length the cut
// page doesn't give.
void reportCut(const OggLength& length, DecodedFileInfo& info, uint64_t frames) {
  if (!length.cutShort) return;
  info.cutShort = true;
  info.declaredFrames = length.missing > 0 ? frames + static_cast<uint64_t>(length.missing) : 0;
}

struct OpusDeleter {
  void operator()(OggOpusFile* file) const { op_free(file); }
};

bool readOpus(OggFileSource& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
              std::string& error) {
  info.format = "Opus";
  info.codec = "Opus";
  int status = 0;
  std::unique_ptr<OggOpusFile, OpusDeleter> handle(
      op_open_callbacks(&source, &kOpusSourceCallbacks, nullptr, 0, &status));
  // OP_EIMPL means the stream uses a feature opusfile doesn't implement, so the file is
  // unsupported and not damaged.
  if (!handle)
    return fail(audio, reason, error, status == OP_EIMPL ? kUnsupported : kDamaged,
                status == OP_EIMPL ? kOpusLayout : kOpusUnreadable);
  const OpusHead* head = op_head(handle.get(), 0);
  if (!head || head->channel_count < 1) return fail(audio, reason, error, kDamaged, kOpusUnreadable);
  const int channels = head->channel_count;
  int64_t preSkip = 0;
  bool vorbisOrder = true;  // every link comes in Vorbis order, which is put in WAVE order
  // Every link has its own pre-skip, and the scan counts the packets of all links, so the delay is
  // the sum: two links of 312 give 624.
  for (int i = 0; i < op_link_count(handle.get()); ++i) {
    const OpusHead* link = op_head(handle.get(), i);
    if (!link || link->channel_count != channels) return fail(audio, reason, error, kDamaged, kOpusChannelsChange);
    preSkip += link->pre_skip;
    vorbisOrder = vorbisOrder && link->mapping_family == 1;
  }
  if (channels > kMaxChannels)
    return fail(audio, reason, error, kUnsupported, tooManyChannelsMessage(static_cast<uint64_t>(channels)));
  std::vector<float> block;
  try {
    block.assign(static_cast<size_t>(channels) * kOpusBlockFrames, 0.0f);
  } catch (const std::bad_alloc&) {
    return fail(audio, reason, error, kUnsupported, kOpusNoMemory);
  }
  if (!prepareOggChannels(audio, channels, op_pcm_total(handle.get(), -1), source.size)) {
    return fail(audio, reason, error, kUnsupported, kOpusNoMemory);
  }
  audio.rate = 48000;
  // One link outside mapping family 1 is enough to leave the speaker mask at 0, because a single
  // mask has to describe the whole file.
  audio.channelMask = vorbisOrder ? vorbisMask(static_cast<uint32_t>(channels)) : 0;
  for (;;) {
    int linkIndex = 0;
    // The size passed is in floats for all channels together, while the result is frames per
    // channel.
    const int n = op_read_float(handle.get(), block.data(), static_cast<int>(block.size()), &linkIndex);
    // opusfile could go on after a gap, but the audio after it would be shifted in time, so the
    // whole read fails.
    if (n == OP_HOLE) return fail(audio, reason, error, kDamaged, kOpusHole);
    if (n < 0) return fail(audio, reason, error, kDamaged, kOpusUnreadable);
    if (n == 0) break;
    const OpusHead* link = op_head(handle.get(), linkIndex);
    // Chosen per block, as links with equal channel counts can still differ in mapping family.
    const bool remap = link && link->mapping_family == 1;
    for (int c = 0; c < channels; ++c) {
      const int from = remap ? vorbisToWaveOrder(channels, c) : c;
      // The block is interleaved: start at the source channel and step by the channel count. In
      // stereo, channel 1 takes floats 1, 3, 5 and so on.
      if (!formats::appendSamples(audio.channels[static_cast<size_t>(c)], block.data() + from, static_cast<uint64_t>(n),
                                  static_cast<uint64_t>(channels))) {
        return fail(audio, reason, error, kUnsupported, kOpusNoMemory);
      }
    }
    // Called only once every channel has the block, so the channels are equally long at this
    // point. A refusal ends the read with an empty sentence.
    if (!passOn(audio)) return fail(audio, reason, error, kDamaged, "");
  }
  const uint64_t frames = decodedFrames(audio);
  const OggLength length = scanOggLength(source, true, nullptr);
  info.gapless = true;
  info.delay = preSkip;
  // 51 packets of 960 frames make 48960; less a pre-skip of 312 and 48000 decoded frames, 648 are
  // padding. A scan total below what was decoded gives 0.
  info.padding = std::max<int64_t>(length.samples - (preSkip + static_cast<int64_t>(frames)), 0);
  reportCut(length, info, frames);
  return true;
}

// ov_clear frees what the struct holds but not the struct, hence the separate delete.
struct VorbisCloser {
  void operator()(OggVorbis_File* file) const {
    ov_clear(file);
    delete file;
  }
};

bool readVorbis(OggFileSource& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                std::string& error) {
  info.format = "Vorbis";
  info.codec = "Vorbis";
  auto* raw = new (std::nothrow) OggVorbis_File;
  if (!raw) return fail(audio, reason, error, kUnsupported, kVorbisNoMemory);
  if (ov_open_callbacks(&source, raw, nullptr, 0, kVorbisSourceCallbacks) != 0) {
    delete raw;  // ov_open_callbacks clears the file itself when it fails
    return fail(audio, reason, error, kDamaged, kVorbisUnreadable);
  }
  // Ownership starts only after a successful open, so the closer never clears a file that the
  // failed open has already cleared.
  std::unique_ptr<OggVorbis_File, VorbisCloser> file(raw);
  const vorbis_info* first = ov_info(file.get(), 0);
  // The upper limit lets the rate fit audio.rate, which takes it as a 32-bit value.
  if (!first || first->channels < 1 || first->rate < 1 || first->rate > 2147483647) {
    return fail(audio, reason, error, kDamaged, kVorbisUnreadable);
  }
  const int channels = first->channels;
  const long rate = first->rate;
  for (long i = 1; i < ov_streams(file.get()); ++i) {
    const vorbis_info* link = ov_info(file.get(), static_cast<int>(i));
    if (!link || link->channels != channels || link->rate != rate) {
      return fail(audio, reason, error, kDamaged, kVorbisFormatChange);
    }
  }
  if (channels > kMaxChannels)
    return fail(audio, reason, error, kUnsupported, tooManyChannelsMessage(static_cast<uint64_t>(channels)));
  if (!prepareOggChannels(audio, channels, ov_pcm_total(file.get(), -1), source.size)) {
    return fail(audio, reason, error, kUnsupported, kVorbisNoMemory);
  }
  audio.rate = static_cast<int32_t>(rate);
  audio.channelMask = vorbisMask(static_cast<uint32_t>(channels));
  for (;;) {
    float** pcm = nullptr;
    int linkIndex = 0;
    // pcm points to the library's own buffers, one array per channel, which last only until the
    // next call, so the samples are copied out at once.
    const long n = ov_read_float(file.get(), &pcm, kVorbisBlockFrames, &linkIndex);
    if (n == OV_HOLE) return fail(audio, reason, error, kDamaged, kVorbisHole);
    if (n < 0) return fail(audio, reason, error, kDamaged, kVorbisUnreadable);
    if (n == 0) break;
    for (int c = 0; c < channels; ++c) {
      if (!formats::appendSamples(audio.channels[static_cast<size_t>(c)], pcm[vorbisToWaveOrder(channels, c)],
                                  static_cast<uint64_t>(n), 1)) {
        return fail(audio, reason, error, kUnsupported, kVorbisNoMemory);
      }
    }
    if (!passOn(audio)) return fail(audio, reason, error, kDamaged, "");
  }
  const uint64_t frames = decodedFrames(audio);
  // The file must still be open here, because the scan asks it for each link's block sizes.
  const OggLength length = scanOggLength(source, false, file.get());
  info.gapless = true;
  info.delay = 0;
  // Vorbis has no pre-skip, so the whole surplus counts as padding: 100096 samples in packets
  // against 100000 decoded frames gives 96.
  info.padding = std::max<int64_t>(length.samples - static_cast<int64_t>(frames), 0);
  reportCut(length, info, frames);
  return true;
}

}  // namespace

bool readOggBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason, std::string& error) {
  formats::clearAudio(audio);
  info.format = "Ogg";
  const Codecs seen = identifyStreams(source);
  OggFileSource oggSource(source);
  // A known codec wins over a foreign one, so a Theora video with a Vorbis track is read for its
  // sound. With several known codecs the order of these tests decides.
  if (seen.opus) return readOpus(oggSource, audio, info, reason, error);
  if (seen.vorbis) return readVorbis(oggSource, audio, info, reason, error);
  if (seen.flac) return readFlacBytes(source, audio, info, reason, error);
  if (!seen.foreign.empty()) {
    return fail(audio, reason, error, kUnsupported,
                "Rero Rodadu can't read this Ogg file: it holds " + seen.foreign +
                    ", not Vorbis, Opus or FLAC audio. Convert it to WAV, FLAC or MP3.");
  }
  return fail(audio, reason, error, kDamaged, kOggUnreadable);
}

bool readOggFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error) {
  FileBytes file;
  if (!file.open(path)) {
    formats::clearAudio(audio);
    info.format = "Ogg";
    setCannotOpen(path, reason, error);
    return false;
  }
  return readOggBytes(file, audio, info, reason, error);
}

}  // namespace zent::engine::decode
