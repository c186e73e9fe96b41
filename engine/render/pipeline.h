// The delivery pipeline: one rendered Audio into one finished file in memory.
//
// deliver / deliverConverted bring the audio into the delivery's shape (fold
// to stereo, single-precision grid for a 32-bit render, rate conversion,
// slice) and hand it to deliverHeld, which runs the gain stage, the format
// rules, the WAV encoder and the container writer, and reads the finished
// file back before it is accepted. Nothing here writes to disk: the bytes go
// back in Delivery::bytes.
//
// Progress (may be empty): "convert" 0.8 to 0.84, "measure" 0.84, "limit"
// 0.86 (a peak cap) or 0.858 to 0.89 (each pass of the loudness search),
// "write" 0.9, "check" 0.94 (0.98 for MP3 and AAC).
//
// Threads: the render command's thread; the progress callback is called on it.
//
// Failure sentences (besides the writers' and readers' own):
//   "Zent SRC cannot convert from A to B Hz"
//   "not enough memory to convert from A to B Hz"   also when the copies and
//       the converted channels do not fit in the memory left
//   "not enough memory for a copy of the render"
//   "the file is at the render's rate: it is delivered from a copy of the render"
//   the limiter pass's sentences (limiter_pass.h)
//   "an immersive bed cannot be written as F: choose WAV, BWF or FLAC, or its stereo fold-down"
//   "an ADM BWF holds an immersive bed (5.1, 7.1 or 7.1.4): export a stereo mix as WAV or BWF"
//   "an ADM BWF is written as 24-bit PCM"
//   "an ADM BWF is written at 48 or 96 kHz: set the file's rate to 48 kHz"
//   "the file could not be read back: " reason
//   "this build cannot write F files"
//   "the F file did not read back as written: " reason
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "engine/render/delivery.h"
#include "shared/audio/audio.h"

namespace zent::engine {

using DeliveryProgress = std::function<void(double, const char*)>;

// A copy of the render for a delivery that changes it while the render stays
// for the others; "not enough memory for a copy of the render" when it does
// not fit in the memory left (memory_limit.h).
bool copyRender(const Audio& render, Audio& copy, std::string& error);

// Consumes `audio` (it may be the render itself).
bool deliver(Audio& audio, const DeliverySettings& settings, Delivery& delivery, std::string& error,
             const DeliveryProgress& progress);

// For a delivery at another rate than the render's: converts straight from
// the render, which is left unchanged.
bool deliverConverted(const Audio& render, const DeliverySettings& settings, Delivery& delivery,
                      std::string& error, const DeliveryProgress& progress);

// Everything after the shaping; consumes `audio`.
bool deliverHeld(Audio& audio, const DeliverySettings& settings, Delivery& delivery, std::string& error,
                 const DeliveryProgress& progress);

// Converts every channel through single precision; `out` may be `in`.
bool convertAudioRate(const Audio& in, int32_t rate, Audio& out, std::string& error,
                      const DeliveryProgress& progress);

// Cuts [from, to) of the render (frames at renderRate) out of `audio`.
void sliceAudio(Audio& audio, int64_t from, int64_t to, int32_t renderRate);

// count * to / from, halves up; unchanged for equal or unusable rates.
int64_t scaleFrames(int64_t count, int32_t from, int32_t to);

}  // namespace zent::engine
