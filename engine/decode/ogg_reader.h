// Ogg reader: identifies the codecs of an Ogg file from its
// beginning-of-stream pages, then decodes Opus with opusfile or Vorbis with
// vorbisfile (fed through callbacks, never holding the file whole), or
// hands FLAC in Ogg to the FLAC reader. Opus and Vorbis reads are measured
// afterwards by the packet length scan and report their delay and padding;
// a file whose last page is cut off is reported as cut short, with the
// frames the cut page's granule position declares when it gives them.
// Surround audio comes out in WAVE speaker order.
//
// Channels are reserved once from the library's total, at most 64 samples
// (all channels together) per byte of the file, so a forged total cannot
// cause a huge allocation.
//
// Runs on the calling thread; nothing is kept between calls.
//
// Failure sentences (class):
//   setCannotOpen's "The file could not be opened. <path>: <cause>." (missing
//    or unreadable)
//   "Rero Rodadu can't read this Ogg file: it holds NAME, not Vorbis, Opus
//    or FLAC audio. Convert it to WAV, FLAC or MP3." (unsupported; NAME is
//    "Speex audio", "Theora video" or "an unknown codec")
//   "This Ogg file could not be read: it is damaged, or holds audio Rero
//    Rodadu can't read." (damaged)
//   "This Ogg Opus file uses a channel layout Rero Rodadu can't read.
//    Convert it to WAV or FLAC." (unsupported)
//   "This Ogg Opus file could not be read: it is damaged, or holds audio
//    Rero Rodadu can't read." (damaged; Vorbis alike)
//   "This Ogg Opus file changes its channel count part way through, so Rero
//    Rodadu can't read it. Convert it to WAV or FLAC." (damaged)
//   "This Ogg Vorbis file changes its sample rate or channel count part way
//    through, so Rero Rodadu can't read it. Convert it to WAV or FLAC."
//    (damaged)
//   "This Ogg Opus file is damaged: part of its audio is missing or
//    broken." (damaged; Vorbis alike)
//   "This file has C channels; Rero Rodadu reads files of up to 32."
//    (unsupported)
//   "This Ogg Opus file is too long to read in the memory there is."
//    (unsupported; Vorbis alike)
//   and the FLAC reader's sentences for FLAC in Ogg.
#pragma once

#include <string>

#include "engine/decode/format_support.h"

namespace zent::engine::decode {

// Format "Ogg" while identifying, then "Opus", "Vorbis" or "FLAC".
bool readOggFile(const std::string& path, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                 std::string& error);

// The same over any byte source.
bool readOggBytes(Bytes& source, DecodedAudio& audio, DecodedFileInfo& info, DecodeReason& reason,
                  std::string& error);

}  // namespace zent::engine::decode
