// The decode command's output: interleaved 32-bit IEEE float WAV with a
// "fact" chunk; RF64 (with "ds64" sizes) once the data reaches 2^32 - 84
// bytes, plain RIFF below. Samples are written as held, in 1 MiB blocks from
// one reused buffer, through a temporary file that replaces the output only
// when complete (engine/foundations/audio/replacing_file.h).
//
// Failure sentences: "no audio to write" (no channels, more than 32, or a
// rate of 0 or less), "channels of different lengths" (both before any file
// is touched), "cannot open <path> to write", "cannot write <path>" and
// "not enough memory to write the audio". Not for the audio thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

// Everything before the samples of C channels of N frames at `rate`.
std::vector<uint8_t> decodedWavHeader(uint32_t channels, uint64_t frames, int32_t rate);

// `progress` (may be empty) receives frames written / N after each block.
bool writeDecodedWav(const std::string& path, const DecodedAudio& audio, std::string& error,
                     const std::function<void(double)>& progress);

}  // namespace zent::engine::decode
