// The decode command's output: interleaved 32-bit IEEE float WAV with a
// "fact" chunk; RF64 (with "ds64" sizes) once the data reaches 2^32 - 84
// bytes (less the 24 of an extensible format), plain RIFF below. Three or
// more channels with a known layout get the 40-byte WAVE_FORMAT_EXTENSIBLE
// format chunk with their channel mask; others the 16-byte one. Samples are
// written as held, in 1 MiB blocks from one reused buffer, through a
// temporary file that replaces the output only when complete
// (engine/foundations/audio/replacing_file.h), in the folder held since the
// command resolved the output (output_target.h).
//
// Failure sentences: "no audio to write" (no channels, more than 32, or a
// rate of 0 or less), "channels of different lengths" (both before any file
// is touched), "cannot open <path> to write: <cause>", "cannot write <path>:
// <cause>" (the system's causes) and "not enough memory to write the audio".
// Not for the audio thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"
#include "engine/foundations/audio/output_target.h"
#include "engine/foundations/audio/replacing_file.h"

namespace zent::engine::decode {

// Everything before the samples of C channels of N frames at `rate`, with
// the channel mask (0: none; ignored below three channels).
std::vector<uint8_t> decodedWavHeader(uint32_t channels, uint64_t frames, int32_t rate, uint32_t mask = 0);

// `progress` (may be empty) receives frames written / N after each block.
bool writeDecodedWav(const OutputTarget& target, const DecodedAudio& audio, std::string& error,
                     const std::function<void(double)>& progress);

// The same file written as the audio arrives, its length known only at the
// end: the header is written for the expected length and completed by
// finish(); when the final length needs the other header (RIFF or RF64), the
// samples are moved in the file, a block at a time. For regular files only
// (not a device or pipe). Belongs to one thread; destroying it unfinished
// leaves nothing behind.
class DecodedWavWriter {
 public:
  // 1 to 32 channels at a rate above 0 ("no audio to write" otherwise);
  // the output writer's sentences when the file cannot be made.
  bool open(const OutputTarget& target, uint32_t channels, int32_t rate, uint32_t mask, uint64_t expectedFrames,
            std::string& error);
  // Appends frames [0, frames) of every plane, interleaved.
  bool write(const float* const* planes, uint64_t frames);
  // Completes the header and puts the file in place.
  bool finish(std::string& error);
  uint64_t frames() const { return frames_; }

 private:
  ReplacingFile file_;
  std::vector<float> buffer_;  // one block of interleaved samples
  uint32_t channels_ = 0;
  int32_t rate_ = 0;
  uint32_t mask_ = 0;
  uint64_t frames_ = 0;
  uint64_t expected_ = 0;   // the length the first header states
  size_t headerBytes_ = 0;  // as first written
};

}  // namespace zent::engine::decode
