// Gapless facts of an MP4 track: how many frames of the decoded stream are
// encoder delay, how many to keep after it, and the delay and padding a
// decode reports. Three sources, in this order of precedence: the track's
// edit list, an "iTunSMPB" comment in the movie's metadata, the track's
// media duration; for ALAC only the edit's start and the media duration.
//
// A decode shorter than delay + length means packets are missing: the
// delay (or as much as there is) is skipped, the rest kept, and the file is
// reported as cut short with `length` declared frames.
//
// Runs on the calling thread; nothing is kept between calls.
#pragma once

#include <cstdint>
#include <string>

#include "engine/decode/decoded_file.h"
#include "engine/decode/packet_index.h"

namespace zent::engine::decode {

struct GaplessInfo {
  bool found = false;       // a sound track with a usable media header was found
  std::string codec;        // type of that track's first sample description
  int64_t delay = 0;        // frames to skip, in `timescale` units
  int64_t length = -1;      // frames to keep after the delay; -1 = not given
  int64_t timescale = 0;    // units of delay and length per second; 0 = frames of the decoded audio
  int64_t packets = 0;      // the track's sample count
  int32_t entryRate = 0;    // integer part of the sample description's rate
};

// v x to / from rounded to nearest, halves up; saturates at 2^63 - 1.
int64_t rescaleCount(int64_t v, int64_t from, int64_t to);

// Facts of the movie payload's first sound track; false (and the initial
// values) when there is none or its media header is unusable.
bool readMp4GaplessInfo(const uint8_t* movie, uint64_t length, GaplessInfo& info);

struct TrimPlan {
  int64_t skip = 0;
  int64_t keep = 0;
  bool cutShort = false;  // fewer frames than delay + length
  int64_t declared = 0;   // the length in frames, when cut short
};

// The frames to skip and keep in `frames` decoded frames at `rate`.
TrimPlan trimRange(const GaplessInfo& info, int64_t rate, int64_t frames);

// Trims the audio in place and reports as reportGapless.
void applyGapless(const GaplessInfo& info, DecodedAudio& audio, DecodedFileInfo& fileInfo);

// For `frames` decoded frames at `rate`: except for ALAC, sets gapless,
// delay and padding; a short decode sets cutShort and declaredFrames.
void reportGapless(const GaplessInfo& info, int64_t rate, int64_t frames, DecodedFileInfo& fileInfo);

// The same trim applied while decoding, before the length is known: skip
// the delay, keep at most the length. For any final length it keeps what
// trimRange keeps.
KeptFrames keptFrames(const GaplessInfo& info, int64_t rate);

}  // namespace zent::engine::decode
