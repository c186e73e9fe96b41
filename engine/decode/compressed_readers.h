// Readers of compressed MP4/M4A, CAF and ADTS audio. Their containers are
// walked here (mp4_boxes.h, mp4_sample_table.h, caf_packet_table.h); only
// the codecs come from libavcodec (libav_decoder.h), fed one packet at a
// time from our own tables.
//
// readMp4File: Apple Lossless in an MP4/M4A file (first sample description
// 'alac') or a CAF file (format 'alac'). Format "ALAC", codec "Apple
// Lossless (ALAC)", set before anything else and kept on failure. MP4
// audio is cut to its media duration less any edit-list start; no gapless
// facts are reported.
//
// readWithAudioToolbox: AAC (LC "AAC", HE "HE-AAC", HE v2 "HE-AAC v2";
// format "AAC") in MP4/M4A, ADTS and CAF files, and Apple Lossless in MP4
// and CAF (through the ALAC reader). The rate is the decoder's (SBR doubles
// it). Nothing is trimmed while decoding: MP4 files are then trimmed by
// their gapless facts (mp4_gapless.h), which the info reports; a CAF by
// its packet table's priming and valid frames; ADTS keeps every frame.
//
// Failures (class, sentence; an empty sentence lets the opening step word
// it with the container's label):
//   the file cannot be opened                        missing or unreadable (setCannotOpen)
//   broken tables, cookies, packets or codec data     damaged (empty)
//   not AAC nor ALAC (readWithAudioToolbox)          unsupported "Rero Rodadu can't read the audio in
//     this file: it is neither AAC nor Apple Lossless (ALAC). Convert it to WAV, FLAC or MP3."
//   more than 32 channels                            unsupported tooManyChannelsMessage
//   the AAC decoder cannot be opened                 system (empty)
//   memory exhausted                                 unsupported "This file is too long to read in
//     the memory there is."
// A forged packet count reserves no more than the file's size can carry;
// channels grow beyond that only as frames arrive.
//
// Runs on the calling thread; calls share nothing.
#pragma once

#include <string>

#include "engine/decode/decoded_file.h"
#include "shared/audio/bytes.h"

namespace zent::engine::decode {

bool readMp4File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error);
bool readMp4Bytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error);

// The same over an open reader (its position is not used).
bool readMp4Range(RangeReader& file, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error);

bool readWithAudioToolbox(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                          std::string& error);
bool readWithAudioToolboxBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                               std::string& error);

extern const char* const kNeitherAacNorAlacSentence;

}  // namespace zent::engine::decode
