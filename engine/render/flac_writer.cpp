/*
 * Turns the bytes of an integer WAV into a FLAC file in memory, and checks such a file by decoding
 * it against the same WAV. libFLAC does the coding and calls back into the functions here with a
 * client pointer: FlacOutput is the growing, seekable file while encoding, FlacCheck the reading
 * position and the findings while decoding. Both directions read WAV samples through wavSample.
 * The encoder needs its settings and metadata before it is started, then the samples, then a
 * finish call; the output is complete only after that.
 */
#include "engine/render/flac_writer.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "shared/audio/audio_read.h"

namespace zent::engine {
namespace {

// Frames handed to the encoder per call. This bounds the buffer in feed: 8 channels take 8 * 4096
// * 4 = 131,072 bytes, however long the audio is.
constexpr uint32_t kRun = 4096;
constexpr uint32_t kPadding = 8192;
constexpr uint32_t kLevel = 8;

bool fail(std::string& error, const std::string& message) {
  error = message;
  return false;
}

// These deleters let each early return in writeFlac and verifyFlac release its library objects
// without cleanup code.
struct EncoderDelete {
  void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct DecoderDelete {
  void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
// The encoder only keeps pointers to its metadata blocks and does not free them, so they are owned
// here and must outlive the encoding.
struct MetadataDelete {
  void operator()(FLAC__StreamMetadata* m) const { FLAC__metadata_object_delete(m); }
};
using Encoder = std::unique_ptr<FLAC__StreamEncoder, EncoderDelete>;
using Decoder = std::unique_ptr<FLAC__StreamDecoder, DecoderDelete>;
using Metadata = std::unique_ptr<FLAC__StreamMetadata, MetadataDelete>;

// The WAV sample at byte p, sign-extended.
int32_t wavSample(const uint8_t* p, uint16_t bits) {
  // Little-endian bytes; the cast to int16_t brings in the sign, so FF 7F is 32767 and 00 80 is
  // -32768.
  if (bits == 16) return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
  const uint32_t u = static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16;
  // Moves bit 23 up to the sign bit, then shifts back down with the sign: 00 00 80 becomes
  // 0x80000000 and then -8388608. Any width other than 16 is read this way, as three bytes.
  return static_cast<int32_t>(u << 8) >> 8;
}

// The position is kept apart from the vector's size because the encoder goes back to rewrite its
// headers. It never exceeds the size.
struct FlacOutput {
  std::vector<uint8_t>& out;
  uint64_t position = 0;
};

FLAC__StreamEncoderWriteStatus writeBytes(const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes,
                                          uint32_t, uint32_t, void* client) {
  auto* o = static_cast<FlacOutput*>(client);
  try {
    // Grows the file only when the write passes its end. With 1000 bytes held and the position at
    // 26, a 4-byte write replaces bytes 26 to 29 and the size stays 1000. The exception is caught
    // here because it must not travel through the C library's frames.
    if (o->position + bytes > o->out.size()) o->out.resize(o->position + bytes);
  } catch (const std::bad_alloc&) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
  }
  if (bytes) std::memcpy(o->out.data() + o->position, buffer, bytes);
  o->position += bytes;
  return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

FLAC__StreamEncoderSeekStatus seekBytes(const FLAC__StreamEncoder*, FLAC__uint64 offset, void* client) {
  auto* o = static_cast<FlacOutput*>(client);
  // Seeking to the very end is allowed, but not past it, so no gap of unwritten bytes can arise.
  if (offset > o->out.size()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
  o->position = offset;
  return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus tellBytes(const FLAC__StreamEncoder*, FLAC__uint64* offset, void* client) {
  *offset = static_cast<FlacOutput*>(client)->position;
  return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

std::string stateName(const FLAC__StreamEncoder* e) {
  return FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(e)];
}

// The entry's memory comes from libFLAC's malloc. Appending with copy set to false hands it to the
// block on success; if the append fails it is still ours and is freed here. A refused name or
// value returns before there is anything to free.
bool appendComment(FLAC__StreamMetadata* block, const std::string& name, const std::string& value) {
  FLAC__StreamMetadata_VorbisComment_Entry entry;
  if (!FLAC__metadata_object_vorbiscomment_entry_from_name_value_pair(&entry, name.c_str(), value.c_str()))
    return false;
  if (FLAC__metadata_object_vorbiscomment_append_comment(block, entry, false)) return true;
  std::free(entry.entry);
  return false;
}

// Every setter in order; the first refusal skips the rest.
bool applySettings(FLAC__StreamEncoder* e, const WavView& v) {
  return FLAC__stream_encoder_set_verify(e, true) && FLAC__stream_encoder_set_channels(e, v.channels) &&
         FLAC__stream_encoder_set_bits_per_sample(e, v.bitsPerSample) &&
         FLAC__stream_encoder_set_sample_rate(e, v.rate) && FLAC__stream_encoder_set_compression_level(e, kLevel) &&
         FLAC__stream_encoder_set_total_samples_estimate(e, v.frames);
}

// Widens the packed samples to 32-bit integers, one run at a time: 10,000 frames go in as 4096,
// 4096 and 1808. The pointer moves on by 2 or 3 bytes a sample and is never reset, so the runs
// join without a gap.
bool feed(FLAC__StreamEncoder* e, const WavView& v, std::string& error) {
  const uint32_t width = v.bitsPerSample / 8u;
  std::vector<FLAC__int32> buffer;
  try {
    buffer.resize(static_cast<size_t>(v.channels) * kRun);
  } catch (const std::bad_alloc&) {
    return fail(error, "there is not enough memory for the FLAC encoder");
  }
  const uint8_t* p = v.data;
  for (uint64_t done = 0; done < v.frames;) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kRun, v.frames - done));
    for (size_t i = 0; i < static_cast<size_t>(n) * v.channels; ++i, p += width) buffer[i] = wavSample(p, v.bitsPerSample);
    if (!FLAC__stream_encoder_process_interleaved(e, buffer.data(), n)) {
      // The state is read before finish, which can reset it. Finish is called here while the
      // output and metadata in writeFlac still exist: they are destroyed before the encoder, whose
      // deletion would otherwise finish it too late.
      error = "the FLAC encoder stopped: " + stateName(e);
      FLAC__stream_encoder_finish(e);
      return false;
    }
    done += n;
  }
  return true;
}

// What the decoder callbacks learn, judged by verifyFlac afterwards. streamInfoMatches starts
// false, so a file whose STREAMINFO was never seen fails. framesCompared is also the place in the
// WAV where the next decoded block belongs.
struct FlacCheck {
  const std::vector<uint8_t>& flac;
  uint64_t position = 0;
  WavView wav;
  uint64_t framesCompared = 0;
  bool streamInfoMatches = false;
  std::string problem;
};

FLAC__StreamDecoderReadStatus readBytes(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* bytes,
                                        void* client) {
  auto* c = static_cast<FlacCheck*>(client);
  const uint64_t left = c->flac.size() - c->position;
  if (left == 0) {
    *bytes = 0;
    return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
  }
  // On entry *bytes is the room in the buffer, on return the number of bytes delivered. Zero is
  // returned only together with end of stream.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(*bytes, left));
  std::memcpy(buffer, c->flac.data() + c->position, n);
  c->position += n;
  *bytes = n;
  return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

void readMetadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* client) {
  auto* c = static_cast<FlacCheck*>(client);
  if (block->type != FLAC__METADATA_TYPE_STREAMINFO) return;
  const FLAC__StreamMetadata_StreamInfo& s = block->data.stream_info;
  c->streamInfoMatches = s.channels == c->wav.channels && s.bits_per_sample == c->wav.bitsPerSample &&
                         s.sample_rate == c->wav.rate && s.total_samples == c->wav.frames;
}

FLAC__StreamDecoderWriteStatus compareFrame(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                            const FLAC__int32* const buffer[], void* client) {
  auto* c = static_cast<FlacCheck*>(client);
  const WavView& w = c->wav;
  const uint32_t block = frame->header.blocksize;
  // Checked before any WAV byte is read: a block with too many frames would otherwise run past the
  // end of the WAV data.
  if (frame->header.channels != w.channels || frame->header.bits_per_sample != w.bitsPerSample ||
      c->framesCompared + block > w.frames) {
    c->problem = "a frame of " + std::to_string(frame->header.channels) + " channels and " +
                 std::to_string(frame->header.bits_per_sample) + " bits where the WAV has " +
                 std::to_string(w.channels) + " and " + std::to_string(w.bitsPerSample) + ", or more frames than it";
    return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
  }
  const uint32_t width = w.bitsPerSample / 8u;
  // After 4096 frames of 24-bit stereo the next block starts at byte 4096 * 2 * 3 = 24,576.
  const uint8_t* p = w.data + c->framesCompared * w.channels * width;
  // The decoder delivers one array per channel while the WAV is interleaved, so the channel loop
  // is the inner one and p simply walks forward.
  for (uint32_t i = 0; i < block; ++i)
    for (uint32_t ch = 0; ch < w.channels; ++ch, p += width) {
      const int32_t written = wavSample(p, w.bitsPerSample);
      if (buffer[ch][i] == written) continue;
      c->problem = "frame " + std::to_string(c->framesCompared + i) + ", channel " + std::to_string(ch) + ": " +
                   std::to_string(buffer[ch][i]) + " read back where " + std::to_string(written) + " was written";
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
  c->framesCompared += block;
  return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void decodeError(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* client) {
  auto* c = static_cast<FlacCheck*>(client);
  // Does not replace a problem already noted. The decoder may carry on after such an error, so it
  // has to be recorded here to make verifyFlac fail.
  if (c->problem.empty()) c->problem = std::string("the decoder found ") + FLAC__StreamDecoderErrorStatusString[status];
}

}  // namespace

bool writeFlac(const std::vector<uint8_t>& wav, const VorbisComments& comments, std::vector<uint8_t>& out,
               std::string& error) {
  WavView v;
  if (!readWavView(wav.data(), wav.size(), v, error)) return false;
  // Format tag 1 is integer PCM; float WAVs are turned away here, before wavSample could misread
  // them.
  if (v.formatTag != 1 || (v.bitsPerSample != 16 && v.bitsPerSample != 24))
    return fail(error, "FLAC holds 16 or 24-bit integers: choose 16 or 24-bit for a FLAC file");
  if (v.channels < 1 || v.channels > 8 || v.rate < 1 || v.rate > 655350)
    return fail(error, "FLAC holds 1 to 8 channels at up to 655,350 Hz");
  const Encoder encoder(FLAC__stream_encoder_new());
  if (!encoder) return fail(error, "there is not enough memory for the FLAC encoder");
  FLAC__StreamEncoder* e = encoder.get();
  // A refused setting is remembered rather than reported at once; the message comes after the
  // metadata is built, so a metadata failure is named first.
  bool good = applySettings(e, v);
  const Metadata seek(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
  const Metadata tags(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
  const Metadata padding(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
  if (!seek || !tags || !padding) return fail(error, "there is not enough memory for the FLAC file's metadata");
  // The points are placeholders that the encoder fills in as it goes. 25 seconds at 48,000 Hz
  // gives points at samples 0, 480,000 and 960,000.
  if (v.frames > 0 && good)
    good = FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(seek.get(), v.rate * 10, v.frames) &&
           FLAC__metadata_object_seektable_template_sort(seek.get(), true);
  for (const auto& [name, value] : comments)
    if (!appendComment(tags.get(), name, value))
      return fail(error, "the release's " + name + " could not be written as a Vorbis comment (not UTF-8?)");
  if (v.channelMask != 0) {
    char mask[16];
    // At least four hex digits, so a mask of 63 is written as 0x003F. The longest result, 0x and
    // eight digits, fits the array.
    std::snprintf(mask, sizeof mask, "0x%04X", v.channelMask);
    if (!appendComment(tags.get(), "WAVEFORMATEXTENSIBLE_CHANNEL_MASK", mask))
      return fail(error, "the channel mask could not be written as a Vorbis comment");
  }
  // Padding has no data of its own: the length alone tells the encoder how many zero bytes to
  // write.
  padding->length = kPadding;
  FLAC__StreamMetadata* blocks[] = {seek.get(), tags.get(), padding.get()};
  const bool withSeek = v.frames > 0;
  // The seek table must stay first in the array: for 0 frames the pointer starts one later and the
  // count drops to 2, which leaves it out.
  if (!good || !FLAC__stream_encoder_set_metadata(e, withSeek ? blocks : blocks + 1, withSeek ? 3 : 2))
    return fail(error, "the FLAC encoder refused its settings");
  // Until here a failure leaves out as the caller passed it. After this point it can hold part of
  // a file, so only a true result makes it usable.
  out.clear();
  try {
    // Half the WAV's size is only a starting guess to save reallocations; writeBytes grows the
    // vector when it is too small.
    out.reserve(wav.size() / 2);
  } catch (const std::bad_alloc&) {
    return fail(error, "there is not enough memory for the FLAC encoder");
  }
  FlacOutput output{out};
  if (FLAC__stream_encoder_init_stream(e, writeBytes, seekBytes, tellBytes, nullptr, &output) !=
      FLAC__STREAM_ENCODER_INIT_STATUS_OK)
    return fail(error, "the FLAC encoder could not start: " + stateName(e));
  if (!feed(e, v, error)) return false;
  // Finishing writes the last partial block and goes back through seekBytes to complete STREAMINFO
  // and the seek table.
  if (!FLAC__stream_encoder_finish(e)) return fail(error, "the FLAC encoder could not finish: " + stateName(e));
  return true;
}

bool verifyFlac(const std::vector<uint8_t>& flac, const std::vector<uint8_t>& wav, std::string& error) {
  FlacCheck check{flac, 0, WavView{}, 0, false, {}};
  if (!readWavView(wav.data(), wav.size(), check.wav, error)) return false;
  const Decoder decoder(FLAC__stream_decoder_new());
  if (!decoder) return fail(error, "there is not enough memory for the FLAC decoder");
  FLAC__StreamDecoder* d = decoder.get();
  // Has to be set before the decoder is started; afterwards the setter is refused.
  FLAC__stream_decoder_set_md5_checking(d, true);
  if (FLAC__stream_decoder_init_stream(d, readBytes, nullptr, nullptr, nullptr, nullptr, compareFrame, readMetadata,
                                       decodeError, &check) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
    return fail(error, "the FLAC decoder could not start");
  // The return value alone does not show that the end was reached, so the state is checked too.
  const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(d) &&
                       FLAC__stream_decoder_get_state(d) == FLAC__STREAM_DECODER_END_OF_STREAM;
  // Finish is what compares the MD5, so it runs before any verdict, and its result is held back
  // until more exact findings have been reported.
  const bool md5 = FLAC__stream_decoder_finish(d);
  // The order goes from the particular to the general. A mismatch in compareFrame also aborts the
  // decoding, and testing decoded first would hide which sample differed.
  if (!check.problem.empty()) return fail(error, check.problem);
  if (!decoded) return fail(error, "the FLAC file could not be read to its end");
  if (!md5) return fail(error, "its MD5 signature is not the decoded audio's");
  if (!check.streamInfoMatches)
    return fail(error, "its STREAMINFO does not say the WAV's channels, bits, rate and length");
  // compareFrame refuses surplus frames, so a difference here means a file that ends early, even
  // if each frame in it matched.
  if (check.framesCompared != check.wav.frames)
    return fail(error, "it holds " + std::to_string(check.framesCompared) + " frames of " +
                           std::to_string(check.wav.frames));
  return true;
}

}  // namespace zent::engine
