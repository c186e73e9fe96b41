// Reading uncompressed WAV (RIFF, RF64, BW64), AIFF and AIFF-C files into an
// Audio record with full scale 1.0.
//
// readAudioFile / readAudioMemory / readAudio read a whole file. On failure
// they return false with one sentence in error and leave the record empty
// (rate 0, no channels, mask 0); the record's mask is never set from the file.
// readAudioHeader parses a header and decodePcmToDouble converts samples;
// the streaming reader shares both. readWavView gives random access to the
// samples of a WAV image in memory without converting it.
//
// Failure sentences:
//   "not a WAV or AIFF file"
//   "a WAV file without a format or data chunk"
//   "an unsupported WAV format (T, B bits)"
//   "an unsupported WAV sample rate (R Hz)"        rate of 2^31 or more
//   "an AIFF file without a COMM or SSND chunk"
//   "compressed audio in an AIFF-C file ('XXXX')"
//   "an AIFF file whose header cannot be read (C channels, B bits)"
//   "the audio could not be read"                  a sample range cannot be fetched
//   "not enough memory for the audio"              the record cannot be allocated,
//                                                  or its samples need more than `room`
//   "cannot open " path ": " cause                 readAudioFile; the cause is the
//                                                  system's ("no such file or directory")
//   path ": " sentence                             readAudioFile, any other failure
//   "not a WAV file"                               readWavView
//
// No call keeps state; calls on different sources run on any threads at once.
// The readers never reserve more than the source holds: sample memory follows
// the bytes present, never a size the file declares. `room` is the most the
// caller lets the samples take, in bytes at 8 per sample (the memory left,
// which a failed allocation does not report where the system hands out more
// than it has); it is tested before anything is allocated.
#pragma once

#include <cstdint>
#include <string>

#include "shared/audio/audio.h"
#include "shared/audio/bytes.h"

namespace zent::engine {

struct AudioFileHeader {
  int32_t kind = 0;  // 0 integer PCM, 1 IEEE float, 2 A-law, 3 mu-law
  int32_t channels = 0;
  int32_t bytesPerSample = 0;
  bool bigEndian = false;
  bool unsignedBytes = false;  // 8-bit samples with offset 128 (WAV); signed otherwise (AIFF)
  int32_t rate = 0;
  uint64_t dataOffset = 0;     // first sample byte in the source
  uint64_t dataBytes = 0;      // sample bytes present (never beyond the source's end)
  uint64_t declaredBytes = 0;  // data size the file declares; 0 when it gives none
  bool runsToEnd = false;      // a zero-size WAV data chunk taken to run to the end
  uint32_t channelMask = 0;    // WAVE_FORMAT_EXTENSIBLE mask; 0 otherwise
};

// Filled from the header, even when a later fetch fails.
struct AudioDataInfo {
  uint64_t declaredBytes = 0;
  uint64_t dataBytes = 0;
  uint64_t frameBytes = 0;  // channels x bytes per sample
  bool runsToEnd = false;
  uint32_t channelMask = 0;  // the header's (the record never takes it)
};

// A file whose data ends before the size its header declares, runs to the
// end under a header that states no size, or stops inside a frame.
struct CutShort {
  bool cut = false;
  uint64_t declaredFrames = 0;  // frames the header declares (0: it states none)
  uint64_t frames = 0;          // whole frames present
};

AudioDataInfo dataInfoOf(const AudioFileHeader& header);
CutShort cutShortOf(const AudioDataInfo& info);

struct WavView {
  uint16_t formatTag = 0;  // 1 integer PCM, 3 IEEE float, 6 A-law, 7 mu-law
  uint16_t channels = 0;
  uint16_t bitsPerSample = 0;
  uint32_t rate = 0;
  const uint8_t* data = nullptr;  // first sample byte inside the caller's image
  uint64_t frames = 0;            // whole frames in the data
  uint32_t channelMask = 0;

  // The sample at (frame, channel), full scale 1.0. The caller keeps frame
  // below frames and channel below channels; there is no bounds test.
  double sample(uint64_t frame, int channel) const;
};

constexpr uint64_t kAnyRoom = UINT64_MAX;

bool readAudioFile(const std::string& path, Audio& out, std::string& error, AudioDataInfo* info = nullptr,
                   uint64_t room = kAnyRoom);
bool readAudioMemory(const uint8_t* data, uint64_t size, Audio& out, std::string& error, uint64_t room = kAnyRoom);
bool readAudio(Bytes& source, Audio& out, std::string& error, AudioDataInfo* info = nullptr,
               uint64_t room = kAnyRoom);

// The header of a WAV or AIFF source into a zeroed header.
bool readAudioHeader(Bytes& source, AudioFileHeader& header, std::string& error);

// The chunk walk of a WAV source whose first 12 bytes are `first12`.
bool walkWavChunks(Bytes& source, const uint8_t* first12, AudioFileHeader& header, std::string& error);

// Converts `frames` interleaved frames into out[0..outChannels) starting at
// element 0 of each; samples of channels at or past outChannels are skipped.
void decodePcmToDouble(const AudioFileHeader& header, const uint8_t* bytes, uint64_t frames, double* const* out,
                       uint64_t outChannels);

// As decodePcmToDouble, each value rounded once to single precision.
void decodePcmToFloat(const AudioFileHeader& header, const uint8_t* bytes, uint64_t frames, float* const* out,
                      uint64_t outChannels);

bool readWavView(const uint8_t* data, uint64_t size, WavView& view, std::string& error);

}  // namespace zent::engine
