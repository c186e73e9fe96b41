// FLAC reader: native FLAC (behind up to four ID3v2 tags) and FLAC in Ogg,
// decoded whole by libFLAC with its MD5 check on. The verdict is strict: a
// decoder error, a format change between frames, a length other than the
// one STREAMINFO states, or a checksum mismatch fails the whole read, and a
// failed read leaves no audio.
//
// The channels keep FLAC's order, which is WAVE's; their mask is the one a
// WAVEFORMATEXTENSIBLE_CHANNEL_MASK comment gives, else FLAC's default
// layout for 3 to 8 channels (channel_layouts.h).
//
// A file cut off inside its last frame is judged by its length (the
// "damaged or incomplete" sentence), not by the decoder's complaint about
// that frame.
//
// Samples become floats as s x 2^(1 - bits), rounded once.
// Channels are reserved once from STREAMINFO's total, at most one frame per
// byte of the file, so a forged total cannot cause a huge allocation.
//
// Runs on the calling thread; nothing is kept between calls.
//
// Failure sentences (class):
//   setCannotOpen's "The file could not be opened. <path>: <cause>." (missing
//    or unreadable)
//   "This FLAC file could not be read: it is damaged, or holds audio Rero
//    Rodadu can't read." (damaged)
//   "This FLAC file is too large to read: there is not enough memory."
//    (unsupported)
//   "This FLAC file could not be read: its sample rate, channels or bit
//    depth change partway through." (unsupported: a frame unlike the one
//    before it; the stream is valid, this reader does not take it)
//   "This FLAC file is damaged: its audio does not have the sample rate,
//    channels or bit depth its header states." (damaged: the first frame
//    unlike STREAMINFO)
//   "This FLAC file is damaged or incomplete: it holds a different length
//    of audio than it says." (damaged)
//   "This FLAC file is damaged: its audio does not match the checksum
//    stored in it." (damaged)
#pragma once

#include <string>

#include "engine/decode/format_support.h"

namespace zent::engine::decode {

// Format "FLAC", codec "FLAC" or "Ogg FLAC" (set even when the read fails).
bool readFlacFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error);

// The same over any byte source.
bool readFlacBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                   std::string& error);

}  // namespace zent::engine::decode
