// The lossy writer of the render deliveries: MP3 through LAME (loaded at
// run time, lame_library.h) and AAC through the AAC encoder (aac_encoder.h)
// in an M4A file (m4a_writer.h). Every file is decoded again by the
// engine's own readers before it is handed back (read_back_check.h): it
// must come back at the delivery's rate, at exactly its length and not
// shifted by a single frame.
//
// Runs on the calling thread; deliveries share nothing but the one-time
// LAME load and AAC probe.
//
// Failure sentences of the entry (the branches add their own):
//   "an MP3 file holds one or two channels of some length" (or AAC)
//   "a F file is not lossy"
//   "MP3 is written at 32, 44.1 or 48 kHz: choose one of those rates"
//   "AAC is written at 44.1 or 48 kHz: choose one of those rates"
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/delivery/delivery_formats.h"
#include "engine/delivery/tag_set.h"
#include "engine/foundations/loudness/loudness.h"
#include "shared/audio/audio.h"

namespace zent::engine {

// One finished lossy file and its figures.
struct LossyFile {
  std::vector<uint8_t> bytes;
  LoudnessReport after;   // measurement of the decoded read-back, true peak by the fine meter
  int64_t overs = 0;      // samples above full scale in the read-back
  int32_t kbps = 0;       // the bit rate reported for the file
  int32_t vbr = -1;       // MP3 VBR quality; -1 for CBR and AAC
  int64_t delay = 0;      // encoder delay (MP3) or measured priming (AAC), frames
  double truePeak = 0.0;  // the after-report's true peak
  double integrated = 0.0;
};

// Writes `audio` (one or two channels) as MP3 (format kMp3) or AAC
// (kAac) at `kbps`, or for MP3 with vbr >= 0 at that VBR quality. False
// with one sentence; `file` is then not to be used.
bool writeLossy(const Audio& audio, int32_t format, int32_t kbps, int32_t vbr, const TagSet& tags,
                const std::string& encoderText, LossyFile& file, std::string& error);

// Whether this installation can write the lossy `format`: its encoder is
// probed once per process (lame_library.h, aac_encoder.h); false with the
// reason, also for a format that is not lossy.
bool lossyAvailable(int32_t format, std::string& reason);

// "MP3" or "AAC", as the messages name the format ("AAC" for any format
// that is not lossy).
const char* lossyLabel(int32_t format);

// The bit rate of a lossy delivery that names none: 320 kb/s, or for AAC
// the largest offered rate at most 256 kb/s (256 when none is offered).
int32_t lossyBitRate(int32_t format);

// 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256 or 320.
bool mp3BitRateAllowed(int32_t kbps);
// MP3: 32, 44.1 or 48 kHz; AAC: 44.1 or 48 kHz; other formats: any rate.
bool lossyRateAllowed(int32_t format, int32_t rate);
// "32, 44.1 or 48 kHz" for MP3, "44.1 or 48 kHz" otherwise.
const char* lossyRateText(int32_t format);

}  // namespace zent::engine
