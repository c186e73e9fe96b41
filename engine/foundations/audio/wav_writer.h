// Writing an Audio record as a WAV file: 16- or 24-bit integers with optional
// triangular dither and noise shaping, or 32- or 64-bit IEEE floats; plain
// RIFF while the file stays under 4 GiB, RF64 beyond; WAVE_FORMAT_EXTENSIBLE
// when the record declares a channel mask. For 7.1 (0x63F on 8 channels) and
// 7.1.4 (0x2D63F on 12 channels) the record's side pair (channels 4-5) is
// written after its back pair (6-7), as WAVE order requires.
//
// Integer formats clip samples beyond full scale and write non-finite ones as
// 0; float formats keep both. Dither applies to integer formats only.
//
// Every call owns its generator, histories and output, so calls run on any
// threads at once. Not for the audio thread: calls allocate.
//
// Failure sentences:
//   "no audio to write"                       writeWav: no channels, or rate 0 or less
//   "an unknown sample format (F)"            format outside 0-3
//   "channels of unequal length"
//   "too many channels for a WAV file (C)"    more than 65535 channels
//   "a frame too large for a WAV file (C channels of B bytes)"
//   "a sample rate too high for a WAV file (R Hz)"   byte rate beyond 32 bits
//   "a negative sample rate (R Hz)"
//   "not enough memory to encode the audio"   also when the whole file does not fit
//                                             in the memory left (memory_limit.h)
//   "cannot open " path " to write: " cause   the file cannot be created (the
//                                             system's cause: "no such file or directory")
//   "cannot write " path ": " cause           writing, closing or renaming failed
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/foundations/audio/output_target.h"
#include "shared/audio/audio.h"

namespace zent::engine {

enum WavSampleFormat : int32_t { kWavInt16 = 0, kWavInt24 = 1, kWavFloat32 = 2, kWavFloat64 = 3 };
enum WavDither : int32_t { kNoDither = 0, kTriangularDither = 1, kShapedDither = 2 };

// Sizes of a WAV file for a record's shape, as the encoder lays it out.
struct WavLayout {
  uint32_t bytesPerSample = 0;
  uint64_t channels = 0;
  uint64_t frames = 0;
  uint64_t dataBytes = 0;    // D
  uint32_t formatBytes = 0;  // 16, or 40 with a channel mask
  bool floatFormat = false;
  bool rf64 = false;
  uint64_t headerBytes = 0;  // everything before the samples
};

// The layout for `channels` x `frames` samples of `format` at `rate` with
// `mask`; false with a sentence when a header field cannot hold the value.
bool planWav(uint64_t channels, uint64_t frames, int32_t format, int32_t rate, uint32_t mask, WavLayout& layout,
             std::string& error);

// Appends the header of a planned file: everything before the samples.
void appendWavHeader(std::vector<uint8_t>& out, const WavLayout& layout, int32_t rate, uint32_t mask);

// The bytes of a whole WAV file into `out`. A seed of 0 means 0x9e3779b9.
bool encodeWav(const Audio& audio, int32_t format, int32_t dither, uint32_t seed, std::vector<uint8_t>& out,
               std::string& error);

// encodeWav, then writeFileBytes. The path form resolves the path when it
// is called; a command that checked its output earlier passes the target it
// resolved then.
bool writeWav(const OutputTarget& target, const Audio& audio, int32_t format, int32_t dither, uint32_t seed,
              std::string& error);
bool writeWav(const std::string& path, const Audio& audio, int32_t format, int32_t dither, uint32_t seed,
              std::string& error);

// A record's channels where they lie: `frames` samples from each pointer,
// in the record's order, for writing without a copy.
struct AudioPlanes {
  int32_t rate = 0;
  std::vector<const double*> channels;
  uint64_t frames = 0;
  uint32_t channelMask = 0;
};

// writeWav without the file in memory: the header, then the samples a
// stretch at a time, through a ReplacingFile (below), so the channels are
// never copied; the bytes are encodeWav's for the same audio. Failure
// sentences as writeWav's ("not enough memory to encode the audio" only
// for its small buffers).
bool writeWavPlanes(const OutputTarget& target, const AudioPlanes& audio, int32_t format, int32_t dither,
                    uint32_t seed, std::string& error);

// Writes the bytes through a ReplacingFile (replacing_file.h): under a
// temporary name in the target's folder, renamed over its name once complete
// and closed, so whatever was there survives a failure.
bool writeFileBytes(const OutputTarget& target, const std::vector<uint8_t>& bytes, std::string& error);
bool writeFileBytes(const std::string& path, const std::vector<uint8_t>& bytes, std::string& error);

// Field appenders shared by the chunk writers: little- and big-endian
// integers and four-character codes (first character first).
void appendLe32(std::vector<uint8_t>& out, uint32_t value);
void appendLe16(std::vector<uint8_t>& out, uint16_t value);
void appendBe32(std::vector<uint8_t>& out, uint32_t value);
void appendBe16(std::vector<uint8_t>& out, uint16_t value);
void appendFourCC(std::vector<uint8_t>& out, const char* code);

}  // namespace zent::engine
