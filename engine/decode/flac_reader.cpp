/*
 * Decodes a FLAC stream to float channels by driving libFLAC one step at a time. libFLAC pulls
 * bytes through flacRead and hands back metadata and samples through flacMetadata and flacWrite,
 * which share one FlacReadState. The callbacks cannot return a sentence, so they record what went
 * wrong as flags, and readFlacBytes turns these into a failure class once the loop ends. The order
 * of those tests matters, because one cause often sets off several symptoms.
 */
#include "engine/decode/flac_reader.h"

#include <FLAC/stream_decoder.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>

#include "engine/decode/channel_layouts.h"

namespace zent::engine::decode {
namespace {

constexpr const char* kUnreadable =
    "This FLAC file could not be read: it is damaged, or holds audio Rero Rodadu can't read.";
constexpr const char* kNoMemory = "This FLAC file is too large to read: there is not enough memory.";
constexpr const char* kFormatChanged =
    "This FLAC file could not be read: its sample rate, channels or bit depth change partway through.";
constexpr const char* kHeaderMismatch =
    "This FLAC file is damaged: its audio does not have the sample rate, channels or bit depth its header states.";
constexpr const char* kWrongLength =
    "This FLAC file is damaged or incomplete: it holds a different length of audio than it says.";
constexpr const char* kBadChecksum = "This FLAC file is damaged: its audio does not match the checksum stored in it.";

// The client data of the callbacks. readFlacBytes fills the first five fields by position, so
// their order must not change.
struct FlacReadState {
  Bytes& input;
  uint64_t position = 0;
  std::vector<uint8_t> scratch;
  // The source's size in bytes, used as the most frames to reserve per channel. It does not limit
  // decoding: silence can pack many frames into a byte, and the channels then grow in flacWrite.
  uint64_t sizeCap = 0;
  DecodedAudio& out;
  bool formatSeen = false;
  uint32_t rate = 0;
  uint32_t channels = 0;
  int32_t bitsPerSample = 0;
  uint64_t totalSamples = 0;
  double scale = 1.0;
  bool errorSeen = false;
  bool formatChanged = false;
  bool frameSeen = false;      // a frame passed the format test
  bool changedMidway = false;  // the frame that changed the format came after another
  bool tagged = false;         // a WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment names the layout
  uint32_t tagMask = 0;
  bool outOfMemory = false;
  bool stopped = false;  // the sink refused the audio
};

struct DecoderDeleter {
  void operator()(FLAC__StreamDecoder* decoder) const { FLAC__stream_decoder_delete(decoder); }
};

// Fixes the format that later frames are compared with and makes room for the audio. Called once,
// from STREAMINFO or, without one, from the first frame. A total of 0 means the length is unknown.
// False always comes with outOfMemory set.
bool beginFlacFormat(FlacReadState& state, uint32_t rate, uint32_t channels, int32_t bits, uint64_t total) {
  state.formatSeen = true;
  state.rate = rate;
  state.channels = channels;
  state.bitsPerSample = bits;
  state.totalSamples = total;
  // Full scale becomes 1.0: for 16 bits the factor is 2^-15, so -32768 gives -1.0 and 16384 gives
  // 0.5.
  state.scale = std::ldexp(1.0, 1 - bits);
  // Caught here because an exception must not unwind through libFLAC's C code, which calls this
  // function.
  try {
    state.out.channels.assign(channels, {});
  } catch (const std::bad_alloc&) {
    state.outOfMemory = true;
    return false;
  }
  state.out.rate = static_cast<int32_t>(rate);
  state.out.expected = total;
  if (!formats::reserveChannels(state.out, roomFor(state.out, std::min(total, state.sizeCap)))) {
    state.outOfMemory = true;
    return false;
  }
  return true;
}

// `bytes` carries the buffer's capacity in and the count delivered out. With 100 bytes left and
// room for 8192, this copies 100 and moves position to the end; the next call reports the end of
// the stream. It is zeroed early so that a failed read reports no bytes.
FLAC__StreamDecoderReadStatus flacRead(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes, void* data) {
  auto& state = *static_cast<FlacReadState*>(data);
  if (*bytes == 0) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  const uint64_t left = state.position < state.input.size ? state.input.size - state.position : 0;
  const uint64_t count = std::min<uint64_t>(*bytes, left);
  *bytes = 0;
  if (count == 0) {
    return left == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  }
  const uint8_t* from = state.input.get(state.position, count, state.scratch);
  if (!from) return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
  std::memcpy(buffer, from, count);
  state.position += count;
  *bytes = count;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

void flacMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data) {
  auto& state = *static_cast<FlacReadState*>(data);
  if (block->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
    const auto& comments = block->data.vorbis_comment;
    for (uint32_t i = 0; i < comments.num_comments; ++i) {
      const auto& comment = comments.comments[i];
      // tagged stays set once a comment has matched, and flacWrite then prefers tagMask to the
      // default layout.
      if (comment.entry && flacCommentMask(comment.entry, comment.length, state.tagMask)) state.tagged = true;
    }
    return;
  }
  // Only the first STREAMINFO counts. This callback has no return value, so a failed reservation
  // stops the decode through outOfMemory, which the loop tests before its next step.
  if (block->type != FLAC__METADATA_TYPE_STREAMINFO || state.formatSeen) return;
  const auto& info = block->data.stream_info;
  beginFlacFormat(state, info.sample_rate, info.channels, static_cast<int32_t>(info.bits_per_sample),
                  info.total_samples);
}

FLAC__StreamDecoderWriteStatus flacWrite(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                         const FLAC__int32* const buffer[], void* data) {
  auto& state = *static_cast<FlacReadState*>(data);
  const auto& header = frame->header;
  const int32_t bits = static_cast<int32_t>(header.bits_per_sample);
  // No STREAMINFO came before the audio, so the frame's own header sets the format, with a total
  // of 0 that switches off the length check.
  if (!state.formatSeen && !beginFlacFormat(state, header.sample_rate, header.channels, bits, 0)) {
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  // A valid stream may change its format between frames, which we do not
  // read; a first frame unlike its STREAMINFO is a broken file.
  if (header.sample_rate != state.rate || header.channels != state.channels || bits != state.bitsPerSample) {
    state.formatChanged = true;
    // frameSeen is still false if this is the first frame, which separates a header that does not
    // fit its audio from a change partway through.
    state.changedMidway = state.frameSeen;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  state.frameSeen = true;
  // Must precede passOn, as the sink may need the layout with its first block. Metadata comes
  // before the frames, so a tag is known by now.
  state.out.channelMask = state.tagged ? state.tagMask : flacDefaultMask(state.channels);
  const uint32_t count = header.blocksize;
  try {
    for (uint32_t c = 0; c < state.channels; ++c) {
      auto& channel = state.out.channels[c];
      const size_t base = channel.size();
      // If memory runs out between channels, their lengths differ; fail() then empties the audio,
      // so no caller sees them uneven.
      channel.resize(base + count);
      float* to = channel.data() + base;
      const FLAC__int32* from = buffer[c];
      // The product is exact in double, so the cast to float is the only rounding.
      for (uint32_t k = 0; k < count; ++k) to[k] = static_cast<float>(static_cast<double>(from[k]) * state.scale);
    }
  } catch (const std::bad_alloc&) {
    state.outOfMemory = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  } catch (const std::length_error&) {
    state.outOfMemory = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  if (!passOn(state.out)) {
    state.stopped = true;
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

// libFLAC would look for the next frame and carry on after an error. The flag ends the loop
// instead, so audio with a gap is not accepted.
void flacError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data) {
  static_cast<FlacReadState*>(data)->errorSeen = true;
}

bool fail(DecodedAudio& audio, DecodeReason& reason, std::string& error, DecodeReason cls, const char* sentence) {
  formats::clearAudio(audio);
  setFailure(reason, error, cls, sentence);
  return false;
}

}  // namespace

bool readFlacBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                   std::string& error) {
  formats::clearAudio(audio);
  info.format = "FLAC";
  info.codec = "FLAC";

  FlacReadState state{source, 0, {}, source.size, audio};
  // The same offset serves the Ogg test and the decoder, which must start at the stream's own
  // marker rather than at a tag.
  const uint64_t start = formats::skipId3v2Tags(source, state.scratch, 4);
  const bool ogg = [&] {
    const uint8_t* magic = source.get(start, 4, state.scratch);
    return magic && std::memcmp(magic, "OggS", 4) == 0;
  }();
  if (ogg) info.codec = "Ogg FLAC";
  if (start > source.size) return fail(audio, reason, error, kDamaged, kUnreadable);
  state.position = start;

  // Declared after state, so it is destroyed first and the pointer libFLAC holds to state stays
  // valid on every return.
  std::unique_ptr<FLAC__StreamDecoder, DecoderDeleter> decoder(FLAC__stream_decoder_new());
  if (!decoder) return fail(audio, reason, error, kUnsupported, kNoMemory);
  FLAC__stream_decoder_set_md5_checking(decoder.get(), true);
  // By default libFLAC reports only STREAMINFO; without this the channel mask comment would never
  // arrive.
  FLAC__stream_decoder_set_metadata_respond(decoder.get(), FLAC__METADATA_TYPE_VORBIS_COMMENT);
  // The four null callbacks are seek, tell, length and eof: the stream is read forward only.
  const FLAC__StreamDecoderInitStatus init =
      ogg ? FLAC__stream_decoder_init_ogg_stream(decoder.get(), flacRead, nullptr, nullptr, nullptr, nullptr, flacWrite,
                                                 flacMetadata, flacError, &state)
          : FLAC__stream_decoder_init_stream(decoder.get(), flacRead, nullptr, nullptr, nullptr, nullptr, flacWrite,
                                             flacMetadata, flacError, &state);
  if (init != FLAC__STREAM_DECODER_INIT_STATUS_OK) return fail(audio, reason, error, kDamaged, kUnreadable);

  while (!state.errorSeen && !state.formatChanged && !state.outOfMemory && !state.stopped) {
    const bool stepped = FLAC__stream_decoder_process_single(decoder.get());
    const FLAC__StreamDecoderState now = FLAC__stream_decoder_get_state(decoder.get());
    // The states from END_OF_STREAM upward are the end and the decoder's errors, so one comparison
    // covers both.
    if (!stepped || now >= FLAC__STREAM_DECODER_END_OF_STREAM) break;
  }
  // Must be read before finish, which resets the decoder's state. finish also gives the MD5
  // verdict.
  const FLAC__StreamDecoderState final = FLAC__stream_decoder_get_state(decoder.get());
  const bool checksumMatches = FLAC__stream_decoder_finish(decoder.get());

  // The flags come before the general tests: an abort by a callback also leaves the decoder short
  // of its end and would otherwise be reported as an unreadable file. A refusal by the sink gets
  // no sentence.
  if (state.stopped) return fail(audio, reason, error, kDamaged, "");
  if (state.outOfMemory) return fail(audio, reason, error, kUnsupported, kNoMemory);
  if (state.formatChanged && state.changedMidway) return fail(audio, reason, error, kUnsupported, kFormatChanged);
  if (state.formatChanged) return fail(audio, reason, error, kDamaged, kHeaderMismatch);
  // A file cut off inside a frame makes the decoder complain about that last
  // frame; the missing audio is the real news.
  const uint64_t decoded = decodedFrames(audio);
  // Example: a total of 100000 with the file ending after 98304 decoded frames is a cut-off, so
  // the decoder's complaint is skipped and the length test below fails it. With a total of 0 this
  // is never true.
  const bool cutOff = state.position >= source.size && decoded < state.totalSamples;
  if (!cutOff && (state.errorSeen || final != FLAC__STREAM_DECODER_END_OF_STREAM || !state.formatSeen)) {
    return fail(audio, reason, error, kDamaged, kUnreadable);
  }
  if (state.totalSamples != 0 && state.totalSamples != decoded) {
    return fail(audio, reason, error, kDamaged, kWrongLength);
  }
  // Tested after the length, since missing audio would break the checksum as well and the length
  // says more.
  if (!checksumMatches) return fail(audio, reason, error, kDamaged, kBadChecksum);
  audio.rate = static_cast<int32_t>(state.rate);
  return true;
}

bool readFlacFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error) {
  FileBytes file;
  // readFlacBytes is not reached in this case, so the audio is cleared and the format and codec
  // are set here.
  if (!file.open(path)) {
    formats::clearAudio(audio);
    info.format = "FLAC";
    info.codec = "FLAC";
    setCannotOpen(path, reason, error);
    return false;
  }
  return readFlacBytes(file, audio, info, reason, error);
}

}  // namespace zent::engine::decode
