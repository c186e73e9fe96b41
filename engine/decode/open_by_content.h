// Opening an audio file by its content, never by its name: the first bytes
// pick one reader from a table, the reader decodes the whole file into float
// samples, and the result is checked against the system's limits.
//
// Readers missing from this build answer, for their kinds, "Rero Rodadu
// can't read <label> files in this build. Convert it to WAV or AIFF."
// (kUnsupported). Adding a reader is one row in the table of
// open_by_content.cpp and one file with the reader.
//
// Sentences of the dispatcher (class):
//   "The file could not be opened. <path>: <cause>."                  missing or
//                                                                     unreadable
//   "Rero Rodadu can't read this file: it is not audio in a format
//    Rero Rodadu knows."                                              unsupported
//   tooManyChannelsMessage (more than 32 channels)                    unsupported
//   rateOutOfRangeMessage (rate outside 3000-768000 Hz)               unsupported
//   damagedFileMessage(label): no audio, unequal channels, or a
//   reader that failed without a sentence                             damaged
//   unsupportedCodecMessage(ID, "CAF"): a CAF of another codec         unsupported
//   "Rero Rodadu can't read AAC audio on this system yet. Convert it
//    to WAV, FLAC or MP3." (the AAC decoder cannot be used for an
//    MPEG-4 'mp4a' or ADTS stream; "... in CAF files yet ..." for a CAF) system
// plus the readers' own (pcm_containers.h).
//
// One call runs on the calling thread and keeps nothing between calls.
#pragma once

#include <string>

#include "engine/decode/decoded_file.h"

namespace zent::engine::decode {

enum class FileKind { kUnrecognised, kWav, kAiff, kWave64, kCaf, kFlac, kMp3, kMpeg4, kAdts, kOgg };

// The kind of the file at `path` by its first bytes; kUnrecognised also when
// it cannot be opened.
FileKind sniffFileKind(const std::string& path);

// Decodes the file at `path`. Every output is reset first. True with 1 to 32
// channels of equal, non-zero length at 3000-768000 Hz and the info filled;
// false with a class other than kNone, one sentence and empty audio.
// With a sink attached to `audio`, the audio goes to it block by block as it
// is decoded (the limits checked before the first block) and nothing is
// left in `audio`; when the sink refuses a block, the decode stops and
// fails, and the sink knows why.
bool decodeAudioFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                     std::string& error);

}  // namespace zent::engine::decode
