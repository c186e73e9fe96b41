// Readers of the uncompressed containers: WAV (RIFF, RF64, BW64) and AIFF
// (AIFF-C) through the common WAV and AIFF header parser and sample decoder,
// Wave64 and linear-PCM CAF by their own chunk walks over one shared sample
// decoder, readPcmData.
//
// All follow the reader shape of decoded_file.h. Sample memory follows the
// bytes present in the file, never a size a header declares; a data chunk
// that declares more than the file holds is read to what it holds and the
// info's cutShort says so. Memory exhaustion fails with kUnsupported and
// kOutOfMemorySentence.
//
// Sentences (besides the shared ones):
//   Wave64: damagedFileMessage("Wave64")   bad header, no valid format before
//           "data", broken walk, layout refused
//   CAF:    damagedFileMessage("CAF")      kDamaged: broken structure or layout;
//           kUnsupported with info.codec = the four-character format ID when
//           the file holds another codec (the dispatcher takes it from there)
//   WAV/AIFF: unsupportedCodecMessage(code, "AIFF") for AIFF-C compression,
//           "Rero Rodadu can't read the audio in this WAV file (<tag>, <bits>
//           bits). Convert it to WAV of 16 or 24-bit integers or 32-bit floats."
//           for a refused WAV format (both kUnsupported), damagedFileMessage
//           of "WAV" or "AIFF" otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

// What a chunk walk hands to readPcmData.
struct PcmLayout {
  double rate = 0;              // Hz as the header states it
  uint32_t channels = 0;        // interleaved
  uint32_t bytesPerSample = 0;  // bytes each sample occupies in a frame
  uint32_t bits = 0;            // integer scale: v becomes v * 2^-(bits-1)
  bool isFloat = false;
  bool littleEndian = false;
  bool unsignedBytes = false;   // 8-bit samples with 128 as zero
  uint32_t channelMask = 0;     // the channels' speakers, when the file says (DecodedAudio)
};

// Reads `length` bytes of interleaved samples at `offset` (clipped to the
// file) into `channels` float channels at the rounded rate. Refuses, without
// touching reason or error, a rate outside 3000-768000 or not finite, 0 or
// more than 64 channels, samples of 0 or more than 8 bytes, float samples of
// other than 4 or 8 bytes and integers of more than 4 bytes. 33 to 64
// channels fail with kUnsupported and tooManyChannelsMessage; a failed read
// with kDamaged and kUnreadableSentence. Fewer bytes than one frame give 0
// frames and true; a `length` of 0 sets info.declaredEmpty, so that the file
// decodes as 0 frames. When the file holds less than `length` bytes or a
// partial frame, info.cutShort is set with declaredFrames = length / frame
// size.
bool readPcmData(RangeReader& file, uint64_t offset, uint64_t length, const PcmLayout& layout,
                 DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason, std::string& error);

// `label` is "WAV" or "AIFF", as sniffed.
bool readWavOrAiffFile(const std::string& path, const std::string& label, DecodedAudio& audio,
                       DecodedFileInfo& info, DecodeReason& reason, std::string& error);
bool readWave64File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                    std::string& error);
bool readCafFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error);

// Shared steps of the chunk-walking readers: beginPcmFile clears the outputs,
// names the format and opens the file (setCannotOpen when it cannot);
// finishPcmFile fills the info from a successful readPcmData.
bool beginPcmFile(const std::string& path, const char* format, RangeReader& file, DecodedAudio& audio,
                  DecodedFileInfo& info, DecodeReason& reason, std::string& error);
void finishPcmFile(const PcmLayout& layout, const DecodedAudio& audio, DecodedFileInfo& info);

// Makes `count` empty channels with room for `frames` samples (roomFor), the
// frames the audio expects; false (audio cleared) when memory runs out or
// the room does not fit in the memory left (samplesFit).
bool allocateChannels(DecodedAudio& audio, uint64_t count, uint64_t frames);
// Lengthens every channel by `frames` zeros; targets point at them.
float* const* extendChannels(DecodedAudio& audio, uint64_t frames, std::vector<float*>& targets);

}  // namespace zent::engine::decode
