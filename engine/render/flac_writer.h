// FLAC delivery files, encoded from the WAV encoder's 16 or 24-bit bytes with
// libFLAC (compression level 8, verify on) entirely in memory, and verified
// by decoding them again against those bytes.
//
// writeFlac writes STREAMINFO (by the library), a seek table (one point per
// 10 seconds; none for 0 frames), the Vorbis comments in the given order
// (plus WAVEFORMATEXTENSIBLE_CHANNEL_MASK when the WAV has a mask) and 8192
// bytes of padding. verifyFlac decodes the whole file with MD5 checking and
// compares every sample as it is decoded, holding no decoded audio.
// Every library object is released on every path. Pure; any thread.
//
// Failure sentences (writeFlac):
//   the WAV view reader's message ("not a WAV file")
//   "FLAC holds 16 or 24-bit integers: choose 16 or 24-bit for a FLAC file"
//   "FLAC holds 1 to 8 channels at up to 655,350 Hz"
//   "there is not enough memory for the FLAC encoder"
//   "there is not enough memory for the FLAC file's metadata"
//   "the release's " N " could not be written as a Vorbis comment (not UTF-8?)"
//   "the channel mask could not be written as a Vorbis comment"
//   "the FLAC encoder refused its settings"
//   "the FLAC encoder could not start: " / "stopped: " / "could not finish: " STATE
// Failure sentences (verifyFlac):
//   the WAV view reader's message
//   "there is not enough memory for the FLAC decoder"
//   "the FLAC decoder could not start"
//   "a frame of " C " channels and " B " bits where the WAV has " C " and " B ", or more frames than it"
//   "frame " i ", channel " c ": " v " read back where " w " was written"
//   "the decoder found " STATUS
//   "the FLAC file could not be read to its end"
//   "its MD5 signature is not the decoded audio's"
//   "its STREAMINFO does not say the WAV's channels, bits, rate and length"
//   "it holds " n " frames of " N
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/tag_blocks.h"  // VorbisComments

namespace zent::engine {

bool writeFlac(const std::vector<uint8_t>& wav, const VorbisComments& comments, std::vector<uint8_t>& out,
               std::string& error);

bool verifyFlac(const std::vector<uint8_t>& flac, const std::vector<uint8_t>& wav, std::string& error);

}  // namespace zent::engine
