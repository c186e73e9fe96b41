// The Ogg file as the codec libraries see it, and the exact length scan.
//
// OggFileSource reads any byte source at its own position, so the
// libraries never depend on a stream's state; the callback sets below hand
// it to opusfile and vorbisfile (close leaves the source open: the reader
// owns it).
//
// scanOggLength counts the samples per channel that the packets of the
// Opus or Vorbis links hold, over all links and pre-skip included: Opus
// packets by their own frame counts at 48 kHz, Vorbis packets by their
// block sizes. It also looks for a page cut off at the end of the file
// whose granule position proves that audio is missing.
//
// One source per read, used by one thread.
#pragma once

#include <opusfile.h>
#include <vorbis/vorbisfile.h>

#include <cstdint>
#include <vector>

#include "shared/audio/bytes.h"

namespace zent::engine::decode {

struct OggFileSource {
  Bytes& input;
  int64_t size = 0;
  int64_t position = 0;
  std::vector<uint8_t> scratch;

  explicit OggFileSource(Bytes& bytes);

  // Copies up to `count` bytes at position into `to` and moves on: the
  // bytes copied (at most 2^30 at once), 0 at the end or on a read failure.
  int64_t read(uint8_t* to, int64_t count);
};

// The callbacks, in the order each library takes them.
extern const OpusFileCallbacks kOpusSourceCallbacks;
extern const ov_callbacks kVorbisSourceCallbacks;

struct OggLength {
  int64_t samples = 0;  // all the packets hold
  bool cutShort = false;  // the file ends inside a page of the followed stream
  int64_t missing = 0;    // samples that page's granule position adds; 0 when unknown
};

// `vorbis` is the open Vorbis file (for its block sizes), or null for Opus.
// Leaves the source's position at 0.
OggLength scanOggLength(OggFileSource& source, bool isOpus, OggVorbis_File* vorbis);

}  // namespace zent::engine::decode
