// MP3 reader: MPEG-1, MPEG-2 and MPEG-2.5 Layer I, II and III streams read
// whole, frame by frame through a refilled window (1 MiB, or the audio's
// size when smaller), with ID3v2 tags stripped from the front and ID3v1,
// extended ID3v1 and APE tags from the end. The first Layer III frame may
// be an information frame (Xing, Info or VBRI): it is not decoded, and a
// LAME, Lavf or Lavc extension gives the encoder delay and padding, which
// are cut from the audio and reported (the 529-sample decoder delay
// included). Frames that do not decode give silence, so timing holds.
//
// A stream shorter than its Xing or Info frame count is reported as
// cut short, with the frames it declares (after trimming).
//
// Runs on the calling thread; nothing is kept between calls.
//
// Failure sentences, class damaged unless noted:
//   "The file could not be opened. <path>: <cause>." (missing or unreadable)
//   "This MP3 file is free-format, which Rero Rodadu can't read. Convert it
//    to WAV, FLAC or a standard MP3."
//   "This MP3 file changes its sample rate or channel count part way through,
//    so Rero Rodadu can't read it. Convert it to WAV or FLAC."
//   "This MP3 file is too long to read in the memory there is."
// An empty file, no frame or nothing decoded fails with class none and no
// sentence: the caller words it.
#pragma once

#include <string>

#include "engine/decode/format_support.h"

namespace zent::engine::decode {

// Format "MP3"; codec such as "MPEG-1 Layer III".
bool readMp3File(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error);

// The same over any byte source.
bool readMp3Bytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error);

}  // namespace zent::engine::decode
